#include "lift/operand.h"

#include <cstdio>
#include <cstdlib>

namespace tarvex::lift {

std::string hex_constant(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llxu", static_cast<unsigned long long>(value));
    return buffer;
}

const char* register_name(int number) {
    static constexpr const char* kNames[] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
    if (number < 0 || number >= 8) {
        // 32-bit guest code cannot encode another general register: the decoder gave something wrong.
        std::fprintf(stderr, "internal error: general register number %d out of range\n", number);
        std::abort();
    }
    return kNames[number];
}

static bool integer_width(unsigned width) { return width == 8 || width == 16 || width == 32; }

// Relative branch targets are addresses, not values; the control-transfer lowering reads them from the
// instruction itself.
static bool has_relative_target(Form form) {
    switch (form) {
    case Form::Jmp_rel8_32:
    case Form::Jmp_rel32_32:
    case Form::Jmp_rel8_16:
    case Form::Jmp_rel16:
    case Form::Jcc_rel8_32:
    case Form::Jcc_rel32_32:
    case Form::Jcc_rel8_16:
    case Form::Jcc_rel16:
    case Form::Loopcc_rel8_32_ECX:
    case Form::Loopcc_rel8_16_ECX:
    case Form::Loopcc_rel8_32_CX:
    case Form::Loopcc_rel8_16_CX:
    case Form::Call_rel32_32:
    case Form::Call_rel16: return true;
    default: return false;
    }
}

// The operand at a position, unless it is of a kind the texts leave alone: a branch target, or the
// implicit memory operands of the string instructions (their lowering walks ESI/EDI itself).
static const Operand* operand_at(const InstructionDetail& insn, unsigned position) {
    if (position >= insn.insn.operand_count || position >= insn.operands.size()) return nullptr;
    const Operand* op = &insn.operands[position];
    if (op->kind == OperandKind::Immediate && has_relative_target(insn.insn.form)) return nullptr;
    if (op->kind == OperandKind::Memory && is_string_instruction(insn.insn.mnemonic)) return nullptr;
    return op;
}

// The width an immediate is used at: an 8-bit immediate that the processor sign-extends takes the
// instruction's operand size (16 or 32); every other immediate its encoded size.
static unsigned immediate_width(const InstructionDetail& insn, const Operand& op) {
    const unsigned operand_bits = insn.insn.operand_bits;
    if (op.imm_bits == 8 && op.imm_signed && (operand_bits == 16 || operand_bits == 32)) return operand_bits;
    return op.imm_bits;
}

std::optional<unsigned> operand_width(const InstructionDetail& insn, unsigned position) {
    const Operand* op = operand_at(insn, position);
    if (!op) return std::nullopt;
    unsigned bits = 0;
    switch (op->kind) {
    case OperandKind::Register: {
        RegClass cls = reg_class(op->reg);
        if (cls != RegClass::Gpr8 && cls != RegClass::Gpr16 && cls != RegClass::Gpr32) return std::nullopt;
        bits = reg_bits(op->reg);
        break;
    }
    case OperandKind::Immediate: bits = immediate_width(insn, *op); break;
    case OperandKind::Memory: bits = op->bits; break;
    default: return std::nullopt;
    }
    if (!integer_width(bits)) return std::nullopt;
    return bits;
}

std::optional<std::string> read_register(Reg reg) {
    const std::string r = std::string("ctx->r[") + (gpr_index(reg) >= 0 ? register_name(gpr_index(reg)) : "") + "]";
    switch (reg_class(reg)) {
    case RegClass::Gpr32: return r;
    case RegClass::Gpr16: return "(uint16_t)" + r;
    case RegClass::Gpr8:
        if (is_high_byte(reg)) return "(uint8_t)(" + r + " >> 8)";
        return "(uint8_t)" + r;
    default: return std::nullopt;
    }
}

std::optional<std::string> write_register(Reg reg, const std::string& value) {
    RegClass cls = reg_class(reg);
    if (cls != RegClass::Gpr8 && cls != RegClass::Gpr16 && cls != RegClass::Gpr32) return std::nullopt;
    const std::string r = std::string("ctx->r[") + register_name(gpr_index(reg)) + "]";
    if (cls == RegClass::Gpr32) return r + " = " + value + ";";
    if (cls == RegClass::Gpr16) return r + " = (" + r + " & 0xFFFF0000u) | (uint16_t)(" + value + ");";
    if (is_high_byte(reg)) return r + " = (" + r + " & 0xFFFF00FFu) | ((uint32_t)(uint8_t)(" + value + ") << 8);";
    return r + " = (" + r + " & 0xFFFFFF00u) | (uint8_t)(" + value + ");";
}

std::optional<std::string> register32_text(Reg reg) {
    if (reg_class(reg) != RegClass::Gpr32) return std::nullopt;
    return std::string("ctx->r[") + register_name(gpr_index(reg)) + "]";
}

std::optional<std::string> address_expression(const MemoryOperand& memory, const std::optional<std::string>& prefix) {
    std::string terms;
    auto add_term = [&terms](const std::string& term) {
        if (!terms.empty()) terms += " + ";
        terms += term;
    };
    if (prefix) add_term(*prefix);
    if (memory.base != Reg::None) {
        auto base = register32_text(memory.base);
        if (!base) return std::nullopt;
        add_term(*base);
    }
    if (memory.index != Reg::None) {
        auto index = register32_text(memory.index);
        if (!index) return std::nullopt;
        if (memory.scale <= 1) {
            add_term(*index);
        } else if (memory.scale == 2 || memory.scale == 4 || memory.scale == 8) {
            add_term(*index + " * " + std::to_string(memory.scale) + "u");
        } else {
            return std::nullopt;
        }
    }
    const uint32_t d = static_cast<uint32_t>(memory.disp);
    std::string inner;
    if (terms.empty()) {
        inner = hex_constant(d);
    } else if (d > 0x80000000u) {
        inner = terms + " - " + hex_constant(static_cast<uint32_t>(0u - d));
    } else if (d != 0) {
        inner = terms + " + " + hex_constant(d);
    } else {
        inner = terms;
    }
    return "(uint32_t)(" + inner + ")";
}

// The memory operand as the processor addresses it. Under a 16-bit address size the decoder gives the
// displacement sign-extended, but the processor takes it as an unsigned 16-bit offset: [8000h] is
// 00008000h, not FFFF8000h. (Every register such an address can name is a 16-bit one, which the texts
// decline.)
static MemoryOperand addressed(const InstructionDetail& insn, MemoryOperand memory) {
    if (insn.insn.address_bits == 16) memory.disp = static_cast<int32_t>(static_cast<uint16_t>(memory.disp));
    return memory;
}

std::optional<std::string> address_expression(const InstructionDetail& insn,
                                              const std::optional<std::string>& prefix) {
    const Operand* memory = insn.memory_operand();
    if (!memory) return std::nullopt;
    return address_expression(addressed(insn, memory->mem), prefix);
}

std::optional<std::string> segmented_address(const MemoryOperand& memory) {
    switch (memory.segment) {
    case Reg::None:
    case Reg::ES:
    case Reg::CS:
    case Reg::SS:
    case Reg::DS: return address_expression(memory, std::nullopt);
    case Reg::FS: return address_expression(memory, std::string("ctx->fs_base"));
    default: return std::nullopt;  // GS: no base is kept for it
    }
}

std::optional<std::string> fs_address(const InstructionDetail& insn) {
    const Operand* memory = insn.memory_operand();
    if (!memory) return std::nullopt;
    return segmented_address(addressed(insn, memory->mem));
}

std::optional<std::string> read_operand(const InstructionDetail& insn, unsigned position, unsigned width) {
    const Operand* op = operand_at(insn, position);
    if (!op || !integer_width(width)) return std::nullopt;
    switch (op->kind) {
    case OperandKind::Register:
        if (reg_bits(op->reg) != width) return std::nullopt;
        return read_register(op->reg);
    case OperandKind::Immediate: {
        uint32_t value = op->imm;
        // An 8-bit immediate the processor sign-extends to the operand size counts as its 32-bit
        // extension; the immediate of a byte instruction is a plain 8-bit value.
        if (op->imm_bits == 8 && op->imm_signed && immediate_width(insn, *op) != 8) {
            value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(value & 0xFFu)));
        }
        const uint32_t mask = width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
        return hex_constant(value & mask);
    }
    case OperandKind::Memory: {
        auto address = segmented_address(addressed(insn, op->mem));
        if (!address) return std::nullopt;
        return "M" + std::to_string(width) + "(" + *address + ")";
    }
    default: return std::nullopt;
    }
}

std::optional<std::string> store_operand(const InstructionDetail& insn, unsigned position, unsigned width,
                                         const std::string& value) {
    const Operand* op = operand_at(insn, position);
    if (!op || !integer_width(width)) return std::nullopt;
    switch (op->kind) {
    case OperandKind::Register:
        if (reg_bits(op->reg) != width) return std::nullopt;
        return write_register(op->reg, value);
    case OperandKind::Memory: {
        auto address = segmented_address(addressed(insn, op->mem));
        if (!address) return std::nullopt;
        // The stack never lies in the device window: a store relative to ESP skips the window test.
        if (op->mem.base == Reg::ESP && op->mem.index == Reg::None && op->mem.segment != Reg::FS)
            return "M" + std::to_string(width) + "(" + *address + ") = (uint" + std::to_string(width) + "_t)(" + value +
                   ");";
        return "ZR4_ST" + std::to_string(width) + "(" + *address + ", " + value + ");";
    }
    default: return std::nullopt;
    }
}

}  // namespace tarvex::lift
