// The network card entries the device dispatcher calls, as plain stand-ins for the ThreadSanitizer build
// of the dispatcher alone (the card itself, with the relay behind it, is not part of that build), and the
// gamepad poll of the tick.
#include <cstring>

#include "zr4rt/hw.hpp"
#include "zr4rt/mem.hpp"

namespace zr4rt::hw {

void nic_reset() {
    std::memset(zr4_mem + 0xFEF00000u, 0, 0x400);
}
void nic_register_write(uint32_t, uint32_t, uint32_t) {}
void nic_pump_receive() {}

}  // namespace zr4rt::hw

// The gamepad poll belongs to the game-function handlers, which this build leaves out too.
namespace zr4rt::hle {
void poll_gamepad_ports() {}
}  // namespace zr4rt::hle
