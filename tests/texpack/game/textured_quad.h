/* The textured-quad scene shared by its guest program and the test that reads its frames: where the
   texture lies, its shape and colours, where the quad is drawn and how many frames are shown. Plain C,
   so the 32-bit guest and the host test read the same numbers. */
#ifndef TEXPACK_TEXTURED_QUAD_H
#define TEXPACK_TEXTURED_QUAD_H

#include <stdint.h>

#define QUAD_SURFACE_WIDTH 640u
#define QUAD_SURFACE_HEIGHT 480u
#define QUAD_CLEAR_ARGB 0xFF202020u

/* The quad covers pixels [X0, X1) x [Y0, Y1), texture coordinates 0..1 across it. */
#define QUAD_X0 160u
#define QUAD_X1 480u
#define QUAD_Y0 120u
#define QUAD_Y1 360u

/* The guest texture: 8 x 8 A8R8G8B8, swizzled (colour format 0x06), one level, at this physical offset.
   Each 2 x 2 block of texels has one colour of the table, block (bx, by) = entry 4 * by + bx, so each
   block shows as an 80 x 60 rectangle, and a texel out of its place shows as a wrong colour. */
#define QUAD_TEXTURE_PHYS 0x03100000u
#define QUAD_TEXTURE_SIZE 8u
#define QUAD_TEXTURE_FORMAT_WORD \
  ((0x06u << 8) | (2u << 4) | (1u << 16) | (3u << 20) | (3u << 24)) /* 2D, A8R8G8B8, 1 level, 8 x 8 */
#define QUAD_STAGE_CONTROL0 0x40000000u                             /* stage enabled */
#define QUAD_STAGE_FILTER 0x01010000u                               /* nearest both ways */
#define QUAD_STAGE_ADDRESS 0x00030303u                              /* clamp in U, V and W */

static const uint32_t quad_guest_colours[16] = {
    0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu, 0xFFFFFF00u, 0xFF00FFFFu, 0xFFFF00FFu, 0xFF808080u,
    0xFF800000u, 0xFF008000u, 0xFF000080u, 0xFF808000u, 0xFF008080u, 0xFF800080u, 0xFFC04000u, 0xFF4000C0u,
};

static inline uint32_t quad_guest_texel(uint32_t x, uint32_t y) { return quad_guest_colours[4 * (y / 2) + x / 2]; }

/* Frames the guest shows (0 .. QUAD_FRAMES - 1), one quad each. */
#define QUAD_FRAMES 24u

#endif
