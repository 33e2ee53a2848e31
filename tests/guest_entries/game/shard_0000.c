/* A small game library written the way the recompiler writes one: one C function per guest function,
   named by its guest address, calling the runtime's entries for whatever it cannot do inline. */
#include "zr4rt/guest.h"

void f_00011000(GuestContext *ctx);
void f_00011100(GuestContext *ctx);
void f_00011200(GuestContext *ctx);
void f_00012000(GuestContext *ctx);
void f_00012100(GuestContext *ctx);
void f_00012200(GuestContext *ctx);
void f_00012300(GuestContext *ctx);
void f_00012050(GuestContext *ctx);
void f_00011300(GuestContext *ctx);

/* call dword [eax]-style dispatch: the target comes from EAX. */
void f_00011000(GuestContext *ctx) {
  if (ctx->preempt) zr4_safepoint(ctx);
  ctx->r[ESP] -= 4;
  M32(ctx->r[ESP]) = 0x00011007u; /* return address */
  zr4_call_indirect(ctx, ctx->r[EAX]);
  if (ctx->eip != 0x00011007u) zr4_ret_mismatch(ctx, 0x00011007u, ctx->eip);
  ctx->r[ESI] += 1;
}

/* A plain callee: EBX += 1, then ret. */
void f_00011100(GuestContext *ctx) {
  ctx->r[EBX] += 1;
  ctx->eip = M32(ctx->r[ESP]);
  ctx->r[ESP] += 4;
}

/* Tail jump through ECX (jmp ecx). */
void f_00011200(GuestContext *ctx) {
  ZR4_TAIL return zr4_jump_indirect(ctx, ctx->r[ECX])(ctx);
}

/* A function of the exception-frame set. ECX counts how many more nested frames to open; the innermost
   frame runs f_00012100, which raises, and the handler jumps to the continuation with EBP naming the
   frame given in EDX. */
void f_00012000(GuestContext *ctx) {
  ZR4Landing landing;
  zr4_land_push(ctx, &landing);
  if (setjmp(landing.jb)) {
    zr4_land_resume(ctx, &landing);
    return;
  }
  if (ctx->r[ECX] != 0) {
    ctx->r[ECX] -= 1;
    ctx->r[ESP] -= 0x1000;
    f_00012000(ctx);
    ctx->r[ESP] += 0x1000;
    ctx->r[EDI] += 0x100; /* only reached when the inner frame returns normally */
    return;
  }
  f_00012100(ctx);
  ctx->r[EDI] += 0x100;
}

/* The throw: either straight to the handler, or (EAX = 1) through a kernel call whose handler runs guest
   code that jumps to the continuation. */
void f_00012100(GuestContext *ctx) {
  ctx->r[ESP] -= 0x40;
  if (ctx->r[EAX] == 1) {
    ctx->r[ESP] -= 4;
    M32(ctx->r[ESP]) = 0x00012110u;
    zr4_kernel_call(ctx, ctx->r[EBX]);
  } else {
    f_00012200(ctx);
  }
  ctx->r[ESP] += 0x40;
}

/* The guest's catch dispatch ends with jmp to the continuation, with EBP of the catching frame. */
void f_00012200(GuestContext *ctx) {
  ctx->r[EBP] = ctx->r[EDX];
  ZR4_TAIL return zr4_jump_indirect(ctx, ctx->r[ESI])(ctx);
}

/* The catch continuation: runs in place of the rest of the frame's body. */
void f_00012050(GuestContext *ctx) { ctx->r[EDI] += 1; }

/* Instructions that need the runtime. EAX selects one. */
void f_00012300(GuestContext *ctx) {
  switch (ctx->r[EBP]) {
    case 0: zr4_port_out(ctx, 0x00012301u, 0x80C0, 1); break;
    case 1: zr4_port_in(ctx, 0x00012302u, 0x80C0, 1); break;
    case 2: zr4_port_in(ctx, 0x00012303u, 0x80C0, 4); break;
    case 3: zr4_cpuid(ctx); break;
    case 4: zr4_interrupt(ctx, 0x00012304u, 0x2D); break;
    case 5: zr4_interrupt(ctx, 0x00012305u, 3); break;
    case 6: zr4_interrupt(ctx, 0x00012306u, 0x21); break;
    case 7: zr4_unimpl(ctx, 0x00012307u, "Hlt"); break;
    case 8: zr4_privileged(ctx, 0x00012308u, "Lgdt"); break;
    case 9: zr4_port_out(ctx, 0x00012309u, 0x0060, 1); break;
    case 10: {
      uint64_t t = zr4_rdtsc(ctx);
      ctx->r[EAX] = (uint32_t)t;
      ctx->r[EDX] = (uint32_t)(t >> 32);
      break;
    }
  }
}

/* A rendezvous of guest threads on one processor: each arrives (the count at EDI), then waits until ECX
   threads have arrived. Only preemption lets the others in, because the waiting thread never blocks. */
void f_00011300(GuestContext *ctx) {
  M32(ctx->r[EDI]) += 1;
  while (M32(ctx->r[EDI]) != ctx->r[ECX]) {
    if (ctx->preempt) zr4_safepoint(ctx);
  }
  M32(ctx->r[EDI] + 4) += 1;
}
