// Scene detection and the scene effects through push-buffer scenes: the words go through the real parser
// to the draw on lavapipe under a private Xvfb (validation and synchronisation validation on; any message
// fails), and the flip's captures of the scene surface are the pixel oracle. A scene is 640 x 448 of grey,
// depth-tested and depth-writing quads into one colour and depth surface; the overlay is a quad without
// depth test into another colour surface with the same depth surface.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "../draw/draw_world.hpp"
#include "render/ambient_occlusion.hpp"
#include "zr4rt/projection.hpp"

using namespace drawtest;
using namespace zr4rt::gpu::render;

namespace {

constexpr uint32_t kScene = 0x00400000, kDepth = 0x00600000, kOverlay = 0x00800000;
constexpr uint32_t kFormat = 0x25;  // A8R8G8B8 colour, 24-bit depth with stencil
constexpr uint32_t kLess = 0x0203, kAlways = 0x0207, kGrey = 0xFF808080;
constexpr float kNear = 10, kFar = 20000;

// The vertex depth (24-bit range) of a point at view depth z.
float depth_at(float z) { return float((1 - kNear / z) / (1 - kNear / kFar) * 16777215.0); }

class SceneDraws : public WorldTest {
protected:
    void SetUp() override {
        WorldTest::SetUp();
        if (HasFatalFailure()) return;
        set_game_projection(1, 0.75f, kNear, kFar);
    }

