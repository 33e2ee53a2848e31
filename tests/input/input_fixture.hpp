// Shared by the input tests: a private configuration folder for settings.toml, a clock the test moves
// by hand, a run log to read back, hand-built SDL events and a readable form of a pad.
#pragma once

#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "input/input_state.hpp"
#include "zr4rt/log.hpp"

namespace input_test {

namespace fs = std::filesystem;
using zr4rt::input::InputState;
using zr4rt::input::Pad;

inline std::atomic<uint64_t> g_now_ns{0};
inline uint64_t fake_clock() { return g_now_ns.load(); }
inline void set_seconds(double seconds) { g_now_ns.store(static_cast<uint64_t>(seconds * 1e9 + 0.5)); }

// Every field of a pad, so a mismatch shows which one is off.
inline std::string describe(const Pad& p) {
    char text[160];
    std::snprintf(text, sizeof text, "buttons=%#x analog=%u,%u,%u,%u,%u,%u,%u,%u l=(%d,%d) r=(%d,%d)", p.buttons,
                  p.analog[0], p.analog[1], p.analog[2], p.analog[3], p.analog[4], p.analog[5], p.analog[6],
                  p.analog[7], p.lx, p.ly, p.rx, p.ry);
    return text;
}

inline Pad read_port(InputState& state, uint32_t port) {
    Pad pad{};
    EXPECT_TRUE(state.get(port, &pad)) << "port " << port;
    return pad;
}

inline SDL_Event key_event(SDL_Scancode scancode, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = scancode;
    return e;
}

inline SDL_Event mouse_button_event(uint8_t button, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.button = button;
    return e;
}

inline SDL_Event motion_event(int xrel, int yrel) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.xrel = xrel;
    e.motion.yrel = yrel;
    return e;
}

inline SDL_Event wheel_event(int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = y;
    return e;
}

inline SDL_Event window_event(SDL_WindowEventID id) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = id;
    return e;
}

// Each test gets its own configuration folder (XDG_CONFIG_HOME), its own run log and a clean set of
// the input switches; SDL runs on its dummy video driver.
class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        unsetenv("ZR4_INPUT_SCRIPT");
        unsetenv("ZR4_INPUT_NO_GAMEPADS");
        std::string pattern = (fs::temp_directory_path() / "zr4-input-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
        std::string error;
        ASSERT_TRUE(zr4rt::log_open((folder_ / "run.log").string(), error)) << error;
        set_seconds(100.0);
    }
    void TearDown() override {
        zr4rt::log_close();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    void write_settings(const std::string& toml) {
        fs::create_directories(folder_ / "zr4-native");
        std::ofstream(folder_ / "zr4-native" / "settings.toml") << toml;
    }

    std::string log_text() const {
        std::ifstream in(folder_ / "run.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    fs::path folder_;
};

}  // namespace input_test
