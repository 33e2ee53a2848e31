/*
 * zr4rt/guest.h: the contract between recompiled game code and libzr4rt.
 *
 * Every C file that tarvex writes includes this header and nothing else. It fixes the guest register
 * record, the guest-memory accessors, the runtime entries the generated code calls, the game library's
 * table and landing types, and the small inline routines the lowerings lean on. The runtime reads and
 * writes several GuestContext fields at fixed offsets, so the layout below is checked at compile time.
 *
 * The header is plain C11 (it is also included by the C++ runtime) and pulls in only the fixed-width
 * integer types, memmove/memset, setjmp and the SSE2 integer intrinsics that generated code uses.
 */
#ifndef ZR4RT_GUEST_H
#define ZR4RT_GUEST_H

#include <stdint.h>
#include <string.h>
#include <setjmp.h>
#include <emmintrin.h>

#ifdef __cplusplus
extern "C" {
#define ZR4_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define ZR4_ALIGNOF(type) alignof(type)
#else
#define ZR4_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define ZR4_ALIGNOF(type) _Alignof(type)
#endif

/* A game library built against a different contract is refused at load. */
#define ZR4RT_ABI_VERSION 6

/* Indices of ctx->r, in the processor's register-number order. */
enum { EAX = 0, ECX = 1, EDX = 2, EBX = 3, ESP = 4, EBP = 5, ESI = 6, EDI = 7 };

/* Condition word of an unordered x87 comparison: C3, C2 and C0 set. */
#define ZR4_X87_UNORDERED 0x4500u

/* One XMM register; lane 0 is the least significant. */
typedef union zr4_xmm {
  uint32_t u[4];
  uint64_t q[2];
} zr4_xmm;

/*
 * The guest register record, one per guest thread. Fields marked (runtime) are touched by libzr4rt at
 * these exact offsets; the rest belongs to generated code. Each arithmetic flag lives in its own byte
 * (0 or 1) so that generated code writes only the flags somebody reads later.
 */
typedef struct GuestContext {
  uint32_t r[8];          /*   0 general registers, indexed by EAX..EDI (runtime) */
  uint8_t cf;             /*  32 */
  uint8_t pf;             /*  33 */
  uint8_t af;             /*  34 */
  uint8_t zf;             /*  35 */
  uint8_t sf;             /*  36 */
  uint8_t of;             /*  37 */
  uint8_t df;             /*  38 */
  uint8_t spare_39;
  uint32_t eflags;        /*  40 every other EFLAGS bit; IF (bit 9) is the runtime's (runtime) */
  uint8_t spare_44[4];
  long double st[8];      /*  48 x87 data registers, 16 bytes each */
  uint32_t x87_top;       /* 176 x87 stack top, 0..7 (runtime) */
  uint16_t fcw;           /* 180 x87 control word (runtime) */
  uint16_t fsw;           /* 182 x87 status word without TOP (runtime) */
  uint16_t x87_valid;     /* 184 x87 valid mask in the low byte (runtime) */
  uint8_t spare_186[6];
  zr4_xmm xmm[8];         /* 192 */
  uint32_t mxcsr;         /* 320 SSE control and status (runtime) */
  uint32_t spare_324;
  uint64_t mm[8];         /* 328 room for the MMX registers, should they live apart from st */
  uint32_t fs_base;       /* 392 guest address of the processor control block (runtime) */
  uint32_t eip;           /* 396 (runtime) */
  /* Set by the preemption signal on this same thread while generated code runs: every test of it must
     load the field anew. */
  volatile uint32_t preempt; /* 400 (runtime) */
  uint8_t spare_404[12];
} GuestContext;

#define ZR4_GUEST_OFFSET(field) __builtin_offsetof(GuestContext, field)
ZR4_STATIC_ASSERT(sizeof(GuestContext) == 416, "GuestContext is 416 bytes");
ZR4_STATIC_ASSERT(ZR4_ALIGNOF(GuestContext) == 16, "GuestContext is 16-byte aligned");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(r) == 0, "GuestContext.r");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(cf) == 32 && ZR4_GUEST_OFFSET(df) == 38, "GuestContext flag bytes");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(eflags) == 40, "GuestContext.eflags");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(st) == 48, "GuestContext.st");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(x87_top) == 176, "GuestContext.x87_top");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(fcw) == 180, "GuestContext.fcw");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(fsw) == 182, "GuestContext.fsw");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(x87_valid) == 184, "GuestContext.x87_valid");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(xmm) == 192, "GuestContext.xmm");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(mxcsr) == 320, "GuestContext.mxcsr");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(fs_base) == 392, "GuestContext.fs_base");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(eip) == 396, "GuestContext.eip");
ZR4_STATIC_ASSERT(ZR4_GUEST_OFFSET(preempt) == 400, "GuestContext.preempt");

/* One row of the game library's function table, sorted ascending by address. */
typedef struct ZR4FuncEntry {
  uint32_t address;
  void (*fn)(GuestContext *ctx);
} ZR4FuncEntry;
ZR4_STATIC_ASSERT(sizeof(ZR4FuncEntry) == 16, "ZR4FuncEntry is 16 bytes");

/*
 * Guest exception landing, declared in the frame of each function that registers an exception frame.
 * Generated code only setjmps on jb; zr4_land_push fills the rest and the runtime's resume longjmps.
 */
typedef struct ZR4Landing {
  jmp_buf jb;
  uint32_t frame_key;
  uint32_t continuation;
  void *saved_frame;
} ZR4Landing;
ZR4_STATIC_ASSERT(sizeof(jmp_buf) == 200, "the landing layout assumes the 200-byte glibc x86-64 jmp_buf");
ZR4_STATIC_ASSERT(__builtin_offsetof(ZR4Landing, frame_key) == 200, "ZR4Landing.frame_key");
ZR4_STATIC_ASSERT(__builtin_offsetof(ZR4Landing, continuation) == 204, "ZR4Landing.continuation");
ZR4_STATIC_ASSERT(__builtin_offsetof(ZR4Landing, saved_frame) == 208, "ZR4Landing.saved_frame");

/* ---- Guest memory ---------------------------------------------------------------------------------- */

/* Host address of guest address 0 of the 4 GiB guest window; set once before any guest code runs. */
extern uint8_t *zr4_mem;

/* Guest data may sit at any alignment; these types let the compiler emit unaligned accesses and keep
   guest memory from taking part in type-based alias analysis. */
typedef uint8_t zr4_u8_any __attribute__((may_alias));
typedef uint16_t zr4_u16_any __attribute__((aligned(1), may_alias));
typedef uint32_t zr4_u32_any __attribute__((aligned(1), may_alias));
typedef uint64_t zr4_u64_any __attribute__((aligned(1), may_alias));
typedef float zr4_f32_any __attribute__((aligned(1), may_alias));
typedef double zr4_f64_any __attribute__((aligned(1), may_alias));

/* Host pointer of a guest address; the address is taken as unsigned 32-bit and evaluated once. */
#define ZR4_HOST(a) (zr4_mem + (uint32_t)(a))

/* Lvalues of guest memory, little-endian, any alignment. */
#define M8(a) (*(zr4_u8_any *)ZR4_HOST(a))
#define M16(a) (*(zr4_u16_any *)ZR4_HOST(a))
#define M32(a) (*(zr4_u32_any *)ZR4_HOST(a))
#define M64(a) (*(zr4_u64_any *)ZR4_HOST(a))
#define MF32(a) (*(zr4_f32_any *)ZR4_HOST(a))
#define MF64(a) (*(zr4_f64_any *)ZR4_HOST(a))

/* Pointers for the __atomic builtins. They carry the natural alignment so the compiler uses the
   processor's locked instructions (which also work across a misaligned guest address) instead of
   calling libatomic, which game libraries do not link. */
#define MA8(a) ((uint8_t *)ZR4_HOST(a))
#define MA16(a) ((uint16_t *)ZR4_HOST(a))
#define MA32(a) ((uint32_t *)ZR4_HOST(a))
#define MA64(a) ((uint64_t *)ZR4_HOST(a))

/* Start of the guest's device window: stores at or above it are reported to the runtime. */
#define ZR4_DEVICE_WINDOW 0xFD000000u

void zr4_mmio_write(uint32_t address, uint32_t value, uint32_t size);

/* Calls from the slow paths of generated code (the preemption test, a device store) that leave every
   general register as it was. Made as plain calls, they make the compiler keep a hot loop's values out of
   the nine registers a call may change, or save them around it, on every pass; through these wrappers,
   which clang builds with a calling convention that saves those registers itself (the vector and x87
   registers stay the caller's to save), the call costs only when taken. gcc has no such convention that
   leaves the vector registers alone, so there they are plain calls. */
#if defined(__clang__) && defined(__x86_64__)
#define ZR4_KEPT_REGISTERS __attribute__((preserve_most, noinline, cold, unused))
#else
#define ZR4_KEPT_REGISTERS __attribute__((unused))
#endif
static ZR4_KEPT_REGISTERS void zr4_mmio_write_kept(uint32_t a, uint32_t v, uint32_t size) {
  zr4_mmio_write(a, v, size);
}

/* The window's base as this file sees it. A generated function copies it into a local of the same name
   (ZR4_WINDOW_LOCAL), so the macros above use a register there instead of reloading the global after every
   guest store, which the compiler must assume could have changed it. */
static inline uint8_t *zr4_window(void) { return zr4_mem; }

/* Integer stores of generated code: memory is written first, so a device handler finds the new value
   in place when it is told about it. The device call is kept out of line. */
static inline void zr4_store8_in(uint8_t *m, uint32_t a, uint8_t v) {
  *(zr4_u8_any *)(m + a) = v;
  if (__builtin_expect(a >= ZR4_DEVICE_WINDOW, 0)) zr4_mmio_write_kept(a, v, 1);
}
static inline void zr4_store16_in(uint8_t *m, uint32_t a, uint16_t v) {
  *(zr4_u16_any *)(m + a) = v;
  if (__builtin_expect(a >= ZR4_DEVICE_WINDOW, 0)) zr4_mmio_write_kept(a, v, 2);
}
static inline void zr4_store32_in(uint8_t *m, uint32_t a, uint32_t v) {
  *(zr4_u32_any *)(m + a) = v;
  if (__builtin_expect(a >= ZR4_DEVICE_WINDOW, 0)) zr4_mmio_write_kept(a, v, 4);
}
static inline void zr4_store8(uint32_t a, uint8_t v) { zr4_store8_in(zr4_mem, a, v); }
static inline void zr4_store16(uint32_t a, uint16_t v) { zr4_store16_in(zr4_mem, a, v); }
static inline void zr4_store32(uint32_t a, uint32_t v) { zr4_store32_in(zr4_mem, a, v); }
#define ZR4_ST8(a, v) zr4_store8_in(zr4_mem, (uint32_t)(a), (uint8_t)(v))
#define ZR4_ST16(a, v) zr4_store16_in(zr4_mem, (uint32_t)(a), (uint16_t)(v))
#define ZR4_ST32(a, v) zr4_store32_in(zr4_mem, (uint32_t)(a), (uint32_t)(v))

