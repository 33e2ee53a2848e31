/* A function reached only through an address computed at run time: the recompiler cannot see it, so
   the first run stops at the call and records the address; a build with that hint then runs it. */
#include "e2e_print.h"

typedef void (*hidden_fn)(uint32_t);

__attribute__((noinline, used)) static void hidden(uint32_t value) {
  e2e_line l = {{0}, 0};
  e2e_add(&l, "e2e indirect: hidden function ran with ");
  e2e_hex(&l, value);
  e2e_print(&l);
}

/* The address is kept displaced in data, so no pointer to the function appears in the image. */
#define DISPLACEMENT 0x10000000u
static volatile const uint32_t displaced = (uint32_t)(uintptr_t)&hidden + DISPLACEMENT;

void guest_entry(void) {
  zr4_debug_print("e2e indirect: before the call");
  uint32_t address = displaced - DISPLACEMENT;
  ((hidden_fn)(uintptr_t)address)(0x1234);
  zr4_debug_print("e2e indirect: after the call");
}
