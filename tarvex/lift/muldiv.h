// Lowering of the integer multiplies and divides: MUL and one-operand IMUL (product in AX, DX:AX or
// EDX:EAX), the two- and three-operand IMUL, and DIV/IDIV with the processor's divide-error condition.
// A guest divide error is not raised as a processor exception: the generated code reports it through
// zr4_unimpl with the text "divide error" and returns, leaving EAX, EDX and the flags as they were.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lift/flags.h"
#include "lift/operand.h"

namespace tarvex::lift {

// One-operand MUL (is_signed false) or IMUL (true); writes CF and OF (when live) as "upper half not
// just the extension of the lower".
std::optional<std::string> lower_multiply(const InstructionDetail& insn, FlagSet live_after, bool is_signed);
// IMUL r16|32, r/m16|32 and IMUL r16|32, r/m16|32, imm.
std::optional<std::string> lower_imul(const InstructionDetail& insn, FlagSet live_after);
// DIV (is_signed false) or IDIV (true); writes no flag.
std::optional<std::string> lower_divide(const InstructionDetail& insn, bool is_signed);

// A long division's two steps fused: DIV r32 at `first` with EDX known to be zero there, and DIV by the
// same register at `second` in the same block, whose EDX is the first one's remainder (only MOVs into
// registers other than EDX and the divisor lie between, at most one of them a load from [ESP+disp]). Both
// steps together are one 64-bit division of EAX@first:low, which the host does in one instruction where
// the guest needs two.
struct ChainedDivide {
    size_t first = 0, second = 0;
    int low = 0;  // gpr_index of the register whose value at `first` is EAX at `second`, or -1:
    size_t load = 0;  // EAX at `second` is what the MOV at this index loads (the stack word is the same at `first`)
};
std::vector<ChainedDivide> find_chained_divides(const std::vector<DecodedInstruction>& insns);
// The texts of the two steps (they share the function's local zr4_dn, kChainedDivideLocal); `low` is the
// C expression of the low half as read at the first step.
std::string lower_chained_divide_first(const InstructionDetail& insn, const std::string& low);
std::string lower_chained_divide_second(const InstructionDetail& insn);
inline constexpr const char* kChainedDivideLocal = "  uint64_t zr4_dn = 0;\n";

// The family entry for the integer dispatcher: MUL, IMUL (all forms), DIV and IDIV.
bool is_muldiv_family(const InstructionDetail& insn);
std::optional<std::string> lower_muldiv_family(const InstructionDetail& insn, FlagSet live_after);

}  // namespace tarvex::lift