/* The guest's DIV and IDIV r/m32 once the caller has ruled out the divide error (a zero divisor, a
   quotient that does not fit 32 bits): EDX:EAX (hi:lo) by d, the remainder through rem. The host's own
   64-by-32 division costs a fraction of a 64-bit one, which is what C's division would use. */
#define ZR4_DIV32(name, insn)                                                                            \
  static inline uint32_t name(uint32_t hi, uint32_t lo, uint32_t d, uint32_t *rem) {                      \
    uint32_t q, r;                                                                                      \
    __asm__(insn " %4" : "=a"(q), "=d"(r) : "0"(lo), "1"(hi), "r"(d) : "cc");                          \
    *rem = r;                                                                                           \
    return q;                                                                                           \
  }
ZR4_DIV32(zr4_divl, "divl")
ZR4_DIV32(zr4_idivl, "idivl")
#undef ZR4_DIV32

/* ---- Registers in locals ----------------------------------------------------------------------------- */

/* Inside a generated function the guest registers and flags it uses live in C locals (zr4_eax ...
   zr4_edi, zr4_cf ... zr4_df) that the compiler keeps in host registers; the context is their spill area,
   written before anything that may look at it (a call of a generated function, a runtime entry, the
   safepoint, a return) and read back after a call. The function also keeps the window base in a local
   named like the global, which the memory macros then use. */
#define ZR4_WINDOW_LOCAL __attribute__((unused)) uint8_t *const zr4_mem = zr4_window()

/* ---- Runtime entries ------------------------------------------------------------------------------- */

#if defined(__GNUC__)
#define ZR4_NORETURN __attribute__((noreturn))
#else
#define ZR4_NORETURN
#endif

/* An unsigned order test of guest values reads its left operand through ZR4_UCMP. clang before 15
   rewrites `x >u C ? x : (x >s D ? p : q)`, a shape if-converted branches on one register reach, as
   though it were the clamp `x <=u C ? x : ...`, and returns the wrong value for every x. Behind an
   empty asm the compare is never on the value an arm selects, so that rewrite cannot match; the compare
   is still one instruction. Other compilers see the plain value. */
#if defined(__clang__) && __clang_major__ < 15
static inline __attribute__((always_inline)) uint32_t zr4_ucmp(uint32_t v) {
    __asm__("" : "+r"(v));
    return v;
}
#define ZR4_UCMP(x) zr4_ucmp(x)
#else
#define ZR4_UCMP(x) (x)
#endif

/* A generated function; every guest function has this one prototype, so any jump can be a tail call. */
typedef void (*ZR4GuestFn)(GuestContext *ctx);

/* A guest JMP costs no host stack: generated code leaves the jumping function through a tail call,
   guaranteed where the compiler offers it (clang's musttail) and a sibling call otherwise. gcc makes that
   sibling call at -O2 (cflags.txt) for every shape of generated function: no local's address leaves a
   function that jumps, since the only such local, an exception landing, turns its jumps into plain calls
   (the landing must outlive the jump). With gcc, a build at -O1 or -Og, or with -fno-optimize-sibling-calls
   or -finstrument-functions, keeps one host frame per jump; -fsanitize=address does so in functions whose
   x87 or compare-exchange code keeps a value in memory. The wrapper of a function with an exit hook or a
   trace keeps its frame with either compiler: it runs after the body. */
#if defined(__clang__) && !defined(__cplusplus)
#define ZR4_TAIL __attribute__((musttail))
#else
#define ZR4_TAIL
#endif

void zr4_call_indirect(GuestContext *ctx, uint32_t target);
/* Resolves the target of a guest jump and returns the function the caller then tail-calls: a kernel
   slot is called here and zr4_jump_done comes back; a continuation resumes its landing and does not
   return; a miss stops the game. */
ZR4GuestFn zr4_jump_indirect(GuestContext *ctx, uint32_t target);
/* Nothing left to do: a jump the runtime completed itself. */
void zr4_jump_done(GuestContext *ctx);
void zr4_kernel_call(GuestContext *ctx, uint32_t ordinal);
void zr4_hle(GuestContext *ctx, uint32_t address, const char *name);
ZR4_NORETURN void zr4_unimpl(GuestContext *ctx, uint32_t eip, const char *what);
void zr4_privileged(GuestContext *ctx, uint32_t eip, const char *name);
void zr4_interrupt(GuestContext *ctx, uint32_t eip, uint8_t vector);
void zr4_port_in(GuestContext *ctx, uint32_t eip, uint16_t port, int size);
void zr4_port_out(GuestContext *ctx, uint32_t eip, uint16_t port, int size);
void zr4_store_table(GuestContext *ctx, uint32_t eip, uint32_t address, int which);
void zr4_cpuid(GuestContext *ctx);
uint64_t zr4_rdtsc(GuestContext *ctx);
ZR4_NORETURN void zr4_ret_mismatch(GuestContext *ctx, uint32_t expected, uint32_t got);
void zr4_set_if(GuestContext *ctx, uint32_t eip, int flag);
/* A preemption point: other guest threads may run and change guest memory, but the caller's registers,
   flags and XMM registers in ctx are as it left them when this returns (generated code keeps its
   locals across the call). */
void zr4_safepoint(GuestContext *ctx);
/* Generated code's preemption test calls it through the register-keeping wrapper above; a definition of
   the entry itself writes its name in parentheses, "void (zr4_safepoint)(GuestContext *ctx)". */
static ZR4_KEPT_REGISTERS void zr4_safepoint_kept(GuestContext *ctx) { zr4_safepoint(ctx); }
#define zr4_safepoint(ctx) zr4_safepoint_kept(ctx)
void zr4_land_push(GuestContext *ctx, ZR4Landing *landing);
/* The same for a catch block run on its parent's frame: `continuations` (ascending, `count` of them, kept
   for the life of the library) are those its own code runs into, the only ones that resume in it. */
void zr4_land_push_catch(GuestContext *ctx, ZR4Landing *landing, const uint32_t *continuations, uint32_t count);
void zr4_land_resume(GuestContext *ctx, ZR4Landing *landing);

/* The game library's tables, defined by its functions.c and found by name by the runtime. */
extern const ZR4FuncEntry zr4_func_table[];
extern const uint32_t zr4_func_count;
extern const uint32_t zr4_eh_continuations[];
extern const uint32_t zr4_eh_continuation_count;
extern const uint32_t zr4_game_abi_version;

/* ---- Flags ----------------------------------------------------------------------------------------- */

/* EFLAGS bits that live in the flag bytes rather than in ctx->eflags. */
#define ZR4_EFLAGS_CF (1u << 0)
#define ZR4_EFLAGS_PF (1u << 2)
#define ZR4_EFLAGS_AF (1u << 4)
#define ZR4_EFLAGS_ZF (1u << 6)
#define ZR4_EFLAGS_SF (1u << 7)
#define ZR4_EFLAGS_DF (1u << 10)
#define ZR4_EFLAGS_OF (1u << 11)
#define ZR4_EFLAGS_IN_BYTES                                                                              \
  (ZR4_EFLAGS_CF | ZR4_EFLAGS_PF | ZR4_EFLAGS_AF | ZR4_EFLAGS_ZF | ZR4_EFLAGS_SF | ZR4_EFLAGS_DF |      \
   ZR4_EFLAGS_OF)

/* x86 parity of the low byte: 1 when it holds an even number of one bits. */
static inline uint8_t zr4_parity(uint32_t x) {
  x &= 0xFFu;
  x ^= x >> 4;
  return (uint8_t)((0x9669u >> (x & 0xFu)) & 1u);
}

/* The architectural EFLAGS image: ctx->eflags with the seven flag bytes put in their bits. */
static inline uint32_t zr4_eflags_get(const GuestContext *ctx) {
  return (ctx->eflags & ~ZR4_EFLAGS_IN_BYTES) | ((uint32_t)(ctx->cf & 1u) << 0) |
         ((uint32_t)(ctx->pf & 1u) << 2) | ((uint32_t)(ctx->af & 1u) << 4) | ((uint32_t)(ctx->zf & 1u) << 6) |
         ((uint32_t)(ctx->sf & 1u) << 7) | ((uint32_t)(ctx->df & 1u) << 10) | ((uint32_t)(ctx->of & 1u) << 11);
}

/* A whole-EFLAGS update (POPFD and kin): the value is kept and each flag byte takes its bit. */
static inline void zr4_eflags_set(GuestContext *ctx, uint32_t value) {
  ctx->eflags = value;
  ctx->cf = (uint8_t)((value >> 0) & 1u);
  ctx->pf = (uint8_t)((value >> 2) & 1u);
  ctx->af = (uint8_t)((value >> 4) & 1u);
  ctx->zf = (uint8_t)((value >> 6) & 1u);
  ctx->sf = (uint8_t)((value >> 7) & 1u);
  ctx->df = (uint8_t)((value >> 10) & 1u);
  ctx->of = (uint8_t)((value >> 11) & 1u);
}

/* ---- x87 ------------------------------------------------------------------------------------------- */

/* ST(i) as a long double lvalue; ST(i) is data register (TOP + i) mod 8. */
#define ZR4_ST(ctx, i) ((ctx)->st[((ctx)->x87_top + (uint32_t)(i)) & 7u])

/*
 * x87 value routines. While generated code runs the host x87 control word holds the guest's, so each of
 * these runs the very x87 instruction on the host unit: results are rounded with the guest's precision
 * and rounding control, and exception flags accumulate in the host status word as they would on the
 * guest. Memory operands are guest addresses. The statements are volatile so that the compiler neither
 * merges nor moves them across a change of the control word.
 */
