// The audio processor entries the device dispatcher calls, as plain stand-ins for the ThreadSanitizer
// build of the dispatcher alone (the processor and its mixer have their own TSan build in tests/apu).
#include "zr4rt/hw.hpp"

namespace zr4rt::hw {

void apu::register_write(uint32_t, uint32_t, uint32_t) {}
void log_apu_stats() {}

}  // namespace zr4rt::hw
