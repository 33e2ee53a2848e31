// The game's render targets: the surface caches, the draw surface read from the method shadow, and the
// binding of the colour and depth surfaces as the attachments of the open rendering.
#pragma once

#include <cstdint>

#include "render/renderer.hpp"

namespace zr4rt::gpu::render {

// The target size of a draw or clear as the method shadow describes it.
struct DrawSurface {
    uint32_t width = 0;   // clip width, doubled under anti-aliasing
    uint32_t height = 0;  // clip height, doubled under the 2x2 anti-aliasing mode
    uint32_t clip_width = 0;
    uint32_t clip_height = 0;
    float depth_max = 16777215.0f;
};

// Guest surface sizes above this (or 0) are refused before any image is made.
inline constexpr uint32_t kMaxSurfaceSize = 8192;

DrawSurface draw_surface(const uint32_t* method_data);
// The surface at `offset`, grown to hold width x height at the internal scale; null (and the record
// forgotten) when its image cannot be created.
ImageRecord* get_surface(SurfaceMap& map, uint32_t offset, uint32_t width, uint32_t height, bool depth);
// Makes the surfaces named by methods 0x0210 and 0x0214 the open rendering's attachments; false when
// nothing can be drawn.
bool bind_render_targets(const uint32_t* method_data, const DrawSurface& surface);
// The surface record that owns an image record handed out by get_surface.
inline SurfaceRecord* surface_of(ImageRecord* image) { return reinterpret_cast<SurfaceRecord*>(image); }
// Ends the open rendering on draw_commands, if any.
void end_rendering();

}  // namespace zr4rt::gpu::render
