// The host's x87 control and status words as the processor holds them right now, for tests that check
// which floating-point state runtime code ran in and what it left for the guest.
#pragma once

#include <cstdint>

namespace zr4test {

inline uint16_t host_fcw() {
    uint16_t cw;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}

inline uint16_t host_fsw() {
    uint16_t sw;
    asm volatile("fnstsw %0" : "=m"(sw));
    return sw;
}

inline void set_host_fcw(uint16_t cw) { asm volatile("fldcw %0" : : "m"(cw)); }

}  // namespace zr4test
