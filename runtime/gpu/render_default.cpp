// The least form of the renderer's calls, until the renderer's unit is linked. Every definition is weak:
// the renderer's own definitions replace them at link time. Without a renderer the push buffer is still
// parsed and paced: draws, clears and flips show nothing, reports fall back to the front end's own result
// (no visibility queries), and a frame has nothing in flight to finish.
#include <atomic>
#include <cmath>

#include "zr4rt/log.hpp"
#include "zr4rt/render.hpp"

namespace zr4rt::gpu::render {

__attribute__((weak)) void draw(const MethodShadow&) {}
__attribute__((weak)) void set_zpass_counting(bool) {}
__attribute__((weak)) void clear_report_value() {}
__attribute__((weak)) bool get_report(uint32_t) { return false; }
__attribute__((weak)) void finish_frame() {}

// Accepts only a sensible projection and reports the first one, so a player's log shows that the game's
// projection was seen even before ambient occlusion can use it.
__attribute__((weak)) void set_game_projection(float tan_x, float tan_y, float near_plane, float far_plane) {
    if (!(tan_x > 0.0f && tan_y > 0.0f && near_plane > 0.0f && far_plane > near_plane)) return;
    static std::atomic<bool> logged{false};
    if (logged.exchange(true)) return;
    const double to_degrees = 180.0 / M_PI;
    log("gpu: ambient occlusion: the game's projection: %.1f x %.1f degrees, near %g, far %g",
        2.0 * std::atan(double(tan_x)) * to_degrees, 2.0 * std::atan(double(tan_y)) * to_degrees,
        double(near_plane), double(far_plane));
}

}  // namespace zr4rt::gpu::render
