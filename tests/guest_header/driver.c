/* Drives game_code.c (a game library built with the game library's flags) against the stand-in runtime
   and checks what the guest header's accessors, stores and routines did. */
#include <stdio.h>
#include <string.h>
#include <zr4rt/guest.h>

#include "test_runtime.h"

/* Entry points of game_code.c, named by guest address; each test calls them directly on a context
   it prepared itself. */
void f_00012340(GuestContext *ctx);
void f_00012400(GuestContext *ctx);
void f_00012410(GuestContext *ctx);
void f_00012420(GuestContext *ctx);
void f_00012430(GuestContext *ctx);
void f_00012440(GuestContext *ctx);
void f_00012450(GuestContext *ctx);
void f_00012460(GuestContext *ctx);
void f_00012470(GuestContext *ctx);
void f_00012480(GuestContext *ctx);
void f_00012490(GuestContext *ctx);
void f_000124a0(GuestContext *ctx);

/* Shared by every CHECK_EQ; main prints both totals and turns any failure into exit status 1. */
static int passed, failed;

/* Widens both sides to unsigned long long first, so a narrow field and a wider constant compare by
   value; a failure prints file and line but does not stop the run, so later checks still count. */
#define CHECK_EQ(what, got, want)                                                                       \
  do {                                                                                                  \
    unsigned long long got_ = (unsigned long long)(got), want_ = (unsigned long long)(want);             \
    if (got_ == want_) {                                                                                \
      ++passed;                                                                                         \
    } else {                                                                                            \
      ++failed;                                                                                         \
      printf("FAIL %s:%d %s: got 0x%llx, want 0x%llx\n", __FILE__, __LINE__, what, got_, want_);        \
    }                                                                                                   \
  } while (0)

/* Zeroed context with the usual starting values: EFLAGS 0x202 (IF plus reserved bit 1), x87
   control word 0x27F and MXCSR 0x1F80; the pushed image in flag_routines builds on the 0x202 base. */
static GuestContext fresh_context(void) {
  GuestContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.eflags = 0x202;
  ctx.fcw = 0x27F;
  ctx.mxcsr = 0x1F80;
  return ctx;
}

/* The stack holds a sentinel return address, so the checks can see that ret popped it into eip and
   moved ESP from 0x10F00 to 0x10F04. */
static void small_function_and_safepoint(void) {
  GuestContext ctx = fresh_context();
  ctx.r[ESP] = 0x10F00;
  M32(0x10F00) = 0xCAFEBABEu;
  /* With a request pending, the call must take exactly one safepoint and clear the flag; the
     second call runs with preempt already 0, so the counter must stay at 1. */
  ctx.preempt = 1;
  f_00012340(&ctx);
  CHECK_EQ("eax", ctx.r[EAX], 1);
  CHECK_EQ("eip from the popped return address", ctx.eip, 0xCAFEBABEu);
  CHECK_EQ("esp after ret", ctx.r[ESP], 0x10F04);
  CHECK_EQ("safepoint taken on a preemption request", zr4_test_safepoints(), 1);
  CHECK_EQ("preempt cleared", ctx.preempt, 0);
  /* The first ret left ESP at 0x10F04, so it is reset before the second call. */
  ctx.r[ESP] = 0x10F00;
  f_00012340(&ctx);
  CHECK_EQ("no safepoint without a request", zr4_test_safepoints(), 1);
}

/* Each register gets a distinct pattern, so a slow path that clobbers one shows up in the final
   XORs. */
