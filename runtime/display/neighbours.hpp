// The input and audio-output entries the display's start-up and event loop call: the input unit's
// init/pump/refresh and the audio processor's output.
#pragma once

#include "zr4rt/hw.hpp"
#include "zr4rt/input.hpp"
