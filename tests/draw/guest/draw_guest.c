/* A guest program that draws the way the game does: it writes a push buffer through the RAM view (surface,
   the pass-through vertex program, the final combiner reading the diffuse colour, a clear, a quad from an
   inline vertex stream, a triangle from an indexed vertex array in its own memory) and flips. */
#include "dev_guest.h"
#include "zr4test/guest_pushbuf.h"

#define PB_PHYS 0x03000000u
#define VERTICES_PHYS 0x03100000u

void guest_entry(void) {
  pb_start(PB_PHYS);

  pb_method(0x0200, 64u << 16); /* surface 64 x 48, colour only */
  pb_method(0x0204, 48u << 16);
  pb_method(0x0208, 0x5);
  pb_method(0x0210, 0x00400000);
  pb_method(0x0214, 0);
  pb_method(0x02C0, 63u << 16); /* window clip: the whole surface */
  pb_method(0x02E0, 47u << 16);

  pb_method(0x1E94, 2); /* vertex-program mode */
  pb_method(0x1E9C, 0);
  pb_emit(pb_methods(0, 0x0B00, 8));
  pb_program_mov(3, 3, 0); /* MOV oD0, v3 */
  pb_program_mov(0, 0, 1); /* MOV oPos, v0 (ends the program) */
  pb_method(0x1EA0, 0);
  pb_method(0x1E60, 0);
  pb_method(0x0288, 0x00000004); /* final combiner: D = v0.rgb */
  pb_method(0x028C, 0x00001400); /*                 G = v0.a */
  pb_method(0x0358, 0x01010101);
  for (uint32_t a = 0; a < 16; ++a) pb_method(0x1760 + 4 * a, a == 0 ? 0x42u : a == 3 ? 0x40u : 0x02u);

  pb_method(0x1D90, 0xFF203040); /* clear colour */
  pb_method(0x1D98, 63u << 16);
  pb_method(0x1D9C, 47u << 16);
  pb_method(0x1D94, 0xF0);

  /* A red quad over [8, 24) x [8, 24), inline. */
  static const float quad[4][2] = {{8, 8}, {24, 8}, {24, 24}, {8, 24}};
  pb_method(0x17FC, 8);
  pb_emit(pb_same_method(0, 0x1818, 20));
  for (uint32_t v = 0; v < 4; ++v) {
    pb_emit(pb_float_bits(quad[v][0]));
    pb_emit(pb_float_bits(quad[v][1]));
    pb_emit(0);
    pb_emit(pb_float_bits(1.0f));
    pb_emit(0xFFFF0000u);
  }
  pb_method(0x17FC, 0);

  /* A green right triangle with its legs on x = 32 and y = 16 (no pixel centre on its long edge), from an
     array of five vertices (x, y, z, w f32 and a colour, 20 bytes apart) drawn through indices 4, 1, 3
     (two 16-bit, one 32-bit). */
  static const float tri[5][2] = {{0, 0}, {56, 16}, {0, 0}, {32, 41}, {32, 16}};
  for (uint32_t v = 0; v < 5; ++v) {
    volatile uint32_t *p = PB_RAM(VERTICES_PHYS + 20 * v);
    p[0] = pb_float_bits(tri[v][0]);
    p[1] = pb_float_bits(tri[v][1]);
    p[2] = 0;
    p[3] = pb_float_bits(1.0f);
    p[4] = 0xFF00FF00u;
  }
  pb_method(0x1760, 20u << 8 | 0x42u);
  pb_method(0x1720, VERTICES_PHYS);
  pb_method(0x176C, 20u << 8 | 0x40u);
  pb_method(0x172C, VERTICES_PHYS + 16);
  pb_method(0x17FC, 5);
  pb_method(0x1800, 1u << 16 | 4u);
  pb_method(0x1808, 3);
  pb_method(0x17FC, 0);

  pb_method(0x0130, 0); /* flip */
  pb_kick();
  print_count("draw: parsed to ", REG32(0xFD800044) - PB_PHYS);
  print_count("draw: of ", pb_put - PB_PHYS);
}
