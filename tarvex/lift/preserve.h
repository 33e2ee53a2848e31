// What a lifted function gives back to its caller unchanged. A caller keeps EBX, EBP, ESI, EDI and ESP
// in C locals across a direct call only where the callee is shown to return them as they were: every
// path of the callee (and of the functions it calls or jumps to, transitively) either never writes the
// register or restores the value it saved on its own stack, and leaves ESP where a balanced return puts
// it. Anything the analysis cannot follow (an indirect or kernel call, a runtime entry that may hand the
// context to other code, a landing, a profile hook, a stack pointer it loses track of) gives the caller
// nothing, and the caller reads the registers back from the context as before.
//
// The one assumption: a function's save area (the words it pushed itself) is changed only through
// addresses derived from its stack pointer or frame pointer, the way compiled and hand-written code
// alike restore what they saved. Stores through ESP, EBP or a register known to hold a stack address
// are followed exactly; a store through an address the analysis cannot place on the stack is taken to
// be outside the save area. Called code is the exception: a function it calls may write through any
// stack address it was handed (in a register, a pushed argument or memory), so from the lowest such
// address up the words are unknown after the call (a frame pointer in EBP counts as handed too).
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "discover/program.h"

namespace tarvex::lift {

struct LiftContext;

struct CallSummary {
    // Bits by gpr_index (EBX 3, EBP 5, ESI 6, EDI 7): registers a call returns unchanged.
    uint8_t kept = 0;
    // Bytes the return pops besides the return address (RET imm16), when every return of the call
    // leaves ESP balanced; nothing when that is not known.
    std::optional<uint32_t> pop;
    // Highest offset above the return address (bytes, from the callee's entry ESP + 4) the call may
    // write through stack addresses: its own arguments. kWildWrites when not known.
    uint32_t writes_above = 0;
};

inline constexpr uint32_t kWildWrites = 0xFFFFFFFFu;
inline constexpr uint8_t kCalleeSaved = (1u << 3) | (1u << 5) | (1u << 6) | (1u << 7);

using CallSummaries = std::map<uint32_t, CallSummary>;

// One summary per function of the program (the greatest fixed point over the call graph, so recursion
// keeps what holds on every finite run). `context` gives the profile, the exception-frame functions,
// the kernel slots and the writable data ranges.
CallSummaries call_summaries(const Program& program, const LiftContext& context);

// The comment lower_call appends to a direct call whose callee keeps registers: "/* keeps ebx esi,
// pops 8, flags cf df */" (pops counts the return address; flags are those the call may read or leave for
// the caller, the only ones the context must hold for it); empty when the summary gives nothing.
std::string keeps_comment(const CallSummary& summary, FlagSet flags = kAllFlags);

}  // namespace tarvex::lift
