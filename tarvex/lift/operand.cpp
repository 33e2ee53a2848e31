#include "lift/operand.h"

#include <cstdio>
#include <cstdlib>

namespace tarvex::lift {

const OperandInfo* InstructionOperands::memory_operand() const {
    for (unsigned i = 0; i < count; ++i) {
        if (operands[i].kind == OperandKind::Memory) return &operands[i];
    }
    return nullptr;
}

std::string hex_constant(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llxu", static_cast<unsigned long long>(value));
    return buffer;
}

const char* register_name(uint8_t number) {
    static constexpr const char* kNames[] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
    if (number >= 8) {
        // 32-bit guest code cannot encode a ninth general register: the decoder adapter is broken.
        std::fprintf(stderr, "internal error: general register number %u out of range\n", number);
        std::abort();
    }
    return kNames[number];
}

static std::optional<unsigned> bits_of_size(unsigned bytes) {
    if (bytes == 1 || bytes == 2 || bytes == 4) return bytes * 8;
    return std::nullopt;
}

std::optional<unsigned> operand_width(const InstructionOperands& insn, unsigned position) {
    const OperandInfo* op = insn.at(position);
    if (!op) return std::nullopt;
    switch (op->kind) {
    case OperandKind::Register:
        if (op->reg.size_bits % 8 != 0) return std::nullopt;
        return bits_of_size(op->reg.size_bits / 8);
    case OperandKind::Immediate:
        switch (op->immediate_form) {
        case ImmediateForm::Imm8: return 8;
        case ImmediateForm::Imm16:
        case ImmediateForm::Imm8Sx16: return 16;
        case ImmediateForm::Imm32:
        case ImmediateForm::Imm8Sx32: return 32;
        }
        return std::nullopt;
    case OperandKind::Memory: return bits_of_size(op->memory.size_bytes);
    default: return std::nullopt;
    }
}

std::optional<std::string> read_register(const Register& reg) {
    switch (reg.kind) {
    case RegisterKind::Gpr32: return std::string("ctx->r[") + register_name(reg.number) + "]";
    case RegisterKind::Gpr16: return std::string("(uint16_t)ctx->r[") + register_name(reg.number) + "]";
    case RegisterKind::Gpr8Low: return std::string("(uint8_t)ctx->r[") + register_name(reg.number) + "]";
    case RegisterKind::Gpr8High: return std::string("(uint8_t)(ctx->r[") + register_name(reg.number) + "] >> 8)";
    default: return std::nullopt;
    }
}

std::optional<std::string> write_register(const Register& reg, const std::string& value) {
    if (reg.kind == RegisterKind::None || reg.kind == RegisterKind::Other) return std::nullopt;
    const std::string r = std::string("ctx->r[") + register_name(reg.number) + "]";
    switch (reg.kind) {
    case RegisterKind::Gpr32: return r + " = " + value + ";";
    case RegisterKind::Gpr16: return r + " = (" + r + " & 0xFFFF0000u) | (uint16_t)(" + value + ");";
    case RegisterKind::Gpr8Low: return r + " = (" + r + " & 0xFFFFFF00u) | (uint8_t)(" + value + ");";
    case RegisterKind::Gpr8High:
        return r + " = (" + r + " & 0xFFFF00FFu) | ((uint32_t)(uint8_t)(" + value + ") << 8);";
    default: return std::nullopt;
    }
}

std::optional<std::string> register32_text(const Register& reg) {
    if (reg.kind != RegisterKind::Gpr32) return std::nullopt;
    return std::string("ctx->r[") + register_name(reg.number) + "]";
}

std::optional<std::string> address_expression(const MemoryOperand& memory, const std::optional<std::string>& prefix) {
    std::string terms;
    auto add_term = [&terms](const std::string& term) {
        if (!terms.empty()) terms += " + ";
        terms += term;
    };
    if (prefix) add_term(*prefix);
    if (memory.base.present()) {
        auto base = register32_text(memory.base);
        if (!base) return std::nullopt;
        add_term(*base);
    }
    if (memory.index.present()) {
        auto index = register32_text(memory.index);
        if (!index) return std::nullopt;
        if (memory.scale == 1) {
            add_term(*index);
        } else if (memory.scale == 2 || memory.scale == 4 || memory.scale == 8) {
            add_term(*index + " * " + std::to_string(memory.scale) + "u");
        } else {
            return std::nullopt;
        }
    }
    const uint32_t d = memory.displacement;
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

std::optional<std::string> address_expression(const InstructionOperands& insn,
                                              const std::optional<std::string>& prefix) {
    const OperandInfo* memory = insn.memory_operand();
    if (!memory) return std::nullopt;
    return address_expression(memory->memory, prefix);
}

std::optional<std::string> segmented_address(const MemoryOperand& memory) {
    switch (memory.segment) {
    case Segment::None:
    case Segment::ES:
    case Segment::CS:
    case Segment::SS:
    case Segment::DS: return address_expression(memory, std::nullopt);
    case Segment::FS: return address_expression(memory, std::string("ctx->fs_base"));
    case Segment::GS: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> fs_address(const InstructionOperands& insn) {
    const OperandInfo* memory = insn.memory_operand();
    if (!memory) return std::nullopt;
    return segmented_address(memory->memory);
}

static uint32_t immediate_value(const OperandInfo& op) {
    switch (op.immediate_form) {
    case ImmediateForm::Imm8Sx16:
    case ImmediateForm::Imm8Sx32:
        return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(op.immediate & 0xFFu)));
    case ImmediateForm::Imm8: return op.immediate & 0xFFu;
    case ImmediateForm::Imm16: return op.immediate & 0xFFFFu;
    case ImmediateForm::Imm32: return op.immediate;
    }
    return op.immediate;
}

static bool valid_width(unsigned width) { return width == 8 || width == 16 || width == 32; }

std::optional<std::string> read_operand(const InstructionOperands& insn, unsigned position, unsigned width) {
    const OperandInfo* op = insn.at(position);
    if (!op || !valid_width(width)) return std::nullopt;
    switch (op->kind) {
    case OperandKind::Register:
        if (op->reg.size_bits != width) return std::nullopt;
        return read_register(op->reg);
    case OperandKind::Immediate: {
        uint32_t mask = width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
        return hex_constant(immediate_value(*op) & mask);
    }
    case OperandKind::Memory: {
        auto address = segmented_address(op->memory);
        if (!address) return std::nullopt;
        return "M" + std::to_string(width) + "(" + *address + ")";
    }
    default: return std::nullopt;
    }
}

std::optional<std::string> store_operand(const InstructionOperands& insn, unsigned position, unsigned width,
                                         const std::string& value) {
    const OperandInfo* op = insn.at(position);
    if (!op || !valid_width(width)) return std::nullopt;
    switch (op->kind) {
    case OperandKind::Register:
        if (op->reg.size_bits != width) return std::nullopt;
        return write_register(op->reg, value);
    case OperandKind::Memory: {
        auto address = segmented_address(op->memory);
        if (!address) return std::nullopt;
        return "ZR4_ST" + std::to_string(width) + "(" + *address + ", " + value + ");";
    }
    default: return std::nullopt;
    }
}

}  // namespace tarvex::lift
