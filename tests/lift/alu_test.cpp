// ALU and unary lowerings, flag builders, flag-only items and condition texts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "case_support.h"
#include "lift/alu.h"

namespace {

using namespace tarvex::lift;
using tarvex::FlagSet;
using tarvex::kAllFlags;
using tarvex::kFlagAF;
using tarvex::kFlagCF;
using tarvex::kFlagDF;
using tarvex::kFlagOF;
using tarvex::kFlagPF;
using tarvex::kFlagSF;
using tarvex::kFlagZF;

// The six arithmetic status flags, without DF.
constexpr FlagSet kSix = kFlagCF | kFlagPF | kFlagAF | kFlagZF | kFlagSF | kFlagOF;

// Each slot is 16 bytes of the operand_cases file, so slot n starts at byte n * 16; the file is
// read once.
tarvex::InstructionDetail slot(unsigned n) {
    static const std::vector<uint8_t> bytes = lift_test::load_cases("operand_cases");
    return lift_test::decode_case(bytes, n * 16);
}

// Every line, including the last, ends in a newline, the form the lowerings return; an empty list
// gives an empty string.
std::string lines(std::initializer_list<const char*> list) {
    std::string text;
    for (const char* line : list) {
        text += line;
        text += '\n';
    }
    return text;
}

// The rows show that only live flags get a line. Narrower widths use narrower types and merge the
// result into the register through a mask, and memory operands go through M32/M16 and
// ZR4_ST32/ZR4_ST16.
TEST(AluLowering, GoldenTexts) {
    struct Case {
        unsigned slot;
        AluOp op;
        FlagSet live;
        std::string text;
    };
    // Arithmetic flags come out in the order CF, PF, AF, ZF, SF, OF; with none live the register
    // is still written. When r feeds no live flag, as for a compare with only CF live, "(void)r;"
    // keeps it referenced. ADC's carry with c set uses <=: a = 0xFFFFFFEF, b = 0x10, c = 1 gives r
    // = 0 and so CF 1.
    const Case table[] = {
        {32, AluOp::Add, kSix,
         lines({"  {", "    uint32_t a = ctx->r[EAX], b = ctx->r[ECX], r = a + b;", "    ctx->r[EAX] = r;",
                "    ctx->cf = r < ZR4_UCMP(a);", "    ctx->pf = zr4_parity(r);", "    ctx->af = ((a ^ b ^ r) >> 4) & 1;",
                "    ctx->zf = r == 0;", "    ctx->sf = (r >> 31) & 1;",
                "    ctx->of = ((~(a ^ b) & (a ^ r)) >> 31) & 1;", "  }"})},
        {32, AluOp::Add, 0,
         lines({"  {", "    uint32_t a = ctx->r[EAX], b = ctx->r[ECX], r = a + b;", "    ctx->r[EAX] = r;", "  }"})},
        {33, AluOp::Add, kFlagSF | kFlagOF,
         lines({"  {", "    uint16_t a = (uint16_t)ctx->r[EAX], b = (uint16_t)ctx->r[ECX], r = (uint16_t)(a + b);",
                "    ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF0000u) | (uint16_t)(r);", "    ctx->sf = (r >> 15) & 1;",
                "    ctx->of = ((~(a ^ b) & (a ^ r)) >> 15) & 1;", "  }"})},
        {34, AluOp::Add, kFlagZF,
         lines({"  {", "    uint32_t a = M32((uint32_t)(ctx->r[EBP] - 0x8u)), b = ctx->r[EAX], r = a + b;",
                "    ZR4_ST32((uint32_t)(ctx->r[EBP] - 0x8u), r);", "    ctx->zf = r == 0;", "  }"})},
        // A compare nobody reads emits nothing, not even its memory read.
        {35, AluOp::Cmp, kFlagDF, ""},
        {46, AluOp::Cmp, 0, ""},
        {35, AluOp::Cmp, kFlagCF,
         lines({"  {", "    uint32_t a = ctx->r[EAX], b = ctx->r[ECX], r = a - b;", "    (void)r;",
                "    ctx->cf = ZR4_UCMP(a) < b;", "  }"})},
        {36, AluOp::Test, kFlagZF,
         lines({"  {", "    uint32_t a = ctx->r[EAX], b = ctx->r[EAX], r = a & b;", "    ctx->zf = r == 0;", "  }"})},
        // Logic operations clear CF and OF and never write AF.
        {37, AluOp::Xor, kAllFlags,
         lines({"  {", "    uint32_t a = ctx->r[EAX], b = ctx->r[EAX], r = a ^ b;", "    ctx->r[EAX] = r;",
                "    ctx->cf = 0;", "    ctx->of = 0;", "    ctx->pf = zr4_parity(r);", "    ctx->zf = r == 0;",
                "    ctx->sf = (r >> 31) & 1;", "  }"})},
        {42, AluOp::Adc, kFlagCF,
         lines({"  {", "    uint32_t a = ctx->r[EDX], b = 0x10u, c = ctx->cf, r = a + b + c;", "    ctx->r[EDX] = r;",
                "    ctx->cf = c ? r <= ZR4_UCMP(a) : r < ZR4_UCMP(a);", "  }"})},
        {43, AluOp::Sbb, kFlagCF | kFlagOF,
         lines({"  {",
                "    uint8_t a = (uint8_t)ctx->r[EBX], b = (uint8_t)(ctx->r[EBX] >> 8), c = ctx->cf, r = (uint8_t)(a - b - c);",
                "    ctx->r[EBX] = (ctx->r[EBX] & 0xFFFFFF00u) | (uint8_t)(r);", "    ctx->cf = c ? ZR4_UCMP(a) <= b : ZR4_UCMP(a) < b;",
                "    ctx->of = (((a ^ b) & (a ^ r)) >> 7) & 1;", "  }"})},
        {44, AluOp::Or, kFlagSF,
         lines({"  {", "    uint16_t a = M16((uint32_t)(ctx->fs_base + 0x20u)), b = 0x8000u, r = (uint16_t)(a | b);",
                "    ZR4_ST16((uint32_t)(ctx->fs_base + 0x20u), r);", "    ctx->sf = (r >> 15) & 1;", "  }"})},
        {47, AluOp::Sub, kFlagAF,
         lines({"  {", "    uint32_t a = ctx->r[ESP], b = 0x10u, r = a - b;", "    ctx->r[ESP] = r;",
                "    ctx->af = ((a ^ b ^ r) >> 4) & 1;", "  }"})},
    };
    // ASSERT stops at the first declined row, since there is no text to compare.
    for (const Case& c : table) {
        auto text = lower_alu(slot(c.slot), c.live, c.op);
        ASSERT_TRUE(text.has_value()) << "slot " << c.slot;
        EXPECT_EQ(*text, c.text) << "slot " << c.slot;
    }
}

TEST(AluLowering, OperationsByMnemonic) {
    // The decoded mnemonics of the register-form slots select the operations in table order.
    const AluOp ops[] = {AluOp::Add, AluOp::Adc, AluOp::Sub, AluOp::Sbb, AluOp::Cmp,
                         AluOp::And, AluOp::Or,  AluOp::Xor, AluOp::Test};
    // Slot 64 + op * 3 is the 32-bit register form of each operation, in the same order the
    // differential test uses.
    for (unsigned op = 0; op < 9; ++op) EXPECT_EQ(alu_op_of(slot(64 + op * 3).insn.mnemonic), ops[op]) << op;
    EXPECT_FALSE(alu_op_of(tarvex::Mnemonic::Mov).has_value());
    // Without an explicit operation, lower_unary takes it from the decoded mnemonic, so these
    // match the explicit calls.
    EXPECT_EQ(lower_unary(slot(40), kAllFlags), lower_unary(slot(40), kAllFlags, UnaryOp::Inc));
    EXPECT_EQ(lower_unary(slot(38), kFlagCF), lower_unary(slot(38), kFlagCF, UnaryOp::Neg));
    EXPECT_FALSE(lower_unary(slot(32), kAllFlags).has_value());  // ADD is no unary operation
    EXPECT_EQ(flag_only_op_of(tarvex::Mnemonic::Sahf), FlagOnlyOp::Sahf);
    EXPECT_FALSE(flag_only_op_of(tarvex::Mnemonic::Lahf).has_value());
}

// Operands the lowering cannot express make it return nothing instead of partial text.
TEST(AluLowering, DeclinesOperandsWithoutText) {
    EXPECT_FALSE(lower_alu(slot(45), kAllFlags, AluOp::And).has_value());  // GS source
    // Declining comes before the dead-compare shortcut: this CMP with nothing live gives no value,
    // while slot 46 with nothing live gives an empty text.
    EXPECT_FALSE(lower_alu(slot(45), 0, AluOp::Cmp).has_value());
    EXPECT_FALSE(lower_unary(slot(16), kAllFlags, UnaryOp::Inc).has_value());  // MMX operand
}

TEST(UnaryLowering, GoldenTexts) {
    struct Case {
        unsigned slot;
        UnaryOp op;
        FlagSet live;
        std::string text;
    };
    // NEG of a byte sets CF unless a is 0, and OF only for 0x80. INC sets AF when the low nibble
    // wraps to 0 (0x0F + 1 = 0x10), DEC when it wraps to 0xF (0x10 - 1 = 0x0F). CF is live for DEC
    // yet gets no line.
    const Case table[] = {
        {38, UnaryOp::Neg, kFlagCF | kFlagOF,
         lines({"  {", "    uint8_t a = (uint8_t)ctx->r[EAX], r = (uint8_t)(0u - a);",
                "    ctx->r[EAX] = (ctx->r[EAX] & 0xFFFFFF00u) | (uint8_t)(r);", "    ctx->cf = a != 0;",
                "    ctx->of = a == 0x80u;", "  }"})},
        // NOT writes no flag whatever is live.
        {39, UnaryOp::Not, kAllFlags,
         lines({"  {", "    uint8_t a = M8((uint32_t)(ctx->r[ESI])), r = (uint8_t)(~a);",
                "    ZR4_ST8((uint32_t)(ctx->r[ESI]), r);", "  }"})},
        // INC and DEC never write CF.
        {40, UnaryOp::Inc, kAllFlags,
         lines({"  {", "    uint32_t a = ctx->r[EAX], r = a + 1;", "    ctx->r[EAX] = r;", "    ctx->af = (r & 0xFu) == 0;",
                "    ctx->of = r == 0x80000000u;", "    ctx->pf = zr4_parity(r);", "    ctx->zf = r == 0;",
                "    ctx->sf = (r >> 31) & 1;", "  }"})},
        {41, UnaryOp::Dec, kFlagCF | kFlagAF | kFlagOF,
         lines({"  {", "    uint8_t a = (uint8_t)ctx->r[ECX], r = (uint8_t)(a - 1);",
                "    ctx->r[ECX] = (ctx->r[ECX] & 0xFFFFFF00u) | (uint8_t)(r);", "    ctx->af = (r & 0xFu) == 0xFu;",
                "    ctx->of = a == 0x80u;", "  }"})},
    };
    for (const Case& c : table) {
        auto text = lower_unary(slot(c.slot), c.live, c.op);
        ASSERT_TRUE(text.has_value()) << "slot " << c.slot;
        EXPECT_EQ(*text, c.text) << "slot " << c.slot;
    }
}

TEST(FlagOnly, ItemsAndEmitter) {
    // With CF not live, CLC emits nothing; subtracting kFlagCF removes its bit because kAllFlags
    // contains it.
    EXPECT_EQ(emit_flag_only(flag_only_items(FlagOnlyOp::Clc), kAllFlags - kFlagCF), "");
    EXPECT_EQ(emit_flag_only(flag_only_items(FlagOnlyOp::Cmc), kFlagCF), lines({"  {", "    ctx->cf = !ctx->cf;", "  }"}));
    EXPECT_EQ(emit_flag_only(flag_only_items(FlagOnlyOp::Std), kFlagDF), lines({"  {", "    ctx->df = 1;", "  }"}));
    // SAHF takes bits 0, 2, 4, 6 and 7 of AH and never writes OF.
    EXPECT_EQ(emit_flag_only(flag_only_items(FlagOnlyOp::Sahf), kAllFlags),
              lines({"  {", "    uint32_t h = ctx->r[EAX] >> 8;", "    ctx->cf = h & 1;", "    ctx->pf = (h >> 2) & 1;",
                     "    ctx->af = (h >> 4) & 1;", "    ctx->zf = (h >> 6) & 1;", "    ctx->sf = (h >> 7) & 1;", "  }"}));
    // SAHF writes no OF, so with only OF live nothing is emitted.
    EXPECT_EQ(emit_flag_only(flag_only_items(FlagOnlyOp::Sahf), kFlagOF), "");
}

// uses_name looks only in the items of live flags and matches r as a whole identifier, not as a
// member after "->" or "." nor inside a longer name.
TEST(FlagItems, UsesNameMatchesWholeIdentifiersOnly) {
    FlagItems items{{kFlagZF, "r == 0"}, {kFlagSF, "(r >> 31) & 1"}, {kFlagCF, "ctx->r[EAX]"},
                    {kFlagPF, "zr4_parity(x)"}, {kFlagAF, "s.r + 1"}, {kFlagOF, "zr4_parity(r)"}};
    EXPECT_TRUE(uses_name(kFlagZF, items, "r"));
    EXPECT_TRUE(uses_name(kFlagSF, items, "r"));
    EXPECT_FALSE(uses_name(kFlagCF, items, "r"));  // member after "->"
    EXPECT_FALSE(uses_name(kFlagPF, items, "r"));  // inside a longer name
    EXPECT_FALSE(uses_name(kFlagAF, items, "r"));  // member after "."
    EXPECT_TRUE(uses_name(kFlagOF, items, "r"));
    EXPECT_FALSE(uses_name(0, items, "r"));        // nothing live
}

// flag_field accepts exactly one flag; a set of several, or none, throws std::logic_error, whose
// message names the set through flag_set_text.
TEST(FlagItems, FieldOfASetThatIsNotOneFlagIsAnInternalError) {
    EXPECT_EQ(flag_field(kFlagDF), "ctx->df");
    try {
        flag_field(kFlagCF | kFlagZF);
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "field() takes a single flag, got Flags(CF|ZF)");
    }
    EXPECT_THROW(flag_field(0), std::logic_error);
    EXPECT_EQ(tarvex::flag_set_text(0), "Flags()");
    // flag_set_text lists the flags in the order CF, PF, AF, ZF, SF, OF, DF.
    EXPECT_EQ(tarvex::flag_set_text(kAllFlags), "Flags(CF|PF|AF|ZF|SF|OF|DF)");
}

