/* Callers and a callee in the shape the recompiler emits: a guest call pushes the return address and
   either calls the generated function directly or goes through zr4_call_indirect. */
#include "zr4rt/guest.h"

void f_00400000(GuestContext *ctx) {
  ctx->r[EBX] += 1;
  ctx->eip = M32(ctx->r[ESP]);
  ctx->r[ESP] += 4;
}

void bench_direct_calls(GuestContext *ctx, long n) {
  for (long i = 0; i < n; ++i) {
    ctx->r[ESP] -= 4;
    M32(ctx->r[ESP]) = 0x00011007u;
    f_00400000(ctx);
    if (ctx->eip != 0x00011007u) zr4_ret_mismatch(ctx, 0x00011007u, ctx->eip);
  }
}

void bench_indirect_calls(GuestContext *ctx, long n, const uint32_t *targets, uint32_t target_mask) {
  for (long i = 0; i < n; ++i) {
    ctx->r[ESP] -= 4;
    M32(ctx->r[ESP]) = 0x00011007u;
    zr4_call_indirect(ctx, targets[i & target_mask]);
    if (ctx->eip != 0x00011007u) zr4_ret_mismatch(ctx, 0x00011007u, ctx->eip);
  }
}
