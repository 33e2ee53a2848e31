// The draw's scene tracking on the renderer's own surfaces (hidden window on a private Xvfb, lavapipe,
// validation layer on): real colour and depth surfaces bound from a method array, cleared by the clear
// method, frames closed by the flip. The draws themselves are represented by what the draw does around
// the tracking (bind the targets, track, bind again after a trigger); the surfaces' contents come from
// clears, so the scene's depth is a far plane with a nearer block on its right half.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gpu.hpp"
#include "render/ambient_occlusion.hpp"
#include "render/renderer.hpp"
#include "render/scene_tracking.hpp"
#include "render/surfaces.hpp"
#include "test_files.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/projection.hpp"
#include "zr4rt/render.hpp"

namespace {

using namespace zr4rt::gpu::render;
using posttest::Gpu;
using posttest::Picture;

constexpr uint32_t kScene = 0x100000, kDepth = 0x200000, kOverlay = 0x300000;
constexpr uint32_t kLess = 0x0203;
constexpr float kNear = 10, kFar = 20000;

// The 24-bit depth clear value whose view depth is z.
uint32_t depth_value(float z) {
    const double d = (1 - kNear / z) / (1 - kNear / kFar);
    return uint32_t(std::lround(d * 16777215.0)) << 8;
}

class SceneEffects : public posttest::GpuTest {
public:  // the cases of a table reach the helpers through the fixture
    static void SetUpTestSuite() {
        static zr4test::ScratchDir cache;
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        setenv("ZR4_GPU_DRAWLOG", "0", 1);  // read once, at the first draw or clear
    }
    void SetUp() override {
        GpuTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(init());
        ASSERT_TRUE(renderer().depth_sampleable);
        renderer().scale = 1.0f;
        set_game_projection(1, 0.75f, kNear, kFar);
    }

