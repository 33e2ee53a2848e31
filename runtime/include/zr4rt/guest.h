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
#define ZR4RT_ABI_VERSION 5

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

/* Integer stores of generated code: memory is written first, so a device handler finds the new value
   in place when it is told about it. */
static inline void zr4_store8(uint32_t a, uint8_t v) {
  M8(a) = v;
  if (__builtin_expect(a >= ZR4_DEVICE_WINDOW, 0)) zr4_mmio_write(a, v, 1);
}
static inline void zr4_store16(uint32_t a, uint16_t v) {
  M16(a) = v;
  if (__builtin_expect(a >= ZR4_DEVICE_WINDOW, 0)) zr4_mmio_write(a, v, 2);
}
static inline void zr4_store32(uint32_t a, uint32_t v) {
  M32(a) = v;
  if (__builtin_expect(a >= ZR4_DEVICE_WINDOW, 0)) zr4_mmio_write(a, v, 4);
}
#define ZR4_ST8(a, v) zr4_store8((uint32_t)(a), (uint8_t)(v))
#define ZR4_ST16(a, v) zr4_store16((uint32_t)(a), (uint16_t)(v))
#define ZR4_ST32(a, v) zr4_store32((uint32_t)(a), (uint32_t)(v))

/* ---- Runtime entries ------------------------------------------------------------------------------- */

#if defined(__GNUC__)
#define ZR4_NORETURN __attribute__((noreturn))
#else
#define ZR4_NORETURN
#endif

void zr4_call_indirect(GuestContext *ctx, uint32_t target);
void zr4_jump_indirect(GuestContext *ctx, uint32_t target);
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
void zr4_safepoint(GuestContext *ctx);
void zr4_land_push(GuestContext *ctx, ZR4Landing *landing);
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
static inline uint32_t zr4_fpu_fcom(long double a, long double b) {
  uint16_t sw;
  __asm__ volatile("fcom %%st(1)\n\tfnstsw %%ax" : "=a"(sw) : "t"(a), "u"(b));
  return sw & ZR4_X87_UNORDERED;
}
static inline uint32_t zr4_fpu_fucom(long double a, long double b) {
  uint16_t sw;
  __asm__ volatile("fucom %%st(1)\n\tfnstsw %%ax" : "=a"(sw) : "t"(a), "u"(b));
  return sw & ZR4_X87_UNORDERED;
}
static inline uint32_t zr4_fpu_fcom_m32(long double a, uint32_t address) {
  uint16_t sw;
  __asm__ volatile("fcoms %1\n\tfnstsw %%ax" : "=a"(sw) : "m"(MF32(address)), "t"(a));
  return sw & ZR4_X87_UNORDERED;
}
static inline uint32_t zr4_fpu_fcom_m64(long double a, uint32_t address) {
  uint16_t sw;
  __asm__ volatile("fcoml %1\n\tfnstsw %%ax" : "=a"(sw) : "m"(MF64(address)), "t"(a));
  return sw & ZR4_X87_UNORDERED;
}
static inline uint32_t zr4_fpu_ftst(long double a) {
  uint16_t sw;
  __asm__ volatile("ftst\n\tfnstsw %%ax" : "=a"(sw) : "t"(a));
  return sw & ZR4_X87_UNORDERED;
}

/* st0 combined with the float (m32) or double (m64) at a guest address. */
#define ZR4_FPU_MEM_OP(name, insn, lvalue)                                                               \
  static inline long double name(long double st0, uint32_t address) {                                   \
    __asm__ volatile(insn " %1" : "+t"(st0) : "m"(lvalue(address)));                                              \
    return st0;                                                                                         \
  }
ZR4_FPU_MEM_OP(zr4_fpu_fadd_m32, "fadds", MF32)
ZR4_FPU_MEM_OP(zr4_fpu_fsub_m32, "fsubs", MF32)
ZR4_FPU_MEM_OP(zr4_fpu_fsubr_m32, "fsubrs", MF32)
ZR4_FPU_MEM_OP(zr4_fpu_fmul_m32, "fmuls", MF32)
ZR4_FPU_MEM_OP(zr4_fpu_fdiv_m32, "fdivs", MF32)
ZR4_FPU_MEM_OP(zr4_fpu_fdivr_m32, "fdivrs", MF32)
ZR4_FPU_MEM_OP(zr4_fpu_fadd_m64, "faddl", MF64)
ZR4_FPU_MEM_OP(zr4_fpu_fsub_m64, "fsubl", MF64)
ZR4_FPU_MEM_OP(zr4_fpu_fsubr_m64, "fsubrl", MF64)
ZR4_FPU_MEM_OP(zr4_fpu_fmul_m64, "fmull", MF64)
ZR4_FPU_MEM_OP(zr4_fpu_fdiv_m64, "fdivl", MF64)
ZR4_FPU_MEM_OP(zr4_fpu_fdivr_m64, "fdivrl", MF64)
#undef ZR4_FPU_MEM_OP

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
static inline long double zr4_ld80(uint32_t address) {
  long double v = 0;
  memcpy(&v, ZR4_HOST(address), 10);
  return v;
}
static inline void zr4_st80(uint32_t address, long double v) { memcpy(ZR4_HOST(address), &v, 10); }

#ifdef __cplusplus
}
#endif

#endif /* ZR4RT_GUEST_H */
