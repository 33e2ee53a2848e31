// zr4-run with a window on a private Xvfb: a game that never ends by itself takes the fullscreen keys
// and runs until its window is closed or the process gets SIGTERM; either way the run ends with status 0, the close line is the
// log's last, and nothing the validation layer says shows up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "boot_layout.h"
#include "test_files.hpp"
#include "xvfb.hpp"
#include "zr4test/xbe_writer.h"
#include "zr4test/xdvdfs_writer.h"

// Asks the window named `name` to close, the way a window manager's close button does (x11_close.cpp).
bool request_close(const std::string& name);

namespace {

using zr4test::read_text;

std::vector<uint8_t> until_closed_xbe() {
    zr4test::XbeSpec spec;
    spec.title = "display fixture";
    spec.entry = CODE_SECTION;
    spec.stack_commit = 0x8000;
    zr4test::XbeSectionSpec code{".text", CODE_SECTION, 0x1000, std::vector<uint8_t>(0x200, 0xC3)};
    zr4test::XbeSectionSpec data{".data", DATA_SECTION, 0x1000, std::vector<uint8_t>(0x1000, 0)};
    data.flags = zr4test::kXbeSectionPreload | zr4test::kXbeSectionWritable;
    const uint32_t scenario = SCENARIO_UNTIL_CLOSED;
    std::memcpy(data.data.data() + (SCENARIO - DATA_SECTION), &scenario, 4);
    spec.sections = {code, data};
    spec.kernel_imports = {255, 238, 104, 258};
    spec.kernel_thunk = THUNK_TABLE;
    return zr4test::write_xbe(spec);
}

enum class Ending { sigterm, window_close };

class WindowedRun : public ::testing::TestWithParam<Ending> {};

TEST_P(WindowedRun, EndsWithZeroAndTheCloseLineLast) {
    zr4test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    zr4test::use_lavapipe_with_validation();
    zr4test::ScratchDir dir;
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    const std::string disc = dir / "game.iso", log = dir / "run.log", out = dir / "out";
    zr4test::write_xdvdfs_image(disc, {{"default.xbe", until_closed_xbe()}});
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(ZR4_RUN, ZR4_RUN, "--log", log.c_str(), "--data-dir", (dir / "data").c_str(), "--iso", disc.c_str(),
              "--game", ZR4_BOOT_GAME, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait for the game to run with its window up.
    bool running = false;
    for (int i = 0; i < 300 && !running; ++i) {
        const std::string text = read_text(log);
        running = text.find("main: running until the window closes") != std::string::npos &&
                  text.find("display: swapchain") != std::string::npos;
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(running) << read_text(log) << read_text(out);
    // Real keys through the X server: F11 held long enough to auto-repeat toggles once, Alt+Return back.
    zr4test::command_output("xdotool keydown F11 sleep 1.2 keyup F11 sleep 0.2 key alt+Return sleep 0.3");
    const std::string after_keys = read_text(log);
    const size_t borderless = after_keys.find("display: window mode borderless\n");
    EXPECT_NE(borderless, std::string::npos) << after_keys;
    EXPECT_EQ(after_keys.find("display: window mode borderless\n", borderless + 1), std::string::npos) << after_keys;
    EXPECT_NE(after_keys.find("display: window mode windowed\n", borderless), std::string::npos) << after_keys;
    if (GetParam() == Ending::sigterm)
        kill(pid, SIGTERM);
    else
        EXPECT_TRUE(request_close("Vantorr"));
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "zr4-run did not end\n" << read_text(log);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(out);
    const std::vector<std::string> lines = zr4test::read_lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("display: window closed: ending the run"), std::string::npos) << read_text(log);
    const std::string said = read_text(out);
    EXPECT_EQ(said.find("Validation"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Display, WindowedRun, ::testing::Values(Ending::sigterm, Ending::window_close),
                         [](const auto& info) { return info.param == Ending::sigterm ? "Sigterm" : "WindowClose"; });

}  // namespace
