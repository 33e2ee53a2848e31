// Lowering of the guest's MMX instructions, with the MMX-register forms that came with SSE. Each MMX
// register is a 64-bit value read with zr4_mm_get and written with zr4_mm_set; the arithmetic runs on
// __m128i values through the SSE2 integer intrinsics with the operand in the low half. Every instruction
// but EMMS first makes the x87-to-MMX transition (zr4_mmx_enter).
#pragma once

#include <optional>
#include <string>

#include "decode/decoder.h"

namespace tarvex::lift {

// True for the mnemonics lower_mmx_insn takes (its operands still decide whether it lowers them).
bool is_mmx_mnemonic(Mnemonic m);

// The C text of an MMX instruction; nothing for another mnemonic, a form naming an XMM register (the
// SSE2 forms), a destination that is not an MMX register where one is required, a source memory size other
// than 4 or 8 bytes, an address that cannot be formed, or an unlisted immediate form.
std::optional<std::string> lower_mmx_insn(const InstructionDetail& insn);

}  // namespace tarvex::lift
