// Operand texts of real assembled instructions (operand_cases.s, slot N at offset N * 16).
#include <gtest/gtest.h>

#include "case_support.h"
#include "lift/operand.h"

namespace {

using namespace tarvex::lift;
using lift_test::decode_case;

const std::vector<uint8_t>& cases() {
    static const std::vector<uint8_t> bytes = lift_test::load_cases("operand_cases");
    return bytes;
}

tarvex::InstructionDetail slot(unsigned n) { return decode_case(cases(), n * 16); }

// The C statement for "move operand 1 into operand 0" at operand 0's width.
std::optional<std::string> move_text(const tarvex::InstructionDetail& insn) {
    auto width = operand_width(insn, 0);
    if (!width) return std::nullopt;
    auto value = read_operand(insn, 1, *width);
    if (!value) return std::nullopt;
    return store_operand(insn, 0, *width, *value);
}

TEST(OperandText, MovesBuildReadsStoresAndPartialRegisterMerges) {
    struct Case {
        unsigned slot;
        const char* text;
    };
    const Case table[] = {
        {0, "ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF00FFu) | ((uint32_t)(uint8_t)(0x5u) << 8);"},
        {1, "ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF0000u) | (uint16_t)(M16((uint32_t)(ctx->r[ESI])));"},
        {2, "ZR4_ST32((uint32_t)(ctx->r[EBX] + 0x4u), ctx->r[ECX]);"},
        {14, "ctx->r[EAX] = (ctx->r[EAX] & 0xFFFFFF00u) | (uint8_t)(M8((uint32_t)(ctx->r[ESI] + ctx->r[ECX])));"},
        {15, "ZR4_ST16((uint32_t)(ctx->r[EDI] + ctx->r[EBX] * 2u - 0x20u), (uint16_t)ctx->r[EDX]);"},
        {20, "ZR4_ST8((uint32_t)(ctx->r[EDX]), (uint8_t)(ctx->r[EBX] >> 8));"},
        {21, "ctx->r[EAX] = M32((uint32_t)(ctx->r[EDI] + ctx->r[EBP] * 8u));"},
    };
    for (const Case& c : table) {
        auto text = move_text(slot(c.slot));
        ASSERT_TRUE(text.has_value()) << "slot " << c.slot;
        EXPECT_EQ(*text, c.text) << "slot " << c.slot;
    }
}

TEST(OperandText, AddressExpressionsWithDisplacementsAndSegments) {
    struct Case {
        unsigned slot;
        const char* address;
    };
    const Case table[] = {
        {7, "(uint32_t)(ctx->r[EBP] - 0x8u)"},
        {8, "(uint32_t)(ctx->r[EAX] + ctx->r[ECX] * 4u + 0x10u)"},
        {9, "(uint32_t)(0x12345678u)"},
        {10, "(uint32_t)(ctx->fs_base)"},
        {11, "(uint32_t)(ctx->fs_base + 0x18u)"},
        // [ESP-1] and [ESP+0FFFFFFFFh] are the same address.
        {5, "(uint32_t)(ctx->r[ESP] - 0x1u)"},
        {6, "(uint32_t)(ctx->r[ESP] - 0x1u)"},
        // A displacement of exactly 0x80000000 is added, not subtracted.
        {13, "(uint32_t)(ctx->r[EBX] + 0x80000000u)"},
    };
    for (const Case& c : table) {
        auto address = fs_address(slot(c.slot));
        ASSERT_TRUE(address.has_value()) << "slot " << c.slot;
        EXPECT_EQ(*address, c.address) << "slot " << c.slot;
    }
    EXPECT_EQ(address_expression(slot(11), std::nullopt), "(uint32_t)(0x18u)");
    EXPECT_EQ(read_operand(slot(10), 1, 32), "M32((uint32_t)(ctx->fs_base))");
}

TEST(OperandText, UnsupportedFormsGiveNothing) {
    // GS override and 16-bit addressing.
    EXPECT_FALSE(fs_address(slot(3)).has_value());
    EXPECT_FALSE(read_operand(slot(3), 1, 32).has_value());
    EXPECT_FALSE(read_operand(slot(4), 1, 32).has_value());
    EXPECT_FALSE(move_text(slot(4)).has_value());
    // A 64-bit access and an MMX register are not integer operands.
    EXPECT_FALSE(operand_width(slot(16), 0).has_value());
    EXPECT_FALSE(operand_width(slot(16), 1).has_value());
    EXPECT_FALSE(read_register(tarvex::Reg::MM0).has_value());
    // A control register has no text; a read at another width than the register's gives nothing.
    EXPECT_FALSE(read_operand(slot(22), 0, 32).has_value());
    EXPECT_FALSE(write_register(tarvex::Reg::CR0, "x").has_value());
    EXPECT_FALSE(read_operand(slot(1), 0, 32).has_value());
    EXPECT_FALSE(store_operand(slot(1), 0, 8, "r").has_value());
    // Branch targets and the implicit memory operands of string instructions.
    EXPECT_FALSE(read_operand(slot(110), 0, 32).has_value());
    EXPECT_FALSE(operand_width(slot(111), 0).has_value());
    for (unsigned position = 0; position < 2; ++position) {
        EXPECT_FALSE(read_operand(slot(112), position, 8).has_value());
        EXPECT_FALSE(store_operand(slot(113), position, 32, "r").has_value());
    }
    // Positions past the operands.
    EXPECT_FALSE(read_operand(slot(2), 3, 32).has_value());
    EXPECT_FALSE(register32_text(tarvex::Reg::AX).has_value());
}

TEST(OperandText, ImmediatesAreMaskedToTheRequestedWidth) {
    EXPECT_EQ(operand_width(slot(12), 0), 32u);
    EXPECT_EQ(read_operand(slot(12), 0, 32), "0xffffffffu");  // PUSH imm8 -1
    EXPECT_EQ(read_operand(slot(12), 0, 16), "0xffffu");
    EXPECT_EQ(operand_width(slot(17), 1), 8u);
    EXPECT_EQ(read_operand(slot(17), 1, 8), "0x5u");
    EXPECT_EQ(operand_width(slot(18), 1), 16u);  // 8-bit immediate sign-extended to 16
    EXPECT_EQ(read_operand(slot(18), 1, 16), "0xfffdu");
    EXPECT_EQ(operand_width(slot(19), 1), 32u);
    EXPECT_EQ(read_operand(slot(19), 1, 32), "0x12345678u");
    // The immediate of a byte instruction is no sign-extending kind: a wider read zero-fills it.
    EXPECT_EQ(operand_width(slot(23), 1), 8u);
    EXPECT_EQ(read_operand(slot(23), 1, 8), "0xf0u");
    EXPECT_EQ(read_operand(slot(23), 1, 16), "0xf0u");
    EXPECT_EQ(read_operand(slot(23), 1, 32), "0xf0u");
}

TEST(OperandText, WidthsOfRegistersAndMemory) {
    EXPECT_EQ(operand_width(slot(0), 0), 8u);    // AH
    EXPECT_EQ(operand_width(slot(1), 0), 16u);   // AX
    EXPECT_EQ(operand_width(slot(1), 1), 16u);   // word ptr
    EXPECT_EQ(operand_width(slot(2), 0), 32u);   // dword ptr
    EXPECT_EQ(operand_width(slot(14), 1), 8u);   // byte ptr
    EXPECT_EQ(read_register(tarvex::Reg::CH), "(uint8_t)(ctx->r[ECX] >> 8)");
    EXPECT_EQ(read_register(tarvex::Reg::DI), "(uint16_t)ctx->r[EDI]");
    EXPECT_EQ(write_register(tarvex::Reg::BL, "v"), "ctx->r[EBX] = (ctx->r[EBX] & 0xFFFFFF00u) | (uint8_t)(v);");
    EXPECT_EQ(write_register(tarvex::Reg::ESP, "v"), "ctx->r[ESP] = v;");
}

}  // namespace
