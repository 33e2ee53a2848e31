// Lowering of the guest's SSE instructions (the single-precision set of its processor). XMM registers
// are the xmm array of GuestContext; arithmetic, compares and conversions go through the guest header's
// zr4_sse_ routines, which run on the host SSE unit under the guest's MXCSR; moves, logic and shuffles
// are written inline on the lanes.
#pragma once

#include <optional>
#include <string>

#include "decode/decoder.h"

namespace tarvex::lift {

// True for the 51 SSE mnemonics lower_sse_insn takes.
bool is_sse_family(Mnemonic m);

// The C text of an SSE instruction (PREFETCHh and SFENCE: the empty text); nothing for another mnemonic
// or for an operand of the wrong kind, register file or memory form.
std::optional<std::string> lower_sse_insn(const InstructionDetail& insn, FlagSet live_after);

}  // namespace tarvex::lift