static void slow_paths_keep_registers(void) {
  GuestContext ctx = fresh_context();
  ctx.r[EAX] = 0x01234567u;
  ctx.r[ECX] = 0x89ABCDEFu;
  ctx.r[EDX] = 0x0F1E2D3Cu;
  ctx.r[EBX] = 0x4B5A6978u;
  ctx.r[ESI] = 0x8796A5B4u;
  ctx.r[EDI] = 0xC3D2E1F0u;
  ctx.r[EBP] = 0x13579BDFu;
  /* Ten host values feed the expected results: the seven registers plus three derived from EAX,
     ECX and EDX. */
  uint32_t a = ctx.r[EAX], b = ctx.r[ECX], c = ctx.r[EDX], d = ctx.r[EBX], e = ctx.r[ESI];
  uint32_t f = ctx.r[EDI], g = ctx.r[EBP], h = a ^ 0x9E3779B9u, i = b * 3u, j = c + 7u;
  /* ZR4_TEST_MIX_PASS runs 16 passes on the host copies, the same count the checks expect for
     safepoints and device stores. */
  for (uint32_t n = 0; n < 16u; ++n) {
    ZR4_TEST_MIX_PASS(a, b, c, d, e, f, g, h, i, j, n);
  }
  /* The safepoint counter accumulates across tests, so it is compared as a difference; the
     device-store log is cleared instead. */
  const uint32_t safepoints = zr4_test_safepoints();
  zr4_test_mmio_clear();
  f_000124a0(&ctx);
  CHECK_EQ("values through taken safepoints and device stores (eax)", ctx.r[EAX], a ^ b ^ c ^ d ^ e);
  CHECK_EQ("values through taken safepoints and device stores (edx)", ctx.r[EDX], f ^ g ^ h ^ i ^ j);
  CHECK_EQ("a safepoint on every pass", zr4_test_safepoints() - safepoints, 16);
  CHECK_EQ("a device store on every pass", zr4_test_mmio_count(), 16);
  /* Record 15 is the last of the 16 stores, so its value must be the final a ^ j. */
  CHECK_EQ("the last device store", zr4_test_mmio_record(15).value, a ^ j);
}

/* The store goes to EBX + 4 (0xFD80003C + 4 = 0xFD800040); inside the device window it must reach
   memory and be reported once, with memory already holding the value when the report is made. */
static void device_window_stores(void) {
  GuestContext ctx = fresh_context();
  zr4_test_mmio_clear();
  ctx.r[EBX] = 0xFD80003Cu;
  ctx.r[ECX] = 0x12345678u;
  f_00012400(&ctx);
  CHECK_EQ("push-buffer register written", M32(0xFD800040u), 0x12345678u);
  CHECK_EQ("one device store reported", zr4_test_mmio_count(), 1);
  Zr4MmioRecord record = zr4_test_mmio_record(0);
  CHECK_EQ("reported address", record.address, 0xFD800040u);
  CHECK_EQ("reported value", record.value, 0x12345678u);
  CHECK_EQ("reported size", record.size, 4);
  CHECK_EQ("memory was written before the report", record.memory_at_call, 0x12345678u);

  zr4_test_mmio_clear();
  /* 0xFCFFFFF8 + 4 = 0xFCFFFFFC, the last word below 0xFD000000, so the store is written but not
     reported. */
  ctx.r[EBX] = 0xFCFFFFF8u;
  ctx.r[ECX] = 0x0BADF00Du;
  f_00012400(&ctx);
  CHECK_EQ("store below the window written", M32(0xFCFFFFFCu), 0x0BADF00Du);
  CHECK_EQ("store below the window not reported", zr4_test_mmio_count(), 0);

  ctx.r[EBX] = 0xFCFFFFFCu; /* lands exactly on 0xFD000000 */
  f_00012400(&ctx);
  CHECK_EQ("first device address reported", zr4_test_mmio_count(), 1);
  CHECK_EQ("first device address", zr4_test_mmio_record(0).address, 0xFD000000u);

  zr4_test_mmio_clear();
  /* The 16-bit store writes 0xCCDD at 0xFD000010 and the 8-bit one writes 0xDD at 0xFD000012; the
     unwritten top byte stays 0, giving 0x00DDCCDD. */
  ctx.r[EBX] = 0xFD000010u;
  ctx.r[ECX] = 0xAABBCCDDu;
  f_00012410(&ctx);
  CHECK_EQ("two narrow device stores", zr4_test_mmio_count(), 2);
  record = zr4_test_mmio_record(0);
  CHECK_EQ("16-bit store address", record.address, 0xFD000010u);
  CHECK_EQ("16-bit store value", record.value, 0xCCDDu);
  CHECK_EQ("16-bit store size", record.size, 2);
  CHECK_EQ("16-bit store in memory first", record.memory_at_call, 0xCCDDu);
  record = zr4_test_mmio_record(1);
  CHECK_EQ("8-bit store address", record.address, 0xFD000012u);
  CHECK_EQ("8-bit store value", record.value, 0xDDu);
  CHECK_EQ("8-bit store size", record.size, 1);
  CHECK_EQ("bytes around the narrow stores", M32(0xFD000010u), 0x00DDCCDDu);
}

