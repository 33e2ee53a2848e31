// Bloom on a real scene image of the display's device (hidden window on a private Xvfb, lavapipe, the
// validation layer with synchronisation checks): which scenes it runs on, that black stays black, that a
// bright spot's glow falls with distance, and the split and glow-only views (ZR4_BLOOM_SPLIT / SHOW are
// read once per process, so ctest runs the mode check once per setting).
#include <gtest/gtest.h>

#include <cstring>

#include "gpu.hpp"
#include "render/bloom.hpp"
#include "test_files.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

namespace {

using namespace zr4rt::gpu::render;
using posttest::Gpu;
using posttest::Picture;
using posttest::Source;

TEST(BloomChain, LevelSizesAndDefaultFactors) {
    const uint32_t want[6][2] = {{320, 224}, {160, 112}, {80, 56}, {40, 28}, {20, 14}, {10, 7}};
    for (int k = 1; k <= 6; ++k) {
        uint32_t w, h;
        bloom_level_size(640, 448, k, &w, &h);
        EXPECT_EQ(w, want[k - 1][0]) << k;
        EXPECT_EQ(h, want[k - 1][1]) << k;
    }
    uint32_t w, h;
    bloom_level_size(64, 100, 6, &w, &h);
    EXPECT_EQ(w, 1u);  // never below 1
    EXPECT_EQ(h, 1u);
    const zr4rt::RuntimeSettings defaults;
    float f[4];
    bloom_factors(defaults.bloom_threshold, defaults.bloom_strength, 0, f);
    EXPECT_FLOAT_EQ(f[0], 0.6f);
    EXPECT_FLOAT_EQ(f[1], 0.3f);
    EXPECT_NEAR(f[2], 0.2666667f, 1e-6);
    EXPECT_EQ(f[3], 0.0f);
    bloom_factors(0.5f, 2.0f, 3, f);
    EXPECT_EQ(f[3], 3.0f);
}

class Bloom : public posttest::GpuTest {
protected:
    // A black scene with white squares of side 4 centred on the given points.
    Source scene(uint32_t w, uint32_t h, std::initializer_list<std::pair<int, int>> spots) {
        Picture p(w, h);
        for (uint32_t i = 0; i < w * h; ++i) p.rgba[i * 4 + 3] = 255;
        for (auto [cx, cy] : spots)
            for (int y = cy - 2; y < cy + 2; ++y)
                for (int x = cx - 2; x < cx + 2; ++x) std::memset(p.at(x, y), 255, 4);
        return gpu_->upload(p, w, h, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, nullptr, VK_FORMAT_B8G8R8A8_UNORM,
                            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    }
    bool bloom(const Source& s, Picture* out) {
        VkCommandBuffer cmd = gpu_->begin();
        const bool ran = run_bloom(gpu_->context(), cmd, s.image, s.view, s.width, s.height);
        gpu_->submit_and_wait();
        *out = gpu_->read(s.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, s.width, s.height);
        return ran;
    }
};

TEST_F(Bloom, SmallScenesAreLeftAloneAndBlackStaysBlack) {
    Picture out;
    Source narrow = scene(63, 480, {{30, 240}});
    EXPECT_FALSE(bloom(narrow, &out));
    EXPECT_EQ(out.at(28, 240)[0], 255);
    EXPECT_EQ(out.at(20, 240)[0], 0) << "no glow on a scene narrower than 64";
    gpu_->destroy(narrow);

    Source small = scene(64, 64, {});
    EXPECT_TRUE(bloom(small, &out));
    gpu_->destroy(small);

    Source black = scene(640, 448, {});
    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_TRUE(bloom(black, &out)) << frame;
        size_t lit = 0;
        for (uint32_t i = 0; i < 640 * 448; ++i) lit += out.rgba[i * 4] | out.rgba[i * 4 + 1] | out.rgba[i * 4 + 2];
        EXPECT_EQ(lit, 0u) << "frame " << frame;
        // The scene image is usable again (the picture read back is the scene's own alpha, kept).
        EXPECT_EQ(out.at(100, 100)[3], 255);
    }
    gpu_->destroy(black);
    EXPECT_EQ(zr4test::read_text(dir_ / "run.log").find("unavailable"), std::string::npos);
}

TEST_F(Bloom, ABrightSpotsGlowFallsWithDistance) {
    Source s = scene(256, 192, {{128, 96}});
    Picture out;
    for (int frame = 0; frame < 2; ++frame) {  // the fresh chain, then the reused one
        ASSERT_TRUE(bloom(s, &out)) << frame;
        int previous = 256;
        for (const int d : {3, 6, 12, 24}) {
            const int v = out.at(128 + d, 96)[1];
            EXPECT_LT(v, previous) << "distance " << d;
            previous = v;
        }
        EXPECT_GT(out.at(131, 96)[1], 20) << "the glow next to the spot";
        EXPECT_EQ(out.at(128, 96)[1], 255) << "the spot itself stays white";
        EXPECT_LT(out.at(5, 5)[1], 8) << "far corners stay dark";
    }
    gpu_->destroy(s);
}

// Run by ctest with ZR4_BLOOM_SPLIT / ZR4_BLOOM_SHOW unset, SPLIT=1, and SPLIT=1 SHOW=1.
TEST_F(Bloom, SplitAndShowHalves) {
    const int mode = bloom_mode();
    Source s = scene(256, 128, {{64, 64}, {192, 64}});
    Picture out;
    ASSERT_TRUE(bloom(s, &out));
    const int left_glow = out.at(70, 64)[1], right_glow = out.at(198, 64)[1];
    const int left_spot = out.at(64, 64)[1], right_spot = out.at(192, 64)[1];
    EXPECT_GT(right_glow, 20) << "the right half always shows glow";
    switch (mode) {
        case 0:
            EXPECT_GT(left_glow, 20);
            EXPECT_EQ(left_spot, 255);
            EXPECT_EQ(right_spot, 255);
            break;
        case 1:  // split: the left half keeps the scene without glow
            EXPECT_EQ(left_glow, 0);
            EXPECT_EQ(left_spot, 255);
            EXPECT_EQ(right_spot, 255);
            break;
        case 3:  // split and show: the left half black, the right half the glow alone
            for (uint32_t y = 0; y < 128; ++y)
                for (uint32_t x = 0; x < 128; ++x) ASSERT_EQ(out.at(x, y)[1], 0) << x << "," << y;
            EXPECT_LT(right_spot, 255) << "the glow alone, not the scene";
            EXPECT_EQ(out.at(250, 5)[1], out.at(250, 5)[0]) << "grey glow of a white spot";
            break;
        default:
            FAIL() << "mode " << mode << " is not one of the ctest runs";
    }
    gpu_->destroy(s);
}

// A chain image that cannot be made (the fifth of the chain, a level in the middle) turns bloom off for
// the run with one line: that call and every later one return false without recording any pass over a
// missing level (the validation layer would name it), and the scene is left as it was. Bloom stays off
// for the rest of the process, so this is the file's last suite.
int g_images_made = 0;
bool fifth_image_fails(BloomLevel& level, VkFormat format, VkImageUsageFlags usage, uint32_t w, uint32_t h) {
    if (++g_images_made == 5) return false;
    return bloom_image(level, format, usage, w, h);
}

TEST_F(Bloom, AChainImageThatCannotBeMadeTurnsBloomOffForTheRun) {
    ASSERT_TRUE(bloom_available());
    Source s = scene(288, 192, {{144, 96}});  // a size no earlier case used
    set_bloom_image_function(&fifth_image_fails);
    Picture out;
    EXPECT_FALSE(bloom(s, &out));
    EXPECT_EQ(g_images_made, 5) << "creation stops at the first failure";
    EXPECT_FALSE(bloom_available());
    EXPECT_EQ(out.at(147, 96)[1], 0) << "no glow";
    EXPECT_EQ(out.at(144, 96)[1], 255);
    // The image maker works again, but bloom stays off: nothing is made, nothing runs.
    set_bloom_image_function(nullptr);
    for (int call = 0; call < 2; ++call) {
        EXPECT_FALSE(bloom(s, &out)) << call;
        EXPECT_EQ(out.at(147, 96)[1], 0) << call;
    }
    EXPECT_EQ(g_images_made, 5);
    Source other = scene(320, 240, {{160, 120}});
    EXPECT_FALSE(bloom(other, &out)) << "another size does not bring it back either";
    gpu_->destroy(other);
    gpu_->destroy(s);
    const std::string log = zr4test::read_text(dir_ / "run.log");
    const std::string line = "gpu: bloom unavailable: a bloom image could not be created; bloom is off for this run";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "one line";
}

}  // namespace
