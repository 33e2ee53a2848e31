/*
 * Keeps the renderer's SceneTracker current from each draw and decides the trigger.
 * scene_note_draw counts qualifying draws on one colour/depth pair, scene_completes tests a later
 * draw against that pair, and the flip and depth clears restart the count. The candidate pair and
 * its size persist; only the count and the done flag reset.
 */
#include "render/scene_tracking.hpp"

#include <algorithm>

namespace zr4rt::gpu::render {

namespace {
// Byte offsets divided by four index the method data as 32-bit words.
constexpr uint32_t kDepthTest = 0x030C / 4, kDepthFunction = 0x0354 / 4, kDepthWrite = 0x035C / 4;
constexpr uint32_t kAlways = 0x0207;
}  // namespace

void scene_note_draw(SceneTracker& t, const uint32_t* method, const SceneDraw& d) {
    if (d.depth_offset == kNoSurface || !method[kDepthTest] || !method[kDepthWrite] || d.clip_width < 640 ||
        d.clip_height < 448)
        return;
    // A qualifying draw on a different pair replaces the candidate with a count of 1. Draws that
    // do not qualify returned above and leave the count alone.
    if (d.colour_offset == t.colour_offset && d.depth_offset == t.depth_offset) {
        ++t.draws;
    } else {
        t.colour_offset = d.colour_offset;
        t.depth_offset = d.depth_offset;
        t.draws = 1;
    }
    // The size is recomputed at each scene draw as the smaller of the two surfaces.
    t.width = std::min(d.depth_width, d.colour_width);
    t.height = std::min(d.depth_height, d.colour_height);
}

bool scene_completes(const SceneTracker& t, const uint32_t* method, const SceneDraw& d) {
    // For example, after 15 scene draws nothing triggers.
    if (t.effects_done || t.draws < kSceneDrawsNeeded) return false;
    // Depth testing that is on with any function but always-pass is not the trigger.
    if (method[kDepthTest] && method[kDepthFunction] != kAlways) return false;
    return d.colour_offset != kNoSurface && d.depth_offset != kNoSurface && d.colour_offset != t.colour_offset &&
           d.depth_offset == t.depth_offset;
}

void scene_end_frame(SceneTracker& t) {
    t.effects_done = false;
    t.draws = 0;
}

void scene_depth_cleared(SceneTracker& t, uint32_t depth_offset) {
    // A clear of any other depth surface leaves the count as it is.
    if (depth_offset == t.depth_offset) t.draws = 0;
}

}  // namespace zr4rt::gpu::render
