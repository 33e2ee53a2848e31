// The whole post-processing chain on the display's device: which passes run for which choices and
// sizes (seen in the description line it logs), the result's size, one line per description, the
// fallback to the plain blit when a pass cannot compile, and the presenter calling the chain.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "gpu.hpp"
#include "render/post_chain.hpp"
#include "test_files.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/post.hpp"

namespace {

using namespace zr4rt::gpu::render;
using posttest::Gpu;
using posttest::Picture;
using posttest::Source;

class PostChain : public posttest::GpuTest {
protected:
    int count(const std::string& text) {
        const std::string log = log_text();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    Source frame(uint32_t w, uint32_t h) {
        Picture p(w, h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* c = p.at(x, y);
                c[0] = (x / 16 + y / 16) % 2 ? 220 : 40;
                c[1] = uint8_t(x * 255 / w);
                c[2] = uint8_t(y * 255 / h);
                c[3] = 255;
            }
        return gpu_->upload(p, w, h, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    }
};

TEST_F(PostChain, NeedFollowsTheChoices) {
    struct Case {
        PostChoices c;
        uint32_t sw, sh, tw, th;
        bool needed;
    } cases[] = {
        {{0, 0, 0.0f}, 640, 480, 1280, 960, false},  // bilinear: the presenter's blit scales
        {{0, 1, 0.0f}, 640, 480, 1280, 960, false},  // nearest
        {{0, 5, 0.0f}, 640, 480, 640, 480, false},   // fsr1 without a size change
        {{0, 5, 0.0f}, 640, 480, 1280, 960, true},   {{0, 4, 0.0f}, 640, 480, 320, 240, true},
        {{0, 3, 0.0f}, 640, 480, 641, 480, true},    {{1, 0, 0.0f}, 640, 480, 640, 480, true},
        {{2, 1, 0.0f}, 640, 480, 640, 480, true},    {{0, 0, 0.1f}, 640, 480, 640, 480, true},
    };
    for (const Case& k : cases)
        EXPECT_EQ(post_needed_with(k.c, k.sw, k.sh, k.tw, k.th), k.needed)
            << k.c.aa << "/" << k.c.upscaler << "/" << k.c.sharpening << " " << k.tw << "x" << k.th;
}

TEST_F(PostChain, SmaaFsr1AndSharpeningRunInOrderAndLogOnce) {
    Source src = frame(1280, 960);
    Picture out;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(gpu_->chain({2, 5, 0.3f}, src, 1280, 960, 1920, 1440, &out)) << i;
    EXPECT_EQ(out.width, 1920u);
    EXPECT_EQ(out.height, 1440u);
    EXPECT_EQ(count("gpu: post-processing 1280x960 -> 1920x1440: smaa easu rcas\n"), 1) << log_text();
    EXPECT_EQ(count("gpu: post-processing"), 1) << log_text();
    // The chain's picture is the frame's: the checker squares are where they were, scaled by 1.5.
    EXPECT_LT(out.at(12, 12)[0], 80);
    EXPECT_GT(out.at(36, 12)[0], 180);
    EXPECT_EQ(out.at(100, 100)[3], 255);
    gpu_->destroy(src);
}

TEST_F(PostChain, PassChoiceBySizeAndCode) {
    struct Case {
        PostChoices c;
        uint32_t sw, sh, tw, th;
        const char* passes;
    } cases[] = {
        {{1, 0, 0.0f}, 64, 48, 64, 48, " fxaa"},
        {{0, 5, 0.0f}, 96, 72, 64, 48, " bilinear"},    // shrinking
        {{2, 1, 0.0f}, 32, 24, 64, 48, " smaa bilinear"},  // nearest has no pass of its own
        {{0, 5, 0.0f}, 64, 40, 48, 60, " bilinear"},    // up in one direction only
        {{0, 4, 0.0f}, 32, 24, 64, 48, " lanczos"},
        {{0, 3, 0.0f}, 32, 24, 64, 48, " bicubic"},
        {{0, 5, 0.0f}, 32, 24, 64, 48, " easu"},
        {{0, 0, 0.5f}, 64, 48, 64, 48, " rcas"},        // sharpening alone, at the source size
        {{1, 4, 1.0f}, 32, 24, 40, 30, " fxaa lanczos rcas"},
    };
    for (const Case& k : cases) {
        Source src = frame(k.sw + 8, k.sh + 8);  // the picture in a larger image
        Picture out;
        ASSERT_TRUE(gpu_->chain(k.c, src, k.sw, k.sh, k.tw, k.th, &out)) << k.passes;
        EXPECT_EQ(out.width, k.tw);
        EXPECT_EQ(out.height, k.th);
        const std::string line = "gpu: post-processing " + std::to_string(k.sw) + "x" + std::to_string(k.sh) +
                                 " -> " + std::to_string(k.tw) + "x" + std::to_string(k.th) + ":" + k.passes + "\n";
        EXPECT_EQ(count(line), 1) << line << log_text();
        gpu_->destroy(src);
    }
    // Zero sizes: no chain, nothing recorded.
    // A description equal to the last logged one is not logged again.
    EXPECT_EQ(count(": bilinear\n"), 2) << log_text();
    Source src = frame(16, 16);
    EXPECT_FALSE(gpu_->chain({1, 0, 0.0f}, src, 0, 16, 16, 16, nullptr));
    EXPECT_FALSE(gpu_->chain({1, 0, 0.0f}, src, 16, 16, 16, 0, nullptr));
    gpu_->destroy(src);
}

std::string broken_rcas(const std::string& name) {
    return name == "rcas" ? std::string("#version 450\nvoid main() { this does not compile; }\n") : post_pass_source(name);
}

TEST_F(PostChain, APassThatDoesNotCompileFallsBackToThePlainBlitOnce) {
    set_post_source_function(broken_rcas);
    Source src = frame(64, 48);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(gpu_->chain({1, 0, 0.5f}, src, 64, 48, 64, 48, nullptr)) << i;
    EXPECT_EQ(count("gpu: post-processing pass rcas does not compile: "), 1) << log_text();
    EXPECT_EQ(count("gpu: a post-processing pass failed; the frame is scaled with a plain blit"), 1) << log_text();
    EXPECT_EQ(count("gpu: post-processing 64x48"), 0) << log_text();

    // The presenter (default settings: smaa, fsr1, sharpening 0.3) still shows every frame; the fence is
    // signalled and the frame's image is usable again (the validation layer watches its layout).
    for (int i = 0; i < 2; ++i) {
        VkCommandBuffer cmd = gpu_->begin();
        VkFence f = gpu_->fence();
        vkResetFences(gpu_->context().device, 1, &f);
        EXPECT_TRUE(zr4rt::display::present(cmd, src.image, src.view, 64, 48, 64, 48, f)) << i;
        EXPECT_EQ(vkWaitForFences(gpu_->context().device, 1, &f, VK_TRUE, 5'000'000'000ull), VK_SUCCESS);
    }
    EXPECT_EQ(count("gpu: a post-processing pass failed"), 1);
    set_post_source_function(nullptr);
    gpu_->destroy(src);
}

TEST_F(PostChain, ThePresenterRunsTheChainThroughItsHooks) {
    // A hidden 640x480 window and a 1280x960 frame under the default settings: smaa, then shrinking
    // (bilinear, whatever the upscaler), then sharpening.
    Source src = frame(1280, 960);
    VkCommandBuffer cmd = gpu_->begin();
    VkFence f = gpu_->fence();
    vkResetFences(gpu_->context().device, 1, &f);
    EXPECT_TRUE(zr4rt::display::present(cmd, src.image, src.view, 1280, 960, 1280, 960, f));
    EXPECT_EQ(vkWaitForFences(gpu_->context().device, 1, &f, VK_TRUE, 5'000'000'000ull), VK_SUCCESS);
    EXPECT_EQ(count("gpu: post-processing 1280x960 -> 640x480: smaa bilinear rcas\n"), 1) << log_text();
    gpu_->destroy(src);
}

}  // namespace
