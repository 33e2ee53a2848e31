// Instructions that move data without arithmetic flags (MOV and its extensions, LEA, register XCHG,
// BSWAP, the sign extensions, XLATB, SETcc, CMOVcc, the bit scans), the stack instructions, the
// flag-register moves and the flag-only instructions. Each returns its C text, the empty text (nothing to
// do) or nothing (a not-implemented site).
#pragma once

#include <optional>
#include <string>

#include "decode/decoder.h"

namespace tarvex::lift {

// True for every mnemonic this module lowers.
bool is_data_move_mnemonic(Mnemonic m);

std::optional<std::string> lower_data_move(const InstructionDetail& insn, FlagSet live_after);

}  // namespace tarvex::lift
