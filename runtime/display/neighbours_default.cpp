// The least behaviour of input and audio output while their units are not part of the library: no
// controller state and no sound, nothing else changes. Weak, so the real definitions replace them.
#include "display/neighbours.hpp"

namespace zr4rt::input {
__attribute__((weak)) void init() {}
__attribute__((weak)) void pump(const SDL_Event&) {}
__attribute__((weak)) void refresh() {}
}  // namespace zr4rt::input

namespace zr4rt::hw::apu {
__attribute__((weak)) void open_output() {}
}  // namespace zr4rt::hw::apu
