/* A guest program that draws a small scene the way a game does: it writes 3D-class methods into a push
   buffer in its RAM (surface, clear, a pass-through vertex program, the final combiner, blending, inline
   triangles), flips, and moves PUT. The frame capture of the run is compared with the model. */
#include "dev_guest.h"
#include "scene_guest.h"
#include "zr4test/pushbuf.h"

#define PB_PHYS 0x03000000u
#define RAM(phys) ((volatile uint32_t *)(uintptr_t)(0x80000000u + (phys)))

static uint32_t put;

static void emit(uint32_t word) {
  RAM(PB_PHYS)[(put - PB_PHYS) / 4] = word;
  put += 4;
}
static void method(uint32_t m, uint32_t data) {
  emit(pb_methods(0, m, 1));
  emit(data);
}
static uint32_t float_bits(float f) {
  union {
    float f;
    uint32_t u;
  } v;
  v.f = f;
  return v.u;
}
/* mov o[output], v[input] (all four channels); the last one carries the end flag. */
static void mov(uint32_t input, uint32_t output, uint32_t end) {
  emit(0);
  emit(1u << 21 | input << 9 | 0x1Bu);
  emit(2u << 26 | 0x1Bu << 17 | 0x1Bu << 2);
  emit(0xFu << 12 | 1u << 11 | output << 3 | end);
}

void guest_entry(void) {
  put = PB_PHYS;
  REG32(0xFD800040) = put; /* the first PUT only sets the origin */
  emit(pb_methods(0, 0x0200, 6));
  emit(SCENE_GUEST_WIDTH << 16);
  emit(SCENE_GUEST_HEIGHT << 16);
  emit(0x05);
  emit(SCENE_GUEST_WIDTH * 4);
  emit(0x00100000);
  emit(0);
  method(0x02C0, (SCENE_GUEST_WIDTH - 1) << 16);
  method(0x02E0, (SCENE_GUEST_HEIGHT - 1) << 16);
  method(0x0358, 0x01010101);
  method(0x0308, 0);
  method(0x030C, 0);
  method(0x1D90, SCENE_GUEST_BACKGROUND);
  method(0x1D98, (SCENE_GUEST_WIDTH - 1) << 16);
  method(0x1D9C, (SCENE_GUEST_HEIGHT - 1) << 16);
  method(0x1D94, 0xF0);
  /* The program: position and diffuse colour handed on. */
  method(0x1E9C, 0);
  emit(pb_methods(0, 0x0B00, 8));
  mov(0, 0, 0);
  mov(3, 3, 1);
  method(0x1E94, 2);
  method(0x1EA0, 0);
  /* Pixels: the diffuse colour and alpha, no texture stage. */
  method(0x0288, 0x04);
  method(0x028C, 0x1400);
  method(0x1E60, 0);
  method(0x1E70, 0);
  /* Inline vertices: three floats of position, one colour word. */
  emit(pb_methods(0, 0x1760, 16));
  for (uint32_t a = 0; a < 16; ++a) emit(a == 0 ? 0x32u : a == 3 ? 0x40u : 0x02u);
  method(0x0344, 0x0302);
  method(0x0348, 0x0303);
  method(0x0350, 0x8006);
  for (uint32_t t = 0; t < SCENE_GUEST_TRIANGLES; ++t) {
    const struct scene_guest_triangle *tri = &scene_guest_triangles[t];
    method(0x0304, tri->blend);
    method(0x17FC, 5);
    emit(pb_same_method(0, 0x1818, 12));
    for (int k = 0; k < 3; ++k) {
      emit(float_bits((float)tri->x[k] * 0.5f));
      emit(float_bits((float)tri->y[k] * 0.5f));
      emit(float_bits(0.0f));
      emit(tri->argb);
    }
    method(0x17FC, 0);
  }
  method(0x0130, 0); /* flip */
  REG32(0xFD800040) = put;
  print_count("scene: words ", (put - PB_PHYS) / 4);
}
