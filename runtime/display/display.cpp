// The display state, start-up and the event loop. This runtime has no window system support yet, so
// every run is headless: init logs why and returns false, the event loop polls the game's end.
#include "zr4rt/display.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <time.h>

#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::display {
namespace {

std::atomic<bool> g_active{false};
std::atomic<uint64_t> g_frames{0};
std::atomic<uint64_t> g_dropped{0};
std::atomic<double> g_refresh_hz{0.0};
std::atomic<bool> g_movie_open{false};
std::atomic<int64_t> g_last_movie_frame{0};
std::atomic<uint32_t> g_view_width{0};
std::atomic<uint32_t> g_view_height{0};
std::atomic<uint32_t> g_game_width{640};
std::atomic<uint32_t> g_game_height{480};

constexpr double kAspect4x3 = 4.0 / 3.0;
constexpr double kAspect32x9 = 32.0 / 9.0;
constexpr int64_t kMovieFrameRecentNs = 250000000;
constexpr long kHeadlessPassNs = 20000000;

bool fail(const char* reason) {
    log("display: %s; running headless", reason);
    return false;
}

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool init(const std::string&, uint32_t, uint32_t, bool) {
    const char* headless_switch = std::getenv("ZR4_HEADLESS");
    if (headless_switch != nullptr && headless_switch[0] != '\0' && headless_switch[0] != '0')
        return fail("ZR4_HEADLESS is set");
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return fail("no display");
    return fail("this runtime has no window support yet");
}

bool headless() { return !g_active.load(); }

const VulkanContext* vulkan() { return nullptr; }

bool run_events(bool (*done)()) {
    if (done()) return true;
    const timespec pass{0, kHeadlessPassNs};
    for (;;) {
        timespec left = pass;
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) != 0) {
        }
        if (done()) return true;
    }
}

// Only a display that is up gets frames; without one the renderer never starts, so nothing arrives here.
bool present(VkCommandBuffer, VkImage, VkImageView, uint32_t, uint32_t, uint32_t, uint32_t, VkFence) {
    g_frames.fetch_add(1);
    return false;
}

uint64_t frames() { return g_frames.load(); }
uint64_t dropped() { return g_dropped.load(); }
double refresh_hz() { return g_refresh_hz.load(); }

double view_aspect() {
    if (g_game_width.load() * 3u != g_game_height.load() * 4u) return kAspect4x3;
    if (g_movie_open.load() && steady_ns() - g_last_movie_frame.load() < kMovieFrameRecentNs) return kAspect4x3;
    const std::string& aspect = settings().aspect;
    double result = kAspect4x3;
    if (aspect == "16:9") {
        result = 16.0 / 9.0;
    } else if (aspect == "16:10") {
        result = 1.6;
    } else if (aspect == "21:9") {
        result = 7.0 / 3.0;
    } else if (aspect == "32:9") {
        result = kAspect32x9;
    } else if (aspect == "auto") {
        const uint32_t w = g_view_width.load(), h = g_view_height.load();
        if (w != 0 && h != 0) result = double(w) / double(h);
    }
    if (result < kAspect4x3) return kAspect4x3;
    if (result > kAspect32x9) return kAspect32x9;
    return result;
}

void note_movie_opened(bool open) { g_movie_open.store(open); }
void note_movie_decoded() { g_last_movie_frame.store(steady_ns()); }

void set_game_size(uint32_t width, uint32_t height) {
    if (width == g_game_width.load() && height == g_game_height.load()) return;
    g_game_width.store(width);
    g_game_height.store(height);
    log("display: the game renders at %ux%u", width, height);
}

void game_size(uint32_t* width, uint32_t* height) {
    *width = g_game_width.load();
    *height = g_game_height.load();
}

}  // namespace zr4rt::display
