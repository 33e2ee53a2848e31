/* A guest program that loads from a guest page nothing maps, two calls deep. */
#include "zr4guest.h"

#define NOWHERE 0x0BAD0000u

__attribute__((noinline, used)) uint32_t load_from_nowhere(volatile uint32_t *p) { return *p + 1; }

__attribute__((noinline, used)) uint32_t fault_below(uint32_t bias) {
  return load_from_nowhere((volatile uint32_t *)(uintptr_t)(NOWHERE + bias)) * 3;
}

void guest_entry(void) {
  zr4_debug_print("guest fault: before the load");
  if (fault_below(0) != 0) zr4_debug_print("guest fault: after the load");
}