// Codes follow the x86 condition numbering: each odd code negates the even one before it.
// condition_flags gives the flags a text reads, so code 6 reads CF and ZF.
TEST(ConditionTexts, AllSixteenWithTheFlagsTheyRead) {
    const char* texts[16] = {"ctx->of", "!ctx->of", "ctx->cf", "!ctx->cf", "ctx->zf", "!ctx->zf",
                             "(ctx->cf | ctx->zf)", "!(ctx->cf | ctx->zf)", "ctx->sf", "!ctx->sf", "ctx->pf",
                             "!ctx->pf", "(ctx->sf ^ ctx->of)", "!(ctx->sf ^ ctx->of)",
                             "(ctx->zf | (ctx->sf ^ ctx->of))", "!(ctx->zf | (ctx->sf ^ ctx->of))"};
    for (unsigned code = 0; code < 16; ++code) EXPECT_EQ(condition_texts(code), texts[code]) << code;
    EXPECT_EQ(condition_flags(6), kFlagCF | kFlagZF);
    EXPECT_EQ(condition_flags(15), kFlagZF | kFlagSF | kFlagOF);
    EXPECT_EQ(condition_code(tarvex::Cond::O), 0u);
    EXPECT_EQ(condition_code(tarvex::Cond::G), 15u);
    EXPECT_EQ(condition_code(tarvex::Cond::NE), 5u);
    // Cond::None has no code.
    EXPECT_FALSE(condition_code(tarvex::Cond::None).has_value());
}

}  // namespace

namespace {

// Level 1 indents by two spaces and each open block adds two more. open_block() without text
// writes a bare brace, close_block_with puts its text after the closing brace, and once every
// block is closed the level is back at 1.
TEST(StatementWriterText, NestedBlocksAndDoWhileEnds) {
    tarvex::lift::StatementWriter writer(1);
    writer.open_block();
    writer.open_block("do");
    writer.emit_line("x++;");
    writer.close_block_with("while (x < 4);");
    writer.open_block("if (x)");
    writer.close_block();
    writer.close_block();
    EXPECT_EQ(writer.text(), "  {\n    do {\n      x++;\n    } while (x < 4);\n    if (x) {\n    }\n  }\n");
    EXPECT_EQ(writer.level(), 1u);
}

}  // namespace
