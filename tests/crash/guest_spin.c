/* A guest program that spends all its time in one function and never ends. */
#include "zr4guest.h"

static volatile uint32_t counter;
static volatile uint32_t stop;

__attribute__((noinline, used)) void spin_for_ever(void) {
  while (stop == 0) counter = counter * 1664525u + 1013904223u;
}

void guest_entry(void) {
  zr4_debug_print("guest spin: spinning");
  spin_for_ever();
  zr4_debug_print("guest spin: stopped");
}