static inline long double zr4_fpu_f2xm1(long double x) {
  __asm__ volatile("f2xm1" : "+t"(x));
  return x;
}
static inline long double zr4_fpu_fsqrt(long double x) {
  __asm__ volatile("fsqrt" : "+t"(x));
  return x;
}
static inline long double zr4_fpu_frndint(long double x) {
  __asm__ volatile("frndint" : "+t"(x));
  return x;
}
/* st0 times 2 to the power of st1 truncated toward zero. */
static inline long double zr4_fpu_fscale(long double st0, long double st1) {
  __asm__ volatile("fscale" : "+t"(st0) : "u"(st1));
  return st0;
}
/* Arctangent of st1 / st0 with the quadrant from both signs. */
static inline long double zr4_fpu_fpatan(long double st0, long double st1) {
  long double r;
  __asm__ volatile("fpatan" : "=t"(r) : "0"(st0), "u"(st1) : "st(1)");
  return r;
}
static inline long double zr4_fpu_fyl2x(long double st0, long double st1) {
  long double r;
  __asm__ volatile("fyl2x" : "=t"(r) : "0"(st0), "u"(st1) : "st(1)");
  return r;
}
static inline long double zr4_fpu_fyl2xp1(long double st0, long double st1) {
  long double r;
  __asm__ volatile("fyl2xp1" : "=t"(r) : "0"(st0), "u"(st1) : "st(1)");
  return r;
}

/* Comparisons give the condition word: 0 (a > b), 0x100 (a < b), 0x4000 (equal), 0x4500 (unordered). */
/* Between registers the host's FCOMI and FUCOMI do the compare: the same exceptions as FCOM and FUCOM, and
   ZF, PF and CF carry C3, C2 and C0, so no status-word store has to wait for the unit. */
#define ZR4_X87_CC_OF_FLAGS(zf, pf, cf) ((uint32_t)(zf) << 14 | (uint32_t)(pf) << 10 | (uint32_t)(cf) << 8)
#define ZR4_FPU_REG_COMPARE(name, insn)                                                                  \
  static inline uint32_t name(long double a, long double b) {                                           \
    uint8_t zf, pf, cf;                                                                                 \
    __asm__ volatile(insn " %%st(1), %%st\n\tsetz %0\n\tsetp %1\n\tsetc %2"                               \
                     : "=q"(zf), "=q"(pf), "=q"(cf)                                                     \
                     : "t"(a), "u"(b)                                                                   \
                     : "cc");                                                                           \
    return ZR4_X87_CC_OF_FLAGS(zf, pf, cf);                                                             \
  }
ZR4_FPU_REG_COMPARE(zr4_fpu_fcom, "fcomi")
ZR4_FPU_REG_COMPARE(zr4_fpu_fucom, "fucomi")
#undef ZR4_FPU_REG_COMPARE
/* FCOM between registers for code that keeps its own status word. The host's FCOMI takes a microcoded
   path (~100 ns) on every unordered compare, since a quiet NaN raises invalid-operation there; FUCOMI
   does not, and differs from it in nothing else (a signalling NaN or a denormal raises the same flags in
   both). So FUCOMI compares, and an unordered result adds invalid-operation as ZR4_FSW_IE in the returned
   word while that exception is masked; unmasked, the real FCOMI runs for its trap. */
static inline uint32_t zr4_x87_fcom_q(long double a, long double b) {
  uint8_t zf, pf, cf, ie = 0;
  uint16_t cw;
  __asm__ volatile("fucomi %%st(1), %%st\n\t"
                   "setz %0\n\tsetp %1\n\tsetc %2\n\t"
                   "jnp 1f\n\t"
                   "fnstcw %4\n\t"
                   "testb $1, %4\n\t"
                   "jz 2f\n\t"
                   "movb $1, %3\n\t"
                   "jmp 1f\n"
                   "2:\n\t"
                   "fcomi %%st(1), %%st\n"
                   "1:"
                   : "=q"(zf), "=q"(pf), "=q"(cf), "+q"(ie), "=m"(cw)
                   : "t"(a), "u"(b)
                   : "cc");
  return ZR4_X87_CC_OF_FLAGS(zf, pf, cf) | ie;
}
/* The _at forms take the host pointer of the guest operand (code that keeps the window base in a local
   computes it once). */
static inline uint32_t zr4_fpu_fcom_m32_at(long double a, const void *p) {
  uint16_t sw;
  __asm__ volatile("fcoms %1\n\tfnstsw %%ax" : "=a"(sw) : "m"(*(const zr4_f32_any *)p), "t"(a));
  return sw & ZR4_X87_UNORDERED;
}
static inline uint32_t zr4_fpu_fcom_m64_at(long double a, const void *p) {
  uint16_t sw;
  __asm__ volatile("fcoml %1\n\tfnstsw %%ax" : "=a"(sw) : "m"(*(const zr4_f64_any *)p), "t"(a));
  return sw & ZR4_X87_UNORDERED;
}
static inline uint32_t zr4_fpu_fcom_m32(long double a, uint32_t address) { return zr4_fpu_fcom_m32_at(a, ZR4_HOST(address)); }
static inline uint32_t zr4_fpu_fcom_m64(long double a, uint32_t address) { return zr4_fpu_fcom_m64_at(a, ZR4_HOST(address)); }
static inline uint32_t zr4_fpu_ftst(long double a) {
  uint16_t sw;
  __asm__ volatile("ftst\n\tfnstsw %%ax" : "=a"(sw) : "t"(a));
  return sw & ZR4_X87_UNORDERED;
}

/* st0 combined with the float (m32) or double (m64) at a guest address. */
#define ZR4_FPU_MEM_OP(name, insn, type)                                                                 \
  static inline long double name##_at(long double st0, const void *p) {                                 \
    __asm__ volatile(insn " %1" : "+t"(st0) : "m"(*(const type *)p));                                   \
    return st0;                                                                                         \
  }                                                                                                     \
  static inline long double name(long double st0, uint32_t address) { return name##_at(st0, ZR4_HOST(address)); }
ZR4_FPU_MEM_OP(zr4_fpu_fadd_m32, "fadds", zr4_f32_any)
ZR4_FPU_MEM_OP(zr4_fpu_fsub_m32, "fsubs", zr4_f32_any)
ZR4_FPU_MEM_OP(zr4_fpu_fsubr_m32, "fsubrs", zr4_f32_any)
ZR4_FPU_MEM_OP(zr4_fpu_fmul_m32, "fmuls", zr4_f32_any)
ZR4_FPU_MEM_OP(zr4_fpu_fdiv_m32, "fdivs", zr4_f32_any)
ZR4_FPU_MEM_OP(zr4_fpu_fdivr_m32, "fdivrs", zr4_f32_any)
ZR4_FPU_MEM_OP(zr4_fpu_fadd_m64, "faddl", zr4_f64_any)
ZR4_FPU_MEM_OP(zr4_fpu_fsub_m64, "fsubl", zr4_f64_any)
ZR4_FPU_MEM_OP(zr4_fpu_fsubr_m64, "fsubrl", zr4_f64_any)
ZR4_FPU_MEM_OP(zr4_fpu_fmul_m64, "fmull", zr4_f64_any)
ZR4_FPU_MEM_OP(zr4_fpu_fdiv_m64, "fdivl", zr4_f64_any)
ZR4_FPU_MEM_OP(zr4_fpu_fdivr_m64, "fdivrl", zr4_f64_any)
#undef ZR4_FPU_MEM_OP

/* Loads and stores between guest memory (by host pointer) and the host x87 unit itself, with no trip
   through SSE registers: what the processor's FLD, FILD, FST and FIST do, exceptions included. */
#define ZR4_X87_LOAD(name, insn, type)                                                                   \
  static inline long double name(const void *p) {                                                       \
    long double r;                                                                                      \
    __asm__ volatile(insn " %1" : "=t"(r) : "m"(*(const type *)p));                                     \
    return r;                                                                                           \
  }
ZR4_X87_LOAD(zr4_x87_ldt_at, "fldt", long double)
ZR4_X87_LOAD(zr4_x87_ld32_at, "flds", zr4_f32_any)
ZR4_X87_LOAD(zr4_x87_ld64_at, "fldl", zr4_f64_any)
ZR4_X87_LOAD(zr4_x87_ild16_at, "filds", zr4_u16_any)
ZR4_X87_LOAD(zr4_x87_ild32_at, "fildl", zr4_u32_any)
ZR4_X87_LOAD(zr4_x87_ild64_at, "fildll", zr4_u64_any)
#undef ZR4_X87_LOAD
#define ZR4_X87_STORE_AT(name, insn, type, clobber)                                                      \
  static inline void name(void *p, long double v) {                                                     \
    __asm__ volatile(insn " %0" : "=m"(*(type *)p) : "t"(v) clobber);                                   \
  }
#define ZR4_NO_CLOBBER
ZR4_X87_STORE_AT(zr4_x87_st32_at, "fsts", zr4_f32_any, ZR4_NO_CLOBBER)
ZR4_X87_STORE_AT(zr4_x87_st64_at, "fstl", zr4_f64_any, ZR4_NO_CLOBBER)
ZR4_X87_STORE_AT(zr4_x87_ist16_at, "fists", zr4_u16_any, ZR4_NO_CLOBBER)
ZR4_X87_STORE_AT(zr4_x87_ist32_at, "fistl", zr4_u32_any, ZR4_NO_CLOBBER)
ZR4_X87_STORE_AT(zr4_x87_ist64_at, "fistpll", zr4_u64_any, : "st")
#undef ZR4_NO_CLOBBER
#undef ZR4_X87_STORE_AT

/* The constants, rounded by the rounding control as the processor rounds them. */
#define ZR4_FPU_CONSTANT(name, insn)                                                                     \
  static inline long double name(void) {                                                                \
    long double r;                                                                                      \
    __asm__ volatile(insn : "=t"(r));                                                                            \
    return r;                                                                                           \
  }
ZR4_FPU_CONSTANT(zr4_fpu_fldpi, "fldpi")
ZR4_FPU_CONSTANT(zr4_fpu_fldl2e, "fldl2e")
ZR4_FPU_CONSTANT(zr4_fpu_fldl2t, "fldl2t")
ZR4_FPU_CONSTANT(zr4_fpu_fldlg2, "fldlg2")
ZR4_FPU_CONSTANT(zr4_fpu_fldln2, "fldln2")
#undef ZR4_FPU_CONSTANT

/* Rounded in the current rounding mode; NaN or out of range gives the integer indefinite (the most
   negative value of the width) and raises invalid operation. */
static inline int16_t zr4_fpu_fist16(long double v) {
  int16_t r;
  __asm__ volatile("fists %0" : "=m"(r) : "t"(v));
  return r;
}
static inline int32_t zr4_fpu_fist32(long double v) {
  int32_t r;
  __asm__ volatile("fistl %0" : "=m"(r) : "t"(v));
  return r;
}
static inline int64_t zr4_fpu_fist64(long double v) {
  int64_t r;
  __asm__ volatile("fistpll %0" : "=m"(r) : "t"(v) : "st");
  return r;
}

/* 10-byte extended reals in guest memory: the host's long double has the same format. */
static inline long double zr4_ld80_at(const void *p) {
  long double v = 0;
  memcpy(&v, p, 10);
  return v;
}
static inline void zr4_st80_at(void *p, long double v) { memcpy(p, &v, 10); }
/* The guest-address forms expand where they are used, so a generated function's window-base local (rather
   than the global, which every guest store may have changed for all the compiler knows) forms the host
   address. The SSE memory routines below do the same. */
#define zr4_ld80(address) zr4_ld80_at(ZR4_HOST(address))
#define zr4_st80(address, v) zr4_st80_at(ZR4_HOST(address), (v))

/*
 * x87 register stack. ST(i) is data register (TOP + i) mod 8; bit p of the low byte of x87_valid is set
 * while data register p holds a value (the same bit order as the processor's abridged tag byte). Stack
 * faults change only TOP, the valid mask and fsw (plus the real indefinite in the faulting register when
 * invalid operation is masked), as the processor's masked responses do. Exception flags of plain
 * arithmetic collect in the host status word and are merged when the guest reads its status word.
 */
#define ZR4_FSW_IE 0x0001u
#define ZR4_FSW_SF 0x0040u
#define ZR4_FSW_ES 0x0080u
#define ZR4_FSW_C0 0x0100u
#define ZR4_FSW_C1 0x0200u
#define ZR4_FSW_C2 0x0400u
#define ZR4_FSW_C3 0x4000u
#define ZR4_FSW_CC (ZR4_FSW_C0 | ZR4_FSW_C1 | ZR4_FSW_C2 | ZR4_FSW_C3)

/* Operations that keep C1. The processor's C1 after a rounding operation says whether the result was
   rounded up; the host computes the same operation and its status word holds that bit only until the
   next x87 instruction (a register spill clears it), so each of these reads it in the same asm. Each
   comes in two forms: name_c1 updates a status word the caller keeps (a region of code with the x87
   stack in locals keeps it in a local), name updates the context's. */
static inline void zr4_x87_c1_into(uint16_t *fsw, uint16_t host_sw) {
  *fsw = (uint16_t)((*fsw & ~ZR4_FSW_C1) | (host_sw & ZR4_FSW_C1));
}
static inline void zr4_x87_c1_from_host(GuestContext *ctx, uint16_t host_sw) { zr4_x87_c1_into(&ctx->fsw, host_sw); }
#define ZR4_X87_REG_OP(name, insn)                                                                       \
  static inline long double name##_c1(uint16_t *fsw, long double a, long double b) {                    \
    uint16_t sw;                                                                                        \
    __asm__ volatile(insn " %%st(1), %%st\n\tfnstsw %%ax" : "+t"(a), "=a"(sw) : "u"(b));                 \
    zr4_x87_c1_into(fsw, sw);                                                                           \
    return a;                                                                                           \
  }                                                                                                     \
  static inline long double name(GuestContext *ctx, long double a, long double b) {                     \
    return name##_c1(&ctx->fsw, a, b);                                                                  \
  }                                                                                                     \
  static inline long double name##_v(long double a, long double b) {                                    \
    __asm__ volatile(insn " %%st(1), %%st" : "+t"(a) : "u"(b));                                          \
    return a;                                                                                           \
  }
