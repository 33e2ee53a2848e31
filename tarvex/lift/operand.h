// Operand text: the operands of a decoded guest instruction turned into C reads, stores and guest
// addresses over GuestContext and guest memory. Every routine returns nothing for a form it does not
// handle; the lowering that asked then declines and the instruction becomes a not-implemented site.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "decode/decoder.h"

namespace tarvex::lift {

// "0x{HEX}u", lower case, no leading zeros.
std::string hex_constant(uint64_t value);
// The index constant of ctx->r for a 32-bit register number: "EAX" .. "EDI".
const char* register_name(int number);

// Width in bits (8, 16 or 32) of an integer operand: a general register, an immediate or a memory
// access of 1, 2 or 4 bytes.
std::optional<unsigned> operand_width(const InstructionDetail& insn, unsigned position);
std::optional<std::string> read_register(Reg reg);
std::optional<std::string> write_register(Reg reg, const std::string& value);
// "ctx->r[{R}]" for a 32-bit general register.
std::optional<std::string> register32_text(Reg reg);
// Guest address of the instruction's memory operand, with an optional first term (the FS prefix is
// "ctx->fs_base"); the segment is not looked at here.
std::optional<std::string> address_expression(const InstructionDetail& insn, const std::optional<std::string>& prefix);
std::optional<std::string> address_expression(const MemoryOperand& memory, const std::optional<std::string>& prefix);
// Guest address of the memory operand with its segment: flat for ES, CS, SS, DS; based at ctx->fs_base
// for FS; nothing for GS.
std::optional<std::string> fs_address(const InstructionDetail& insn);
std::optional<std::string> segmented_address(const MemoryOperand& memory);
std::optional<std::string> read_operand(const InstructionDetail& insn, unsigned position, unsigned width);
std::optional<std::string> store_operand(const InstructionDetail& insn, unsigned position, unsigned width,
                                         const std::string& value);

}  // namespace tarvex::lift
