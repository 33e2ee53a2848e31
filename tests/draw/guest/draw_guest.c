/* A guest program that draws the way the game does: it writes a push buffer through the RAM view (surface,
   the pass-through vertex program, the final combiner reading the diffuse colour, a clear, a quad from an
   inline vertex stream, a triangle from an indexed vertex array in its own memory) and flips. */
#include "dev_guest.h"
#include "zr4test/pushbuf.h"

#define PB_PHYS 0x03000000u
#define VERTICES_PHYS 0x03100000u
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
static uint32_t fbits(float f) {
  union {
    float f;
    uint32_t u;
  } x;
  x.f = f;
  return x.u;
}

/* MOV oD0, v3; MOV oPos, v0 (ends the program). */
static const uint32_t kProgram[8] = {0, 0x0020061Bu, 0x0836006Cu, 0x0000F818u,
                                     0, 0x0020001Bu, 0x0836006Cu, 0x0000F801u};

void guest_entry(void) {
  put = PB_PHYS;
  REG32(0xFD800040) = put; /* the first PUT only sets the origin */

  method(0x0200, 64u << 16); /* surface 64 x 48, colour only */
  method(0x0204, 48u << 16);
  method(0x0208, 0x5);
  method(0x0210, 0x00400000);
  method(0x0214, 0);
  method(0x02C0, 63u << 16); /* window clip: the whole surface */
  method(0x02E0, 47u << 16);

  method(0x1E94, 2); /* vertex-program mode */
  method(0x1E9C, 0);
  emit(pb_methods(0, 0x0B00, 8));
  for (uint32_t i = 0; i < 8; ++i) emit(kProgram[i]);
  method(0x1EA0, 0);
  method(0x1E60, 0);
  method(0x0288, 0x00000004); /* final combiner: D = v0.rgb */
  method(0x028C, 0x00001400); /*                 G = v0.a */
  method(0x0358, 0x01010101);
  for (uint32_t a = 0; a < 16; ++a) method(0x1760 + 4 * a, a == 0 ? 0x42u : a == 3 ? 0x40u : 0x02u);

  method(0x1D90, 0xFF203040); /* clear colour */
  method(0x1D98, 63u << 16);
  method(0x1D9C, 47u << 16);
  method(0x1D94, 0xF0);

  /* A red quad over [8, 24) x [8, 24), inline. */
  static const float quad[4][2] = {{8, 8}, {24, 8}, {24, 24}, {8, 24}};
  method(0x17FC, 8);
  emit(pb_same_method(0, 0x1818, 20));
  for (uint32_t v = 0; v < 4; ++v) {
    emit(fbits(quad[v][0]));
    emit(fbits(quad[v][1]));
    emit(0);
    emit(fbits(1.0f));
    emit(0xFFFF0000u);
  }
  method(0x17FC, 0);

  /* A green right triangle with its legs on x = 32 and y = 16 (no pixel centre on its long edge), from an
     array of five vertices (x, y, z, w f32 and a colour, 20 bytes apart) drawn through indices 4, 1, 3
     (two 16-bit, one 32-bit). */
  static const float tri[5][2] = {{0, 0}, {56, 16}, {0, 0}, {32, 41}, {32, 16}};
  for (uint32_t v = 0; v < 5; ++v) {
    volatile uint32_t *p = RAM(VERTICES_PHYS + 20 * v);
    p[0] = fbits(tri[v][0]);
    p[1] = fbits(tri[v][1]);
    p[2] = 0;
    p[3] = fbits(1.0f);
    p[4] = 0xFF00FF00u;
  }
  method(0x1760, 20u << 8 | 0x42u);
  method(0x1720, VERTICES_PHYS);
  method(0x176C, 20u << 8 | 0x40u);
  method(0x172C, VERTICES_PHYS + 16);
  method(0x17FC, 5);
  method(0x1800, 1u << 16 | 4u);
  method(0x1808, 3);
  method(0x17FC, 0);

  method(0x0130, 0); /* flip */
  REG32(0xFD800040) = put;
  print_count("draw: parsed to ", REG32(0xFD800044) - PB_PHYS);
  print_count("draw: of ", put - PB_PHYS);
}
