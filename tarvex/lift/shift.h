// Lowering of the shifts and rotates: SHL/SAL, SHR, SAR, ROL, ROR, RCL, RCR on 8-, 16- and 32-bit
// operands with a count of 1, an 8-bit immediate or CL, and the double shifts SHLD/SHRD on 16- and 32-bit
// operands. The processor masks every count to five bits and a masked count of 0 changes nothing, not
// even the flags, so a CL count puts the whole body under "if (n)".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lift/flags.h"
#include "lift/operand.h"

namespace tarvex::lift {

// The dispatcher's selector, in this order.
enum class ShiftKind : uint8_t { Shl = 0, Shr = 1, Sar = 2, Rol = 3, Ror = 4, Rcl = 5, Rcr = 6, Shld = 7, Shrd = 8 };

// The count of a shift: a known count (text "{N}u"), a dynamic one (CL), or a no-operation (an immediate
// that masks to 0).
struct ShiftCount {
    bool no_operation = false;
    bool dynamic = false;
    unsigned known = 0;  // 1..31 when neither of the above
    std::string text;
};

// Nothing when the count operand is neither an 8-bit immediate nor CL.
std::optional<ShiftCount> shift_count(const InstructionDetail& insn, unsigned position);

// Kinds 0..6. Text, the empty text (count masks to 0), or nothing (declined).
std::optional<std::string> lower_shift(const InstructionDetail& insn, FlagSet live_after, ShiftKind kind);
// Kinds 7 and 8.
std::optional<std::string> lower_double_shift(const InstructionDetail& insn, FlagSet live_after, ShiftKind kind);

// The kind of a shift or rotate mnemonic (SAL decodes as SHL).
std::optional<ShiftKind> shift_kind_of(Mnemonic mnemonic);

// The family entry for the integer dispatcher: is_shift_family tells whether the instruction belongs
// here; lower_shift_family lowers it (text, empty text, or nothing for a not-implemented site).
bool is_shift_family(const InstructionDetail& insn);
std::optional<std::string> lower_shift_family(const InstructionDetail& insn, FlagSet live_after);

}  // namespace tarvex::lift
