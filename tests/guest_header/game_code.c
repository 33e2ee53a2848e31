/* Code written the way tarvex writes it, compiled into a game library against the guest header with
   the game library's compiler flags. Each function is driven by driver.c. */
#include <zr4rt/guest.h>

#include "test_runtime.h"

/* mov eax, 1 / ret, as the lifter writes a small function. */
void f_00012340(GuestContext *ctx) {
  (void)ctx;
  if (__builtin_expect(ctx->preempt, 0)) zr4_safepoint(ctx);
  /* 00012340: mov eax, 1 */
  ctx->r[EAX] = 0x1u;
  /* 00012345: ret */
  ctx->eip = M32(ctx->r[ESP]);
  ctx->r[ESP] += 4;
  return;
}

/* mov [ebx+4], ecx */
void f_00012400(GuestContext *ctx) {
  (void)ctx;
  ZR4_ST32((uint32_t)(ctx->r[EBX] + 0x4u), ctx->r[ECX]);
}

/* mov [ebx], cx / mov [ebx+2], cl: narrow device stores report the stored width and value. */
void f_00012410(GuestContext *ctx) {
  (void)ctx;
  ZR4_ST16((uint32_t)(ctx->r[EBX]), (uint16_t)ctx->r[ECX]);
  ZR4_ST8((uint32_t)(ctx->r[EBX] + 0x2u), (uint8_t)ctx->r[ECX]);
}

/* mov eax, [esi] / mov dx, [esi+1] / mov ah, [esi+3]: unaligned loads and partial-register merges. */
void f_00012420(GuestContext *ctx) {
  (void)ctx;
  ctx->r[EAX] = M32((uint32_t)(ctx->r[ESI]));
  ctx->r[EDX] = (ctx->r[EDX] & 0xFFFF0000u) | (uint16_t)(M16((uint32_t)(ctx->r[ESI] + 0x1u)));
  ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF00FFu) | ((uint32_t)(uint8_t)(M8((uint32_t)(ctx->r[ESI] + 0x3u))) << 8);
}

/* 64-bit and floating-point loads at any alignment, into guest memory again. */
void f_00012430(GuestContext *ctx) {
  (void)ctx;
  M64((uint32_t)(ctx->r[EDI])) = M64((uint32_t)(ctx->r[ESI]));
  MF64((uint32_t)(ctx->r[EDI] + 0x8u)) = MF64((uint32_t)(ctx->r[ESI] + 0x8u)) * 2.0;
  MF32((uint32_t)(ctx->r[EDI] + 0x10u)) = MF32((uint32_t)(ctx->r[ESI] + 0x10u)) + 1.0f;
}

/* Locked read-modify-write forms of every width through the atomic accessors. */
void f_00012440(GuestContext *ctx) {
  (void)ctx;
  uint32_t base = ctx->r[ESI];
  ctx->r[EAX] = __atomic_fetch_add(MA32(base), ctx->r[EAX], __ATOMIC_SEQ_CST);
  {
    uint64_t expected = ((uint64_t)ctx->r[EDX] << 32) | ctx->r[EAX];
    uint64_t desired = ((uint64_t)ctx->r[ECX] << 32) | ctx->r[EBX];
    ctx->zf = __atomic_compare_exchange_n(MA64(base + 0x8u), &expected, desired, 0, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST);
    ctx->r[EAX] = (uint32_t)expected;
    ctx->r[EDX] = (uint32_t)(expected >> 32);
  }
  ctx->r[EDI] = (ctx->r[EDI] & 0xFFFF0000u) |
                __atomic_exchange_n(MA16(base + 0x11u), (uint16_t)ctx->r[EDI], __ATOMIC_SEQ_CST);
  __atomic_fetch_or(MA8(base + 0x13u), (uint8_t)0x80u, __ATOMIC_SEQ_CST);
  __atomic_store_n(MA64(base + 0x18u), __atomic_load_n(MA64(base + 0x8u), __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);
}

/* add eax, ecx with all six arithmetic flags live. */
void f_00012450(GuestContext *ctx) {
  (void)ctx;
  {
    uint32_t a = ctx->r[EAX], b = ctx->r[ECX], r = a + b;
    ctx->r[EAX] = r;
    ctx->cf = r < a;
    ctx->pf = zr4_parity(r);
    ctx->af = ((a ^ b ^ r) >> 4) & 1;
    ctx->zf = r == 0;
    ctx->sf = (r >> 31) & 1;
    ctx->of = ((~(a ^ b) & (a ^ r)) >> 31) & 1;
  }
}

/* pushfd / popfd through the EFLAGS image. */
void f_00012460(GuestContext *ctx) {
  (void)ctx;
  ctx->r[ESP] -= 4;
  M32(ctx->r[ESP]) = zr4_eflags_get(ctx);
}
void f_00012470(GuestContext *ctx) {
  (void)ctx;
  zr4_eflags_set(ctx, M32(ctx->r[ESP]));
  ctx->r[ESP] += 4;
}

/* A function that registers a guest exception frame: the landing as the lifter writes it. */
void f_00012480(GuestContext *ctx) {
  (void)ctx;
  ZR4Landing zr4_land;
  zr4_land_push(ctx, &zr4_land);
  if (setjmp(zr4_land.jb)) {
    zr4_land_resume(ctx, &zr4_land);
    return;
  }
  if (__builtin_expect(ctx->preempt, 0)) zr4_safepoint(ctx);
  ctx->r[EAX] = 0x11u;
  zr4_jump_indirect(ctx, ctx->r[ECX])(ctx);
  ctx->r[EAX] = 0x22u;
}

/* The x87 register view rotates with TOP. */
void f_00012490(GuestContext *ctx) {
  (void)ctx;
  ZR4_ST(ctx, 1) = ZR4_ST(ctx, 0) + ZR4_ST(ctx, 1);
}

/* Ten values live across a preemption test taken on every pass and a device store: the slow paths' calls
   keep every register, so the values must come through them unchanged (the stand-in runtime's safepoint
   and device handler overwrite every register a call may change). */
void f_000124a0(GuestContext *ctx) {
  uint32_t a = ctx->r[EAX], b = ctx->r[ECX], c = ctx->r[EDX], d = ctx->r[EBX], e = ctx->r[ESI];
  uint32_t f = ctx->r[EDI], g = ctx->r[EBP], h = a ^ 0x9E3779B9u, i = b * 3u, j = c + 7u;
  for (uint32_t n = 0; n < 16u; ++n) {
    ZR4_TEST_MIX_PASS(a, b, c, d, e, f, g, h, i, j, n);
    ZR4_ST32(0xFD000020u, a ^ j);
    ctx->preempt = 1;
    if (__builtin_expect(ctx->preempt, 0)) zr4_safepoint(ctx);
  }
  ctx->r[EAX] = a ^ b ^ c ^ d ^ e;
  ctx->r[EDX] = f ^ g ^ h ^ i ^ j;
}
