/* Runs a function whose catch block's code runs on into an ordinary function (rethrow_fall_in.S): the
   tail call through a pointer to a function that function returns must run as a plain jump. */
#include "e2e_print.h"

uint32_t fall_in_entry(void);

void guest_entry(void) {
  zr4_debug_print("e2e fall-in: before");
  e2e_line l = {{0}, 0};
  e2e_add(&l, "e2e fall-in: result ");
  e2e_hex(&l, fall_in_entry());
  e2e_print(&l);
}