    // Colour and depth surfaces of the following draws and clears (24-bit depth with stencil, A8R8G8B8).
    void target(uint32_t colour, uint32_t depth, uint32_t w = 640, uint32_t h = 448) {
        m_[0x0200 / 4] = w << 16;
        m_[0x0204 / 4] = h << 16;
        m_[0x0208 / 4] = 0x25;
        m_[0x0210 / 4] = colour;
        m_[0x0214 / 4] = depth;
    }
    // What the draw does around the tracking; true when the draw triggered the effects.
    bool draw(bool ztest, uint32_t function, bool zwrite) {
        m_[0x030C / 4] = ztest;
        m_[0x0354 / 4] = function;
        m_[0x035C / 4] = zwrite;
        begin_frame();
        const DrawSurface s = draw_surface(m_.data());
        EXPECT_TRUE(bind_render_targets(m_.data(), s));
        const bool ran = track_scene(m_.data(), s, 0x1234, 6);
        if (ran) EXPECT_TRUE(bind_render_targets(m_.data(), s));
        return ran;
    }
    void scene_draws(int n, uint32_t w = 640, uint32_t h = 448) {
        target(kScene, kDepth, w, h);
        for (int i = 0; i < n; ++i) ASSERT_FALSE(draw(true, kLess, true)) << "a scene draw never triggers";
    }
    bool overlay_draw(bool ztest = false, uint32_t function = kLess) {
        target(kOverlay, kDepth);
        return draw(ztest, function, false);
    }
    void clear_rect(uint32_t mask, uint32_t argb, uint32_t depth, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
        m_[0x1D90 / 4] = argb;
        m_[0x1D8C / 4] = depth;
        m_[0x1D98 / 4] = x1 << 16 | x0;
        m_[0x1D9C / 4] = y1 << 16 | y0;
        clear(m_.data(), mask);
    }
    // The flip, and the wait for its frame.
    void end_frame() {
        flip(m_.data());
        Renderer& r = renderer();
        ASSERT_EQ(vkWaitForFences(r.context->device, 1, &r.frame_fence, VK_TRUE, 10'000'000'000ull), VK_SUCCESS);
    }
    Picture scene_picture() {
        ImageRecord& image = renderer().colour_surfaces.at(kScene).image;
        return gpu_->read(image.image, VkImageLayout(image.layout), 640, 448);
    }

    std::vector<uint32_t> m_ = std::vector<uint32_t>(2048, 0);
};

// One frame of a grey scene (far plane, a nearer block on the right half, a white square on the left):
// 15 scene draws and an overlay draw run nothing; the 16th scene draw makes the next overlay draw run
// ambient occlusion and bloom on the scene surface at its size, once; the scene is darkened at the foot of
// the block and nowhere on flat depth, and glows around the square. The draw log is on for frame 0.
TEST_F(SceneEffects, TheSixteenthSceneDrawLetsTheOverlayRunTheEffectsOnce) {
    Renderer& r = renderer();
    ASSERT_EQ(r.frame, 0u) << "the draw log is asked for frame 0";
    target(kScene, kDepth);
    clear_rect(0xF1, 0xFF808080u, depth_value(200), 0, 639, 0, 447);
    clear_rect(0x01, 0, depth_value(100), 320, 639, 0, 447);
    clear_rect(0xF0, 0xFFFFFFFFu, 0, 100, 131, 100, 131);
    target(kOverlay, kDepth);
    clear_rect(0xF0, 0xFF000000u, 0, 0, 639, 0, 447);

    scene_draws(15);
    EXPECT_FALSE(overlay_draw()) << "15 scene draws";
    scene_draws(1);
    EXPECT_TRUE(overlay_draw()) << "16 scene draws";
    EXPECT_EQ(r.ao_runs, 1u);
    EXPECT_EQ(r.bloom_runs, 1u);
    EXPECT_TRUE(r.rendering_open) << "the triggering draw records on bound targets again";
    EXPECT_EQ(surface_of(r.bound_colour)->offset, kOverlay);
    EXPECT_FALSE(overlay_draw()) << "a second trigger in the frame";
    scene_draws(16);
    EXPECT_FALSE(overlay_draw()) << "nor after more scene draws";
    EXPECT_EQ(r.ao_runs, 1u);
    end_frame();

    const Picture p = scene_picture();
    auto green = [&](uint32_t x, uint32_t y) { return int(p.at(x, y)[1]); };
    for (auto [x, y] : {std::pair{20u, 300u}, {250u, 400u}, {400u, 300u}, {630u, 20u}})
        EXPECT_NEAR(green(x, y), 0x80, 1) << "flat depth, away from the square: " << x << "," << y;
    EXPECT_LT(green(317, 300), 0x80 - 8) << "the far plane at the foot of the block";
    EXPECT_LT(green(317, 300), green(300, 300)) << "darker nearer the block";
    EXPECT_NEAR(green(323, 300), 0x80, 1) << "the block's own face";
    EXPECT_GT(green(133, 115), 0x80 + 16) << "glow beside the bright square";
    for (int d : {2, 4, 8, 16}) EXPECT_GT(green(131 + d, 115), green(131 + 2 * d, 115)) << "falls with distance " << d;
    EXPECT_EQ(green(115, 115), 255);

    const std::string log = log_text();
    EXPECT_NE(log.find("gpu: drawlog: draw colour 0x00100000 depth 0x00200000 640x448 ztest 1 func 0x203 zwrite 1 "
                       "blend 0, program 0000000000001234, 6 vertices, scene draws 16"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("gpu: drawlog: draw colour 0x00300000 depth 0x00200000 640x448 ztest 0 func 0x203 zwrite 0 "
                       "blend 0, program 0000000000001234, 6 vertices, scene draws 16"),
              std::string::npos);
    EXPECT_NE(log.find("gpu: ambient occlusion on the scene at 0x00100000 (640x448), after 16 scene draws"),
              std::string::npos);
    EXPECT_NE(log.find("gpu: bloom on the scene at 0x00100000 (640x448)"), std::string::npos);

    // The next frame counts afresh and may trigger again; the first-success lines are not repeated.
    scene_draws(16);
    EXPECT_TRUE(overlay_draw());
    end_frame();
    EXPECT_EQ(r.ao_runs, 2u);
    EXPECT_EQ(r.bloom_runs, 2u);
    const std::string again = log_text();
    EXPECT_EQ(again.find("gpu: bloom on the scene", again.find("gpu: bloom on the scene") + 1), std::string::npos);
}

// What the push-buffer scenes cannot provoke or do not show, one frame per case, on the same surfaces.
TEST_F(SceneEffects, TriggerConditionsOnRealSurfaces) {
    Renderer& r = renderer();
    target(kScene, kDepth);
    clear_rect(0xF1, 0xFF808080u, depth_value(200), 0, 639, 0, 447);
    struct Case {
        const char* what;
        void (*frame)(SceneEffects& t, bool* first, bool* second);
        bool first, second;  // whether the two trigger candidates of the frame trigger
    } cases[] = {
        {"a colour-only clear does not",
         [](SceneEffects& t, bool* a, bool* b) {
             t.scene_draws(16);
             t.clear_rect(0xF0, 0xFF808080u, 0, 0, 639, 0, 447);
             *a = t.overlay_draw();
             *b = false;
         },
         true, false},
        {"a missing scene surface uses up the frame's attempt",
         [](SceneEffects& t, bool* a, bool* b) {
             t.scene_draws(16);
             // As when the surface's image could not be made: its record goes (the image stays alive on the
             // retire list, the frame's commands still name it).
             Renderer& r = renderer();
             t.target(kOverlay, kDepth);
             begin_frame();
             ASSERT_TRUE(bind_render_targets(t.m_.data(), draw_surface(t.m_.data())));
             r.retired[r.frame & 1].push_back(r.colour_surfaces.at(kScene).image);
             r.colour_surfaces.erase(kScene);
             *a = t.overlay_draw();
             t.scene_draws(16);
             *b = t.overlay_draw();
             t.clear_rect(0xF1, 0xFF808080u, depth_value(200), 0, 639, 0, 447);
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t runs = r.ao_runs;
        bool first = false, second = false;
        c.frame(*this, &first, &second);
        end_frame();
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(r.ao_runs - runs, uint64_t(c.first || c.second));
    }
}

// The game reports its projection from its own thread while the parsing thread draws: every frame still
// triggers and runs ambient occlusion with one whole report (also built against the ThreadSanitizer copy
// of the runtime, where any race on the report stops the test).
TEST_F(SceneEffects, ProjectionReportsFromAnotherThreadDuringDraws) {
    Renderer& r = renderer();
    target(kScene, kDepth);
    clear_rect(0xF1, 0xFF808080u, depth_value(200), 0, 639, 0, 447);
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::thread game([&] {
        for (int i = 0; !stop.load(); ++i, ++reports) {
            set_game_projection(1, 0.75f, kNear, (i & 1) ? kFar : 2 * kFar);
            // Far more often than a game reports (once a frame), yet not back to back: a writer that
            // takes the lock again the moment it lets go could keep a waiting reader out indefinitely.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    const uint64_t runs = r.ao_runs;
    for (int frame = 0; frame < 4; ++frame) {
        scene_draws(16);
        EXPECT_TRUE(overlay_draw()) << frame;
        const GameProjection p = game_projection();
        EXPECT_TRUE(p.far == kFar || p.far == 2 * kFar);
        EXPECT_EQ(p.near, kNear);
        end_frame();
    }
    stop = true;
    game.join();
    EXPECT_EQ(r.ao_runs - runs, 4u);
    EXPECT_GT(reports.load(), 4);
}

}  // namespace
