// Operand text: decoded guest operands turned into C reads, stores and guest addresses over GuestContext
// and guest memory. Every routine returns nothing for a form it does not handle; the lowering that asked
// then declines and the instruction becomes a not-implemented site.
//
// The operands are described by the lifter's own small records (OperandInfo), which the decoder module's
// instruction records are converted to (lift/decoded_adapter.h), so the texts do not depend on the
// decoder library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvex::lift {

// How a register belongs to the eight 32-bit registers: the 32-bit register itself, its low 16 bits,
// its low byte (AL, CL, DL, BL) or bits 8..15 (AH, CH, DH, BH). Every other register (segment, control,
// debug, x87, vector) is Other.
enum class RegisterKind : uint8_t { None, Gpr32, Gpr16, Gpr8Low, Gpr8High, Other };

struct Register {
    RegisterKind kind = RegisterKind::None;
    uint8_t number = 0;      // index of the 32-bit register (EAX 0 .. EDI 7) for the Gpr kinds
    uint16_t size_bits = 0;  // the register's size; for Other as the decoder gives it

    static Register gpr32(uint8_t n) { return {RegisterKind::Gpr32, n, 32}; }
    static Register gpr16(uint8_t n) { return {RegisterKind::Gpr16, n, 16}; }
    static Register gpr8_low(uint8_t n) { return {RegisterKind::Gpr8Low, n, 8}; }
    static Register gpr8_high(uint8_t n) { return {RegisterKind::Gpr8High, n, 8}; }
    static Register other(uint16_t bits) { return {RegisterKind::Other, 0, bits}; }
    bool present() const { return kind != RegisterKind::None; }
};

enum class Segment : uint8_t { None, ES, CS, SS, DS, FS, GS };

// Immediate encodings: 8-, 16- or 32-bit, or an 8-bit immediate sign-extended to 16 or 32 bits.
enum class ImmediateForm : uint8_t { Imm8, Imm16, Imm32, Imm8Sx16, Imm8Sx32 };

// Register, immediate and memory are the kinds the texts handle; NearBranch (a relative branch target)
// and Other (far pointers, the implicit string-instruction memory forms) give nothing here.
enum class OperandKind : uint8_t { None, Register, Immediate, Memory, NearBranch, Other };

struct MemoryOperand {
    Register base;   // kind None when absent
    Register index;  // kind None when absent
    uint8_t scale = 1;
    uint32_t displacement = 0;
    Segment segment = Segment::None;
    uint16_t size_bytes = 0;  // size of the access
};

struct OperandInfo {
    OperandKind kind = OperandKind::None;
    Register reg;                  // Register
    uint32_t immediate = 0;        // Immediate: the encoded bits; NearBranch: the target address
    ImmediateForm immediate_form = ImmediateForm::Imm32;
    MemoryOperand memory;          // Memory
};

// The operands of one instruction, destination first, as the decoder lists them.
struct InstructionOperands {
    uint32_t address = 0;
    std::array<OperandInfo, 4> operands{};
    uint8_t count = 0;

    const OperandInfo* at(unsigned position) const {
        return position < count ? &operands[position] : nullptr;
    }
    // The instruction's memory operand (the first one), if it has one.
    const OperandInfo* memory_operand() const;
};

// "0x{HEX}u", lower case, no leading zeros.
std::string hex_constant(uint64_t value);
// The index constant of ctx->r: "EAX" .. "EDI".
const char* register_name(uint8_t number);

std::optional<unsigned> operand_width(const InstructionOperands& insn, unsigned position);
std::optional<std::string> read_register(const Register& reg);
std::optional<std::string> write_register(const Register& reg, const std::string& value);
std::optional<std::string> register32_text(const Register& reg);
// Guest address of the instruction's memory operand, with an optional first term (the FS prefix is
// "ctx->fs_base"); segments are not looked at here.
std::optional<std::string> address_expression(const InstructionOperands& insn,
                                              const std::optional<std::string>& prefix);
std::optional<std::string> address_expression(const MemoryOperand& memory, const std::optional<std::string>& prefix);
// Guest address of the memory operand with its segment: flat for none/ES/CS/SS/DS, based at
// ctx->fs_base for FS, nothing for GS.
std::optional<std::string> fs_address(const InstructionOperands& insn);
std::optional<std::string> segmented_address(const MemoryOperand& memory);
std::optional<std::string> read_operand(const InstructionOperands& insn, unsigned position, unsigned width);
std::optional<std::string> store_operand(const InstructionOperands& insn, unsigned position, unsigned width,
                                         const std::string& value);

}  // namespace tarvex::lift