/* name_v: the value alone. Code with the stack in locals computes through these rather than C operators,
   so that every rounding operation stays in order with a control-word load between them. */
ZR4_X87_REG_OP(zr4_x87_fadd, "fadd")
ZR4_X87_REG_OP(zr4_x87_fsub, "fsub")
ZR4_X87_REG_OP(zr4_x87_fsubr, "fsubr")
ZR4_X87_REG_OP(zr4_x87_fmul, "fmul")
ZR4_X87_REG_OP(zr4_x87_fdiv, "fdiv")
ZR4_X87_REG_OP(zr4_x87_fdivr, "fdivr")
#undef ZR4_X87_REG_OP
#define ZR4_X87_MEM_OP(name, insn, type)                                                                 \
  static inline long double name##_c1(uint16_t *fsw, long double st0, const void *p) {                  \
    uint16_t sw;                                                                                        \
    __asm__ volatile(insn " %2\n\tfnstsw %%ax" : "+t"(st0), "=a"(sw) : "m"(*(const type *)p));          \
    zr4_x87_c1_into(fsw, sw);                                                                           \
    return st0;                                                                                         \
  }                                                                                                     \
  static inline long double name(GuestContext *ctx, long double st0, uint32_t address) {                \
    return name##_c1(&ctx->fsw, st0, ZR4_HOST(address));                                                \
  }
ZR4_X87_MEM_OP(zr4_x87_fadd_m32, "fadds", zr4_f32_any)
ZR4_X87_MEM_OP(zr4_x87_fsub_m32, "fsubs", zr4_f32_any)
ZR4_X87_MEM_OP(zr4_x87_fsubr_m32, "fsubrs", zr4_f32_any)
ZR4_X87_MEM_OP(zr4_x87_fmul_m32, "fmuls", zr4_f32_any)
ZR4_X87_MEM_OP(zr4_x87_fdiv_m32, "fdivs", zr4_f32_any)
ZR4_X87_MEM_OP(zr4_x87_fdivr_m32, "fdivrs", zr4_f32_any)
ZR4_X87_MEM_OP(zr4_x87_fadd_m64, "faddl", zr4_f64_any)
ZR4_X87_MEM_OP(zr4_x87_fsub_m64, "fsubl", zr4_f64_any)
ZR4_X87_MEM_OP(zr4_x87_fsubr_m64, "fsubrl", zr4_f64_any)
ZR4_X87_MEM_OP(zr4_x87_fmul_m64, "fmull", zr4_f64_any)
ZR4_X87_MEM_OP(zr4_x87_fdiv_m64, "fdivl", zr4_f64_any)
ZR4_X87_MEM_OP(zr4_x87_fdivr_m64, "fdivrl", zr4_f64_any)
#undef ZR4_X87_MEM_OP
#define ZR4_X87_UNARY_OP(name, insn)                                                                     \
  static inline long double name##_c1(uint16_t *fsw, long double x) {                                   \
    uint16_t sw;                                                                                        \
    __asm__ volatile(insn "\n\tfnstsw %%ax" : "+t"(x), "=a"(sw));                                        \
    zr4_x87_c1_into(fsw, sw);                                                                           \
    return x;                                                                                           \
  }                                                                                                     \
  static inline long double name(GuestContext *ctx, long double x) { return name##_c1(&ctx->fsw, x); }
ZR4_X87_UNARY_OP(zr4_x87_fsqrt, "fsqrt")
ZR4_X87_UNARY_OP(zr4_x87_frndint, "frndint")
ZR4_X87_UNARY_OP(zr4_x87_f2xm1, "f2xm1")
#undef ZR4_X87_UNARY_OP
/* FSCALE keeps both operands on the stack. */
static inline long double zr4_x87_fscale_c1(uint16_t *fsw, long double st0, long double st1) {
  uint16_t sw;
  __asm__ volatile("fscale\n\tfnstsw %%ax" : "+t"(st0), "=a"(sw) : "u"(st1));
  zr4_x87_c1_into(fsw, sw);
  return st0;
}
static inline long double zr4_x87_fscale(GuestContext *ctx, long double st0, long double st1) {
  return zr4_x87_fscale_c1(&ctx->fsw, st0, st1);
}
/* FPATAN, FYL2X and FYL2XP1 replace ST(1) and pop: the result is the new ST(1) before the pop. */
#define ZR4_X87_POP_OP(name, insn)                                                                       \
  static inline long double name##_c1(uint16_t *fsw, long double st0, long double st1) {                \
    long double r;                                                                                      \
    uint16_t sw;                                                                                        \
    __asm__ volatile(insn "\n\tfnstsw %%ax" : "=t"(r), "=a"(sw) : "0"(st0), "u"(st1) : "st(1)");          \
    zr4_x87_c1_into(fsw, sw);                                                                           \
    return r;                                                                                           \
  }                                                                                                     \
  static inline long double name(GuestContext *ctx, long double st0, long double st1) {                 \
    return name##_c1(&ctx->fsw, st0, st1);                                                              \
  }
ZR4_X87_POP_OP(zr4_x87_fpatan, "fpatan")
ZR4_X87_POP_OP(zr4_x87_fyl2x, "fyl2x")
ZR4_X87_POP_OP(zr4_x87_fyl2xp1, "fyl2xp1")
#undef ZR4_X87_POP_OP
/* Rounding stores of ST(0) to guest memory (the value from zr4_x87_get, which has already reported an
   empty register): C1 tells whether the stored value was rounded up. */
#define ZR4_X87_STORE(name, type, insn, clobber)                                                         \
  static inline void name##_c1(uint16_t *fsw, void *p, long double v) {                                 \
    uint16_t sw;                                                                                        \
    __asm__ volatile(insn " %0\n\tfnstsw %%ax" : "=m"(*(type *)p), "=a"(sw) : "t"(v) clobber);         \
    zr4_x87_c1_into(fsw, sw);                                                                           \
  }                                                                                                     \
  static inline void name(GuestContext *ctx, uint32_t address, long double v) {                         \
    name##_c1(&ctx->fsw, ZR4_HOST(address), v);                                                         \
  }
/* FST m32 and m64. Reading C1 back from the host costs an FNSTSW that waits for the unit (~20 cycles);
   where the value lies well inside the format's normal range the result is normal too, and it was rounded
   up exactly when its magnitude exceeds the value's, which integer compares of the two images tell. A zero
   is stored exactly (C1 clear). Only values near the range's ends, denormals, infinities, NaNs and
   unsupported encodings ask the host. */
