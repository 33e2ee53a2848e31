// A scene from a guest program built from C, recompiled by tarvex and run by zr4-run on lavapipe in a
// private Xvfb (validation layer with synchronisation checks on): its first frame's capture is the model's
// picture of the same triangles.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../display/xvfb.hpp"
#include "scene_guest.h"
#include "scene_model.hpp"
#include "test_files.hpp"
#include "zr4test/guest_game.hpp"

using namespace zr4test::scene;

TEST(SceneRun, AGuestProgramsFrameIsTheModelsPicture) {
    zr4test::Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    zr4test::use_lavapipe_with_validation();
    zr4test::ScratchDir scratch;
    zr4test::GuestGame game(scratch.path());
    ASSERT_NO_FATAL_FAILURE(game.build({.iso = SCENE_ISO, .xbe = SCENE_XBE, .name = "scene program"}));
    const std::string frames = scratch / "frames";
    std::filesystem::create_directories(frames);
    const zr4test::Outcome o = game.play(SCENE_ISO, {"ZR4_HEADLESS=0", "ZR4_FPS_LIMIT=0", "ZR4_DUMP_FRAMES=0",
                                                     "ZR4_DUMP_DIR=" + frames, "XDG_CACHE_HOME=" + frames,
                                                     "XDG_CONFIG_HOME=" + frames});
    const std::string& log = game.log();
    ASSERT_EQ(o.exit_code, 0) << o.err << log;
    for (const char* bad : {"Validation Error", "Validation Warning", "VUID-", "SYNC-HAZARD"}) {
        EXPECT_EQ(o.out.find(bad), std::string::npos) << o.out;
        EXPECT_EQ(o.err.find(bad), std::string::npos) << o.err;
        EXPECT_EQ(log.find(bad), std::string::npos) << log;
    }
    EXPECT_NE(log.find("scene: words "), std::string::npos) << log;

    // The runner's window is 1280 x 960, so the internal scale is 2.
    Model model(SCENE_GUEST_WIDTH, SCENE_GUEST_HEIGHT, SCENE_GUEST_BACKGROUND, 2);
    for (const scene_guest_triangle& t : scene_guest_triangles) {
        Paint p;
        p.argb = t.argb;
        p.blend = t.blend ? Blend::alpha : Blend::none;
        model.triangle({t.x[0] / 2.0, t.y[0] / 2.0}, {t.x[1] / 2.0, t.y[1] / 2.0}, {t.x[2] / 2.0, t.y[2] / 2.0}, p);
    }
    const Picture got = read_ppm(frames + "/frame-0.ppm");
    ASSERT_TRUE(got.ok()) << log;
    std::string why;
    EXPECT_EQ(differing_pixels(got, model.picture(), 1, &why), 0u) << why;
}
