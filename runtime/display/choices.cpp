/*
 * Puts the display's pure decisions into plain functions over vectors, strings and numbers, with
 * no driver or window calls. The chooser functions each turn a driver-reported list or a setting
 * into one pick. fit_destination places the picture in the window using a view aspect handed in
 * through FitInputs, the kind of value view_aspect_of returns. present_wait_run loops over
 * injected operations and hands each wait's outcome to present_wait_step. All state carried from
 * one wait to the next lives in the caller's PresentWaitState.
 */
#include "display/choices.hpp"

#include <algorithm>
#include <cstdio>

namespace zr4rt::display {
namespace {

constexpr uint32_t kFormatB8G8R8A8Unorm = 44;
constexpr uint32_t kColourSpaceSrgbNonlinear = 0;
constexpr uint32_t kModeImmediate = 0, kModeMailbox = 1, kModeFifo = 2;
constexpr double kAspect4x3 = 4.0 / 3.0;
constexpr double kAspect32x9 = 32.0 / 9.0;
// A view aspect counts as wide only when it is more than 0.01 above 4:3, so a 4:3 value that
// picked up rounding error still falls back to the game's own ratio.
constexpr double kWideAspect = kAspect4x3 + 0.01;
// A movie that has shown a frame within the last quarter second keeps the view at 4:3.
constexpr int64_t kMovieFrameRecentNs = 250000000;
// The count is compared before it is incremented, so the reset happens on the tenth timeout in a
// row. It then repeats on every later timeout until a wait completes.
constexpr uint32_t kTimeoutsBeforeGivingUp = 9;
constexpr uint64_t kFramesPerReport = 600;

bool offers(const std::vector<uint32_t>& offered, uint32_t mode) {
    return std::find(offered.begin(), offered.end(), mode) != offered.end();
}

}  // namespace

bool headless_requested(const char* value) { return value != nullptr && value[0] != '\0' && value[0] != '0'; }

std::optional<DeviceChoice> choose_device(const std::vector<DeviceFamilies>& devices) {
    std::optional<DeviceChoice> choice;
    // Every candidate scores at least 1, so the first usable device always beats the starting 0.
    // Because the comparison is strict, a later device with an equal score never replaces it.
    int best = 0;
    for (size_t d = 0; d < devices.size(); ++d) {
        const auto& families = devices[d].families;
        for (uint32_t f = 0; f < families.size(); ++f) {
            if (!families[f].graphics || !families[f].presents) continue;
            const int score = devices[d].discrete ? 2 : 1;
            if (score > best) {
                best = score;
                choice = DeviceChoice{d, f};
            }
            break;  // only a device's first usable family is its candidate
        }
    }
    return choice;
}

bool want_present_wait(const std::vector<std::string>& extensions, bool (*features)(void*), void* user) {
    const bool id = std::find(extensions.begin(), extensions.end(), "VK_KHR_present_id") != extensions.end();
    const bool wait = std::find(extensions.begin(), extensions.end(), "VK_KHR_present_wait") != extensions.end();
    return id && wait && features(user);
}

uint32_t swapchain_image_count(uint32_t min_images, uint32_t max_images) {
    // The request is three images unless the driver's minimum is four or more. A maximum of 0
    // means no upper limit. Examples: min 2, max 3 gives 3; min 2, max 0 gives 3; min 5, max 8
    // gives 5.
    uint32_t count = min_images >= 4 ? min_images : 3;
    if (max_images != 0) count = std::min(count, max_images);
    return count;
}

// Any other vsync value, the empty string included, gets FIFO. Vulkan requires every surface to
// offer FIFO, which is also why it is the fallback.
uint32_t choose_present_mode(const std::string& vsync, const std::vector<uint32_t>& offered) {
    if (vsync == "mailbox") return offers(offered, kModeMailbox) ? kModeMailbox : kModeFifo;
    if (vsync == "off") {
        if (offers(offered, kModeImmediate)) return kModeImmediate;
        return offers(offered, kModeMailbox) ? kModeMailbox : kModeFifo;
    }
    return kModeFifo;
}

SurfaceFormat choose_surface_format(const std::vector<SurfaceFormat>& listed) {
    if (listed.empty()) return {kFormatB8G8R8A8Unorm, kColourSpaceSrgbNonlinear};
    SurfaceFormat chosen = listed.front();
    for (size_t i = 1; i < listed.size(); ++i)
        if (listed[i].format == kFormatB8G8R8A8Unorm) chosen = listed[i];
    return chosen;
}

void choose_extent(uint32_t current_width, uint32_t current_height, int pixel_width, int pixel_height,
                   uint32_t* width, uint32_t* height) {
    if (current_width == 0xFFFFFFFFu) {
        *width = static_cast<uint32_t>(std::max(pixel_width, 1));
        *height = static_cast<uint32_t>(std::max(pixel_height, 1));
    } else {
        *width = current_width;
        *height = current_height;
    }
}

Destination fit_destination(const FitInputs& in) {
    const uint32_t W = in.window_width, H = in.window_height;
    Destination dst;
    // A minimised window has no room: nothing is shown (and "stretch" would divide 0 by 0).
    if (W == 0 || H == 0) return dst;
    // The variable a is the picture's width over height. Example: a 640x480 game gives 4:3.
    double a;
    if (in.aspect == "stretch") {
        a = double(W) / double(H);
    } else if (in.view_aspect > kWideAspect) {
        a = in.view_aspect;
    } else {
        a = double(in.game_width) / double(in.game_height);
    }
    // Truncated, but with a millionth of a pixel of slack: W / (W / H) lands a hair below H for some
    // sizes, which would leave the window's bottom row black in "stretch" and in a wide view at the
    // window's own ratio. No true fraction of these sizes and ratios comes that close to a whole pixel.
    constexpr double kSlack = 1e-6;
    const auto h = static_cast<uint32_t>(double(W) / a + kSlack);
    const auto w = static_cast<uint32_t>(double(H) * a + kSlack);
    // Example: a 1920x1080 window with a = 4/3 gives h = 1440, which exceeds 1080. The picture is
    // then 1440x1080 at x0 = 240, y0 = 0.
    if (H < h) {
        dst.width = w;
        dst.height = H;
    } else {
        dst.width = W;
        dst.height = h;
    }
    // Example: 640x480 content in a 1920x1080 window gives k = min(3, 2) = 2, so the picture is
    // 1280x960 at (320, 60). When the content is larger than the window, k is 0 and the aspect fit
    // stays.
    if (in.upscaler == 2) {
        const uint32_t k = std::min(W / std::max(in.content_width, 1u), H / std::max(in.content_height, 1u));
        if (k >= 1) {
            dst.width = k * in.content_width;
            dst.height = k * in.content_height;
        }
    }
    dst.x0 = (W - dst.width) / 2;
    dst.y0 = (H - dst.height) / 2;
    return dst;
}

double view_aspect_of(const AspectInputs& in) {
    // Only a game size that is exactly 4:3 can widen the view. Example: 640x480 passes, while
    // 720x480 stays at 4:3.
    if (in.game_width * 3u != in.game_height * 4u) return kAspect4x3;
    if (in.movie_open && in.now_ns - in.last_movie_frame_ns < kMovieFrameRecentNs) return kAspect4x3;
    double result = kAspect4x3;
    if (in.aspect == "16:9") {
        result = 16.0 / 9.0;
    } else if (in.aspect == "16:10") {
        result = 1.6;
    } else if (in.aspect == "21:9") {
        result = 7.0 / 3.0;
    } else if (in.aspect == "32:9") {
        result = kAspect32x9;
    } else if (in.aspect == "auto") {
        if (in.view_width != 0 && in.view_height != 0) result = double(in.view_width) / double(in.view_height);
    }
    // Example: "auto" on a 4096x1024 view (ratio 4.0) is cut to 32:9. An unrecognised setting
    // stays at 4:3.
    return std::clamp(result, kAspect4x3, kAspect32x9);
}

bool present_wait_step(PresentWaitState& s, PresentWaitResult result, int64_t now_ns, uint64_t last_present_id,
                       double refresh_hz, std::string* report) {
    if (result == PresentWaitResult::timed_out) {
        // A present that never completes (a hidden or minimised window) is given up after ten waits in a
        // row, and the next completion is not measured against a time from before it.
        if (s.timeouts++ >= kTimeoutsBeforeGivingUp) {
            s.next_id = last_present_id + 1;
            s.have_previous = false;
        }
        return false;
    }
    bool due = false;
    // A failed wait is not measured, but it still advances next_id and ends the timeout run below.
    // The late threshold is one and a half refreshes: 25 ms at 60 Hz, and 25 ms when no usable
    // rate is known.
    if (result == PresentWaitResult::completed && s.have_previous) {
        const double gap_ms = double(now_ns - s.previous_ns) / 1e6;
        const double late_ms = refresh_hz > 1.0 ? 1500.0 / refresh_hz : 25.0;
        if (gap_ms > late_ms) ++s.late;
        s.longest_ms = std::max(s.longest_ms, gap_ms);
        // The measured count never resets. Each 600th completed gap produces the report and clears
        // the late count and the longest gap.
        if (++s.measured % kFramesPerReport == 0) {
            char line[160];
            std::snprintf(line, sizeof line, "display: on screen: %llu of 600 frames a refresh or more late, longest %.1f ms",
                          static_cast<unsigned long long>(s.late), s.longest_ms);
            if (report != nullptr) *report = line;
            s.late = 0;
            s.longest_ms = 0.0;
            due = true;
        }
    }
    s.have_previous = true;
    s.previous_ns = now_ns;
    ++s.next_id;
    s.timeouts = 0;
    return due;
}

void present_wait_run(const PresentWaitOps& ops, PresentWaitState& state) {
    while (ops.running(ops.user)) {
        // Polls every 1 ms until the id being waited on has actually been presented, checking
        // running on each pass so that shutdown is never held up here.
        while (ops.last_present_id(ops.user) < state.next_id) {
            if (!ops.running(ops.user)) return;
            ops.sleep_1ms(ops.user);
        }
        const PresentWaitResult result = ops.wait(ops.user, state.next_id);
        std::string line;
        if (present_wait_step(state, result, ops.now_ns(ops.user), ops.last_present_id(ops.user),
                              ops.refresh_hz(ops.user), &line))
            ops.report(ops.user, line);
    }
}

}  // namespace zr4rt::display
