// Least forms of the scene tracking, until its unit defines them (those definitions replace these): no
// draw completes a scene, so no scene effects run and no ambient-occlusion passes are counted.
#include <cstdint>

#include "render/scene_tracking.hpp"

namespace zr4rt::gpu::render {

__attribute__((weak)) uint64_t ao_runs() { return 0; }
__attribute__((weak)) bool track_scene(const uint32_t*, const DrawSurface&, uint64_t, uint32_t) { return false; }

}  // namespace zr4rt::gpu::render
