// Instructions that reach outside the processor's ordinary state (I/O ports, processor identification,
// the time-stamp counter, descriptor-table stores, software interrupts, privileged instructions): each
// becomes one runtime call carrying the instruction's own guest address.
#pragma once

#include <optional>
#include <string>

#include "decode/decoder.h"

namespace tarvex::lift {

// The name passed to zr4_privileged; nothing for an instruction that needs no kernel privilege.
std::optional<std::string> privileged_name(const DecodedInstruction& insn);

// CPUID, IN, OUT, RDTSC, SGDT, SIDT, INT imm8 and the privileged instructions; nothing for other forms.
std::optional<std::string> lower_system_instruction(const InstructionDetail& insn);

// True for the mnemonics the dispatcher sends here besides the privileged ones.
bool is_system_mnemonic(const DecodedInstruction& insn);

}  // namespace tarvex::lift