static inline int zr4_x87_image_in_range(const long double *image, int lo, int hi, uint64_t *mant, uint32_t *exp) {
  uint64_t m;
  uint16_t se;
  __builtin_memcpy(&m, image, 8);
  __builtin_memcpy(&se, (const char *)image + 8, 2);
  const int e = (int)(se & 0x7FFFu) - 16383;
  *mant = m;
  *exp = se & 0x7FFFu;
  return e >= lo && e <= hi && (m >> 63);
}
#define ZR4_X87_FST_FLOAT(name, type, bits_t, insn, lo, hi, frac_bits, exp_mask, bias80)               \
  static inline void name##_c1(uint16_t *fsw, void *p, long double v) {                                 \
    /* The stored image and the value's own 80-bit image come from one asm, so the compiler adds no     \
       spill of the value (nor the wait strict floating point puts after one of its own). The image is \
       taken by FSTP and FLD of 80 bits (exact, no exception) rather than by pushing a copy: the       \
       compiler may hold seven other values on the host stack, and a push would overflow it. */       \
    bits_t b;                                                                                           \
    long double image;                                                                                  \
    __asm__ volatile("fstpt %1\n\tfldt %1\n\t" insn " %0"                                                 \
                     : "=m"(*(type *)(void *)&b), "=m"(image) : "t"(v));                                \
    uint64_t vm;                                                                                        \
    uint32_t ve;                                                                                        \
    const int in_range = zr4_x87_image_in_range(&image, lo, hi, &vm, &ve);                              \
    if (__builtin_expect(in_range || (ve == 0 && vm == 0), 1)) {                                        \
      __builtin_memcpy(p, &b, sizeof b);                                                                \
      const uint32_t fe = (uint32_t)((b >> frac_bits) & exp_mask) + bias80;                             \
      const uint64_t fm = 1ull << 63 | (uint64_t)(b & (((bits_t)1 << frac_bits) - 1)) << (63 - frac_bits); \
      const int up = in_range && (fe > ve || (fe == ve && fm > vm));                                   \
      *fsw = (uint16_t)((*fsw & ~ZR4_FSW_C1) | (up ? ZR4_FSW_C1 : 0u));                                 \
      return;                                                                                           \
    }                                                                                                   \
    uint16_t sw;                                                                                        \
    __asm__ volatile(insn " %0\n\tfnstsw %%ax" : "=m"(*(type *)p), "=a"(sw) : "t"(v));                 \
    zr4_x87_c1_into(fsw, sw);                                                                           \
  }                                                                                                     \
  static inline void name(GuestContext *ctx, uint32_t address, long double v) {                         \
    name##_c1(&ctx->fsw, ZR4_HOST(address), v);                                                         \
  }
ZR4_X87_FST_FLOAT(zr4_x87_fst32, zr4_f32_any, uint32_t, "fsts", -125, 126, 23, 0xFFu, 16256u)
ZR4_X87_FST_FLOAT(zr4_x87_fst64, zr4_f64_any, uint64_t, "fstl", -1021, 1022, 52, 0x7FFu, 15360u)
#undef ZR4_X87_FST_FLOAT
/* FIST: an integer is never more than one from the value, so where the value is well inside the integer's
   range the store rounded up exactly when the integer's magnitude exceeds the value's integer part. */
#define ZR4_X87_FIST_INT(name, type, int_t, insn, hi, clobber)                                           \
  static inline void name##_c1(uint16_t *fsw, void *p, long double v) {                                 \
    /* As for FST: the value's image is taken in the same asm, before the store (which may pop), and    \
       without a push the host stack may have no room for. */                                           \
    int_t r;                                                                                            \
    long double image;                                                                                  \
    __asm__ volatile("fstpt %1\n\tfldt %1\n\t" insn " %0"                                                 \
                     : "=m"(*(type *)(void *)&r), "=m"(image) : "t"(v) clobber);                        \
    uint64_t vm;                                                                                        \
    uint32_t ve;                                                                                        \
    const int in_range = zr4_x87_image_in_range(&image, -16382, hi, &vm, &ve);                          \
    if (__builtin_expect(in_range || (ve == 0 && vm == 0), 1)) {                                        \
      __builtin_memcpy(p, &r, sizeof r);                                                                \
      const int e = (int)ve - 16383;                                                                    \
      const uint64_t whole = e < 0 ? 0u : vm >> (63 - e);                                               \
      const uint64_t mag = r < 0 ? 0u - (uint64_t)(int64_t)r : (uint64_t)(int64_t)r;                    \
      *fsw = (uint16_t)((*fsw & ~ZR4_FSW_C1) | (mag > whole ? ZR4_FSW_C1 : 0u));                        \
      return;                                                                                           \
    }                                                                                                   \
    uint16_t sw;                                                                                        \
    __asm__ volatile(insn " %0\n\tfnstsw %%ax" : "=m"(*(type *)p), "=a"(sw) : "t"(v) clobber);         \
    zr4_x87_c1_into(fsw, sw);                                                                           \
  }                                                                                                     \
  static inline void name(GuestContext *ctx, uint32_t address, long double v) {                         \
    name##_c1(&ctx->fsw, ZR4_HOST(address), v);                                                         \
  }
ZR4_X87_FIST_INT(zr4_x87_fist16, zr4_u16_any, int16_t, "fists", 13, )
ZR4_X87_FIST_INT(zr4_x87_fist32, zr4_u32_any, int32_t, "fistl", 29, )
ZR4_X87_FIST_INT(zr4_x87_fist64, zr4_u64_any, int64_t, "fistpll", 61, : "st")
#undef ZR4_X87_FIST_INT
#define ZR4_NO_CLOBBER
#undef ZR4_NO_CLOBBER
#undef ZR4_X87_STORE

static inline uint32_t zr4_x87_phys(const GuestContext *ctx, int i) { return (ctx->x87_top + (uint32_t)i) & 7u; }
static inline int zr4_x87_valid_at(const GuestContext *ctx, int i) {
  return (ctx->x87_valid >> zr4_x87_phys(ctx, i)) & 1u;
}

/* The QNaN the processor writes for a masked invalid operation: sign set, integer bit and top fraction bit. */
static inline long double zr4_x87_indefinite(void) {
  long double v = 0;
  const uint64_t mantissa = 0xC000000000000000ull;
  const uint16_t sign_exponent = 0xFFFFu;
  memcpy(&v, &mantissa, 8);
  memcpy((uint8_t *)&v + 8, &sign_exponent, 2);
  return v;
}

/* A stack fault: invalid operation with stack fault set, C1 telling overflow (1) from underflow (0). The
   error summary follows an unmasked invalid operation, as on the processor. */
static inline void zr4_x87_stack_fault(GuestContext *ctx, int overflow) {
  uint16_t w = (uint16_t)((ctx->fsw & ~ZR4_FSW_C1) | ZR4_FSW_IE | ZR4_FSW_SF);
  if (overflow) w |= ZR4_FSW_C1;
  if (!(ctx->fcw & 1u)) w |= ZR4_FSW_ES;
  ctx->fsw = w;
}

static inline int zr4_x87_need(GuestContext *ctx, int d, int a, int b) {
  if (zr4_x87_valid_at(ctx, a) && zr4_x87_valid_at(ctx, b)) return 1;
  zr4_x87_stack_fault(ctx, 0);
  if (ctx->fcw & 1u) {
    ZR4_ST(ctx, d) = zr4_x87_indefinite();
    ctx->x87_valid = (uint16_t)(ctx->x87_valid | (1u << zr4_x87_phys(ctx, d)));
  }
  return 0;
}

static inline int zr4_x87_have(GuestContext *ctx, int a, int b) {
  if (zr4_x87_valid_at(ctx, a) && zr4_x87_valid_at(ctx, b)) return 1;
  zr4_x87_stack_fault(ctx, 0);
  return 0;
}

/* A load clears C1; a load onto a full stack is an overflow and the caller's load is skipped. */
static inline int zr4_x87_push(GuestContext *ctx) {
  ctx->x87_top = (ctx->x87_top - 1u) & 7u;
  const uint32_t bit = 1u << ctx->x87_top;
  if (!(ctx->x87_valid & bit)) {
    ctx->x87_valid = (uint16_t)(ctx->x87_valid | bit);
    ctx->fsw = (uint16_t)(ctx->fsw & ~ZR4_FSW_C1);
    return 1;
  }
  zr4_x87_stack_fault(ctx, 1);
  if (ctx->fcw & 1u) ZR4_ST(ctx, 0) = zr4_x87_indefinite();
  return 0;
}

static inline void zr4_x87_pop(GuestContext *ctx) {
  ctx->x87_valid = (uint16_t)(ctx->x87_valid & ~(1u << ctx->x87_top));
  ctx->x87_top = (ctx->x87_top + 1u) & 7u;
}

static inline long double zr4_x87_get(GuestContext *ctx, int i) {
  if (zr4_x87_valid_at(ctx, i)) return ZR4_ST(ctx, i);
  zr4_x87_stack_fault(ctx, 0);
  return zr4_x87_indefinite();
}

/* A store between registers never rounds, so C1 (rounded up) reads 0 afterwards. */
static inline void zr4_x87_put(GuestContext *ctx, int i, long double v) {
  ZR4_ST(ctx, i) = v;
  ctx->fsw = (uint16_t)(ctx->fsw & ~ZR4_FSW_C1);
  ctx->x87_valid = (uint16_t)(ctx->x87_valid | (1u << zr4_x87_phys(ctx, i)));
}

/* An empty register taking part is an underflow; with invalid operation masked it is exchanged as the
   real indefinite. */
static inline void zr4_x87_fxch(GuestContext *ctx, int i) {
  ctx->fsw = (uint16_t)(ctx->fsw & ~ZR4_FSW_C1);
  const int have0 = zr4_x87_valid_at(ctx, 0), havei = zr4_x87_valid_at(ctx, i);
  if (!have0 || !havei) {
    zr4_x87_stack_fault(ctx, 0);
    if (!(ctx->fcw & 1u)) return;
    if (!have0) ZR4_ST(ctx, 0) = zr4_x87_indefinite();
    if (!havei) ZR4_ST(ctx, i) = zr4_x87_indefinite();
  }
  const long double t = ZR4_ST(ctx, 0);
  ZR4_ST(ctx, 0) = ZR4_ST(ctx, i);
  ZR4_ST(ctx, i) = t;
  ctx->x87_valid = (uint16_t)(ctx->x87_valid | (1u << zr4_x87_phys(ctx, 0)) | (1u << zr4_x87_phys(ctx, i)));
}

static inline void zr4_x87_ffree(GuestContext *ctx, int i) {
  ctx->x87_valid = (uint16_t)(ctx->x87_valid & ~(1u << zr4_x87_phys(ctx, i)));
}

static inline void zr4_x87_host_cw(uint16_t cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }
static inline uint16_t zr4_x87_host_sw(void) {
  uint16_t sw;
  __asm__ volatile("fnstsw %0" : "=a"(sw));
  return sw;
}

/* The processor keeps bit 6 of the control word set and bits 7 and 13-15 clear whatever is loaded; FNSTCW
   and the saved environments show the word as it holds it. */
static inline void zr4_x87_fldcw(GuestContext *ctx, uint16_t v) {
  v = (uint16_t)((v & 0x1F3Fu) | 0x40u);
  ctx->fcw = v;
  zr4_x87_host_cw(v);
}

