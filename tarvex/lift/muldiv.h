// Lowering of the integer multiplies and divides: MUL and one-operand IMUL (product in AX, DX:AX or
// EDX:EAX), the two- and three-operand IMUL, and DIV/IDIV with the processor's divide-error condition.
// A guest divide error is not raised as a processor exception: the generated code reports it through
// zr4_unimpl with the text "divide error" and returns, leaving EAX, EDX and the flags as they were.
#pragma once

#include <optional>
#include <string>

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

// The family entry for the integer dispatcher: MUL, IMUL (all forms), DIV and IDIV.
bool is_muldiv_family(const InstructionDetail& insn);
std::optional<std::string> lower_muldiv_family(const InstructionDetail& insn, FlagSet live_after);

}  // namespace tarvex::lift
