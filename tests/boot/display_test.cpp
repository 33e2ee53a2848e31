// The display without a window: why init runs headless, the event loop's end, and the view aspect the
// game-function handlers consult.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_files.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/log.hpp"

namespace {

namespace display = zr4rt::display;

// Counts the calls run_events makes to its predicate; each test resets it first.
int g_polls = 0;
bool done_at_once() {
    ++g_polls;
    return true;
}
// False on the first two calls, true from the third.
bool done_on_third_poll() { return ++g_polls >= 3; }

TEST(HeadlessDisplay, InitReportsHeadlessForEachReason) {
    zr4test::ScratchDir dir;
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(dir / "run.log", error)) << error;
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Both "1" and "yes" count as set, so init logs the ZR4_HEADLESS reason for each.
    for (const char* value : {"1", "yes"}) {
        setenv("ZR4_HEADLESS", value, 1);
        EXPECT_FALSE(display::init("Vantorr", 1280, 960, false)) << value;
    }
    // "0…" and the empty value do not count: without a display the reason is then the missing display.
    for (const char* value : {"0", "0x", ""}) {
        setenv("ZR4_HEADLESS", value, 1);
        EXPECT_FALSE(display::init("Vantorr", 1280, 960, false)) << value;
    }
    zr4rt::log_close();
    const std::string log = zr4test::read_text(dir / "run.log");
    size_t from = 0;
    // Each search starts one past the last match, so the five init calls must have logged five
    // lines in this order; the repeated reasons match separate lines.
    for (const char* reason : {"ZR4_HEADLESS is set", "ZR4_HEADLESS is set", "no display", "no display", "no display"}) {
        const size_t at = log.find(std::string("display: ") + reason + "; running headless\n", from);
        ASSERT_NE(at, std::string::npos) << reason << " after " << from << " in\n" << log;
        from = at + 1;
    }
    // After the failed inits the display stays headless, with no Vulkan state and a refresh rate
    // of 0.
    EXPECT_TRUE(display::headless());
    EXPECT_EQ(display::vulkan(), nullptr);
    EXPECT_EQ(display::refresh_hz(), 0.0);
}

TEST(HeadlessDisplay, EventLoopPollsUntilTheGameHasEnded) {
    g_polls = 0;
    EXPECT_TRUE(display::run_events(&done_at_once));
    EXPECT_EQ(g_polls, 1) << "a predicate true on entry returns without a pass";
    g_polls = 0;
    EXPECT_TRUE(display::run_events(&done_on_third_poll));
    EXPECT_EQ(g_polls, 3);
}

TEST(HeadlessDisplay, ViewAspect) {
    // ZR4_ASPECT is read once with the settings: "16:9" for the whole process.
    setenv("ZR4_ASPECT", "16:9", 1);
    // 640 by 480 is 4:3, so the configured 16:9 view applies.
    display::set_game_size(640, 480);
    EXPECT_DOUBLE_EQ(display::view_aspect(), 16.0 / 9.0);
    // Opening a movie and decoding one frame switches the view to 4:3 until the movie is closed.
    display::note_movie_opened(true);
    display::note_movie_decoded();
    EXPECT_DOUBLE_EQ(display::view_aspect(), 4.0 / 3.0) << "a movie whose frames keep coming is shown 4:3";
    display::note_movie_opened(false);
    EXPECT_DOUBLE_EQ(display::view_aspect(), 16.0 / 9.0);
    // 640 by 448 is not 4:3, so the 16:9 setting does not apply.
    display::set_game_size(640, 448);
    EXPECT_DOUBLE_EQ(display::view_aspect(), 4.0 / 3.0) << "a game that does not render 4:3 keeps 4:3";
    uint32_t w = 0, h = 0;
    display::game_size(&w, &h);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 448u);
    // Put the game size back to 640 by 480 for any later test in the process.
    display::set_game_size(640, 480);
}

}  // namespace
