// Guest exception landings: a jump to a catch continuation unwinds the host stack (longjmp) to the
// generated function whose guest frame owns that continuation.
#pragma once

#include <cstdint>

#include "zr4rt/guest.h"

namespace zr4rt::eh {

// Installs the game library's sorted continuation addresses (start-up, once).
void set_continuations(const uint32_t* addresses, uint32_t count);
bool is_continuation(uint32_t address);
// Resumes at the continuation in the live frame whose EBP + 4 matches a landing, or in a catch block still
// running on that frame whose stack holds the continuation's ESP; never returns.
[[noreturn]] void resume(GuestContext* ctx, uint32_t continuation);
// Empties the calling thread's landing stack (a guest thread starts).
void reset_thread();
// Number of landings on the calling thread's stack.
size_t landing_depth();

}  // namespace zr4rt::eh