    // The start of a frame: flat state, the scene cleared to grey at the far plane and the overlay to black.
    static void begin(PushBuffer& pb, uint32_t w = 640, uint32_t h = 448) {
        surface(pb, kOverlay, w, h, kFormat, kDepth);
        flat_state(pb);
        clear(pb, 0xFF000000, w, h, 0xF0);
        surface(pb, kScene, w, h, kFormat, kDepth);
        pb.m(0x1D8C, {0xFFFFFF00});
        clear(pb, kGrey, w, h, 0xF1);
    }
    // `n` scene draws of the whole surface at view depth z.
    static void scene_quads(PushBuffer& pb, int n, uint32_t w = 640, uint32_t h = 448, float z = 200) {
        surface(pb, kScene, w, h, kFormat, kDepth);
        pb.m(0x030C, {1}).m(0x0354, {kLess}).m(0x035C, {1});
        for (int i = 0; i < n; ++i) quad(pb, 0, 0, float(w), float(h), kGrey, depth_at(z));
    }
    // An overlay quad: depth test off, or on with `function`; no depth writes.
    static void overlay(PushBuffer& pb, bool ztest = false, uint32_t function = kLess) {
        surface(pb, kOverlay, 640, 448, kFormat, kDepth);
        pb.m(0x030C, {ztest ? 1u : 0u}).m(0x0354, {function}).m(0x035C, {0});
        quad(pb, 0, 0, 8, 8, 0xFF0000FF, 0);
    }
    // Sixteen scene draws: a flat scene at view depth 200, or a corner (a far wall over the upper half
    // meeting a floor that comes toward the viewer).
    static void scene_geometry(PushBuffer& pb, bool corner) {
        surface(pb, kScene, 640, 448, kFormat, kDepth);
        pb.m(0x030C, {1}).m(0x0354, {kLess}).m(0x035C, {1});
        for (int i = 0; i < 8; ++i) {
            if (!corner) {
                quad(pb, 0, 0, 640, 448, kGrey, depth_at(200));
                quad(pb, 0, 0, 640, 448, kGrey, depth_at(200));
                continue;
            }
            quad(pb, 0, 0, 640, 224, kGrey, depth_at(200));
            // The floor: depth affine in screen y, as any plane's is.
            const float top = depth_at(200), bottom = depth_at(50);
            inline_draw(pb, 8,
                        {{0, 224, top, 1, kGrey}, {640, 224, top, 1, kGrey}, {640, 448, bottom, 1, kGrey},
                         {0, 448, bottom, 1, kGrey}});
        }
    }
    // Ends the frame showing the scene surface (a clear of nothing binds it); returns the frame's number.
    static uint64_t end_showing_scene(PushBuffer& pb) {
        const uint64_t f = renderer().frame;
        surface(pb, kScene, 640, 448, kFormat, kDepth);
        pb.m(0x1D94, {0});
        run(flip(pb));
        return f;
    }
};

// Frames that must or must not trigger, by the ambient-occlusion and bloom runs they add.
TEST_F(SceneDraws, TriggersOncePerFrameAfterSixteenLargeSceneDraws) {
    Renderer& r = renderer();
    struct Case {
        const char* what;
        std::function<void(PushBuffer&)> body;
        uint64_t runs;
    } cases[] = {
        {"15 scene draws, then the overlay", [](PushBuffer& pb) { scene_quads(pb, 15), overlay(pb); }, 0},
        {"16 scene draws, then the overlay", [](PushBuffer& pb) { scene_quads(pb, 16), overlay(pb); }, 1},
        {"the overlay with depth test 0x0203", [](PushBuffer& pb) { scene_quads(pb, 16), overlay(pb, true, kLess); },
         0},
        {"the overlay with depth test 0x0207",
         [](PushBuffer& pb) { scene_quads(pb, 16), overlay(pb, true, kAlways); }, 1},
        {"640x447 scene draws never count",
         [](PushBuffer& pb) {
             scene_quads(pb, 40, 640, 447);
             overlay(pb);
         },
         0},
        {"one trigger per frame",
         [](PushBuffer& pb) {
             scene_quads(pb, 16), overlay(pb), overlay(pb);
             scene_quads(pb, 16), overlay(pb);
         },
         1},
        {"a depth clear of the scene restarts the count",
         [](PushBuffer& pb) {
             scene_quads(pb, 16);
             clear(pb, kGrey, 640, 448, 0x01);
             overlay(pb);
         },
         0},
        {"and 16 more after it trigger",
         [](PushBuffer& pb) {
             scene_quads(pb, 16);
             clear(pb, kGrey, 640, 448, 0x01);
             scene_quads(pb, 16);
             overlay(pb);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t ao = r.ao_runs, bloom = r.bloom_runs, draws = r.draws, skipped = r.skipped_draws;
        PushBuffer pb = next();
        begin(pb);
        c.body(pb);
        run(flip(pb));
        EXPECT_EQ(r.ao_runs - ao, c.runs);
        EXPECT_EQ(r.bloom_runs - bloom, c.runs);
        EXPECT_EQ(r.skipped_draws, skipped);
        EXPECT_GT(r.draws, draws);
    }
    const std::string log = World::get().log_text();
    EXPECT_EQ(count_of(log, "gpu: ambient occlusion on the scene at 0x00400000 (640x448), after 16 scene draws"), 1u)
        << log;
    EXPECT_EQ(count_of(log, "gpu: bloom on the scene at 0x00400000 (640x448)"), 1u);
}

// One flat frame and one with a corner, in the mode ctest sets: effects on, SPLIT (left half untouched), SHOW=1 (the occlusion
// term) or SHOW=2 (the depth view). Bloom is switched off for the SHOW runs, whose bright output it would
// otherwise make glow.
TEST_F(SceneDraws, FlatDepthStaysACornerDarkens) {
    const int mode = ao_mode();
    auto scene = [&](bool corner) {
        PushBuffer pb = next();
        begin(pb);
        scene_geometry(pb, corner);
        overlay(pb);
        const uint64_t f = end_showing_scene(pb);
        const Ppm p = capture(f);
        EXPECT_TRUE(p.ok()) << World::get().log_text();
        return p;
    };
    const uint64_t runs = renderer().ao_runs;
    const Ppm flat = scene(false), corner = scene(true);
    ASSERT_TRUE(flat.ok() && corner.ok());
    EXPECT_EQ(renderer().ao_runs - runs, 2u);
    auto red = [](const Ppm& p, uint32_t x, uint32_t y) { return int(p.at(x, y) >> 16); };
    auto grey = [](const Ppm& p, uint32_t x, uint32_t y) { return int(p.at(x, y) >> 8 & 0xFF); };
    const uint32_t xs[] = {100, 500};  // a point in each half
    switch (mode) {
        case 0:
        case 1:
            for (uint32_t y = 0; y < 448; y += 7)
                for (uint32_t x = 0; x < 640; x += 5) ASSERT_NEAR(grey(flat, x, y), 0x80, 1) << x << "," << y;
            for (uint32_t x : xs) {
                const bool kept = mode == 1 && x < 320;
                EXPECT_NEAR(grey(corner, x, 100), 0x80, 1) << "the wall away from the floor " << x;
                if (kept) {
                    EXPECT_NEAR(grey(corner, x, 222), 0x80, 1) << "split: the left half keeps its colour";
                    EXPECT_NEAR(grey(corner, x, 226), 0x80, 1);
                } else {
                    EXPECT_LT(grey(corner, x, 222), 0x80 - 8) << "the wall at the corner " << x;
                    EXPECT_LT(grey(corner, x, 226), 0x80 - 4) << "the floor at the corner " << x;
                    EXPECT_LT(grey(corner, x, 222), grey(corner, x, 200)) << "darker nearer the corner";
                }
            }
            break;
        case 2:  // the occlusion term: white where nothing occludes
            for (uint32_t y = 0; y < 448; y += 7)
                for (uint32_t x = 0; x < 640; x += 5) ASSERT_GE(grey(flat, x, y), 254) << x << "," << y;
            for (uint32_t x : xs) {
                EXPECT_GE(grey(corner, x, 100), 254);
                EXPECT_LT(grey(corner, x, 222), 255 - 24);
                EXPECT_EQ(red(corner, x, 222), grey(corner, x, 222)) << "grey";
            }
            break;
        case 4: {  // the depth view: red fract(z / 256), green 0 before the far plane, blue the depth
            const double z = 200, d = (1 - kNear / z) / (1 - kNear / kFar);
            for (uint32_t x : xs) {
                EXPECT_NEAR(red(flat, x, 100), std::fmod(z / 256, 1) * 255, 2);
                EXPECT_EQ(grey(flat, x, 100), 0);
                EXPECT_NEAR(int(flat.at(x, 100) & 0xFF), d * 255, 1);
                EXPECT_LT(red(corner, x, 440), red(corner, x, 100)) << "the floor comes nearer";
            }
            break;
        }
        default:
            FAIL() << "mode " << mode << " is not one of the ctest runs";
    }
}

// The usual way a game finishes a frame: the overlay's first draw lays the scene surface, as a texture,
// onto the screen. That draw triggers the effects after it has bound its textures, so it must sample the
// scene with the effects in it: through the copy taken while the scene was still the bound target, or,
// after a clear of the overlay, in place, in the layout it bound it in (the validation layer checks that).
TEST_F(SceneDraws, TheDrawThatLaysTheSceneOnTheScreenSeesTheEffects) {
    for (const bool clear_first : {false, true}) {
        SCOPED_TRACE(clear_first ? "sampled in place" : "sampled through the copy");
        const uint64_t f = renderer().frame, runs = renderer().ao_runs;
        PushBuffer pb = next();
        begin(pb);
        scene_geometry(pb, true);
        surface(pb, kOverlay, 640, 448, kFormat, kDepth);
        if (clear_first) clear(pb, 0xFF000000, 640, 448, 0xF0);
        pb.m(0x030C, {0}).m(0x035C, {0});
        texture_stage0(pb, kScene, 10, 9);
        textured_quad(pb, 0, 0, 640, 448, 0, 0, 1, 1);
        run(flip(pb));
        EXPECT_EQ(renderer().ao_runs - runs, 1u);
        const Ppm p = capture(f);
        ASSERT_TRUE(p.ok()) << World::get().log_text();
        auto grey = [&](uint32_t x, uint32_t y) { return int(p.at(x, y) >> 8 & 0xFF); };
        for (uint32_t x : {100u, 500u}) {
            EXPECT_NEAR(grey(x, 100), 0x80, 1) << x;
            EXPECT_LT(grey(x, 222), 0x80 - 8) << "the corner, darkened before the scene was laid on the screen " << x;
        }
    }
}

}  // namespace
