// The input and audio-output entries the display's start-up and event loop call. Their homes are the
// input and audio units; neighbours_default.cpp holds the least behaviour used until those are linked in.
#pragma once

union SDL_Event;

namespace zr4rt::input {
// Reads the controls settings and opens the connected gamepads; once, after the window exists.
void init();
// Updates the input state from one window-system event; every event goes here first.
void pump(const SDL_Event& event);
// Reads the open gamepads' buttons and axes.
void refresh();
}  // namespace zr4rt::input

namespace zr4rt::hw::apu {
// Opens the default playback device once (48 kHz float stereo) or logs why the game stays silent.
void open_output();
}  // namespace zr4rt::hw::apu
