// The scene heuristic over sequences of draws as the renderer's draw reports them.
#include <gtest/gtest.h>

#include <vector>

#include "render/scene_tracking.hpp"

namespace {

using namespace zr4rt::gpu::render;

// Drives the scene tracker with scene_note_draw and scene_completes, the way the renderer reports
// draws, to pin down when an overlay draw completes the frame's scene. Every case starts from a
// fresh SceneTracker. Scene draws share kColour and kDepth, and overlay candidates draw to
// kOverlay over that same kDepth. After a trigger the test sets effects_done by hand, and
// scene_end_frame or a scene_depth_cleared of the scene's depth surface restarts the count.
constexpr uint32_t kColour = 0x100000, kDepth = 0x200000, kOverlay = 0x300000, kOtherDepth = 0x400000;

struct Methods {
    // A zeroed 0x2000-word method array in which the constructor sets only words 0xC3, 0xD7 and
    // 0xD5 (byte offsets 0x030C, 0x035C and 0x0354 divided by four).
    std::vector<uint32_t> data = std::vector<uint32_t>(0x2000, 0);
    Methods(bool test, bool write, uint32_t function = 0x0203) {
        data[0x030C / 4] = test;
        data[0x035C / 4] = write;
        data[0x0354 / 4] = function;
    }
};

// The last four values give 1280x896 and 1280x1024, whose smaller pair is the 1280x896 read back
// from the tracker. The cases show 640x448 as the smallest clip that counts.
SceneDraw scene_draw(uint32_t clip_w = 640, uint32_t clip_h = 448) {
    return SceneDraw{kColour, kDepth, clip_w, clip_h, 1280, 896, 1280, 1024};
}
SceneDraw overlay(uint32_t colour = kOverlay, uint32_t depth = kDepth) {
    return SceneDraw{colour, depth, 640, 480, 1280, 960, 1280, 1024};
}

// Feeds `draws` scene draws, then asks whether the candidate completes the scene.
bool trigger_after(SceneTracker& t, int draws, const Methods& candidate_methods, const SceneDraw& candidate,
                   const SceneDraw& scene = scene_draw()) {
    // Scene draws always go in with test and write on. The candidate is noted before
    // scene_completes is asked about it, as the renderer would report it.
    const Methods scene_methods(true, true);
    for (int i = 0; i < draws; ++i) scene_note_draw(t, scene_methods.data.data(), scene);
    scene_note_draw(t, candidate_methods.data.data(), candidate);
    return scene_completes(t, candidate_methods.data.data(), candidate);
}

TEST(SceneTracking, TriggerNeedsSixteenLargeSceneDrawsAndAnOverlayDraw) {
    const Methods off(false, false), always(true, false, 0x0207), less(true, false, 0x0203);
    struct Case {
        const char* what;
        int draws;
        const Methods& methods;
        SceneDraw candidate;
        SceneDraw scene;
        bool triggers;
    } cases[] = {
        {"15 scene draws", 15, off, overlay(), scene_draw(), false},
        {"16 scene draws", 16, off, overlay(), scene_draw(), true},
        {"depth test with always", 16, always, overlay(), scene_draw(), true},
        {"depth test with less-equal", 16, less, overlay(), scene_draw(), false},
        {"640x447 never counts", 40, off, overlay(), scene_draw(640, 447), false},
        {"639x448 never counts", 40, off, overlay(), scene_draw(639, 448), false},
        {"same colour surface", 16, off, overlay(kColour), scene_draw(), false},
        {"another depth surface", 16, off, overlay(kOverlay, kOtherDepth), scene_draw(), false},
        {"no depth surface", 16, off, overlay(kOverlay, kNoSurface), scene_draw(), false},
        {"no colour surface", 16, off, overlay(kNoSurface), scene_draw(), false},
    };
    for (const Case& c : cases) {
        SceneTracker t;
        EXPECT_EQ(trigger_after(t, c.draws, c.methods, c.candidate, c.scene), c.triggers) << c.what;
    }
    // The expected 896 comes from the scene draws, the smaller of 896 and 1024, not from the
    // overlay, whose smaller height would be 960.
    SceneTracker t;
    trigger_after(t, 16, off, overlay());
    EXPECT_EQ(t.width, 1280u) << "the smaller of the colour and depth sizes";
    EXPECT_EQ(t.height, 896u);
}

TEST(SceneTracking, OneTriggerPerFrameAndClearsRestartTheCount) {
    const Methods off(false, false), scene(true, true);
    SceneTracker t;
    ASSERT_TRUE(trigger_after(t, 16, off, overlay()));
    t.effects_done = true;  // the renderer marks its one attempt of the frame
    EXPECT_FALSE(trigger_after(t, 20, off, overlay())) << "a second trigger in the same frame";
    scene_end_frame(t);
    EXPECT_FALSE(scene_completes(t, off.data.data(), overlay())) << "the count restarts with the frame";
    EXPECT_EQ(t.colour_offset, kColour) << "the candidate survives the frame";
    // This trigger shows that scene_end_frame also lifted the effects_done block set above.
    EXPECT_TRUE(trigger_after(t, 16, off, overlay()));

    scene_end_frame(t);
    for (int i = 0; i < 10; ++i) scene_note_draw(t, scene.data.data(), scene_draw());
    scene_depth_cleared(t, kOtherDepth);
    EXPECT_EQ(t.draws, 10u) << "clearing another depth surface";
    scene_depth_cleared(t, kDepth);
    // The overlay draw this call notes does not restart the count, so the next six scene draws
    // bring it to 16 and trigger.
    EXPECT_FALSE(trigger_after(t, 10, off, overlay())) << "10 after the clear";
    EXPECT_TRUE(trigger_after(t, 6, off, overlay()));
}

}  // namespace
