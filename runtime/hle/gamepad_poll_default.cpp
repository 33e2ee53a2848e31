// The least form of the gamepad hot-plug poll, until the controller handlers exist. Weak: their own
// definition replaces it at link time. Without it the game's port words keep what the game stored.
#include "zr4rt/hw.hpp"

namespace zr4rt::hle {

__attribute__((weak)) void poll_gamepad_ports() {}

}  // namespace zr4rt::hle