/* The guest's status word: exception flags from the host unit and fsw, C0..C3 from fsw, TOP, and busy
   mirroring the error summary. */
static inline uint16_t zr4_x87_fsw_of(uint16_t fsw, uint32_t top) {
  uint32_t w = (zr4_x87_host_sw() & 0xFFu) | (fsw & 0x47FFu) | ((top & 7u) << 11);
  if (w & ZR4_FSW_ES) w |= 0x8000u;
  return (uint16_t)w;
}
static inline uint16_t zr4_x87_fsw(GuestContext *ctx) { return zr4_x87_fsw_of(ctx->fsw, ctx->x87_top); }

/*
 * A region of x87 code with the register stack in locals. Where the lifter can follow the stack through a
 * straight run of code, it names each data register by its distance k from the TOP at the start of the run
 * (register (top0 + k) mod 8), keeps those values in C locals and the status word in a local, and checks
 * once at the start that no instruction of the run meets a stack fault: every register the run reads
 * before writing holds a value, and every register it pushes onto is empty. When that holds, the run works
 * on the locals and writes back at its end what it changed; otherwise the instruction-by-instruction form
 * runs, which gives every fault its exact response. Masks below are by distance from top0.
 */
static inline uint32_t zr4_x87_valid_from(const GuestContext *ctx, uint32_t top0) {
  const uint32_t v = ctx->x87_valid & 0xFFu;
  return ((v | v << 8) >> top0) & 0xFFu;
}
static inline int zr4_x87_fast_ok(const GuestContext *ctx, uint32_t top0, uint32_t need_valid, uint32_t need_empty) {
  return (zr4_x87_valid_from(ctx, top0) & (need_valid | need_empty)) == need_valid;
}
/* The end of such a run: the registers it touched get the valid bits they have now, TOP moves by the
   run's pushes and pops, and the status word is the run's. */
static inline void zr4_x87_fast_end(GuestContext *ctx, uint32_t top0, uint32_t touched, uint32_t valid,
                                    uint32_t top_moved, uint16_t fsw) {
  const uint32_t t = (touched | touched << 8) << top0 >> 8 & 0xFFu, v = (valid | valid << 8) << top0 >> 8 & 0xFFu;
  ctx->x87_valid = (uint16_t)((ctx->x87_valid & ~t) | v);
  ctx->x87_top = (top0 + top_moved) & 7u;
  ctx->fsw = fsw;
}

/* Between such runs a generated function keeps the registers the last run left in locals: zr4_kc holds
   ST(c) at stack top zr4_kt, and bit c of zr4_kd marks a value the context does not hold yet (a run's
   result is not stored back while the next run of the function takes it from the local). This writes
   those values into the context; the function does it before anything can look at the context's
   registers: calls, runtime entries, the safepoint, returns and jumps out, and code that works on the
   context's stack itself. Whenever zr4_kd is not 0, zr4_kt is the context's stack top. */
#define ZR4_X87_FLUSH()                                            \
  do {                                                             \
    if (__builtin_expect(zr4_kd != 0u, 0)) {                       \
      if (zr4_kd & 0x01u) ctx->st[zr4_kt & 7u] = zr4_k0;           \
      if (zr4_kd & 0x02u) ctx->st[(zr4_kt + 1u) & 7u] = zr4_k1;    \
      if (zr4_kd & 0x04u) ctx->st[(zr4_kt + 2u) & 7u] = zr4_k2;    \
      if (zr4_kd & 0x08u) ctx->st[(zr4_kt + 3u) & 7u] = zr4_k3;    \
      if (zr4_kd & 0x10u) ctx->st[(zr4_kt + 4u) & 7u] = zr4_k4;    \
      if (zr4_kd & 0x20u) ctx->st[(zr4_kt + 5u) & 7u] = zr4_k5;    \
      if (zr4_kd & 0x40u) ctx->st[(zr4_kt + 6u) & 7u] = zr4_k6;    \
      if (zr4_kd & 0x80u) ctx->st[(zr4_kt + 7u) & 7u] = zr4_k7;    \
      zr4_kd = 0u;                                                 \
    }                                                              \
  } while (0)

static inline void zr4_x87_set_cc(GuestContext *ctx, uint32_t w) {
  ctx->fsw = (uint16_t)((ctx->fsw & ~ZR4_FSW_CC) | (w & ZR4_FSW_CC));
}
static inline void zr4_x87_set_c1(GuestContext *ctx, int v) {
  ctx->fsw = (uint16_t)((ctx->fsw & ~ZR4_FSW_C1) | (v ? ZR4_FSW_C1 : 0u));
}

static inline void zr4_x87_fnclex(GuestContext *ctx) {
  ctx->fsw = (uint16_t)(ctx->fsw & ~0x80FFu);
  __asm__ volatile("fnclex");
}

/* The host unit is not reinitialised (compiled code may hold values on its stack); its control word and
   exception flags are what the guest's reset changes. */
static inline void zr4_x87_fninit(GuestContext *ctx) {
  ctx->fsw = 0;
  ctx->x87_top = 0;
  ctx->x87_valid = 0;
  __asm__ volatile("fnclex");
  zr4_x87_fldcw(ctx, 0x37Fu);
}

/* Partial remainders: C2 set while the reduction is incomplete, else the low quotient bits in C0, C3, C1. */
static inline void zr4_x87_partial_remainder(GuestContext *ctx, int ieee) {
  ctx->fsw = (uint16_t)(ctx->fsw & ~ZR4_FSW_C2);
  if (!zr4_x87_need(ctx, 0, 0, 1)) return;
  long double x = ZR4_ST(ctx, 0);
  const long double y = ZR4_ST(ctx, 1);
  uint16_t sw;
  if (ieee)
    __asm__ volatile("fprem1\n\tfnstsw %%ax" : "+t"(x), "=a"(sw) : "u"(y));
  else
    __asm__ volatile("fprem\n\tfnstsw %%ax" : "+t"(x), "=a"(sw) : "u"(y));
  ZR4_ST(ctx, 0) = x;
  /* A NaN result carries no quotient: the processor then clears C1 and C2 and leaves C0 and C3 alone. */
  if (x != x)
    ctx->fsw = (uint16_t)(ctx->fsw & ~(ZR4_FSW_C1 | ZR4_FSW_C2));
  else
    zr4_x87_set_cc(ctx, sw);
}
static inline void zr4_x87_fprem(GuestContext *ctx) { zr4_x87_partial_remainder(ctx, 0); }
static inline void zr4_x87_fprem1(GuestContext *ctx) { zr4_x87_partial_remainder(ctx, 1); }

/* FSIN and FCOS on a value that holds one: an operand out of range (|x| >= 2^63) sets C2 and stays; C1 is
   the host's. */
static inline long double zr4_x87_trig_c12(uint16_t *fsw, long double x, int cosine) {
  uint16_t sw;
  if (cosine)
    __asm__ volatile("fcos\n\tfnstsw %%ax" : "+t"(x), "=a"(sw));
  else
    __asm__ volatile("fsin\n\tfnstsw %%ax" : "+t"(x), "=a"(sw));
  *fsw = (uint16_t)((*fsw & ~(ZR4_FSW_C1 | ZR4_FSW_C2)) | (sw & (ZR4_FSW_C1 | ZR4_FSW_C2)));
  return x;
}
static inline void zr4_x87_trig(GuestContext *ctx, int cosine) {
  ctx->fsw = (uint16_t)(ctx->fsw & ~ZR4_FSW_C2);
  if (!zr4_x87_need(ctx, 0, 0, 0)) return;
  ZR4_ST(ctx, 0) = zr4_x87_trig_c12(&ctx->fsw, ZR4_ST(ctx, 0), cosine);
}
static inline void zr4_x87_fsin(GuestContext *ctx) { zr4_x87_trig(ctx, 0); }
static inline void zr4_x87_fcos(GuestContext *ctx) { zr4_x87_trig(ctx, 1); }

/* The operations that leave two values (ST(0) replaced, one value pushed) check the stack before they
   look at the operand: an empty ST(0) is an underflow and a used ST(7) an overflow, and either fills
   ST(0) and the pushed register with the real indefinite when invalid operation is masked. C2 is the
   callers': FPTAN and FSINCOS clear it first, FXTRACT leaves it. */
static inline int zr4_x87_two_results_ready(GuestContext *ctx) {
  const int underflow = !zr4_x87_valid_at(ctx, 0);
  if (!underflow && !zr4_x87_valid_at(ctx, 7)) return 1;
  zr4_x87_stack_fault(ctx, !underflow);
  if (ctx->fcw & 1u) {
    zr4_x87_put(ctx, 0, zr4_x87_indefinite());
    ctx->x87_top = (ctx->x87_top - 1u) & 7u;
    zr4_x87_put(ctx, 0, zr4_x87_indefinite());
    if (!underflow) zr4_x87_set_c1(ctx, 1);
  }
  return 0;
}

static inline void zr4_x87_replace_and_push(GuestContext *ctx, long double second, long double first) {
  ZR4_ST(ctx, 0) = second;
  ctx->x87_top = (ctx->x87_top - 1u) & 7u;
  zr4_x87_put(ctx, 0, first);
}

static inline void zr4_x87_fptan(GuestContext *ctx) {
  ctx->fsw = (uint16_t)(ctx->fsw & ~ZR4_FSW_C2);
  if (!zr4_x87_two_results_ready(ctx)) return;
  long double one, value = ZR4_ST(ctx, 0);
  uint16_t sw;
  /* Out of range, FPTAN pushes nothing: a 1 is loaded anyway so the asm always leaves two values. */
  __asm__ volatile("fptan\n\tfnstsw %%ax\n\ttestw $0x400, %%ax\n\tjz 1f\n\tfld1\n1:"
                   : "=t"(one), "=u"(value), "=a"(sw)
                   : "0"(value));
  ctx->fsw = (uint16_t)((ctx->fsw & ~(ZR4_FSW_C1 | ZR4_FSW_C2)) | (sw & (ZR4_FSW_C1 | ZR4_FSW_C2)));
  if (sw & ZR4_FSW_C2) return;
  zr4_x87_replace_and_push(ctx, value, one);
  zr4_x87_c1_from_host(ctx, sw);
}

