// Game-function handlers: runtime functions that stand in for, or run beside, particular functions of the
// game. The game's profile names a handler for a guest function; generated code then calls zr4_hle with
// that name instead of the function's body (a replacement), at its entry or at its exit (hooks).
#pragma once

#include <cstdint>

#include "zr4rt/guest.h"

namespace zr4rt::hle {

using Handler = void (*)(GuestContext& ctx, unsigned int address);

// Adds a handler under its exact, case-sensitive name. Only from static initialisers. A name that is
// already taken stops the run (73).
void register_handler(const char* name, Handler handler);
// The handler registered under exactly `name`, or null.
Handler find_handler(const char* name);
// Returns from a replaced stdcall function: EAX = value, pops the return address and argument_bytes,
// and continues at the return address.
void hle_return(GuestContext& ctx, unsigned int value, unsigned int argument_bytes);
// The body of zr4_hle: "@trace"/"@traceret" trace the call, any other name runs its handler with the
// runtime's floating-point state; a name without a handler stops the run (73).
void dispatch(GuestContext* ctx, uint32_t address, const char* name);

// The gamepad hot-plug poll the game's controller code relies on; every hardware tick.
void poll_gamepad_ports();

// Whether the content the game asks about (0 skin, 1 map, 2 mutator) is present.
bool mutator_package_allowed(uint32_t kind, const char* name);

}  // namespace zr4rt::hle
