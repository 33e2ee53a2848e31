// Flag liveness: for every instruction, the guest flags that some later path reads before writing them
// (the live-after mask). Lowerings write a flag only when it is live after the instruction. The analysis
// is backward and conservative: returns, indirect jumps and jumps out of the function keep flags live;
// an ordinary call reads the direction flag only and leaves every other flag dead before it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "discover/program.h"

namespace tarvex {

using EntryLiveIn = std::map<uint32_t, FlagSet>;    // function entry -> flags live on entry
using LiveAfterMap = std::map<uint32_t, FlagSet>;   // instruction address -> live-after mask
using BlockLiveIn = std::map<uint32_t, FlagSet>;    // block start -> flags live on entry to the block
// Flags live on entry to the function at an address; nothing when no function starts there.
using CalleeLiveIn = std::function<std::optional<FlagSet>(uint32_t)>;
using FlagsLiveOutTest = std::function<bool(uint32_t)>;

struct FunctionLiveness {
    LiveAfterMap live_after;
    FlagSet entry_live_in = 0;
};

// Flags live before an instruction, given the flags live after it.
FlagSet instruction_live_before(const DecodedInstruction& insn, FlagSet live_after);

FlagSet block_live_out(const Function& function, uint32_t block, FlagSet exit_mask, const CalleeLiveIn& callee_live_in,
                       const BlockLiveIn& live_in);
FlagSet block_live_in(const Function& function, uint32_t block, FlagSet live_out, LiveAfterMap* live_after);

FunctionLiveness function_flags_liveness(const Function& function, bool flags_live_out,
                                         const CalleeLiveIn& callee_live_in);
// The same with the flags live after each return given: a body copied into one caller leaves exactly
// the flags that caller reads after the call.
FunctionLiveness function_flags_liveness_with_exit(const Function& function, FlagSet exit_mask,
                                                   const CalleeLiveIn& callee_live_in);
EntryLiveIn program_flags_liveness(const Program& program, const FlagsLiveOutTest& flags_live_out);

// A CalleeLiveIn answering from an entry live-in map (which must outlive it).
CalleeLiveIn callee_live_in_from(const EntryLiveIn& entries);

// The live-after mask of an instruction of the analysed function; an address that is not one of its
// instructions is an internal error: std::logic_error "live_after: 0x.. is not an instruction of the
// analyzed function".
FlagSet live_after_of(const LiveAfterMap& live_after, uint32_t address);

}  // namespace tarvex
