/* Waits six seconds on a timer and ends: long enough for the first statistics line. */
#include "dev_guest.h"

void guest_entry(void) {
  zr4_debug_print("idle: waiting");
  sleep_ms(6000);
  zr4_debug_print("idle: done");
}
