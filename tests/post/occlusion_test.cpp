// Ambient occlusion on real depth and colour images of the display's device (hidden window on a private
// Xvfb, lavapipe, validation layer on), and the projection report it depends on. Each case runs in a
// process of its own (ctest), so the process-wide projection starts unset; ZR4_SSAO_SPLIT / SHOW are
// read once per process, so ctest runs the mode check once per setting.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu.hpp"
#include "render/ambient_occlusion.hpp"
#include "test_files.hpp"
#include "zr4rt/log.hpp"

namespace {

using namespace zr4rt::gpu::render;
using posttest::Gpu;
using posttest::Picture;
using posttest::Source;

constexpr float kNear = 10, kFar = 20000;

// The depth value whose view depth is z under (near, far).
float depth_of(float z) { return (1 - kNear / z) / (1 - kNear / kFar); }

class Occlusion : public posttest::GpuTest {
protected:
    // A grey scene over a far plane at z = 200 with nearer boxes (z = 100) over the given column ranges.
    Picture run(std::initializer_list<std::pair<int, int>> boxes, bool* ran) {
        const uint32_t w = 128, h = 96;
        std::vector<float> depth(w * h, depth_of(200));
        for (auto [x0, x1] : boxes)
            for (uint32_t y = 0; y < h; ++y)
                for (int x = x0; x < x1; ++x) depth[y * w + x] = depth_of(100);
        Picture grey(w, h);
        std::memset(grey.rgba.data(), 200, grey.rgba.size());
        Source d = gpu_->upload_depth(depth, w, h);
        Source c = gpu_->upload(grey, w, h, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, nullptr, VK_FORMAT_B8G8R8A8_UNORM,
                                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        VkCommandBuffer cmd = gpu_->begin();
        *ran = run_ambient_occlusion(gpu_->context(), cmd, d.view, c.view, w, h);
        gpu_->submit_and_wait();
        Picture out = gpu_->read(c.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, w, h);
        gpu_->destroy(d);
        gpu_->destroy(c);
        return out;
    }
};

TEST_F(Occlusion, ProjectionReportsAreCheckedAndLoggedOnce) {
    EXPECT_FALSE(ao_available()) << "no projection yet";
    bool ran = true;
    run({}, &ran);
    EXPECT_FALSE(ran) << "nothing runs without a projection";
    const float rejected[][4] = {{1, 0.75f, 10, 5}, {0, 0.75f, 10, 20000}, {1, -1, 10, 20000}, {1, 0.75f, 0, 20000}};
    for (auto& r : rejected) set_game_projection(r[0], r[1], r[2], r[3]);
    EXPECT_FALSE(ao_available());
    EXPECT_EQ(game_projection().near, 0.0f);
    set_game_projection(1, 0.75f, 10, 20000);
    set_game_projection(1, 0.75f, 12, 30000);
    EXPECT_TRUE(ao_available());
    const GameProjection p = game_projection();
    EXPECT_EQ(p.near, 12.0f) << "every accepted report replaces the last";
    EXPECT_EQ(p.far, 30000.0f);
    const std::string log = log_text();
    const std::string line = "gpu: ambient occlusion: the game's projection: 90.0 x 73.7 degrees, near 10, far 20000\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("projection", log.find(line) + line.size()), std::string::npos) << "logged once: " << log;
}

TEST_F(Occlusion, FlatDepthDoesNotDarkenACornerDoes) {
    set_game_projection(1, 0.75f, kNear, kFar);
    bool ran = false;
    const Picture flat = run({}, &ran);
    ASSERT_TRUE(ran);
    for (uint32_t y = 0; y < flat.height; ++y)
        for (uint32_t x = 0; x < flat.width; ++x) ASSERT_EQ(flat.at(x, y)[1], 200) << x << "," << y;
    for (int frame = 0; frame < 2; ++frame) {  // the fresh occlusion image, then the reused one
        const Picture step = run({{64, 128}}, &ran);
        ASSERT_TRUE(ran);
        EXPECT_LT(step.at(61, 48)[1], 190) << "the far plane at the foot of the nearer one";
        EXPECT_EQ(step.at(20, 48)[1], 200) << "far from the step";
        EXPECT_EQ(step.at(100, 48)[1], 200) << "the nearer plane is not occluded by the farther";
        EXPECT_EQ(step.at(61, 48)[0], step.at(61, 48)[2]) << "a grey term";
    }
}

// Run by ctest with ZR4_SSAO_SPLIT / ZR4_SSAO_SHOW unset, SPLIT=1, SHOW=1 and SHOW=2.
TEST_F(Occlusion, SplitAndShowViews) {
    set_game_projection(1, 0.75f, kNear, kFar);
    bool ran = false;
    const Picture out = run({{24, 40}, {88, 104}}, &ran);
    ASSERT_TRUE(ran);
    const uint8_t* left = out.at(21, 48);
    const uint8_t* right = out.at(85, 48);
    const uint8_t* open = out.at(5, 48);
    switch (ao_mode()) {
        case 0:
            EXPECT_LT(left[1], 190);
            EXPECT_LT(right[1], 190);
            EXPECT_EQ(open[1], 200);
            break;
        case 1:  // split: the left half keeps its colour
            EXPECT_EQ(left[1], 200);
            EXPECT_LT(right[1], 190);
            break;
        case 2:  // the occlusion term alone
            EXPECT_EQ(open[1], 255);
            EXPECT_LT(right[1], 240);
            EXPECT_EQ(right[0], right[2]);
            break;
        case 4: {  // depth: fract(z / 256), far-plane flag, depth value (B8G8R8A8 bytes: blue first)
            EXPECT_EQ(open[1], 0);
            EXPECT_NEAR(open[0], depth_of(200) * 255, 1.01);
            EXPECT_NEAR(open[2], 200.0 / 256 * 255, 1.01);
            break;
        }
        default:
            FAIL() << "mode " << ao_mode() << " is not one of the ctest runs";
    }
}

}  // namespace
