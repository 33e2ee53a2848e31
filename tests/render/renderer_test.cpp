// The renderer's rules that need no device: the automatic scale, the headless start, the skipped-draw
// and once-per-text logs, and the draw-log frame switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "render/renderer.hpp"
#include "test_files.hpp"
#include "zr4rt/log.hpp"

using namespace zr4rt::gpu::render;

TEST(RendererRules, AutomaticScaleFollowsTheWindowHeight) {
    struct Case { uint32_t height; float scale; };
    // The pairs pin the steps at 719/720 and 1199/1200. A height of 0 still yields scale 1.
    const Case cases[] = {{1080, 2}, {360, 1}, {4320, 8}, {0, 1}, {720, 2}, {719, 1}, {1200, 3}, {1199, 2}, {1440, 3}};
    for (const Case& c : cases) EXPECT_EQ(scale_for_window_height(c.height), c.scale) << c.height;
}

TEST(RendererRules, WithoutADeviceItNeverStarts) {
    // This process must have no display Vulkan context, or init could succeed.
    ASSERT_EQ(zr4rt::display::vulkan(), nullptr);
    EXPECT_FALSE(init());
    EXPECT_TRUE(renderer().unavailable);
    // A second init also fails, with unavailable already set.
    EXPECT_FALSE(init());
    EXPECT_EQ(renderer().context, nullptr);
    begin_frame();  // nothing to open
    EXPECT_FALSE(renderer().frame_open);
}

TEST(RendererRules, SkippedDrawsAndOnceLogs) {
    zr4test::ScratchDir dir;
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(dir / "run.log", error)) << error;
    // The counter is read first because skipped_draws is not reset between tests.
    const uint64_t before = renderer().skipped_draws;
    for (int i = 0; i < 5000; ++i) skip_draw("no vertex program");
    skip_draw("other reason");
    for (int i = 0; i < 3; ++i) log_once("texture staging buffer full this frame");
    // The log is closed before it is read, so every line is in the file.
    zr4rt::log_close();
    EXPECT_EQ(renderer().skipped_draws, before + 5001);
    int skipped = 0, other = 0, once = 0;
    std::string last;
    for (const std::string& line : zr4test::read_lines(dir / "run.log")) {
        if (line.find("gpu: draw skipped (no vertex program), ") != std::string::npos) ++skipped, last = line;
        other += line.find("gpu: draw skipped (other reason), 1 so far") != std::string::npos;
        once += line.find("gpu: texture staging buffer full this frame") != std::string::npos;
    }
    // There are 13 lines for 5000 skips, the last at count 4096. That matches logging at counts 1,
    // 2, 4 up to 4096.
    EXPECT_EQ(skipped, 13);
    EXPECT_NE(last.find(", 4096 so far"), std::string::npos) << last;
    EXPECT_EQ(other, 1);
    EXPECT_EQ(once, 1);
}

TEST(RendererRules, DrawLogSwitchThatIsNotANumberNamesFrameZero) {
    // The variable stays set for the rest of the process. "abc" is not a number, so it is read as
    // frame 0.
    setenv("ZR4_GPU_DRAWLOG", "abc", 1);
    renderer().frame = 0;
    EXPECT_TRUE(is_drawlog_frame());
    renderer().frame = 1;
    EXPECT_FALSE(is_drawlog_frame());
}
