/* Helpers for game libraries hand-written in the recompiler's style (tests only): the guest stack,
   returns, kernel calls through the import slots and the debug print. A file that wants print() defines
   TEXT_BUFFER, TEXT_BUFFER_SIZE and PRINT_DESCRIPTOR (guest addresses and size) before including this. */
#ifndef ZR4TEST_GUEST_CALLS_H
#define ZR4TEST_GUEST_CALLS_H

#include <stdarg.h>
#include <stdio.h>

#include "zr4rt/guest.h"

static inline void push(GuestContext *ctx, uint32_t value) {
  ctx->r[ESP] -= 4;
  M32(ctx->r[ESP]) = value;
}

/* ret n: the return address is popped into eip, then n bytes of arguments. */
static inline void guest_ret(GuestContext *ctx, uint32_t pop_bytes) {
  ctx->eip = M32(ctx->r[ESP]);
  ctx->r[ESP] += 4 + pop_bytes;
}

/* call dword ptr [slot] with stdcall arguments (pushed last to first); the callee pops them. */
static inline uint32_t kernel_call(GuestContext *ctx, uint32_t slot, uint32_t return_address, int count, ...) {
  uint32_t args[12];
  va_list list;
  va_start(list, count);
  for (int i = 0; i < count; ++i) args[i] = va_arg(list, uint32_t);
  va_end(list);
  for (int i = count - 1; i >= 0; --i) push(ctx, args[i]);
  push(ctx, return_address);
  zr4_call_indirect(ctx, M32(slot));
  if (ctx->eip != return_address) zr4_ret_mismatch(ctx, return_address, ctx->eip);
  return ctx->r[EAX];
}

#ifdef PRINT_DESCRIPTOR
/* The console's debug print: int 2Dh with EAX = 1 and ECX = a counted-string descriptor. */
static inline void print(GuestContext *ctx, uint32_t eip, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf((char *)ZR4_HOST(TEXT_BUFFER), TEXT_BUFFER_SIZE, format, args);
  va_end(args);
  if (n < 0) n = 0;
  if (n >= TEXT_BUFFER_SIZE) n = TEXT_BUFFER_SIZE - 1;
  M16(PRINT_DESCRIPTOR) = (uint16_t)n;
  M16(PRINT_DESCRIPTOR + 2) = (uint16_t)n;
  M32(PRINT_DESCRIPTOR + 4) = TEXT_BUFFER;
  ctx->r[EAX] = 1;
  ctx->r[ECX] = PRINT_DESCRIPTOR;
  zr4_interrupt(ctx, eip, 0x2D);
}
#endif

#endif
