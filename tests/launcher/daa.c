/* A guest program with a decimal-adjust instruction, which the recompiler leaves unimplemented: its
   lift exits 3 and the launcher's build must fail on it. */
#include "zr4guest.h"

void guest_entry(void) {
  unsigned value = 0x19;
  __asm__ volatile("addb $0x28, %%al\n\tdaa" : "+a"(value));
  zr4_debug_print(value == 0x47 ? "daa: right" : "daa: wrong");
}