static inline void zr4_x87_fsincos(GuestContext *ctx) {
  ctx->fsw = (uint16_t)(ctx->fsw & ~ZR4_FSW_C2);
  if (!zr4_x87_two_results_ready(ctx)) return;
  long double cosine, sine = ZR4_ST(ctx, 0);
  uint16_t sw;
  __asm__ volatile("fsincos\n\tfnstsw %%ax\n\ttestw $0x400, %%ax\n\tjz 1f\n\tfld1\n1:"
                   : "=t"(cosine), "=u"(sine), "=a"(sw)
                   : "0"(sine));
  ctx->fsw = (uint16_t)((ctx->fsw & ~(ZR4_FSW_C1 | ZR4_FSW_C2)) | (sw & (ZR4_FSW_C1 | ZR4_FSW_C2)));
  if (sw & ZR4_FSW_C2) return;
  zr4_x87_replace_and_push(ctx, sine, cosine);
  zr4_x87_c1_from_host(ctx, sw);
}

/* ST(0) becomes its exponent and the significand is pushed. */
static inline void zr4_x87_fxtract(GuestContext *ctx) {
  if (!zr4_x87_two_results_ready(ctx)) return;
  long double significand, exponent = ZR4_ST(ctx, 0);
  __asm__ volatile("fxtract" : "=t"(significand), "=u"(exponent) : "0"(exponent));
  ctx->fsw = (uint16_t)(ctx->fsw & ~ZR4_FSW_C1);
  zr4_x87_replace_and_push(ctx, exponent, significand);
}

/* The class of ST(0) in C3, C2, C0 and its sign in C1; an empty register is the class "empty". */
static inline void zr4_x87_fxam(GuestContext *ctx) {
  const long double x = ZR4_ST(ctx, 0);
  uint16_t sign_exponent;
  memcpy(&sign_exponent, (const uint8_t *)&x + 8, 2);
  uint32_t w;
  if (!zr4_x87_valid_at(ctx, 0)) {
    w = ZR4_FSW_C3 | ZR4_FSW_C0;
  } else {
    uint16_t sw;
    __asm__ volatile("fxam\n\tfnstsw %%ax" : "=a"(sw) : "t"(x));
    w = sw & (ZR4_FSW_C3 | ZR4_FSW_C2 | ZR4_FSW_C0);
  }
  if (sign_exponent & 0x8000u) w |= ZR4_FSW_C1;
  zr4_x87_set_cc(ctx, w);
}

/* The two-bit tag of data register p for the stored environment: valid 0, zero 1, special 2, empty 3. */
static inline uint32_t zr4_x87_full_tag(const GuestContext *ctx, uint32_t p) {
  if (!((ctx->x87_valid >> p) & 1u)) return 3u;
  uint64_t mantissa;
  uint16_t sign_exponent;
  memcpy(&mantissa, &ctx->st[p], 8);
  memcpy(&sign_exponent, (const uint8_t *)&ctx->st[p] + 8, 2);
  const uint32_t exponent = sign_exponent & 0x7FFFu;
  if (exponent == 0) return mantissa == 0 ? 1u : 2u;
  if (exponent == 0x7FFFu || !(mantissa >> 63)) return 2u;
  return 0u;
}

/* The 28-byte protected-mode environment. The instruction and operand pointers are not kept and are
   stored as 0. Storing the environment masks every exception, as the processor does. */
static inline void zr4_x87_fnstenv(GuestContext *ctx, uint32_t address) {
  uint32_t tags = 0;
  for (uint32_t p = 0; p < 8; ++p) tags |= zr4_x87_full_tag(ctx, p) << (2 * p);
  memset(ZR4_HOST(address), 0, 28);
  M32(address) = 0xFFFF0000u | ctx->fcw;
  M32(address + 4u) = 0xFFFF0000u | zr4_x87_fsw(ctx);
  M32(address + 8u) = 0xFFFF0000u | tags;
  M32(address + 24u) = 0xFFFF0000u;
  zr4_x87_fldcw(ctx, (uint16_t)(ctx->fcw | 0x3Fu));
}

static inline void zr4_x87_fldenv(GuestContext *ctx, uint32_t address) {
  const uint16_t cw = M16(address), sw = M16(address + 4u), tags = M16(address + 8u);
  uint16_t valid = 0;
  for (uint32_t p = 0; p < 8; ++p)
    if (((tags >> (2 * p)) & 3u) != 3u) valid = (uint16_t)(valid | (1u << p));
  __asm__ volatile("fnclex");
  ctx->fsw = (uint16_t)(sw & 0x47FFu);
  ctx->x87_top = (sw >> 11) & 7u;
  ctx->x87_valid = valid;
  zr4_x87_fldcw(ctx, cw);
}

/* The 108-byte state: the environment, then ST(0) to ST(7) as 10-byte reals. */
static inline void zr4_x87_fnsave(GuestContext *ctx, uint32_t address) {
  zr4_x87_fnstenv(ctx, address);
  for (int i = 0; i < 8; ++i) zr4_st80(address + 28u + 10u * (uint32_t)i, ZR4_ST(ctx, i));
  zr4_x87_fninit(ctx);
}

static inline void zr4_x87_frstor(GuestContext *ctx, uint32_t address) {
  zr4_x87_fldenv(ctx, address);
  for (int i = 0; i < 8; ++i) ZR4_ST(ctx, i) = zr4_ld80(address + 28u + 10u * (uint32_t)i);
}

/* ---- SSE ------------------------------------------------------------------------------------------- */

/*
 * While generated code runs the host MXCSR is the guest's, so each routine below runs the very SSE
 * instruction on the host unit: rounding, denormal handling, NaN propagation and the exception flags are
 * the processor's. Values travel as zr4_xmm; the conversions to and from __m128 are plain bit copies.
 */
static inline __m128 zr4_ps(zr4_xmm v) {
  __m128 r;
  memcpy(&r, &v, 16);
  return r;
}
static inline zr4_xmm zr4_xmm_of(__m128 v) {
  zr4_xmm r;
  memcpy(&r, &v, 16);
  return r;
}

/* Whole-register loads, stores and copies go through vector loads and stores: copied as the union, a
   register would be split into two 64-bit halves that the compiler then keeps in general registers. */
static inline zr4_xmm zr4_xmm_ld(const GuestContext *ctx, int n) {
  return zr4_xmm_of(_mm_loadu_ps((const float *)&ctx->xmm[n]));
}
static inline void zr4_xmm_st(GuestContext *ctx, int n, zr4_xmm v) { _mm_storeu_ps((float *)&ctx->xmm[n], zr4_ps(v)); }
/* The store of a generated function that keeps the register in a local. */
static inline void zr4_xmm_put(zr4_xmm *d, zr4_xmm v) { _mm_storeu_ps((float *)d, zr4_ps(v)); }
static inline zr4_xmm zr4_ldx_at(const void *p) {
  zr4_xmm r;
  memcpy(&r, p, 16);
  return r;
}
static inline void zr4_stx_at(void *p, zr4_xmm v) { memcpy(p, &v, 16); }
/* A 64- or 32-bit memory operand in the low lanes; the other lanes are zero and never used. */
static inline zr4_xmm zr4_ld64ps_at(const void *p) {
  zr4_xmm r;
  memset(&r, 0, 16);
  r.q[0] = *(const zr4_u64_any *)p;
  return r;
}
static inline zr4_xmm zr4_ld32ps_at(const void *p) {
  zr4_xmm r;
  memset(&r, 0, 16);
  r.u[0] = *(const zr4_u32_any *)p;
  return r;
}
#define zr4_ldx(address) zr4_ldx_at(ZR4_HOST(address))
#define zr4_ld128(address) zr4_ldx_at(ZR4_HOST(address))
#define zr4_stx(address, v) zr4_stx_at(ZR4_HOST(address), (v))
#define zr4_ld64ps(address) zr4_ld64ps_at(ZR4_HOST(address))
#define zr4_ld32ps(address) zr4_ld32ps_at(ZR4_HOST(address))

/* A 16-byte operand that must be aligned: elsewhere the processor raises a general-protection fault,
   which stops the run at the instruction. */
static inline void zr4_sse_align16(GuestContext *ctx, uint32_t pc, uint32_t a) {
  if (__builtin_expect(a & 15u, 0)) zr4_unimpl(ctx, pc, "general-protection fault: misaligned 16-byte SSE operand");
}

/* The two-operand operations are written as the instructions themselves: a compiler may swap the operands
   of an addition or multiplication (or fold a memory operand into either side), and the processor returns
   the first operand's NaN when both are NaNs, so only the instruction's own operand order is exact.
   Every operation that reads the MXCSR or sets its flags is a volatile statement of its own: the compilers
   take the intrinsics for pure functions of their operands, so they would move one past an LDMXCSR that
   changes the rounding (clang sinks a conversion whose result only a later statement uses), or drop one
   whose result is overwritten, losing the exception flags a later STMXCSR reads. */
#define ZR4_SSE_BINARY(name, insn)                                                                       \
  static inline zr4_xmm name(zr4_xmm d, zr4_xmm s) {                                                    \
    __m128 a = zr4_ps(d);                                                                               \
    __asm__ volatile(insn " %1, %0" : "+x"(a) : "x"(zr4_ps(s)));                                        \
    return zr4_xmm_of(a);                                                                               \
  }
ZR4_SSE_BINARY(zr4_sse_addps, "addps")
ZR4_SSE_BINARY(zr4_sse_subps, "subps")
ZR4_SSE_BINARY(zr4_sse_mulps, "mulps")
ZR4_SSE_BINARY(zr4_sse_divps, "divps")
ZR4_SSE_BINARY(zr4_sse_minps, "minps")
ZR4_SSE_BINARY(zr4_sse_maxps, "maxps")
ZR4_SSE_BINARY(zr4_sse_addss, "addss")
ZR4_SSE_BINARY(zr4_sse_subss, "subss")
ZR4_SSE_BINARY(zr4_sse_mulss, "mulss")
ZR4_SSE_BINARY(zr4_sse_divss, "divss")
ZR4_SSE_BINARY(zr4_sse_minss, "minss")
ZR4_SSE_BINARY(zr4_sse_maxss, "maxss")
/* Square roots: the packed form overwrites every lane, the scalar form keeps lanes 1 to 3 of d. */
ZR4_SSE_BINARY(zr4_sse_sqrtps, "sqrtps")
ZR4_SSE_BINARY(zr4_sse_sqrtss, "sqrtss")
#undef ZR4_SSE_BINARY

/* The approximations get the old destination too: the scalar forms keep its lanes 1 to 3. They neither read
   the MXCSR nor set its flags. */
