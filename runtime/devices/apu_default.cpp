// The least form of the audio processor's register unit, until it exists. Both definitions are weak: the
// unit's own replace them at link time. Without it a store to the audio processor's window is plain
// memory and there are no statistics to log.
#include "zr4rt/hw.hpp"

namespace zr4rt::hw {

__attribute__((weak)) void apu::register_write(uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) void log_apu_stats() {}

}  // namespace zr4rt::hw
