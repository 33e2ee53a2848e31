// The one place that speaks to the window system library. The display, input and audio units go
// through these calls, so moving to another version of the library stays inside sdl_layer.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <vulkan/vulkan_core.h>

struct SDL_Window;
union SDL_Event;

namespace zr4rt::sdl {

// Name and identifier the desktop shows for the game's window; before the video subsystem starts.
void set_app_metadata(const char* name, const char* identifier);

// Subsystems (reference-counted by the library): one for video with events, one for game controllers
// with events, one for audio. False with error() telling why.
bool init_video();
bool init_game_controllers();
bool init_audio();
std::string error();

// A Vulkan-capable window of width x height screen units: hidden, or shown and resizable.
SDL_Window* create_window(const std::string& title, uint32_t width, uint32_t height, bool hidden);
void destroy_window(SDL_Window* window);
// Sets the window icon from a BMP file; false (quietly) when the file cannot be read.
bool set_icon_from_bmp(SDL_Window* window, const std::string& path);

std::vector<const char*> vulkan_instance_extensions(SDL_Window* window);
VkSurfaceKHR create_surface(SDL_Window* window, VkInstance instance);
void drawable_size(SDL_Window* window, int* width, int* height);

// Refresh rate of the current mode of the display holding the window, 0 when it reports none.
double refresh_hz(SDL_Window* window);

enum class WindowMode { windowed, borderless, exclusive };
// Exclusive uses the desktop mode of the window's display, borderless the desktop without a mode change.
void set_window_mode(SDL_Window* window, WindowMode mode);
bool is_fullscreen(SDL_Window* window);
void set_relative_mouse(SDL_Window* window, bool on);

// Waits up to timeout_ms for the next event; false when none arrived.
bool wait_event(SDL_Event* event, int timeout_ms);

// What the display needs to know of one event.
enum class EventKind {
    other,
    quit,                // quit request or window close
    pixel_size_changed,  // the drawable changed size
    display_changed,     // the window moved to another display
    focus_gained,
    focus_lost,
    mouse_button_down,
    key_down,
};
struct EventInfo {
    EventKind kind = EventKind::other;
    bool repeat = false;  // key_down only: an auto-repeat
    bool f11 = false;
    bool enter = false;   // Return (not the keypad's Enter)
    bool alt = false;     // either Alt key held
};
EventInfo classify(const SDL_Event& event);

}  // namespace zr4rt::sdl
