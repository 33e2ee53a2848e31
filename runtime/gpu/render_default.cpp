// The least form of the renderer's calls, until the renderer's unit is linked. Every definition is weak:
// the renderer's own definitions replace them at link time. Without a renderer the push buffer is still
// parsed and paced: draws, clears and flips show nothing, reports fall back to the front end's own result
// (no visibility queries), and a frame has nothing in flight to finish.
#include "zr4rt/render.hpp"

namespace zr4rt::gpu::render {

__attribute__((weak)) void set_zpass_counting(bool) {}
__attribute__((weak)) void clear_report_value() {}
__attribute__((weak)) bool get_report(uint32_t) { return false; }
__attribute__((weak)) void finish_frame() {}

}  // namespace zr4rt::gpu::render
