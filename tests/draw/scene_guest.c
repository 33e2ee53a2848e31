/* A guest program that draws a small scene the way a game does: it writes 3D-class methods into a push
   buffer in its RAM (surface, clear, a pass-through vertex program, the final combiner, blending, inline
   triangles), flips, and moves PUT. The frame capture of the run is compared with the model. */
#include "dev_guest.h"
#include "scene_guest.h"
#include "zr4test/guest_pushbuf.h"

#define PB_PHYS 0x03000000u

void guest_entry(void) {
  pb_start(PB_PHYS);
  pb_emit(pb_methods(0, 0x0200, 6));
  pb_emit(SCENE_GUEST_WIDTH << 16);
  pb_emit(SCENE_GUEST_HEIGHT << 16);
  pb_emit(0x05);
  pb_emit(SCENE_GUEST_WIDTH * 4);
  pb_emit(0x00100000);
  pb_emit(0);
  pb_method(0x02C0, (SCENE_GUEST_WIDTH - 1) << 16);
  pb_method(0x02E0, (SCENE_GUEST_HEIGHT - 1) << 16);
  pb_method(0x0358, 0x01010101);
  pb_method(0x0308, 0);
  pb_method(0x030C, 0);
  pb_method(0x1D90, SCENE_GUEST_BACKGROUND);
  pb_method(0x1D98, (SCENE_GUEST_WIDTH - 1) << 16);
  pb_method(0x1D9C, (SCENE_GUEST_HEIGHT - 1) << 16);
  pb_method(0x1D94, 0xF0);
  /* The program: position and diffuse colour handed on. */
  pb_method(0x1E9C, 0);
  pb_emit(pb_methods(0, 0x0B00, 8));
  pb_program_mov(0, 0, 0);
  pb_program_mov(3, 3, 1);
  pb_method(0x1E94, 2);
  pb_method(0x1EA0, 0);
  /* Pixels: the diffuse colour and alpha, no texture stage. */
  pb_method(0x0288, 0x04);
  pb_method(0x028C, 0x1400);
  pb_method(0x1E60, 0);
  pb_method(0x1E70, 0);
  /* Inline vertices: three floats of position, one colour word. */
  pb_emit(pb_methods(0, 0x1760, 16));
  for (uint32_t a = 0; a < 16; ++a) pb_emit(a == 0 ? 0x32u : a == 3 ? 0x40u : 0x02u);
  pb_method(0x0344, 0x0302);
  pb_method(0x0348, 0x0303);
  pb_method(0x0350, 0x8006);
  for (uint32_t t = 0; t < SCENE_GUEST_TRIANGLES; ++t) {
    const struct scene_guest_triangle *tri = &scene_guest_triangles[t];
    pb_method(0x0304, tri->blend);
    pb_method(0x17FC, 5);
    pb_emit(pb_same_method(0, 0x1818, 12));
    for (int k = 0; k < 3; ++k) {
      pb_emit(pb_float_bits((float)tri->x[k] * 0.5f));
      pb_emit(pb_float_bits((float)tri->y[k] * 0.5f));
      pb_emit(pb_float_bits(0.0f));
      pb_emit(tri->argb);
    }
    pb_method(0x17FC, 0);
  }
  pb_method(0x0130, 0); /* flip */
  pb_kick();
  print_count("scene: words ", (pb_put - PB_PHYS) / 4);
}
