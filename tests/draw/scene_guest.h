/* The scene the guest program draws and the host test models: plain C, shared by both. Coordinates are
   in half pixels so that edges run through pixel centres. */
#ifndef ZR4_DRAW_SCENE_GUEST_H
#define ZR4_DRAW_SCENE_GUEST_H

#include <stdint.h>

#define SCENE_GUEST_WIDTH 64u
#define SCENE_GUEST_HEIGHT 48u
#define SCENE_GUEST_BACKGROUND 0xFF182838u

/* A triangle in half pixels, its colour, and whether it blends by its alpha. */
struct scene_guest_triangle {
  int32_t x[3], y[3];
  uint32_t argb;
  uint32_t blend;
};

static const struct scene_guest_triangle scene_guest_triangles[] = {
    /* A square cut along its diagonal. */
    {{5, 45, 45}, {5, 5, 45}, 0xFFE04020u, 0},
    {{5, 45, 5}, {5, 45, 45}, 0xFFE04020u, 0},
    /* A slanted pair sharing an edge, over the square's corner. */
    {{30, 100, 60}, {30, 40, 90}, 0xFF20C040u, 0},
    {{100, 120, 60}, {40, 80, 90}, 0xFF2040E0u, 0},
    /* Half-transparent over all of them. */
    {{20, 124, 20}, {60, 60, 94}, 0x80FFFFFFu, 1},
};

#define SCENE_GUEST_TRIANGLES (sizeof scene_guest_triangles / sizeof scene_guest_triangles[0])

#endif
