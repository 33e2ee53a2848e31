/*
 * Wraps each SDL2 call the display, input and audio units need behind plain functions, so no other
 * unit includes SDL headers. It turns SDL's conventions (0 on success from SDL_InitSubSystem,
 * SDL_bool from the Vulkan helpers) into bools and null handles. classify reduces an SDL_Event to
 * the few facts the display acts on. Order matters: hints before init_video, a window only after
 * video starts, and Vulkan calls only on a window created with the Vulkan flag.
 */
#include "display/sdl_layer.hpp"

#include <SDL.h>
#include <SDL_vulkan.h>

namespace zr4rt::sdl {

// SDL reads these hints when video starts, so they must be set before init_video.
void set_app_metadata(const char* name, const char* identifier) {
    SDL_SetHint(SDL_HINT_APP_NAME, name);
    // The window class is what desktops match the window to its launcher entry by.
    SDL_SetHint("SDL_VIDEO_X11_WMCLASS", identifier);
    SDL_SetHint("SDL_VIDEO_WAYLAND_WMCLASS", identifier);
}

// SDL_InitSubSystem returns 0 on success and a negative value on error. Each call adds to SDL's
// per-subsystem reference count.
bool init_video() { return SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0; }
bool init_game_controllers() { return SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS) == 0; }
bool init_audio() { return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }
// Returns a copy. A caller's c_str() on the temporary stays valid until the end of its full
// expression, which is enough for fail(sdl::error().c_str()).
std::string error() { return SDL_GetError(); }

SDL_Window* create_window(const std::string& title, uint32_t width, uint32_t height, bool hidden) {
    // The Vulkan flag is always set because surface creation needs it. Hidden windows are not
    // resizable; shown ones are.
    const Uint32 flags = SDL_WINDOW_VULKAN | (hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_RESIZABLE);
    return SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, int(width), int(height),
                            flags);
}

void destroy_window(SDL_Window* window) { SDL_DestroyWindow(window); }

bool set_icon_from_bmp(SDL_Window* window, const std::string& path) {
    SDL_Surface* icon = SDL_LoadBMP(path.c_str());
    if (icon == nullptr) {
        // Clears the message so a later error() does not report this quiet icon failure.
        SDL_ClearError();
        return false;
    }
    SDL_SetWindowIcon(window, icon);
    SDL_FreeSurface(icon);
    return true;
}

std::vector<const char*> vulkan_instance_extensions(SDL_Window* window) {
    unsigned count = 0;
    // Two-call pattern. Either failing call gives an empty list, which init treats as fatal.
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) return {};
    std::vector<const char*> names(count);
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, names.data())) return {};
    names.resize(count);
    return names;
}

VkSurfaceKHR create_surface(SDL_Window* window, VkInstance instance) {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    // A false SDL_bool becomes a null handle, the single failure signal init checks.
    if (!SDL_Vulkan_CreateSurface(window, instance, &surface)) return VK_NULL_HANDLE;
    return surface;
}

// Pixels, which can differ from the window's screen units on high-DPI displays. build_swapchain
// uses it only when the surface leaves the extent to the application.
void drawable_size(SDL_Window* window, int* width, int* height) { SDL_Vulkan_GetDrawableSize(window, width, height); }

double refresh_hz(SDL_Window* window) {
    // A negative index means SDL could not tell which display holds the window.
    const int index = SDL_GetWindowDisplayIndex(window);
    SDL_DisplayMode mode;
    if (index < 0 || SDL_GetCurrentDisplayMode(index, &mode) != 0) return 0.0;
    return double(mode.refresh_rate);  // this library reports whole Hz; 0 when unknown
}

void set_window_mode(SDL_Window* window, WindowMode mode) {
    switch (mode) {
        // Switching to the desktop mode first keeps exclusive fullscreen at the desktop
        // resolution. If the index or mode query fails, it still goes fullscreen with whatever
        // mode the window already has.
        case WindowMode::exclusive: {
            SDL_DisplayMode desktop;
            const int index = SDL_GetWindowDisplayIndex(window);
            if (index >= 0 && SDL_GetDesktopDisplayMode(index, &desktop) == 0) SDL_SetWindowDisplayMode(window, &desktop);
            SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN);
            break;
        }
        case WindowMode::borderless:
            SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
            break;
        case WindowMode::windowed:
            SDL_SetWindowFullscreen(window, 0);
            break;
    }
}

// FULLSCREEN_DESKTOP includes the FULLSCREEN bit, so borderless also counts as fullscreen and the
// F11 toggle takes it back to windowed.
bool is_fullscreen(SDL_Window* window) { return (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0; }

// The window argument is unused: SDL's relative mouse mode is global.
void set_relative_mouse(SDL_Window*, bool on) { SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE); }

// SDL_WaitEventTimeout gives 1 with an event, and 0 on timeout or error; both 0 cases become
// false.
bool wait_event(SDL_Event* event, int timeout_ms) { return SDL_WaitEventTimeout(event, timeout_ms) == 1; }

// Events not listed stay `other` with every flag false. Closing the window maps to quit, like
// SDL_QUIT. Only key_down fills the key flags; Alt+Return, for example, gives kind key_down with
// enter and alt true.
EventInfo classify(const SDL_Event& event) {
    EventInfo info;
    switch (event.type) {
        case SDL_QUIT:
            info.kind = EventKind::quit;
            break;
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
                case SDL_WINDOWEVENT_CLOSE: info.kind = EventKind::quit; break;
                case SDL_WINDOWEVENT_SIZE_CHANGED: info.kind = EventKind::pixel_size_changed; break;
                case SDL_WINDOWEVENT_DISPLAY_CHANGED: info.kind = EventKind::display_changed; break;
                case SDL_WINDOWEVENT_FOCUS_GAINED: info.kind = EventKind::focus_gained; break;
                case SDL_WINDOWEVENT_FOCUS_LOST: info.kind = EventKind::focus_lost; break;
                default: break;
            }
            break;
        case SDL_MOUSEBUTTONDOWN:
            info.kind = EventKind::mouse_button_down;
            break;
        case SDL_KEYDOWN:
            info.kind = EventKind::key_down;
            info.repeat = event.key.repeat != 0;
            info.f11 = event.key.keysym.sym == SDLK_F11;
            info.enter = event.key.keysym.sym == SDLK_RETURN;
            // KMOD_ALT covers both the left and right Alt bits.
            info.alt = (event.key.keysym.mod & KMOD_ALT) != 0;
            break;
        default:
            break;
    }
    return info;
}

}  // namespace zr4rt::sdl
