// Finding the finished 3D scene in the stream of draws: the colour and depth surfaces that receive many
// large depth-tested, depth-writing draws are the scene; the first draw after that into another colour
// surface with the same depth surface, without depth testing (or with the always-pass test), completes it.
// The renderer's draw feeds every draw through here and runs the scene effects on a trigger.
#pragma once

#include <cstdint>

namespace zr4rt::gpu::render {

constexpr uint32_t kNoSurface = 0xFFFFFFFFu;
constexpr uint32_t kSceneDrawsNeeded = 16;

// Kept in the renderer record; the candidate survives frames, its count restarts every frame.
struct SceneTracker {
    uint32_t colour_offset = kNoSurface;
    uint32_t depth_offset = kNoSurface;
    uint32_t draws = 0;
    uint32_t width = 0, height = 0;  // scaled, the smaller of colour and depth at the last scene draw
    bool effects_done = false;
};

// What the tracker needs of one draw: the bound surfaces (kNoSurface for none), the clip size and the
// scaled sizes of the two surfaces.
struct SceneDraw {
    uint32_t colour_offset = kNoSurface;
    uint32_t depth_offset = kNoSurface;
    uint32_t clip_width = 0, clip_height = 0;
    uint32_t colour_width = 0, colour_height = 0;
    uint32_t depth_width = 0, depth_height = 0;
};

// Counts the draw when it is a scene draw (a depth surface, depth test and depth write on, clip at least
// 640 x 448). `method` is the method shadow's data array.
void scene_note_draw(SceneTracker& tracker, const uint32_t* method, const SceneDraw& draw);

// True when this draw completes the scene this frame: the effects have not run, at least 16 scene draws,
// depth testing off or always-pass, both surfaces bound, another colour surface and the scene's depth.
bool scene_completes(const SceneTracker& tracker, const uint32_t* method, const SceneDraw& draw);

// The flip: a new frame counts afresh and may run the effects again.
void scene_end_frame(SceneTracker& tracker);

// A depth clear of `depth_offset`: when it is the scene's depth surface the count restarts.
void scene_depth_cleared(SceneTracker& tracker, uint32_t depth_offset);

struct DrawSurface;

// The draw's scene tracking, after its state is prepared and before it is recorded: counts the draw and,
// on the frame's trigger, runs ambient occlusion and bloom on the scene. True when the effects ran and
// ended the open rendering: the draw must bind its render targets again before recording.
bool track_scene(const uint32_t* method_data, const DrawSurface& surface, uint64_t program, uint32_t vertices);

}  // namespace zr4rt::gpu::render