/* Bytes 11 22 33 44 at 0x20001 read little-endian as 0x44332211; the expected EAX differs from
   that only in AH. The 16-bit load at 0x20002 is 0x3322, and EDX keeps its upper half 0xABCD. */
static void unaligned_access(void) {
  GuestContext ctx = fresh_context();
  static const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  memcpy(zr4_mem + 0x20001u, bytes, sizeof bytes);
  ctx.r[ESI] = 0x20001u;
  ctx.r[EDX] = 0xABCD0000u;
  f_00012420(&ctx);
  CHECK_EQ("M32 at an odd address, AH merged", ctx.r[EAX], 0x44334411u);
  CHECK_EQ("M16 at an even unaligned address, merged into DX", ctx.r[EDX], 0xABCD3322u);

  /* Sources start at 0x20103 and destinations at 0x20205, both odd, laid out as 8, 8 and 4 bytes
     in a row, so every access is unaligned. */
  uint64_t q = 0x0123456789ABCDEFull;
  double d = 1.5;
  float f = 2.5f;
  memcpy(zr4_mem + 0x20103u, &q, 8);
  memcpy(zr4_mem + 0x2010Bu, &d, 8);
  memcpy(zr4_mem + 0x20113u, &f, 4);
  ctx.r[ESI] = 0x20103u;
  ctx.r[EDI] = 0x20205u;
  f_00012430(&ctx);
  uint64_t q_out;
  double d_out;
  float f_out;
  memcpy(&q_out, zr4_mem + 0x20205u, 8);
  memcpy(&d_out, zr4_mem + 0x2020Du, 8);
  memcpy(&f_out, zr4_mem + 0x20215u, 4);
  CHECK_EQ("M64 copied at odd addresses", q_out, q);
  CHECK_EQ("MF64 at an odd address", d_out == 3.0, 1);
  CHECK_EQ("MF32 at an odd address", f_out == 3.5f, 1);
}

static void atomic_accessors(void) {
  GuestContext ctx = fresh_context();
  /* The fields span 0x20401 to 0x20420, all within the 64-byte line that starts at 0x20400. */
  const uint32_t base = 0x20401u; /* misaligned, but inside one cache line */
  M32(base) = 100;
  M64(base + 0x8u) = 100;
  M16(base + 0x11u) = 0x1234;
  M8(base + 0x13u) = 0x01;
  ctx.r[ESI] = base;
  /* Once the fetch_add leaves the old value 100 in EAX, EDX:EAX is 100 and matches the quadword at
     base + 8, which is why cmpxchg8b is expected to succeed and store ECX:EBX. */
  ctx.r[EAX] = 5;
  ctx.r[EDX] = 0;
  ctx.r[EBX] = 0x89ABCDEFu;
  ctx.r[ECX] = 0x01234567u;
  /* Only DI takes part in the word xchg: 0x5678 goes to memory, the old 0x1234 comes back, and the
     upper half 0xFFFF stays. */
  ctx.r[EDI] = 0xFFFF5678u;
  f_00012440(&ctx);
  CHECK_EQ("fetch_add returned the old value", ctx.r[EAX], 100);
  CHECK_EQ("fetch_add stored the sum", M32(base), 105);
  CHECK_EQ("cmpxchg8b succeeded", ctx.zf, 1);
  CHECK_EQ("cmpxchg8b stored ECX:EBX", M64(base + 0x8u), 0x0123456789ABCDEFull);
  CHECK_EQ("xchg returned the old word", ctx.r[EDI], 0xFFFF1234u);
  CHECK_EQ("xchg stored the new word", M16(base + 0x11u), 0x5678);
  CHECK_EQ("fetch_or on a byte", M8(base + 0x13u), 0x81);
  CHECK_EQ("atomic 64-bit load and store", M64(base + 0x18u), 0x0123456789ABCDEFull);
}

