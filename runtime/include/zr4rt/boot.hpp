// Start-up: turns a disc and a built game library into a running game, and the crash handler the
// runner installs before it.
#pragma once

#include <string>

namespace zr4rt::boot {

struct Options {
    std::string iso;   // disc image or extracted disc folder
    std::string game;  // the built game library
};

// Runs the game until no guest thread is left. Returns the process exit status: 0 when every guest
// thread has ended, 2 when the disc, its executable or the game library cannot be opened, 74 when the
// main guest thread cannot be created. Every other end of the run ends the process directly.
// Called once per process, on the main thread, after the configuration record is filled.
int run(const Options& options);

// The report on standard error for a host fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE), on an alternate
// signal stack; the process then ends with 74 (75 for a fault while reporting).
void install_crash_handler();

}  // namespace zr4rt::boot
