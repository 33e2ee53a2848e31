// The crash report's per-thread part.
#pragma once

namespace zr4rt::boot {

// Gives the calling thread an alternate signal stack of its own for the crash report. An alternate
// stack belongs to one thread: install_crash_handler() sets up the calling (main) thread's, and a
// thread without one cannot report the overflow of its own stack (the fault kills the process without
// a word). Guest threads, whose host stacks hold the frames of generated code, call this when they
// start; the stack is released when the thread ends. Calling it twice on a thread does nothing more.
void install_thread_crash_stack();

}  // namespace zr4rt::boot
