/* A guest with x87 arithmetic, which the lifter lowers, and a decimal-adjust instruction, which it does
   not: lift must still write everything and end with exit code 3; the x87 function computes what the
   processor computes and the other stops at its unlowered instruction when run. */
#include "zr4guest.h"

volatile float fpu_inputs[2] = {1.5f, 2.25f};
volatile int fpu_result;

__attribute__((noinline)) int scaled_sum(int a, int b) {
  float x = fpu_inputs[0] * (float)a + fpu_inputs[1] * (float)b;
  return (int)x;
}

__attribute__((noinline)) int plain_sum(int a, int b) { return a + b; }

__attribute__((noinline)) int decimal_adjust(int a) {
  __asm__ volatile("daa" : "+a"(a) : : "cc");
  return a;
}

void guest_entry(void) {
  fpu_result = scaled_sum(3, 4) + plain_sum(5, 6) + decimal_adjust(0x19);
  for (;;) {
  }
}
