/* A guest whose floating-point function lifts to x87 instructions the lifter does not lower yet: lift
   must still write everything and end with exit code 3, and the lifted function must stop at its first
   such instruction when run. */
#include "zr4guest.h"

volatile float fpu_inputs[2] = {1.5f, 2.25f};
volatile int fpu_result;

__attribute__((noinline)) int scaled_sum(int a, int b) {
  float x = fpu_inputs[0] * (float)a + fpu_inputs[1] * (float)b;
  return (int)x;
}

__attribute__((noinline)) int plain_sum(int a, int b) { return a + b; }

void guest_entry(void) {
  fpu_result = scaled_sum(3, 4) + plain_sum(5, 6);
  for (;;) {
  }
}
