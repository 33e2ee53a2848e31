// State dumps: every guest thread's host and guest state, and chosen guest memory words, on standard
// error in rounds started by ZR4_DUMP_AFTER; the wait-state dump that SIGUSR1 asks the devices for.
#pragma once

#include <cstdint>

namespace zr4rt::dump {

// The words ZR4_DUMP_MEM asks for: a hexadecimal guest address, then optionally ':' and a decimal count
// (8 without one, at most 64, 0 for none). Unset or empty: no words.
struct MemorySpec {
    uint64_t address = 0;
    uint32_t count = 0;
};
MemorySpec parse_memory_spec(const char* text);

// The number of rounds ZR4_DUMP_REPEAT asks for: 3 when unset or empty, at least 1.
long parse_repeat(const char* text);

// The dump thread's body: `repeat` rounds, the first after `delay` seconds and each later one a second
// after the one before; every round writes "dump: ---", the memory words and one line set per guest
// thread, which each thread writes from its own SIGRTMIN+2 handler.
void run_rounds(long delay, long repeat);

// Installs the SIGRTMIN+2 handler that writes the signalled thread's lines.
void install_thread_dump_handler();

}  // namespace zr4rt::dump
