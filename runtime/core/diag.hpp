// Helpers shared by the crash report, the state dumps and the profiler. Everything here that a signal
// handler calls is async-signal-safe: plain system calls on caller-owned buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr4rt::diag {

// Writes all of the text to standard error with write(2); a failed write drops the rest.
void write_stderr(const char* text, size_t length);
void write_stderr(const char* text);

// Reads the u32 at a guest address without ever faulting: false when the guest window is not set up,
// the word would reach past 4 GiB, or its page is not mapped. The diagnostics read guest stacks and
// memory words that the game may have pointed anywhere; a report must not crash the run it describes.
bool read_guest_u32(uint64_t address, uint32_t* value);

// Loads the unwinder that backtrace() uses. Its first call loads a library, which is not safe inside
// a signal handler, so every unit that calls backtrace() from a handler calls this when it installs it.
void preload_backtrace();

// Sleeps for the seconds given (nothing when not positive), resuming after signals until the time is up.
void sleep_seconds(double seconds);

}  // namespace zr4rt::diag
