// Touching guest memory from tests, and expecting a touch to fault.
#pragma once

#include <csignal>
#include <cstdint>

#include "zr4rt/mem.hpp"

namespace zr4test {

inline volatile uint8_t& guest_byte(uint32_t address) {
    return *reinterpret_cast<volatile uint8_t*>(zr4_mem + address);
}

// A read the compiler cannot drop.
inline void read_guest(uint32_t address) {
    uint8_t value = guest_byte(address);
    (void)value;
}

inline void write_guest(uint32_t address) { guest_byte(address) = 1; }

// Sanitizer builds catch SIGSEGV themselves; the fault tests want the plain signal.
inline void default_fault_handling() { std::signal(SIGSEGV, SIG_DFL); }

}  // namespace zr4test

// Each runs the access in a child process, which must die of SIGSEGV.
#define EXPECT_READ_FAULTS(address)                                                              \
    EXPECT_EXIT((zr4test::default_fault_handling(), zr4test::read_guest(address)),              \
                ::testing::KilledBySignal(SIGSEGV), "")
#define EXPECT_WRITE_FAULTS(address)                                                             \
    EXPECT_EXIT((zr4test::default_fault_handling(), zr4test::write_guest(address)),             \
                ::testing::KilledBySignal(SIGSEGV), "")
