/*
 * Generates, builds and runs a differential test for one Family of floating-point cases.
 * run_family picks clang and then gcc, raising -O1 to -O2, and hands each to run_family_with. That
 * function splits each case on ';', assembles the pieces as guest code and lowers them to C twice:
 * once with all flags live and once with none. It writes a C driver (kDriverHead, per-case
 * functions, a cases table, kDriverTail) and a 64-bit assembly file of oracle runners built by
 * host_runner. Both are built in a scratch folder and the driver is run; gtest checks its exit
 * status and its reported fault count.
 */
#include "fpu_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "diff_harness.h"

namespace fpu {

namespace fs = std::filesystem;

namespace {

// Quotes text for the cases table by escaping only double quotes and backslashes, so a case's name
// can be printed by the driver. For example, a"b becomes "a\"b".
std::string c_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The oracle runner of one case: callee-saved registers kept, the state pointer parked in memory while the
// seven general registers hold guest values; the host's C environment (empty x87 stack, default control
// word and MXCSR, DF clear) is restored before returning.
std::string host_runner(unsigned index, const std::string& text) {
    // Offsets follow HostState: fx is 512 bytes, r[i] sits at 512 + 4*i in the order eax, ecx,
    // edx, ebx, esp, ebp, esi, edi, and eflags is at 544. Slot 528 (ESP) is never loaded or
    // stored, so the host's rsp stays intact. EFLAGS goes in through eax before the general
    // registers overwrite it. edi is loaded last because rdi holds the state pointer until then.
    // After the instruction, pushfq captures the flags before any later instruction changes them.
    // Guest edi is pushed before rdi is reloaded from host_state.
    std::ostringstream s;
    s << "  .globl host_" << index << "\n  .type host_" << index << ", @function\nhost_" << index << ":\n"
      << "  push %rbx\n  push %rbp\n  push %r12\n  push %r13\n  push %r14\n  push %r15\n"
      << "  mov %rdi, host_state(%rip)\n"
      << "  fxrstor (%rdi)\n"
      << "  mov 544(%rdi), %eax\n  push %rax\n  popfq\n"
      << "  mov 512(%rdi), %eax\n  mov 516(%rdi), %ecx\n  mov 520(%rdi), %edx\n  mov 524(%rdi), %ebx\n"
      << "  mov 532(%rdi), %ebp\n  mov 536(%rdi), %esi\n  mov 540(%rdi), %edi\n"
      << "  " << text << "\n"
      << "  pushfq\n  push %rdi\n  mov host_state(%rip), %rdi\n"
      << "  fxsave (%rdi)\n"
      << "  mov %eax, 512(%rdi)\n  mov %ecx, 516(%rdi)\n  mov %edx, 520(%rdi)\n  mov %ebx, 524(%rdi)\n"
      << "  mov %ebp, 532(%rdi)\n  mov %esi, 536(%rdi)\n"
      << "  pop %rax\n  mov %eax, 540(%rdi)\n  pop %rax\n  mov %eax, 544(%rdi)\n"
      << "  cld\n  fninit\n  ldmxcsr default_mxcsr(%rip)\n"
      << "  pop %r15\n  pop %r14\n  pop %r13\n  pop %r12\n  pop %rbp\n  pop %rbx\n  ret\n";
    return s.str();
}

// C prelude of the driver. It defines View, the state both sides are compared on. It defines
// HostState, whose layout must match the offsets host_runner uses; its 64-byte alignment satisfies
// FXSAVE/FXRSTOR. It also holds the runtime hooks (zr4_unimpl longjmps back to run_guest), the
// xorshift generator, the corner-value tables, the input makers, and the Case struct the table
// initialises. The per-case functions emitted after it rely on all of these. Unused helpers carry
// the unused attribute so the -Werror build passes.
const char* kDriverHead = R"C(#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <zr4rt/guest.h>

#define BUF 0x20000000u
#define BUF_SIZE 512u

/* What both sides are compared on. fsw is the whole status word (TOP in bits 11..13, busy). */
typedef struct {
  uint32_t r[8];
  uint32_t eflags;
  uint16_t fcw, fsw;
  uint8_t valid;          /* bit p: data register p in use */
  uint8_t st[8][10];      /* data registers by physical number */
  uint32_t xmm[8][4];
  uint32_t mxcsr;
} View;

typedef struct {
  uint8_t fx[512];
  uint32_t r[8];
  uint32_t eflags;
  uint32_t pad[7];
} __attribute__((aligned(64))) HostState;

uint8_t *zr4_mem;
void zr4_mmio_write(uint32_t a, uint32_t v, uint32_t s) { (void)a; (void)v; (void)s; }
static jmp_buf guest_exit;
static uint32_t unimpl_eip;
static const char *unimpl_text;
void zr4_unimpl(GuestContext *ctx, uint32_t eip, const char *what) {
  (void)ctx;
  unimpl_eip = eip;
  unimpl_text = what;
  longjmp(guest_exit, 1);
}

static uint64_t rng_state;
static uint64_t rnd(void) {
  rng_state ^= rng_state << 13; rng_state ^= rng_state >> 7; rng_state ^= rng_state << 17;
  return rng_state;
}

/* Corner values: zeros, ones, rounding ties, denormals and pseudo-denormal edges, the largest finite values,
   infinities, quiet and signalling NaNs, the real indefinite, integer limits, unsupported encodings. */
static const struct { uint16_t se; uint64_t m; } ld_corners[] = {
  {0x0000, 0}, {0x8000, 0}, {0x3FFF, 0x8000000000000000ull}, {0xBFFF, 0x8000000000000000ull},
  {0x3FFF, 0xC000000000000000ull}, {0x4000, 0xA000000000000000ull}, {0xC000, 0xA000000000000000ull},
  {0x3FFE, 0x8000000000000000ull}, {0x4000, 0xC90FDAA22168C235ull}, {0x3FFB, 0xCCCCCCCCCCCCCCCDull},
  {0x0000, 1}, {0x8000, 0x7FFFFFFFFFFFFFFFull}, {0x0001, 0x8000000000000000ull}, {0x7FFE, 0xFFFFFFFFFFFFFFFFull},
  {0xFFFE, 0xFFFFFFFFFFFFFFFFull}, {0x7FFF, 0x8000000000000000ull}, {0xFFFF, 0x8000000000000000ull},
  {0x7FFF, 0xC000000000000000ull}, {0x7FFF, 0xC000000000001234ull}, {0xFFFF, 0xE000000000000000ull},
  {0x7FFF, 0x8000000000000001ull}, {0xFFFF, 0xA000000000000000ull}, {0xFFFF, 0xC000000000000000ull},
  {0x400D, 0xFFFF000000000000ull}, {0x400E, 0x8000000000000000ull}, {0xC00E, 0x8001000000000000ull},
  {0x401E, 0x8000000000000000ull}, {0xC01D, 0xFFFFFFFF80000000ull}, {0x401E, 0x8000000100000000ull},
  {0x403E, 0x8000000000000000ull}, {0xC03E, 0x8000000000000000ull}, {0x403F, 0x8000000000000000ull},
  {0x4020, 0x9502F90000000000ull}, {0x3FFF, 0x4000000000000000ull}, {0x7FFF, 0}, {0x3C00, 0x8000000000000001ull},
  {0x43FE, 0xFFFFFF0000000000ull}, {0x3F80, 0x8000000000000000ull}, {0x407E, 0xFFFFFF0000000000ull},
};
#define LD_CORNERS (sizeof ld_corners / sizeof ld_corners[0])
static const uint32_t f32_corners[] = {0, 0x80000000u, 0x3F800000u, 0xBF800000u, 0x3FC00000u, 0x40200000u,
  0xC0200000u, 0x3F000000u, 0x00000001u, 0x807FFFFFu, 0x00800000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x7F800000u,
  0xFF800000u, 0x7FC00000u, 0xFFC00000u, 0x7FC01234u, 0x7FA00000u, 0xFF800001u, 0x4F000000u, 0xCF000000u,
  0x4EFFFFFFu, 0x3DCCCCCDu, 0x46FFFE00u, 0x47000000u, 0x5F000000u};
#define F32_CORNERS (sizeof f32_corners / sizeof f32_corners[0])
static const uint64_t f64_corners[] = {0, 0x8000000000000000ull, 0x3FF0000000000000ull, 0xBFF8000000000000ull,
  0x4004000000000000ull, 0x0000000000000001ull, 0x800FFFFFFFFFFFFFull, 0x0010000000000000ull,
  0x7FEFFFFFFFFFFFFFull, 0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF8000000000000ull,
  0xFFF8000000000000ull, 0x7FF0000000000001ull, 0x7FF4000000000000ull, 0x43E0000000000000ull,
  0xC3E0000000000000ull, 0x41E0000000000000ull, 0xC1E0000000100000ull, 0x3FB999999999999Aull,
  0x3690000000000000ull, 0x47EFFFFFE0000000ull};
#define F64_CORNERS (sizeof f64_corners / sizeof f64_corners[0])
static const uint64_t int_corners[] = {0, 1, 2, 0xFFFFFFFFFFFFFFFFull, 0x7FFF, 0xFFFFFFFFFFFF8000ull, 0x8000,
  0x7FFFFFFF, 0xFFFFFFFF80000000ull, 0x80000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x12345,
  0x0020000000000001ull, 0xFFE0000000000001ull, 1000000007};
#define INT_CORNERS (sizeof int_corners / sizeof int_corners[0])

static void make_ld(uint8_t out[10]) {
  uint64_t r = rnd(), m;
  uint16_t se;
  if (r & 1) {
    unsigned i = (unsigned)((r >> 8) % LD_CORNERS);
    se = ld_corners[i].se;
    m = ld_corners[i].m;
  } else {
    m = rnd() | 0x8000000000000000ull;
    se = (uint16_t)((r & 2) ? (0x3FE0 + ((r >> 16) & 0x3F)) : ((r >> 16) & 0x7FFF));
    if (r & 4) m &= 0xFFFFFF0000000000ull;
    se |= (uint16_t)((r >> 40) & 0x8000);
  }
  memcpy(out, &m, 8);
  memcpy(out + 8, &se, 2);
}
static uint32_t make_f32(void) {
  uint64_t r = rnd();
  if (r & 1) return f32_corners[(r >> 8) % F32_CORNERS];
  if (r & 2) return (uint32_t)(r >> 32);
  return (uint32_t)((r >> 32) & 0x807FFFFFu) | (uint32_t)(0x3C000000u + (((r >> 16) & 0x3F) << 23));
}
static uint64_t make_f64(void) {
  uint64_t r = rnd();
  if (r & 1) return f64_corners[(r >> 8) % F64_CORNERS];
  if (r & 2) return rnd();
  return (rnd() & 0x800FFFFFFFFFFFFFull) | ((uint64_t)(0x3F0 + ((r >> 16) & 0x1F)) << 52);
}
static uint64_t make_int(void) {
  uint64_t r = rnd();
  if (r & 1) return int_corners[(r >> 8) % INT_CORNERS];
  if (r & 2) return (uint64_t)(int64_t)(int32_t)(r >> 32) >> ((r >> 8) & 31);
  return rnd();
}
__attribute__((unused)) static void put16(uint8_t *m, uint32_t at, uint32_t v) { memcpy(m + at, &v, 2); }
__attribute__((unused)) static void put32(uint8_t *m, uint32_t at, uint32_t v) { memcpy(m + at, &v, 4); }
__attribute__((unused)) static void put64(uint8_t *m, uint32_t at, uint64_t v) { memcpy(m + at, &v, 8); }
__attribute__((unused)) static void put_f32(uint8_t *m, uint32_t at) { put32(m, at, make_f32()); }
__attribute__((unused)) static void put_f64(uint8_t *m, uint32_t at) { put64(m, at, make_f64()); }
__attribute__((unused)) static void put_ld(uint8_t *m, uint32_t at) { make_ld(m + at); }
__attribute__((unused)) static void put_int(uint8_t *m, uint32_t at) { put64(m, at, make_int()); }
__attribute__((unused)) static unsigned top_of(const View *v) { return (v->fsw >> 11) & 7u; }
/* Marks ST(i) in use or empty. */
__attribute__((unused)) static void use_st(View *v, unsigned i) { v->valid |= (uint8_t)(1u << ((top_of(v) + i) & 7u)); }
__attribute__((unused)) static void free_st(View *v, unsigned i) { v->valid &= (uint8_t)~(1u << ((top_of(v) + i) & 7u)); }
/* A protected-mode environment at offset at: exceptions masked, a random status word without error
   summary, random tags. */
__attribute__((unused)) static void put_env(uint8_t *m, uint32_t at) {
  uint64_t r = rnd();
  static const unsigned pcs[] = {0, 2, 3};
  put32(m, at, 0xFFFF0000u | 0x7Fu | pcs[r % 3] << 8 | (unsigned)((r >> 4) & 3) << 10);
  put32(m, at + 4, 0xFFFF0000u | (uint32_t)((r >> 8) & 0x7F7F));
  put32(m, at + 8, 0xFFFF0000u | (uint32_t)(r >> 24));
}

typedef void (*HostFn)(HostState *);
typedef void (*GuestFn)(GuestContext *);
typedef void (*SetupFn)(View *, uint8_t *);
typedef int (*IgnoreFn)(unsigned);
typedef struct {
  const char *name;
  uint32_t address;
  HostFn host;
  GuestFn guest;
  GuestFn guest_dead; /* lowered with no flag live */
  SetupFn setup;
  IgnoreFn ignore;
  uint16_t fsw_ignore;
  int may_fault;
} Case;
)C";

// Driver body, emitted after the cases table and RUNS. main reseeds the generator from each case's
// index, so a case's inputs stay the same across builds. Each run builds one input, runs the host
// runner, the lowering and its no-flag variant on it, and compares them. Precision control comes
// from run % 3 and rounding from (run / 3) & 3. For example, run 14 gives precision 3, rounding 0
// and MXCSR rounding (14 / 12) & 3 = 1. Guest fsw is masked with 0x47FF, dropping TOP and busy,
// since TOP is passed separately. main prints the summary line that the C++ side parses.
const char* kDriverTail = R"C(
static uint8_t *host_buf;
static unsigned mismatches, runs, faults;

typedef struct {
  View v;
  uint8_t mem[BUF_SIZE];
  int faulted;
  uint32_t eip;
  const char *text;
} Outcome;

static void view_to_fx(const View *v, HostState *h) {
  memset(h, 0, sizeof *h);
  memcpy(h->fx + 0, &v->fcw, 2);
  memcpy(h->fx + 2, &v->fsw, 2);
  h->fx[4] = v->valid;
  memcpy(h->fx + 24, &v->mxcsr, 4);
  for (unsigned i = 0; i < 8; ++i) memcpy(h->fx + 32 + 16 * i, v->st[(top_of(v) + i) & 7], 10);
  memcpy(h->fx + 160, v->xmm, 128);
  memcpy(h->r, v->r, 32);
  h->eflags = v->eflags;
}
static void fx_to_view(const HostState *h, View *v) {
  memset(v, 0, sizeof *v);
  memcpy(&v->fcw, h->fx + 0, 2);
  memcpy(&v->fsw, h->fx + 2, 2);
  v->valid = h->fx[4];
  memcpy(&v->mxcsr, h->fx + 24, 4);
  for (unsigned i = 0; i < 8; ++i) memcpy(v->st[(top_of(v) + i) & 7], h->fx + 32 + 16 * i, 10);
  memcpy(v->xmm, h->fx + 160, 128);
  memcpy(v->r, h->r, 32);
  v->eflags = h->eflags;
}

static sigjmp_buf host_trap;
static void on_fault(int sig) { (void)sig; siglongjmp(host_trap, 1); }

static void run_host(const Case *c, const View *in, const uint8_t *image, Outcome *out) {
  static HostState h;
  view_to_fx(in, &h);
  memcpy(host_buf, image, BUF_SIZE);
  out->faulted = 0;
  if (sigsetjmp(host_trap, 1) == 0) {
    c->host(&h);
  } else {
    out->faulted = 1;
    __asm__ volatile("fninit");
    _mm_setcsr(0x1F80u);
  }
  fx_to_view(&h, &out->v);
  memcpy(out->mem, host_buf, BUF_SIZE);
}

static void run_guest(GuestFn fn, const View *in, const uint8_t *image, Outcome *out) {
  static GuestContext ctx;
  memset(&ctx, 0, sizeof ctx);
  memcpy(ctx.r, in->r, 32);
  zr4_eflags_set(&ctx, in->eflags);
  ctx.fcw = in->fcw;
  ctx.fsw = (uint16_t)(in->fsw & 0x47FFu);
  ctx.x87_top = top_of(in);
  ctx.x87_valid = in->valid;
  for (unsigned p = 0; p < 8; ++p) memcpy(&ctx.st[p], in->st[p], 10);
  memcpy(ctx.xmm, in->xmm, 128);
  ctx.mxcsr = in->mxcsr;
  memcpy(zr4_mem + BUF, image, BUF_SIZE);
  unimpl_text = NULL;
  /* The runtime's arrangement while generated code runs: the guest's control word and MXCSR in the host. */
  __asm__ volatile("fnclex");
  zr4_x87_host_cw(ctx.fcw);
  _mm_setcsr(ctx.mxcsr);
  if (!setjmp(guest_exit)) fn(&ctx);
  const uint16_t sw = zr4_x87_fsw(&ctx);
  const uint32_t csr = _mm_getcsr();
  __asm__ volatile("fnclex");
  zr4_x87_host_cw(0x37Fu);
  _mm_setcsr(0x1F80u);
  memset(&out->v, 0, sizeof out->v);
  memcpy(out->v.r, ctx.r, 32);
  out->v.eflags = zr4_eflags_get(&ctx);
  out->v.fcw = ctx.fcw;
  out->v.fsw = sw;
  out->v.valid = (uint8_t)ctx.x87_valid;
  for (unsigned p = 0; p < 8; ++p) memcpy(out->v.st[p], &ctx.st[p], 10);
  memcpy(out->v.xmm, ctx.xmm, 128);
  out->v.mxcsr = csr;
  memcpy(out->mem, zr4_mem + BUF, BUF_SIZE);
  out->faulted = unimpl_text != NULL;
  out->eip = unimpl_eip;
  out->text = unimpl_text;
}

static void print_view(const char *label, const View *v) {
  printf("  %-5s fcw=%04x fsw=%04x valid=%02x mxcsr=%08x eax=%08x fl=%03x\n", label, v->fcw, v->fsw, v->valid,
         v->mxcsr, v->r[0], v->eflags & 0xCD5u);
  for (unsigned p = 0; p < 8; ++p) {
    uint64_t m;
    uint16_t se;
    memcpy(&m, v->st[p], 8);
    memcpy(&se, v->st[p] + 8, 2);
    printf("%s R%u=%04x:%016llx", p % 4 ? "" : "       ", p, se, (unsigned long long)m);
    if (p % 4 == 3) printf("\n");
  }
  printf("        xmm1=%08x %08x %08x %08x xmm2=%08x %08x %08x %08x\n", v->xmm[1][3], v->xmm[1][2], v->xmm[1][1],
         v->xmm[1][0], v->xmm[2][3], v->xmm[2][2], v->xmm[2][1], v->xmm[2][0]);
}

static unsigned case_mismatches;
static void report(const Case *c, unsigned run, const char *what, const View *in, const Outcome *got, const Outcome *want) {
  ++mismatches;
  if (case_mismatches++ >= 2) return;
  printf("%s (run %u): %s\n", c->name, run, what);
  print_view("in", in);
  print_view("got", &got->v);
  print_view("want", &want->v);
}

static void compare(const Case *c, unsigned run, const View *in, const uint8_t *image, const Outcome *guest, const Outcome *host) {
  char what[160];
  if (host->faulted) {
    ++faults;
    if (!c->may_fault) report(c, run, "the processor faulted", in, guest, host);
    else if (!guest->faulted || guest->eip != c->address || strncmp(guest->text, "general-protection fault", 24) != 0)
      report(c, run, "the processor faults but the lowering does not stop with a general-protection fault at its address", in, guest, host);
    else if (memcmp(guest->mem, image, BUF_SIZE) || memcmp(guest->v.xmm, in->xmm, 128))
      report(c, run, "the faulting instruction changed the state", in, guest, host);
    return;
  }
  if (guest->faulted) {
    snprintf(what, sizeof what, "the lowering stopped (\"%s\") where the processor did not", guest->text);
    report(c, run, what, in, guest, host);
    return;
  }
  const View *g = &guest->v, *h = &host->v;
  for (unsigned i = 0; i < 8; ++i)
    if (i != ESP && g->r[i] != h->r[i]) {
      snprintf(what, sizeof what, "general register %u differs (%08x, processor %08x)", i, g->r[i], h->r[i]);
      report(c, run, what, in, guest, host);
      return;
    }
  if ((g->eflags ^ h->eflags) & 0xCD5u) { report(c, run, "EFLAGS differ", in, guest, host); return; }
  if (g->fcw != h->fcw) { report(c, run, "control word differs", in, guest, host); return; }
  if ((g->fsw ^ h->fsw) & ~c->fsw_ignore) {
    snprintf(what, sizeof what, "status word differs (%04x, processor %04x)", g->fsw, h->fsw);
    report(c, run, what, in, guest, host);
    return;
  }
  if (g->valid != h->valid) { report(c, run, "valid mask differs", in, guest, host); return; }
  for (unsigned p = 0; p < 8; ++p)
    if (memcmp(g->st[p], h->st[p], 10)) {
      snprintf(what, sizeof what, "data register %u differs", p);
      report(c, run, what, in, guest, host);
      return;
    }
  for (unsigned n = 0; n < 8; ++n)
    if (memcmp(g->xmm[n], h->xmm[n], 16)) {
      snprintf(what, sizeof what, "xmm%u differs (%08x %08x %08x %08x, processor %08x %08x %08x %08x)", n, g->xmm[n][3],
               g->xmm[n][2], g->xmm[n][1], g->xmm[n][0], h->xmm[n][3], h->xmm[n][2], h->xmm[n][1], h->xmm[n][0]);
      report(c, run, what, in, guest, host);
      return;
    }
  if (g->mxcsr != h->mxcsr) {
    snprintf(what, sizeof what, "MXCSR differs (%08x, processor %08x)", g->mxcsr, h->mxcsr);
    report(c, run, what, in, guest, host);
    return;
  }
  for (unsigned o = 0; o < BUF_SIZE; ++o)
    if (guest->mem[o] != host->mem[o] && !c->ignore(o)) {
      snprintf(what, sizeof what, "memory differs at buffer offset 0x%x (%02x, processor %02x)", o, guest->mem[o], host->mem[o]);
      report(c, run, what, in, guest, host);
      return;
    }
}

static void make_input(View *v, uint8_t *image, unsigned run) {
  static const unsigned pcs[] = {0, 2, 3};
  memset(v, 0, sizeof *v);
  for (int i = 0; i < 8; ++i) v->r[i] = (uint32_t)rnd();
  v->r[ESP] = 0;
  v->r[EBX] = BUF + 0x40u;
  v->eflags = 0x202u | ((uint32_t)rnd() & 0x8D5u);
  /* Every precision and rounding control in turn, exceptions masked. */
  v->fcw = (uint16_t)(0x7Fu | pcs[run % 3] << 8 | ((run / 3) & 3u) << 10);
  const unsigned top = (unsigned)(rnd() & 7);
  v->fsw = (uint16_t)((rnd() & 0x477Fu) | top << 11);
  const unsigned mode = (unsigned)(rnd() % 8);
  v->valid = (uint8_t)rnd();
  if (mode == 1) v->valid = 0xFF;
  else if (mode == 2) v->valid = 0;
  else if (mode > 2) {
    use_st(v, 0); use_st(v, 1); use_st(v, 2); free_st(v, 7);
  }
  for (unsigned p = 0; p < 8; ++p) make_ld(v->st[p]);
  for (unsigned n = 0; n < 8; ++n)
    for (unsigned l = 0; l < 4; ++l) v->xmm[n][l] = make_f32();
  v->mxcsr = 0x1F80u | ((run / 12) & 3u) << 13 | (uint32_t)(rnd() & 1) << 15 | (uint32_t)(rnd() & 0x3F);
  for (unsigned i = 0; i < BUF_SIZE; i += 8) put64(image, i, rnd());
}

int main(void) {
  static uint8_t image[BUF_SIZE];
  signal(SIGSEGV, on_fault);
  signal(SIGBUS, on_fault);
  zr4_mem = mmap(NULL, 1ull << 32, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  host_buf = mmap((void *)(uintptr_t)BUF, BUF_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (zr4_mem == MAP_FAILED || host_buf != (uint8_t *)(uintptr_t)BUF) {
    printf("cannot map the guest window or the buffer at 0x%x\n", BUF);
    return 2;
  }
  for (unsigned k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    const Case *c = &cases[k];
    rng_state = 0x9E3779B97F4A7C15ull ^ ((uint64_t)(k + 1) * 0x100000001B3ull);
    case_mismatches = 0;
    for (unsigned run = 0; run < RUNS; ++run) {
      View in;
      static Outcome host, guest, dead;
      make_input(&in, image, run);
      c->setup(&in, image);
      run_host(c, &in, image, &host);
      run_guest(c->guest, &in, image, &guest);
      run_guest(c->guest_dead, &in, image, &dead);
      ++runs;
      compare(c, run, &in, image, &guest, &host);
      /* With no flag live the lowering must write no flag and otherwise do the same. */
      View expected = guest.v;
      expected.eflags = in.eflags;
      if (dead.faulted != guest.faulted || memcmp(&dead.v, &expected, sizeof expected) || memcmp(dead.mem, guest.mem, BUF_SIZE))
        report(c, run, "lowered with no flag live it writes a flag or differs otherwise", &in, &dead, &guest);
    }
    if (case_mismatches) printf("%s: %u of %u inputs differ\n", c->name, case_mismatches, RUNS);
  }
  printf("runs=%u faults=%u mismatches=%u\n", runs, faults, mismatches);
  return mismatches != 0;
}
)C";

// The folder name includes the process id, so concurrent test processes do not share files.
// create_directories does not fail if the folder already exists; a later build with the same label
// overwrites driver.c and host.s.
fs::path scratch_folder(const std::string& label) {
    const fs::path dir = fs::temp_directory_path() / ("zr4-fpu-" + label + "-" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir;
}

}  // namespace

// Declared ahead so run_family can call it before its definition.
void run_family_with(const Family& family, const diff::Compiler& compiler);

void run_family(const Family& family) {
    // compiler is a copy, so editing its flags leaves the diff:: definitions untouched. Only the
    // first "-O1" is replaced.
    for (diff::Compiler compiler : {diff::clang_compiler(), diff::gcc_compiler()}) {
        // At the game library's optimisation level: gcc folds C arithmetic and conversions around the
        // lowered x87 code at -O2 in ways it does not at -O1.
        if (const size_t at = compiler.flags.find("-O1"); at != std::string::npos) compiler.flags.replace(at, 3, "-O2");
        // Tags every failure below with the compiler that produced it.
        SCOPED_TRACE(compiler.command);
        // A missing compiler is recorded as a failure, but the other compiler is still tried.
        if (!diff::have_program(compiler.command)) {
            ADD_FAILURE() << compiler.command << " is not installed";
            continue;
        }
        run_family_with(family, compiler);
    }
}

// Lowers, emits, builds and runs every case of family with one compiler. Declined cases are
// reported and skipped. Build errors abort the test through ASSERT, and a nonzero driver exit
// fails it through EXPECT.
void run_family_with(const Family& family, const diff::Compiler& compiler) {
    // lines holds every ';'-separated piece of every case, flattened. slots[i] holds the indices
    // of case i's pieces in lines. For example, cases "fld1; faddp" and "fsqrt" give lines [fld1,
    // " faddp", fsqrt] and slots [[0,1],[2]]. insns is then indexed by these same positions.
    std::vector<std::string> lines;
    // A case of several instructions ("a; b") is lowered instruction by instruction and the texts are run
    // in order, as the lifter emits them; the oracle runs the whole sequence.
    std::vector<std::vector<size_t>> slots(family.cases.size());
    for (size_t i = 0; i < family.cases.size(); ++i) {
        std::stringstream parts(family.cases[i].text);
        for (std::string part; std::getline(parts, part, ';');) {
            slots[i].push_back(lines.size());
            lines.push_back(part);
        }
    }
    // All pieces are assembled in one call starting at kGuestCodeBase. Each case's first piece
    // therefore has its own address, which is written into the table for the fault check.
    const auto insns = diff::assemble_guest(lines, diff::kGuestCodeBase);

    std::ostringstream c_src, host_src, table;
    c_src << kDriverHead;
    host_src << "  .text\n";
    unsigned emitted = 0;
    bool any_fault = false;
    for (size_t i = 0; i < family.cases.size(); ++i) {
        const Case& fc = family.cases[i];
    // Collects the lowering with FlagSet 0, which guest_dead_k runs to check that no flag is
    // written.
    std::string dead_text;
        // Starts engaged and empty so the per-instruction loop can append to it. reset() marks the
        // case as declined.
        std::optional<std::string> text = std::string();
        // lower_run gets the case's instructions as one run. If the no-flag call declines, text is
        // cleared as well, so a case is kept only when both lowerings succeed.
        if (family.lower_run) {
            std::vector<tarvex::InstructionDetail> run;
            for (size_t slot : slots[i]) run.push_back(insns[slot]);
            text = family.lower_run(run, tarvex::kAllFlags);
            const auto dead = family.lower_run(run, 0);
            if (dead) dead_text = *dead;
            if (!dead) text.reset();
        }
        // When lower_run is set this iterates an empty vector, so only one of the two paths builds
        // the text.
        for (size_t slot : family.lower_run ? std::vector<size_t>() : slots[i]) {
            const auto part = family.lower(insns[slot], tarvex::kAllFlags);
            const auto dead_part = family.lower(insns[slot], 0);
            // If either lowering declines any one instruction, the whole case is dropped; a
            // partial sequence would not match the oracle.
            if (!part || !dead_part) {
                text.reset();
                break;
            }
            *text += *part;
            dead_text += *dead_part;
        }
        // A declined case gets no runner, function or table entry. k counts only emitted cases, so
        // the names host_k, guest_k and so on stay contiguous.
        if (!text) {
            ADD_FAILURE() << family.label << ": the lowering declined " << fc.text;
            continue;
        }
        // Remembered for the final check that the driver's fault path ran exactly when some case
        // allows faults.
        any_fault = any_fault || fc.may_fault;
        const unsigned k = emitted++;
        // The runner receives the original text with its ';' separators, so the 64-bit assembler
        // emits the whole sequence in one runner.
        host_src << host_runner(k, fc.text);
        // setup_k embeds fc.setup as statements that run after the input is randomised. ignore_k
        // returns mem_ignore, or 0 so that every buffer byte is compared.
        c_src << "void host_" << k << "(HostState *);\n"
              << "static void guest_" << k << "(GuestContext *ctx) {\n  (void)ctx;\n" << *text << "}\n"
              << "static void guest_dead_" << k << "(GuestContext *ctx) {\n  (void)ctx;\n" << dead_text << "}\n"
              << "static void setup_" << k << "(View *in, uint8_t *mem) {\n  (void)in; (void)mem;\n  " << fc.setup
              << "\n}\n"
              << "static int ignore_" << k << "(unsigned o) {\n  (void)o;\n  return "
              << (fc.mem_ignore.empty() ? "0" : fc.mem_ignore) << ";\n}\n";
        // Fields follow the driver's Case order: name, address of the first instruction, host,
        // guest, guest_dead, setup, ignore, fsw_ignore, may_fault. The driver compares a guest
        // fault's eip against this address. Each std::hex is followed by std::dec so later numbers
        // print in decimal.
        table << "  {" << c_string(fc.text) << ", 0x" << std::hex << insns[slots[i].front()].insn.address << std::dec << "u, host_"
              << k << ", guest_" << k << ", guest_dead_" << k << ", setup_" << k << ", ignore_" << k << ", 0x" << std::hex << fc.fsw_ignore
              << std::dec << ", " << (fc.may_fault ? 1 : 0) << "},\n";
    }
    // With nothing emitted the cases array would be empty, so the test stops here.
    ASSERT_GT(emitted, 0u);
    // host_state is the 8-byte slot where each runner parks the state pointer while rdi holds
    // guest edi. default_mxcsr (0x1f80) is what the runners reload before returning. The GNU-stack
    // note keeps the object from requesting an executable stack.
    host_src << "  .data\n  .p2align 3\nhost_state:\n  .quad 0\ndefault_mxcsr:\n  .long 0x1f80\n"
             << "  .section .note.GNU-stack,\"\",@progbits\n";
    // The table and RUNS must come before kDriverTail, because main uses both.
    c_src << "static const Case cases[] = {\n" << table.str() << "};\n#define RUNS " << family.runs << "u\n"
          << kDriverTail;

    // The compiler's name is part of the folder label, so the clang and gcc builds of one family
    // use separate folders.
    const fs::path dir = scratch_folder(family.label + "-" + compiler.command);
    std::ofstream(dir / "driver.c") << c_src.str();
    std::ofstream(dir / "host.s") << host_src.str();
    std::string output;
    const std::string exe = (dir / "driver").string();
    // Assembles the oracle runners as 64-bit code, which is then linked into the driver.
    int rc = diff::run_command("as --64 -o " + (dir / "host.o").string() + " " + (dir / "host.s").string(), output);
    ASSERT_EQ(rc, 0) << output;
    // ZR4_GUEST_INCLUDE_DIR is a string literal joined to its neighbours at compile time. With
    // -Werror, any warning in the generated C fails the build, and the kept folder is named in the
    // message.
    rc = diff::run_command(compiler.command + " " + compiler.flags + " -Wall -Wextra -Werror -I" ZR4_GUEST_INCLUDE_DIR " " +
                               (dir / "driver.c").string() + " " + (dir / "host.o").string() + " -o " + exe,
                           output);
    ASSERT_EQ(rc, 0) << output << "\n(sources kept in " << dir << ")";
    output.clear();
    // The driver exits 0 only when nothing differs. It exits 1 on mismatches and 2 when the guest
    // window or buffer cannot be mapped.
    rc = diff::run_command(exe, output);
    EXPECT_EQ(rc, 0) << output << "(sources kept in " << dir << ")";
    // Reads the number after "faults=" (7 characters) from the summary line. For example,
    // "runs=3000 faults=12 mismatches=0" gives 12, and 12 > 0 must equal any_fault.
    const size_t at = output.find("faults=");
    ASSERT_NE(at, std::string::npos) << output;
    // The fault path must be reached exactly by the families that have faulting inputs.
    EXPECT_EQ(std::strtoul(output.c_str() + at + 7, nullptr, 10) > 0, any_fault) << output;
    // On failure the folder is kept so driver.c and host.s can be inspected.
    if (rc == 0) fs::remove_all(dir);
}

}  // namespace fpu
