// Lowering of the string instructions MOVS, STOS, LODS, CMPS and SCAS (byte, word and doubleword forms,
// 32-bit addressing through DS:ESI and ES:EDI), plain, with REP, and for the compares with REPE/REPNE.
// The direction flag is honoured at run time; REP MOVS and REP STOS with the direction flag clear become
// one memmove or memset on the host copy of guest memory when that gives the same bytes as the element
// loop.
#pragma once

#include <optional>
#include <string>

#include "lift/flags.h"
#include "lift/operand.h"

namespace tarvex::lift {

// Text, or nothing (declined: 16-bit addressing, LOCK, a GS override on a kind that reads DS:ESI, an
// operand form other than the implicit ones).
std::optional<std::string> lower_string_insn(const InstructionDetail& insn, FlagSet live_after);

// "{T} r = ..." when a live flag uses r, then the live flag lines of the compare.
void emit_compare_flags(StatementWriter& writer, FlagSet live_after, unsigned width, const FlagItems& items);

// The string mnemonics this lowering takes (the function body calls it for these before the integer
// dispatcher).
bool is_string_family(const InstructionDetail& insn);

}  // namespace tarvex::lift
