// The main thread's event loop and the small presentation state other units consult: the view aspect,
// the movie notes and the game's render size.
#include <SDL.h>
#include <algorithm>
#include <cstdio>
#include <time.h>
#include <unistd.h>

#include "display/choices.hpp"
#include "display/neighbours.hpp"
#include "display/sdl_layer.hpp"
#include "display/state.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::display {
namespace {

constexpr long kHeadlessPassNs = 20000000;
constexpr int kEventWaitMs = 4;

void sleep_ns(long ns) {
    timespec left{0, ns};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) != 0) {
    }
}

[[noreturn]] void end_run_on_close() {
    log("display: window closed: ending the run");
    log_close();
    // Nothing the process buffered may be lost; destructors and exit handlers must not run while game
    // and device threads still use runtime state.
    std::fflush(nullptr);
    _exit(0);
}

void handle_event(State& s, const SDL_Event& event) {
    input::pump(event);
    const sdl::EventInfo info = sdl::classify(event);
    if (info.kind == sdl::EventKind::mouse_button_down || info.kind == sdl::EventKind::focus_gained)
        sdl::set_relative_mouse(s.window, true);
    else if (info.kind == sdl::EventKind::focus_lost)
        sdl::set_relative_mouse(s.window, false);
    switch (info.kind) {
        case sdl::EventKind::pixel_size_changed: s.rebuild_needed.store(true); break;
        case sdl::EventKind::quit: end_run_on_close();
        case sdl::EventKind::display_changed: update_refresh_rate(); break;
        default: break;
    }
    if (info.kind == sdl::EventKind::key_down && !info.repeat && (info.f11 || (info.enter && info.alt)))
        apply_window_mode(sdl::is_fullscreen(s.window) ? "windowed" : "borderless");
}

}  // namespace

bool run_events(bool (*done)()) {
    if (done()) return true;
    State& s = state();
    while (!s.active.load()) {
        sleep_ns(kHeadlessPassNs);
        if (done()) return true;
    }
    // Gamepads and the game's end are looked at after every quiet wait, and also every 4 ms while a
    // stream of events (a fast mouse) would otherwise keep the loop from ever being quiet.
    // Each wait ends no later than 4 ms after the last refresh, so a refresh is never more than one
    // event's handling late.
    int64_t last_refresh = steady_ns();
    for (;;) {
        SDL_Event event;
        const int64_t left_ns = kEventSliceNs - (steady_ns() - last_refresh);
        const int wait_ms = left_ns <= 0 ? 0 : std::min<int>(kEventWaitMs, int((left_ns + 999999) / 1000000));
        const bool got = sdl::wait_event(&event, wait_ms);
        if (got) handle_event(s, event);
        const int64_t now = steady_ns();
        if (!refresh_due(!got, now, last_refresh)) continue;
        last_refresh = now;
        input::refresh();
        if (done()) return true;
    }
}

double view_aspect() {
    State& s = state();
    AspectInputs in;
    in.game_width = s.game_width.load();
    in.game_height = s.game_height.load();
    in.movie_open = s.movie_open.load();
    in.last_movie_frame_ns = s.last_movie_frame.load();
    in.now_ns = steady_ns();
    in.aspect = settings().aspect;
    in.view_width = s.view_width.load();
    in.view_height = s.view_height.load();
    return view_aspect_of(in);
}

void note_movie_opened(bool open) { state().movie_open.store(open); }
void note_movie_decoded() { state().last_movie_frame.store(steady_ns()); }

void set_game_size(uint32_t width, uint32_t height) {
    State& s = state();
    if (width == s.game_width.load() && height == s.game_height.load()) return;
    s.game_width.store(width);
    s.game_height.store(height);
    log("display: the game renders at %ux%u", width, height);
}

void game_size(uint32_t* width, uint32_t* height) {
    State& s = state();
    *width = s.game_width.load();
    *height = s.game_height.load();
}

}  // namespace zr4rt::display
