// The renderer as the push-buffer front end, frame pacing and the game-function handlers call it. All but
// set_game_projection run on the parsing guest thread with the GPU mutex held. The renderer's unit defines
// them; until it is linked their least forms draw nothing, report no visibility queries and finish frames
// at once.
#pragma once

#include <cstdint>

#include "zr4rt/gpu_shadow.hpp"

namespace zr4rt::gpu::render {

// A begin/end block closed with an open primitive: draw it from the shadow's state.
void draw(const MethodShadow& shadow);
// The clear method: clear the bound surfaces as `mask` (the method's data word) and the clear values and
// rectangle in `method_data` (the shadow's 2048 method words) say.
void clear(const uint32_t* method_data, uint32_t mask);
// The flip method: end and submit the frame and present it. Frame pacing later calls finish_frame.
void flip(const uint32_t* method_data);
// Whether the following draws count visible samples.
void set_zpass_counting(bool on);
// Forgets the visibility queries gathered since the last clear.
void clear_report_value();
// Queues the 16-byte report at guest `address` with the queries gathered so far, after writing a
// provisional result at address + 8. False when no visibility queries are available: nothing is written.
bool get_report(uint32_t address);
// Waits for the frame in flight and resolves its queued reports into guest memory; returns at once when
// no frame is in flight. Called by frame pacing with the GPU mutex held.
void finish_frame();
// The game's projection for ambient occlusion: tangents of the half view angles, near and far planes.
void set_game_projection(float tan_half_x, float tan_half_y, float near_plane, float far_plane);

}  // namespace zr4rt::gpu::render