#define ZR4_SSE_UNARY(packed, scalar, intrinsic_ps, intrinsic_ss)                                        \
  static inline zr4_xmm packed(zr4_xmm d, zr4_xmm s) {                                                  \
    (void)d;                                                                                            \
    return zr4_xmm_of(intrinsic_ps(zr4_ps(s)));                                                         \
  }                                                                                                     \
  static inline zr4_xmm scalar(zr4_xmm d, zr4_xmm s) {                                                  \
    return zr4_xmm_of(_mm_move_ss(zr4_ps(d), intrinsic_ss(zr4_ps(s))));                                 \
  }
ZR4_SSE_UNARY(zr4_sse_rcpps, zr4_sse_rcpss, _mm_rcp_ps, _mm_rcp_ss)
ZR4_SSE_UNARY(zr4_sse_rsqrtps, zr4_sse_rsqrtss, _mm_rsqrt_ps, _mm_rsqrt_ss)
#undef ZR4_SSE_UNARY

/* Bitwise operations, the register-to-register MOVSS and the MOVSS load, written on vectors so that a
   register kept in a local stays in a vector register (written on the 64-bit halves, it would travel
   through general registers at every one). */
static inline zr4_xmm zr4_sse_andps(zr4_xmm d, zr4_xmm s) { return zr4_xmm_of(_mm_and_ps(zr4_ps(d), zr4_ps(s))); }
static inline zr4_xmm zr4_sse_andnps(zr4_xmm d, zr4_xmm s) { return zr4_xmm_of(_mm_andnot_ps(zr4_ps(d), zr4_ps(s))); }
static inline zr4_xmm zr4_sse_orps(zr4_xmm d, zr4_xmm s) { return zr4_xmm_of(_mm_or_ps(zr4_ps(d), zr4_ps(s))); }
static inline zr4_xmm zr4_sse_xorps(zr4_xmm d, zr4_xmm s) { return zr4_xmm_of(_mm_xor_ps(zr4_ps(d), zr4_ps(s))); }
static inline zr4_xmm zr4_sse_movss(zr4_xmm d, zr4_xmm s) { return zr4_xmm_of(_mm_move_ss(zr4_ps(d), zr4_ps(s))); }
/* The low lane from a 32-bit load, the other lanes zero. */
static inline zr4_xmm zr4_xmm_of_u32(uint32_t v) { return zr4_xmm_of(_mm_castsi128_ps(_mm_cvtsi32_si128((int)v))); }

/* Predicates 0..7: EQ, LT, LE, UNORD, NEQ, NLT, NLE, ORD. Each is the processor's own compare, so QNaN
   operands raise invalid operation exactly for the signalling predicates. */
#define ZR4_SSE_CMP(insn, p)                                                                             \
  case p: __asm__ volatile(insn " $" #p ", %1, %0" : "+x"(a) : "x"(b)); break;
#define ZR4_SSE_CMP_ALL(insn)                                                                            \
  switch (predicate & 7) {                                                                              \
    ZR4_SSE_CMP(insn, 0) ZR4_SSE_CMP(insn, 1) ZR4_SSE_CMP(insn, 2) ZR4_SSE_CMP(insn, 3)               \
    ZR4_SSE_CMP(insn, 4) ZR4_SSE_CMP(insn, 5) ZR4_SSE_CMP(insn, 6) ZR4_SSE_CMP(insn, 7)               \
  }
static inline zr4_xmm zr4_sse_cmpps(zr4_xmm d, zr4_xmm s, int predicate) {
  __m128 a = zr4_ps(d);
  const __m128 b = zr4_ps(s);
  ZR4_SSE_CMP_ALL("cmpps")
  return zr4_xmm_of(a);
}
static inline zr4_xmm zr4_sse_cmpss(zr4_xmm d, zr4_xmm s, int predicate) {
  __m128 a = zr4_ps(d);
  const __m128 b = zr4_ps(s);
  ZR4_SSE_CMP_ALL("cmpss")
  return zr4_xmm_of(a);
}
#undef ZR4_SSE_CMP_ALL
#undef ZR4_SSE_CMP

/* ZF, PF and CF at their EFLAGS positions: 0x45 unordered, 0x01 less, 0x40 equal, 0 greater. */
static inline uint32_t zr4_sse_comiss(zr4_xmm d, zr4_xmm s) {
  uint8_t zf, pf, cf;
  __asm__ volatile("comiss %4, %3\n\tsetz %0\n\tsetp %1\n\tsetc %2"
                   : "=q"(zf), "=q"(pf), "=q"(cf)
                   : "x"(zr4_ps(d)), "x"(zr4_ps(s))
                   : "cc");
  return (uint32_t)cf | (uint32_t)pf << 2 | (uint32_t)zf << 6;
}
static inline uint32_t zr4_sse_ucomiss(zr4_xmm d, zr4_xmm s) {
  uint8_t zf, pf, cf;
  __asm__ volatile("ucomiss %4, %3\n\tsetz %0\n\tsetp %1\n\tsetc %2"
                   : "=q"(zf), "=q"(pf), "=q"(cf)
                   : "x"(zr4_ps(d)), "x"(zr4_ps(s))
                   : "cc");
  return (uint32_t)cf | (uint32_t)pf << 2 | (uint32_t)zf << 6;
}

/* The conversions touch exactly the lanes the instruction converts, so no other lane can raise a flag. */
static inline zr4_xmm zr4_sse_cvtsi2ss(zr4_xmm d, int32_t v) {
  __m128 a = zr4_ps(d);
  __asm__ volatile("cvtsi2ssl %1, %0" : "+x"(a) : "r"(v));
  return zr4_xmm_of(a);
}
static inline zr4_xmm zr4_sse_cvtpi2ps(zr4_xmm d, uint64_t v) {
  const zr4_xmm low = zr4_sse_cvtsi2ss(d, (int32_t)(uint32_t)v);
  const zr4_xmm high = zr4_sse_cvtsi2ss(d, (int32_t)(uint32_t)(v >> 32));
  zr4_xmm r = low;
  r.u[1] = high.u[0];
  return r;
}
static inline int32_t zr4_sse_cvtss2si(zr4_xmm v) {
  int32_t r;
  __asm__ volatile("cvtss2si %1, %0" : "=r"(r) : "x"(zr4_ps(v)));
  return r;
}
static inline int32_t zr4_sse_cvttss2si(zr4_xmm v) {
  int32_t r;
  __asm__ volatile("cvttss2si %1, %0" : "=r"(r) : "x"(zr4_ps(v)));
  return r;
}
static inline uint64_t zr4_sse_cvtps2pi(zr4_xmm v) {
  zr4_xmm high = v;
  high.u[0] = v.u[1];
  return (uint64_t)(uint32_t)zr4_sse_cvtss2si(v) | (uint64_t)(uint32_t)zr4_sse_cvtss2si(high) << 32;
}
static inline uint64_t zr4_sse_cvttps2pi(zr4_xmm v) {
  zr4_xmm high = v;
  high.u[0] = v.u[1];
  return (uint64_t)(uint32_t)zr4_sse_cvttss2si(v) | (uint64_t)(uint32_t)zr4_sse_cvttss2si(high) << 32;
}

/* Bits the guest's processor does not implement: the upper half and denormals-are-zero, which its
   generation of SSE lacks. Setting one is the general-protection fault of LDMXCSR. */
#define ZR4_MXCSR_RESERVED 0xFFFF0040u

static inline void zr4_sse_ldmxcsr(GuestContext *ctx, uint32_t pc, uint32_t v) {
  if (v & ZR4_MXCSR_RESERVED) zr4_unimpl(ctx, pc, "general-protection fault: LDMXCSR with reserved bits set");
  _mm_setcsr(v);
}
static inline uint32_t zr4_sse_stmxcsr(void) { return _mm_getcsr(); }

/* ---- MMX ------------------------------------------------------------------------------------------- */

/*
 * The MMX registers share storage with the x87 data registers, as on the processor: MMi is the low 64
 * bits of data register i, and writing it sets that register's sign and exponent bits to all ones. A
 * state saved with FNSAVE after MMX work therefore holds what the processor's would.
 */
static inline uint64_t zr4_mm_get(const GuestContext *ctx, int n) {
  uint64_t v;
  memcpy(&v, &ctx->st[n & 7], 8);
  return v;
}
static inline void zr4_mm_set(GuestContext *ctx, int n, uint64_t v) {
  const uint16_t ones = 0xFFFFu;
  memcpy(&ctx->st[n & 7], &v, 8);
  memcpy((uint8_t *)&ctx->st[n & 7] + 8, &ones, 2);
}
/* The x87-to-MMX transition: TOP 0 and every register in use. */
static inline void zr4_mmx_enter(GuestContext *ctx) {
  ctx->x87_top = 0;
  ctx->x87_valid = 0xFFu;
}
static inline void zr4_mmx_emms(GuestContext *ctx) { ctx->x87_valid = 0; }

static inline __m128i zr4_mm_v(uint64_t v) { return _mm_cvtsi64_si128((long long)v); }
static inline uint64_t zr4_mm_q(__m128i x) { return (uint64_t)_mm_cvtsi128_si64(x); }

/* The 64-bit packs: a's elements fill the low half of the result and b's the high half. */
static inline __m128i zr4_mmx_packsswb(__m128i a, __m128i b) {
  const __m128i both = _mm_unpacklo_epi64(a, b);
  return _mm_packs_epi16(both, both);
}
static inline __m128i zr4_mmx_packssdw(__m128i a, __m128i b) {
  const __m128i both = _mm_unpacklo_epi64(a, b);
  return _mm_packs_epi32(both, both);
}
static inline __m128i zr4_mmx_packuswb(__m128i a, __m128i b) {
  const __m128i both = _mm_unpacklo_epi64(a, b);
  return _mm_packus_epi16(both, both);
}
/* The 64-bit unpack-high: the upper halves of a and b interleaved, a's first. */
static inline __m128i zr4_mmx_punpckhbw(__m128i a, __m128i b) { return _mm_srli_si128(_mm_unpacklo_epi8(a, b), 8); }
static inline __m128i zr4_mmx_punpckhwd(__m128i a, __m128i b) { return _mm_srli_si128(_mm_unpacklo_epi16(a, b), 8); }
static inline __m128i zr4_mmx_punpckhdq(__m128i a, __m128i b) { return _mm_srli_si128(_mm_unpacklo_epi32(a, b), 8); }

/* Byte i of data goes to addr + i when bit 7 of mask byte i is set. */
static inline void zr4_mmx_maskmovq(uint32_t addr, uint64_t data, uint64_t mask) {
  for (uint32_t i = 0; i < 8; ++i)
    if ((mask >> (8 * i + 7)) & 1u) M8(addr + i) = (uint8_t)(data >> (8 * i));
}

#ifdef __cplusplus
}
#endif

#endif /* ZR4RT_GUEST_H */
