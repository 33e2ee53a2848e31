// The game's projection as its projection set-up reports it: what screen-space ambient occlusion needs
// to turn depth values into view-space positions.
#pragma once

namespace zr4rt::gpu::render {

// tan_x, tan_y: tangents of the half fields of view; near and far planes. Ignored unless tan_x > 0,
// tan_y > 0, near > 0 and far > near. Any thread; the renderer reads a consistent set of the four.
void set_game_projection(float tan_x, float tan_y, float near, float far);

}  // namespace zr4rt::gpu::render
