/* Device stores and a debug print made while the guest's MXCSR is not the runtime's: what runs behind them
   (the GPU front end's kick-off, the mixer thread an audio store starts, the log line) must leave no flag in
   the guest's MXCSR and must not trap on the exception the guest unmasked. Nothing this program computes
   itself is inexact. */
#include "dev_guest.h"

static uint32_t sse_control(void) {
  uint32_t v;
  __asm__ volatile("stmxcsr %0" : "=m"(v));
  return v;
}
static void set_sse_control(uint32_t v) { __asm__ volatile("ldmxcsr %0" : : "m"(v)); }

#define MXCSR_DEFAULT 0x1F80u
#define MXCSR_PRECISION_UNMASKED 0x0F80u

void guest_entry(void) {
  set_sse_control(MXCSR_DEFAULT);
  REG32(0xFD800040) = 0x00001000; /* push-buffer PUT: a kick-off on this thread */
  const uint32_t after_kick_off = sse_control();
  print_count("fp: mxcsr after a kick-off ", after_kick_off);

  set_sse_control(MXCSR_PRECISION_UNMASKED);
  REG32(0xFE802000) = 0x18; /* the audio processor's mix mode: the mixer thread starts */
  set_sse_control(MXCSR_DEFAULT);
  sleep_ms(200); /* the mixer passes every 2 ms */
  print_count("fp: mixer started with the precision exception unmasked ", 1);

  /* The debug print below is a runtime entry of its own (int 2Dh) and also runs with the word unmasked. */
  set_sse_control(MXCSR_PRECISION_UNMASKED);
  REG32(0xFD800040) = 0x00001000;
  print_count("fp: mxcsr after a kick-off with the precision exception unmasked ", sse_control());
  set_sse_control(MXCSR_DEFAULT);
}
