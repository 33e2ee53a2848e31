// Starting the runtime's own detached host threads (timers, ticks, devices, the mixer).
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "zr4rt/log.hpp"

namespace zr4rt {

// Starts `body` on a detached host thread. The runtime cannot go on without these threads, and the host
// refusing one (out of threads, or of memory for its stack) is the exhausted-resource stop, 74, not an
// exception that nothing up the call chain expects and that would end the run without a word.
template <typename Body>
void start_runtime_thread(const char* what, Body&& body) {
    try {
        std::thread(std::forward<Body>(body)).detach();
    } catch (const std::system_error& e) {
        fatal(74, std::string("cannot start the ") + what + " thread: " + e.what());
    }
}

}  // namespace zr4rt
