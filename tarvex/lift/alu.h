// Lowering of the plain integer arithmetic and logic instructions (ADD .. TEST, INC, DEC, NEG, NOT) and the
// flag items of the flag-only instructions. A lowering returns its C block, the empty text (nothing to
// do), or nothing (declined: the instruction becomes a not-implemented site).
#pragma once

#include <optional>
#include <string>

#include "lift/flags.h"
#include "lift/operand.h"

namespace tarvex::lift {

// In the order of the operation numbers the dispatcher passes.
enum class AluOp : uint8_t { Add = 0, Adc = 1, Sub = 2, Sbb = 3, Cmp = 4, And = 5, Or = 6, Xor = 7, Test = 8 };
enum class UnaryOp : uint8_t { Inc, Dec, Neg, Not };
enum class FlagOnlyOp : uint8_t { Clc, Stc, Cmc, Cld, Std, Sahf };

std::optional<std::string> lower_alu(const InstructionDetail& insn, FlagSet live_after, AluOp op);
std::optional<std::string> lower_unary(const InstructionDetail& insn, FlagSet live_after, UnaryOp op);
// INC, DEC, NEG or NOT by the instruction's mnemonic; nothing for any other mnemonic.
std::optional<std::string> lower_unary(const InstructionDetail& insn, FlagSet live_after);

// The operation of a mnemonic, for the integer dispatcher.
std::optional<AluOp> alu_op_of(Mnemonic mnemonic);
std::optional<UnaryOp> unary_op_of(Mnemonic mnemonic);
std::optional<FlagOnlyOp> flag_only_op_of(Mnemonic mnemonic);

// What a flag-only instruction writes: an optional line before the flag lines, and the items.
struct FlagOnlyLowering {
    std::optional<std::string> prelude;
    FlagItems items;
};
FlagOnlyLowering flag_only_items(FlagOnlyOp op);
// Nothing when no item is live; otherwise "  {", the prelude, the live flag lines, "  }".
std::string emit_flag_only(const FlagOnlyLowering& lowering, FlagSet live_after);

}  // namespace tarvex::lift
