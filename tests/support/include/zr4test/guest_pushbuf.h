/* The guest side of a push buffer, for guest programs that feed the graphics processor the way the game
   does: words are written through the RAM view at 0x80000000 from `pb_put` (a guest physical offset) on,
   and storing PUT hands everything before it to the front end, which parses it at once. One buffer per
   program; plain C for gcc -m32 -ffreestanding. */
#ifndef ZR4TEST_GUEST_PUSHBUF_H
#define ZR4TEST_GUEST_PUSHBUF_H

#include "zr4test/pushbuf.h"

/* Guest RAM at a physical offset, through the RAM view. */
#define PB_RAM(phys) ((volatile uint32_t *)(uintptr_t)(0x80000000u + (phys)))
#define PB_PUT_REGISTER 0xFD800040u

static uint32_t pb_put;

/* Stores PUT: the front end parses up to the words written so far. */
static inline void pb_kick(void) { *(volatile uint32_t *)(uintptr_t)PB_PUT_REGISTER = pb_put; }
/* Starts the buffer at `phys`; the first PUT only sets where parsing begins. */
static inline void pb_start(uint32_t phys) {
  pb_put = phys;
  pb_kick();
}
static inline void pb_emit(uint32_t word) {
  PB_RAM(pb_put)[0] = word;
  pb_put += 4;
}
/* One method with one data word on subchannel 0. */
static inline void pb_method(uint32_t method, uint32_t data) {
  pb_emit(pb_methods(0, method, 1));
  pb_emit(data);
}
static inline uint32_t pb_float_bits(float f) {
  union {
    float f;
    uint32_t u;
  } v;
  v.f = f;
  return v.u;
}
/* One vertex-program instruction, mov o[out], v[in] with all four components; `end` marks the last one.
   Four words, for the data of a program upload. */
static inline void pb_program_mov(uint32_t out, uint32_t in, uint32_t end) {
  pb_emit(0);
  pb_emit(1u << 21 | in << 9 | 0x1Bu);              /* MAC mov, input register, swizzle xyzw */
  pb_emit(2u << 26 | 0x1Bu << 17 | 0x1Bu << 2);     /* operand A from the inputs */
  pb_emit(0xFu << 12 | 1u << 11 | out << 3 | end);  /* all four components to output register `out` */
}

#endif
