// The least behaviour of audio output while its unit is not part of the library: no sound, nothing else
// changes. Weak, so the real definition replaces it.
#include "display/neighbours.hpp"

namespace zr4rt::hw::apu {
__attribute__((weak)) void open_output() {}
}  // namespace zr4rt::hw::apu
