// The display's decisions that depend only on what the driver, the window system and the settings
// report: which GPU and queue family, how many swapchain images, which present mode and format, where
// the picture goes in the window, the view aspect, and the bookkeeping of the present-wait thread.
// Kept free of Vulkan and SDL calls so each rule can be checked against made-up device lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zr4rt::display {

// ZR4_HEADLESS counts when set, non-empty and not beginning with '0'.
bool headless_requested(const char* value);

// One physical device as the choice sees it: its type and, per queue family in index order, whether
// the family draws and whether it can present to the window's surface.
struct DeviceFamilies {
    bool discrete = false;
    struct Family {
        bool graphics = false;
        bool presents = false;
    };
    std::vector<Family> families;
};
struct DeviceChoice {
    size_t device = 0;
    uint32_t family = 0;
};
// A device's candidate is its first family that draws and presents; discrete GPUs score above the rest
// and among equal scores the earliest device wins.
std::optional<DeviceChoice> choose_device(const std::vector<DeviceFamilies>& devices);

// Present id and present wait are used only when the device lists both extensions and supports both
// features; `features` is asked only when both extensions are listed.
bool want_present_wait(const std::vector<std::string>& extensions, bool (*features)(void*), void* user);

uint32_t swapchain_image_count(uint32_t min_images, uint32_t max_images);

// Present modes by their Vulkan values (0 immediate, 1 mailbox, 2 FIFO).
uint32_t choose_present_mode(const std::string& vsync, const std::vector<uint32_t>& offered);

struct SurfaceFormat {
    uint32_t format = 0;
    uint32_t colour_space = 0;
};
// B8G8R8A8_UNORM when nothing is listed; otherwise the first entry, replaced by each later entry of
// that format, so the last B8G8R8A8_UNORM entry wins with its colour space.
SurfaceFormat choose_surface_format(const std::vector<SurfaceFormat>& listed);

// The surface's current extent, or the window's pixel size (each at least 1) when the surface leaves
// the size to the swapchain (width 0xFFFFFFFF).
void choose_extent(uint32_t current_width, uint32_t current_height, int pixel_width, int pixel_height,
                   uint32_t* width, uint32_t* height);

// Where the game's picture lands inside a W x H swapchain image.
struct Destination {
    uint32_t width = 0, height = 0, x0 = 0, y0 = 0;
};
struct FitInputs {
    uint32_t window_width = 0, window_height = 0;
    uint32_t content_width = 0, content_height = 0;
    std::string aspect;          // graphics.aspect
    double view_aspect = 4.0 / 3.0;
    uint32_t game_width = 640, game_height = 480;
    int32_t upscaler = 0;        // 2: whole multiples of the content size
};
Destination fit_destination(const FitInputs& in);

// What the view aspect depends on, read at one instant.
struct AspectInputs {
    uint32_t game_width = 640, game_height = 480;
    bool movie_open = false;
    int64_t last_movie_frame_ns = 0;
    int64_t now_ns = 0;
    std::string aspect;
    uint32_t view_width = 0, view_height = 0;
};
double view_aspect_of(const AspectInputs& in);

// The present-wait thread's bookkeeping between two waits for one present id.
enum class PresentWaitResult { completed, timed_out, failed };
struct PresentWaitState {
    uint64_t next_id = 1;
    bool have_previous = false;
    int64_t previous_ns = 0;
    uint32_t timeouts = 0;
    uint64_t late = 0;
    double longest_ms = 0.0;
    uint64_t measured = 0;
};
// Takes one wait's outcome at steady time now_ns. Fills `report` (and returns true) when a 600-frame
// summary line is due.
bool present_wait_step(PresentWaitState& state, PresentWaitResult result, int64_t now_ns, uint64_t last_present_id,
                       double refresh_hz, std::string* report);

// The present-wait thread's loop over injected operations; the product's `running` never ends it.
struct PresentWaitOps {
    bool (*running)(void* user);
    uint64_t (*last_present_id)(void* user);
    void (*sleep_1ms)(void* user);
    PresentWaitResult (*wait)(void* user, uint64_t id);  // 20 ms time-out, under the swapchain mutex
    int64_t (*now_ns)(void* user);
    double (*refresh_hz)(void* user);
    void (*report)(void* user, const std::string& line);
    void* user;
};
void present_wait_run(const PresentWaitOps& ops, PresentWaitState& state);

// The event loop refreshes input and asks whether the game has ended after every quiet 4 ms wait, and
// also whenever 4 ms have passed since the last time while events keep arriving.
constexpr int64_t kEventSliceNs = 4000000;
inline bool refresh_due(bool waited_without_event, int64_t now_ns, int64_t last_refresh_ns) {
    return waited_without_event || now_ns - last_refresh_ns >= kEventSliceNs;
}

}  // namespace zr4rt::display