/* The processor's own flags for a 32-bit add: the oracle for the generated flag texts. */
static uint32_t host_add(uint32_t a, uint32_t b, uint64_t *flags) {
  /* pushfq right after the add captures RFLAGS before any other instruction can change them; this
     needs an x86-64 host. */
  __asm__("addl %2, %0\n\tpushfq\n\tpopq %1" : "+r"(a), "=r"(*flags) : "r"(b) : "cc");
  return a;
}

static void add_flags_match_the_processor(void) {
  /* The values sit on the nibble, byte, word and sign boundaries, so carry, auxiliary carry,
     overflow, sign, zero and parity all occur; 16 values make 256 pairs. */
  static const uint32_t values[] = {0,          1,          0xF,        0x10,       0x7F,      0x80,
                                    0xFF,       0x7FFF,     0x8000,     0x7FFFFFFF, 0x80000000, 0x80000001,
                                    0xFFFFFFFE, 0xFFFFFFFF, 0x12345678, 0xEDCBA988};
  const size_t n = sizeof values / sizeof values[0];
  int mismatches = 0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      GuestContext ctx = fresh_context();
      ctx.r[EAX] = values[i];
      ctx.r[ECX] = values[j];
      f_00012450(&ctx);
      uint64_t host;
      uint32_t sum = host_add(values[i], values[j], &host);
      /* Only flag bits the context keeps as bytes are compared, and DF is masked out because an
         add leaves it alone. */
      uint32_t image = zr4_eflags_get(&ctx) & (ZR4_EFLAGS_IN_BYTES & ~ZR4_EFLAGS_DF);
      uint32_t want = (uint32_t)host & (ZR4_EFLAGS_IN_BYTES & ~ZR4_EFLAGS_DF);
      if (ctx.r[EAX] != sum || image != want) {
        /* Only the first five mismatches are printed, but the count covers every pair. */
        if (mismatches++ < 5)
          printf("FAIL add 0x%x + 0x%x: flags 0x%x, processor 0x%x\n", values[i], values[j], image, want);
      }
    }
  }
  CHECK_EQ("add flags differ from the processor's", mismatches, 0);
}

