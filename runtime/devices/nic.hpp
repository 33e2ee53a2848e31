// The network card beyond what the device dispatcher calls (zr4rt/hw.hpp): delivering one frame into
// the guest's receive ring, and the card's counters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr4rt::hw {

// Puts one frame into the receive ring; true when it was delivered (a refusal sets status bit 2).
bool nic_receive_frame(const uint8_t* frame, size_t length);

struct NicCounters {
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t refused = 0;
};
NicCounters nic_counters();

}  // namespace zr4rt::hw

namespace zr4rt::net {
// Where the card's complete frames go; null restores the relay (zr4rt::net::send_frame).
void set_transmit_hook(void (*hook)(const uint8_t* frame, size_t length));
}  // namespace zr4rt::net
