// Guest buffers named by a kernel call's arguments: an address plus a length that the game chose. The
// window is exactly 4 GiB, so a span that runs past its end would reach host memory beyond it.
#pragma once

#include <cstdint>

#include "zr4rt/guest.h"

namespace zr4rt::services {

// True when [address, address + length) lies inside the 4 GiB guest window.
inline bool span_in_guest(uint32_t address, uint64_t length) {
    return uint64_t{address} + length <= (uint64_t{1} << 32);
}

inline uint8_t* guest_bytes(uint32_t address) { return zr4_mem + address; }

}  // namespace zr4rt::services