static void flag_routines(void) {
  int wrong = 0;
  /* Stepping by 7 varies the upper bits as well, so this checks that only the low byte counts and
     that an even number of set bits gives 1, as PF does. */
  for (uint32_t x = 0; x < 0x20000u; x += 7) {
    if (zr4_parity(x) != !__builtin_parity(x & 0xFFu)) ++wrong;
  }
  CHECK_EQ("parity of the low byte", wrong, 0);

  GuestContext ctx = fresh_context();
  wrong = 0;
  uint32_t v = 0x9E3779B9u;
  /* A linear congruential sequence gives 4096 varied images, and every bit of each must survive a
     set followed by a get. */
  for (int i = 0; i < 4096; ++i) {
    v = v * 1664525u + 1013904223u;
    zr4_eflags_set(&ctx, v);
    if (zr4_eflags_get(&ctx) != v) ++wrong;
  }
  CHECK_EQ("eflags get after set returns every bit", wrong, 0);

  /* Context bytes 32 to 38 hold CF, PF, AF, ZF, SF, OF and DF in that order, which is EFLAGS bits
     0, 2, 4, 6, 7, 11 and 10; setting one bit must set its byte to 1 and leave the other six 0. */
  static const struct {
    uint32_t bit;
    size_t offset;
  } placement[] = {{0, 32}, {2, 33}, {4, 34}, {6, 35}, {7, 36}, {11, 37}, {10, 38}};
  for (size_t i = 0; i < sizeof placement / sizeof placement[0]; ++i) {
    zr4_eflags_set(&ctx, 0x202u | (1u << placement[i].bit));
    unsigned set_bytes = 0;
    for (size_t k = 32; k <= 38; ++k) set_bytes += ((uint8_t *)&ctx)[k];
    CHECK_EQ("one flag byte per EFLAGS bit", ((uint8_t *)&ctx)[placement[i].offset] == 1 && set_bytes == 1, 1);
  }

  ctx = fresh_context();
  ctx.cf = 1;
  ctx.zf = 1;
  ctx.of = 1;
  ctx.df = 1;
  ctx.r[ESP] = 0x10F00;
  f_00012460(&ctx);
  /* The base 0x202 plus CF 0x1, ZF 0x40, OF 0x800 and DF 0x400, pushed at ESP - 4 = 0x10EFC. */
  CHECK_EQ("pushed EFLAGS image", M32(0x10EFCu), 0x202u | 0x1u | 0x40u | 0x800u | 0x400u);
  /* The popped image has IF, SF 0x80, PF 0x4 and AF 0x10, so only pf, af and sf become 1, which
     the packing below turns into 0x2 | 0x4 | 0x10. */
  M32(0x10EFCu) = 0x200u | 0x80u | 0x4u | 0x10u;
  f_00012470(&ctx);
  CHECK_EQ("popped into the flag bytes",
           (ctx.cf << 0) | (ctx.pf << 1) | (ctx.af << 2) | (ctx.zf << 3) | (ctx.sf << 4) | (ctx.of << 5) |
               (ctx.df << 6),
           0x2 | 0x4 | 0x10);
  CHECK_EQ("popped eflags keeps IF", ctx.eflags & 0x200u, 0x200u);
}

/* When ECX is zr4_test_continuation, the body's jump reaches the landing, which resumes with that
   address in EBX after EAX reached 0x11; another target such as 0x14000 returns into the body,
   which runs on to EAX 0x22 and leaves EBX 0. */
static void landing(void) {
  GuestContext ctx = fresh_context();
  ctx.r[ESP] = 0x10F00;
  ctx.r[ECX] = zr4_test_continuation;
  f_00012480(&ctx);
  CHECK_EQ("body ran up to the jump", ctx.r[EAX], 0x11);
  CHECK_EQ("landing resumed with its continuation", ctx.r[EBX], zr4_test_continuation);
  ctx = fresh_context();
  ctx.r[ECX] = 0x14000u;
  f_00012480(&ctx);
  CHECK_EQ("other jumps return into the body", ctx.r[EAX], 0x22);
  CHECK_EQ("no resume for other jumps", ctx.r[EBX], 0);
}

/* ST(i) is st[(x87_top + i) mod 8]: with TOP 6, 1.5 + 2.25 = 3.75 lands in st[7]; with TOP 7,
   ST(1) wraps to st[0] and 1.0 + 2.0 = 3.0 lands there. */
static void x87_register_view(void) {
  GuestContext ctx = fresh_context();
  ctx.x87_top = 6;
  ctx.st[6] = 1.5L;
  ctx.st[7] = 2.25L;
  f_00012490(&ctx);
  CHECK_EQ("ST(1) is register (TOP + 1) mod 8", ctx.st[7] == 3.75L, 1);
  ctx.x87_top = 7;
  ctx.st[7] = 1.0L;
  ctx.st[0] = 2.0L;
  f_00012490(&ctx);
  CHECK_EQ("ST(1) wraps to register 0", ctx.st[0] == 3.0L, 1);
}

/* Rewrites only the rounding-control bits 10 and 11 of the host control word, leaving precision
   and exception masks as they were. */
