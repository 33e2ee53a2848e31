/* A guest program that draws one textured quad a frame through its push buffer, the way the game feeds
   the graphics processor: it builds a swizzled A8R8G8B8 texture in RAM, then every frame sets the
   surface, clears it, loads a two-instruction vertex program (position and texture coordinate straight
   through), points texture stage 0 at the texture, lets the final combiner show that stage's colour, draws
   the quad from inline vertices and flips. Each store to PUT parses the frame at once and paces it. */
#include "dev_guest.h"
#include "textured_quad.h"
#include "zr4test/guest_pushbuf.h"

#define PB_PHYS 0x03000000u

/* Position of texel (x, y) in the swizzled order: the bits of x and y interleaved, x first, while each
   axis still has bits. */
static uint32_t swizzled(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  uint32_t index = 0, bit = 0;
  for (uint32_t mask = 1; mask < width || mask < height; mask <<= 1) {
    if (mask < width) index |= ((x & mask) ? 1u : 0u) << bit++;
    if (mask < height) index |= ((y & mask) ? 1u : 0u) << bit++;
  }
  return index;
}

static void frame(void) {
  /* A 640 x 480 colour surface at offset 0 (A8R8G8B8, no depth), the window clip over all of it and all
     four channels written. */
  pb_emit(pb_methods(0, 0x0200, 6));
  pb_emit(QUAD_SURFACE_WIDTH << 16);
  pb_emit(QUAD_SURFACE_HEIGHT << 16);
  pb_emit(0x5);
  pb_emit(0);
  pb_emit(0);
  pb_emit(0);
  pb_method(0x02C0, (QUAD_SURFACE_WIDTH - 1) << 16);
  pb_method(0x02E0, (QUAD_SURFACE_HEIGHT - 1) << 16);
  pb_method(0x0358, 0x01010101u);
  pb_method(0x1D90, QUAD_CLEAR_ARGB);
  pb_emit(pb_methods(0, 0x1D98, 2));
  pb_emit((QUAD_SURFACE_WIDTH - 1) << 16);
  pb_emit((QUAD_SURFACE_HEIGHT - 1) << 16);
  pb_method(0x1D94, 0xF0);

  /* Vertex program at slot 0: position (output 0) from attribute 0, texture coordinate 0 (output 9)
     from attribute 9. */
  pb_method(0x1E94, 2);
  pb_method(0x1E9C, 0);
  pb_emit(pb_methods(0, 0x0B00, 8));
  pb_program_mov(0, 0, 0);
  pb_program_mov(9, 9, 1);
  pb_method(0x1EA0, 0);

  /* Attributes 0 and 9 are two floats each from the inline stream; the others are not supplied. */
  pb_emit(pb_methods(0, 0x1760, 16));
  for (uint32_t a = 0; a < 16; ++a) pb_emit(a == 0 || a == 9 ? 0x22u : 0x02u);

  /* Stage 0: offset, format, address modes, control 0, control 1, filter. */
  pb_emit(pb_methods(0, 0x1B00, 6));
  pb_emit(QUAD_TEXTURE_PHYS);
  pb_emit(QUAD_TEXTURE_FORMAT_WORD);
  pb_emit(QUAD_STAGE_ADDRESS);
  pb_emit(QUAD_STAGE_CONTROL0);
  pb_emit(0);
  pb_emit(QUAD_STAGE_FILTER);

  /* Stage 0 fetches a projective 2D texel; no general combiner stages; the final combiner's C input is
     texture 0 (colour) and its G input texture 0's alpha, A, B and D zero, so the pixel is texture 0. */
  pb_method(0x1E70, 1);
  pb_method(0x1E60, 0);
  pb_method(0x0288, 0x08u << 8);
  pb_method(0x028C, 0x18u << 8);

  /* The quad: four vertices of (x, y, u, v). */
  static const float quad[16] = {
      (float)QUAD_X0, (float)QUAD_Y0, 0.0f, 0.0f, (float)QUAD_X1, (float)QUAD_Y0, 1.0f, 0.0f,
      (float)QUAD_X1, (float)QUAD_Y1, 1.0f, 1.0f, (float)QUAD_X0, (float)QUAD_Y1, 0.0f, 1.0f,
  };
  pb_method(0x17FC, 8); /* quads */
  pb_emit(pb_same_method(0, 0x1818, 16));
  for (uint32_t i = 0; i < 16; ++i) pb_emit(pb_float_bits(quad[i]));
  pb_method(0x17FC, 0);
  pb_method(0x0130, 0); /* flip */
  pb_kick();
}

void guest_entry(void) {
  for (uint32_t y = 0; y < QUAD_TEXTURE_SIZE; ++y)
    for (uint32_t x = 0; x < QUAD_TEXTURE_SIZE; ++x)
      PB_RAM(QUAD_TEXTURE_PHYS)[swizzled(x, y, QUAD_TEXTURE_SIZE, QUAD_TEXTURE_SIZE)] = quad_guest_texel(x, y);

  pb_start(PB_PHYS);
  uint32_t shown = 0;
  for (; shown < QUAD_FRAMES; ++shown) frame();
  print_count("quad: frames ", shown);
}
