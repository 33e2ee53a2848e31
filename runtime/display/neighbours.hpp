// The input and audio-output entries the display's start-up and event loop call. Their homes are the
// input unit (zr4rt/input.hpp) and the audio unit; neighbours_default.cpp holds the least behaviour of
// the audio output used until that unit is linked in.
#pragma once

#include "zr4rt/input.hpp"

namespace zr4rt::hw::apu {
// Opens the default playback device once (48 kHz float stereo) or logs why the game stays silent.
void open_output();
}  // namespace zr4rt::hw::apu
