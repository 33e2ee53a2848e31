// The run log and the fatal stop: every part of the runtime reports through these, and the runner
// opens the log before anything else runs.
#pragma once

#include <string>

namespace zr4rt {

// Opens (creates or truncates) the run log, creating missing parent folders. On failure fills `error`
// and keeps the previously open log, if any.
bool log_open(const std::string& path, std::string& error);

// Closes the log; later log() calls write nothing. Used on the paths that end the process on an event.
void log_close();

// One line "[seconds] text", flushed at once. Dropped when no log is open.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The fatal context provider describes what the runtime was doing (e.g. the kernel call in progress);
// its text is appended to every fatal message. Null removes it.
void set_fatal_context(std::string (*provider)());

// Ends the process with `code` after writing the message to the log and to standard error.
// Runs no exit handlers or static destructors: other threads may still be using runtime state.
[[noreturn]] void fatal(int code, const std::string& message);

}  // namespace zr4rt