static void set_host_rounding(uint16_t rc_bits) {
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  cw = (uint16_t)((cw & ~0x0C00u) | rc_bits);
  __asm__ volatile("fldcw %0" : : "m"(cw));
}

static void x87_value_routines(void) {
  const long double nan = __builtin_nanl("");
  /* Results are x87 condition bits: C0 0x100 for less, C3 0x4000 for equal, ZR4_X87_UNORDERED for
     a NaN; -0.0 compares equal to 0.0. */
  CHECK_EQ("fcom greater", zr4_fpu_fcom(2.0L, 1.0L), 0);
  CHECK_EQ("fcom less", zr4_fpu_fcom(1.0L, 2.0L), 0x100);
  CHECK_EQ("fcom equal", zr4_fpu_fcom(-0.0L, 0.0L), 0x4000);
  CHECK_EQ("fcom unordered", zr4_fpu_fcom(nan, 1.0L), ZR4_X87_UNORDERED);
  CHECK_EQ("fucom unordered", zr4_fpu_fucom(1.0L, nan), ZR4_X87_UNORDERED);
  CHECK_EQ("ftst negative", zr4_fpu_ftst(-3.0L), 0x100);

  /* Memory operands at odd guest addresses. */
  float f = 1.5f;
  double d = 0.25;
  /* Both operands sit at odd addresses, 0x20501 and 0x20509, so the m32 and m64 forms must read
     unaligned memory. */
  memcpy(zr4_mem + 0x20501u, &f, 4);
  memcpy(zr4_mem + 0x20509u, &d, 8);
  CHECK_EQ("fcom m32 equal", zr4_fpu_fcom_m32(1.5L, 0x20501u), 0x4000);
  CHECK_EQ("fcom m64 less", zr4_fpu_fcom_m64(0.125L, 0x20509u), 0x100);
  CHECK_EQ("fadd m32", zr4_fpu_fadd_m32(2.0L, 0x20501u) == 3.5L, 1);
  CHECK_EQ("fsub m32", zr4_fpu_fsub_m32(2.0L, 0x20501u) == 0.5L, 1);
  /* The reverse forms swap the operands: 1.5 - 2.0 = -0.5 and 0.25 / 2.0 = 0.125. */
  CHECK_EQ("fsubr m32 is m - st0", zr4_fpu_fsubr_m32(2.0L, 0x20501u) == -0.5L, 1);
  CHECK_EQ("fmul m64", zr4_fpu_fmul_m64(8.0L, 0x20509u) == 2.0L, 1);
  CHECK_EQ("fdiv m64", zr4_fpu_fdiv_m64(1.0L, 0x20509u) == 4.0L, 1);
  CHECK_EQ("fdivr m64 is m / st0", zr4_fpu_fdivr_m64(2.0L, 0x20509u) == 0.125L, 1);

  CHECK_EQ("fsqrt", zr4_fpu_fsqrt(2.25L) == 1.5L, 1);
  CHECK_EQ("f2xm1", zr4_fpu_f2xm1(0.5L) > 0.41421L && zr4_fpu_f2xm1(0.5L) < 0.41422L, 1);
  /* The scale is truncated toward zero: 2.7 becomes 2, giving 3 * 4 = 12, and -1.9 becomes -1,
     giving 3 / 2 = 1.5. */
  CHECK_EQ("fscale truncates the exponent", zr4_fpu_fscale(3.0L, 2.7L) == 12.0L, 1);
  CHECK_EQ("fscale negative exponent", zr4_fpu_fscale(3.0L, -1.9L) == 1.5L, 1);
  /* y * log2(x) with 8 as x and 3 as y gives 9; fyl2xp1 of 0 is 5 * log2(1) = 0. */
  CHECK_EQ("fyl2x", zr4_fpu_fyl2x(8.0L, 3.0L) == 9.0L, 1);
  CHECK_EQ("fyl2xp1", zr4_fpu_fyl2xp1(0.0L, 5.0L) == 0.0L, 1);
  long double quarter_pi = zr4_fpu_fpatan(1.0L, 1.0L);
  /* atan of 1/1 is pi/4, so times 4 must equal fldpi exactly; with -1 first and 0 second, the
     quadrant gives pi instead of 0. */
  CHECK_EQ("fpatan of 1/1", quarter_pi * 4 == zr4_fpu_fldpi(), 1);
  CHECK_EQ("fpatan quadrant", zr4_fpu_fpatan(-1.0L, 0.0L) == zr4_fpu_fldpi(), 1);
  CHECK_EQ("fldln2", zr4_fpu_fldln2() > 0.693147L && zr4_fpu_fldln2() < 0.693148L, 1);
  CHECK_EQ("fldl2e times fldln2", zr4_fpu_fldl2e() * zr4_fpu_fldln2() > 0.9999999L, 1);
  CHECK_EQ("fldlg2 and fldl2t", zr4_fpu_fldlg2() * zr4_fpu_fldl2t() > 0.9999999L, 1);

  /* Rounding follows the control word the host unit carries. */
  CHECK_EQ("fist32 rounds to even", zr4_fpu_fist32(2.5L), 2);
  /* The host starts at round-to-nearest-even, so 2.5 becomes 2 and -2.5 becomes -2. */
  CHECK_EQ("frndint to nearest", zr4_fpu_frndint(-2.5L) == -2.0L, 1);
  set_host_rounding(0x0400); /* toward negative infinity */
  CHECK_EQ("frndint rounding down", zr4_fpu_frndint(-2.5L) == -3.0L, 1);
  CHECK_EQ("fist16 rounding down", zr4_fpu_fist16(2.75L), 2);
  set_host_rounding(0x0C00); /* toward zero */
  CHECK_EQ("fist64 toward zero", zr4_fpu_fist64(-7.9L), (unsigned long long)(int64_t)-7);
  set_host_rounding(0x0000);
  /* With rounding back to nearest, out-of-range and NaN inputs must give the lowest value of each
     integer width. */
  CHECK_EQ("fist16 out of range", (uint16_t)zr4_fpu_fist16(40000.0L), 0x8000);
  CHECK_EQ("fist32 NaN", (uint32_t)zr4_fpu_fist32(nan), 0x80000000u);
  CHECK_EQ("fist64 NaN", (uint64_t)zr4_fpu_fist64(nan), 0x8000000000000000ull);
  /* Clears the host x87 exception flags that the invalid conversions raised, so they do not reach
     later code. */
  __asm__ volatile("fnclex");

  /* 80-bit values round-trip through guest memory, at any alignment. */
  long double third = 1.0L / 3.0L;
  /* The 80-bit value is the first 10 bytes of the host long double; at odd address 0x20603 exactly
     those bytes must be written and read back to the same value. */
  zr4_st80(0x20603u, third);
  CHECK_EQ("st80 wrote ten bytes", memcmp(zr4_mem + 0x20603u, &third, 10), 0);
  CHECK_EQ("ld80 reads them back", zr4_ld80(0x20603u) == third, 1);
}

int main(void) {
  /* Maps only what the tests touch: 128 KiB from 0x10000 (stack at 0x10F00 and data at 0x20xxx),
     two pages across 0xFD000000, and one page at 0xFD800000. */
  if (zr4_test_window_open() != 0 || zr4_test_window_map(0x10000u, 0x20000u) != 0 ||
      zr4_test_window_map(0xFCFFF000u, 0x2000u) != 0 || zr4_test_window_map(0xFD800000u, 0x1000u) != 0) {
    printf("could not set up the 4 GiB guest window\n");
    return 1;
  }
  /* The tests share the safepoint counter, mapped memory and the host rounding mode, which
     x87_value_routines sets back to nearest before it ends. */
  small_function_and_safepoint();
  slow_paths_keep_registers();
  device_window_stores();
  unaligned_access();
  atomic_accessors();
  add_flags_match_the_processor();
  flag_routines();
  landing();
  x87_register_view();
  x87_value_routines();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
