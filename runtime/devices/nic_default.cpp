// The least form of the network card, until its unit exists. Every definition is weak: the card's own
// replace them at link time. Without it the card's registers read as cleared, stores to them are plain
// memory, and no frame is ever received.
#include <cstring>

#include "zr4rt/hw.hpp"
#include "zr4rt/mem.hpp"

namespace zr4rt::hw {

__attribute__((weak)) void nic_reset() {
    std::memset(zr4_mem + 0xFEF00000u, 0, 0x400);
}
__attribute__((weak)) void nic_register_write(uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) void nic_pump_receive() {}

}  // namespace zr4rt::hw
