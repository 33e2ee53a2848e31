// System, data-movement, stack and flag-register lowerings from real encodings, and how the body emitter
// routes each instruction (lowered, left to its comment, or a not-implemented site).
#include <gtest/gtest.h>

#include "lift/data_move.h"
#include "lift/function.h"
#include "lift/system.h"
#include "lifter_support.h"

using namespace lifter_test;
using namespace tarvex;

namespace {

// Decodes the encoding at the given address and hands its detail to the lowerers; a failed decode
// is already reported by insn_at, which then yields a default-constructed instruction.
InstructionDetail detail_at(uint32_t address, const Bytes& bytes) { return detail(insn_at(address, bytes)); }

// One table row for the lowering tests: a label printed on failure, the encoding, the flags that
// later code reads, and the exact text the lowerer must return.
struct LoweringCase {
    const char* what;
    Bytes bytes;
    // Flags read after the instruction; lower_data_move writes only these, so "clc with CF dead"
    // yields empty text and "sahf, only ZF live" writes ctx->zf alone.
    FlagSet live_after;
    std::optional<std::string> expected;  // nothing: declined
};

}  // namespace

// Every case decodes at 0x12340, so the address shows up in the text as 0x00012340u. Port I/O also
// stores it in ctx->eip before the runtime call, while privileged, table-store and interrupt calls
// only take it as an argument and cpuid takes none. An fs override adds ctx->fs_base to the table
// address, a gs override is declined, and a non-system instruction is declined too.
TEST(SystemLowering, RuntimeCallsCarryTheAddress) {
    const std::vector<LoweringCase> cases = {
        {"in al, dx", {0xEC}, 0,
         "  ctx->eip = 0x00012340u;\n  zr4_port_in(ctx, 0x00012340u, (uint16_t)ctx->r[EDX], 1);\n"},
        {"out 0x80, eax", {0xE7, 0x80}, 0, "  ctx->eip = 0x00012340u;\n  zr4_port_out(ctx, 0x00012340u, 0x80u, 4);\n"},
        {"in ax, 0x60", {0x66, 0xE5, 0x60}, 0,
         "  ctx->eip = 0x00012340u;\n  zr4_port_in(ctx, 0x00012340u, 0x60u, 2);\n"},
        {"mov eax, cr0", {0x0F, 0x20, 0xC0}, 0, "  zr4_privileged(ctx, 0x00012340u, \"Mov_r32_cr\");\n"},
        {"mov ds, ax", {0x8E, 0xD8}, 0, "  zr4_privileged(ctx, 0x00012340u, \"Mov_Sreg_r32m16\");\n"},
        {"sti", {0xFB}, 0, "  zr4_privileged(ctx, 0x00012340u, \"Sti\");\n"},
        {"wbinvd", {0x0F, 0x09}, 0, "  zr4_privileged(ctx, 0x00012340u, \"Wbinvd\");\n"},
        {"hlt", {0xF4}, 0, "  zr4_privileged(ctx, 0x00012340u, \"Hlt\");\n"},
        {"sidt [eax]", {0x0F, 0x01, 0x08}, 0, "  zr4_store_table(ctx, 0x00012340u, (uint32_t)(ctx->r[EAX]), 1);\n"},
        {"sgdt fs:[0x20]", {0x64, 0x0F, 0x01, 0x05, 0x20, 0, 0, 0}, 0,
         "  zr4_store_table(ctx, 0x00012340u, (uint32_t)(ctx->fs_base + 0x20u), 0);\n"},
        {"sgdt gs:[0x20]", {0x65, 0x0F, 0x01, 0x05, 0x20, 0, 0, 0}, 0, std::nullopt},
        {"sidt [8000h] (16-bit address)", {0x67, 0x0F, 0x01, 0x0E, 0x00, 0x80}, 0,
         "  zr4_store_table(ctx, 0x00012340u, (uint32_t)(0x8000u), 1);\n"},
        {"int 0x2d", {0xCD, 0x2D}, 0, "  zr4_interrupt(ctx, 0x00012340u, 0x2du);\n"},
        {"cpuid", {0x0F, 0xA2}, 0, "  zr4_cpuid(ctx);\n"},
        {"rdtsc", {0x0F, 0x31}, 0,
         "  {\n    uint64_t t = zr4_rdtsc(ctx);\n    ctx->r[EAX] = (uint32_t)t;\n"
         "    ctx->r[EDX] = (uint32_t)(t >> 32);\n  }\n"},
        {"add eax, ebx is not a system instruction", {0x01, 0xD8}, 0, std::nullopt},
    };
    // The result is compared as an optional, so a nullopt row demands that the lowerer declines,
    // which is not the same as returning an empty string.
    for (const LoweringCase& c : cases)
        EXPECT_EQ(lift::lower_system_instruction(detail_at(0x12340, c.bytes)), c.expected) << c.what;
}

TEST(DataMoveLowering, Forms) {
    // popfd is run with every flag live so that its whole flag-image path is emitted.
    const FlagSet all = kAllFlags;
    // Rows cover the cases where order matters: push esp stores the value read before the
    // decrement, and pop [esp+4] computes its address after ESP has grown. 16-bit destinations
    // merge into the low half of the register. Under a 67h prefix a lone displacement becomes an
    // unsigned 16-bit offset, while register-based 16-bit addressing is declined. ENTER with
    // nesting level 2 copies one saved frame pointer from EBP-4, pushes the new frame, and then
    // subtracts the 8-byte allocation.
    const std::vector<LoweringCase> cases = {
        {"push -1 (imm8)", {0x6A, 0xFF}, 0,
         "  {\n    uint32_t v = 0xffffffffu;\n    ctx->r[ESP] -= 4u;\n    M32(ctx->r[ESP]) = v;\n  }\n"},
        {"push esp pushes the old value", {0x54}, 0,
         "  {\n    uint32_t v = ctx->r[ESP];\n    ctx->r[ESP] -= 4u;\n    M32(ctx->r[ESP]) = v;\n  }\n"},
        {"pop ax", {0x66, 0x58}, 0,
         "  {\n    uint16_t v = M16(ctx->r[ESP]);\n    ctx->r[ESP] += 2u;\n"
         "    ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF0000u) | (uint16_t)(v);\n  }\n"},
        {"pop [esp+4] addresses the new esp", {0x8F, 0x44, 0x24, 0x04}, 0,
         "  {\n    uint32_t v = M32(ctx->r[ESP]);\n    ctx->r[ESP] += 4u;\n"
         "    M32((uint32_t)(ctx->r[ESP] + 0x4u)) = (uint32_t)(v);\n  }\n"},
        {"push fs is not lowered", {0x0F, 0xA0}, 0, std::nullopt},
        {"movsx eax, byte [esi]", {0x0F, 0xBE, 0x06}, 0,
         "  ctx->r[EAX] = (uint32_t)(int8_t)M8((uint32_t)(ctx->r[ESI]));\n"},
        {"movzx ecx, word [eax+2]", {0x0F, 0xB7, 0x48, 0x02}, 0,
         "  ctx->r[ECX] = M16((uint32_t)(ctx->r[EAX] + 0x2u));\n"},
        {"lea eax, fs:[ebx+8] ignores the segment", {0x64, 0x8D, 0x43, 0x08}, 0,
         "  ctx->r[EAX] = (uint32_t)(ctx->r[EBX] + 0x8u);\n"},
        {"mov fs:[0x18], eax", {0x64, 0xA3, 0x18, 0, 0, 0}, 0,
         "  ZR4_ST32((uint32_t)(ctx->fs_base + 0x18u), ctx->r[EAX]);\n"},
        // Under a 16-bit address size a lone displacement is an unsigned 16-bit offset; registers decline.
        {"mov eax, [8000h] (16-bit address)", {0x67, 0x8B, 0x06, 0x00, 0x80}, 0,
         "  ctx->r[EAX] = M32((uint32_t)(0x8000u));\n"},
        {"mov eax, fs:[0fffeh] (16-bit moffs)", {0x64, 0x67, 0xA1, 0xFE, 0xFF}, 0,
         "  ctx->r[EAX] = M32((uint32_t)(ctx->fs_base + 0xfffeu));\n"},
        {"mov [8000h], cl (16-bit address)", {0x67, 0x88, 0x0E, 0x00, 0x80}, 0,
         "  ZR4_ST8((uint32_t)(0x8000u), (uint8_t)ctx->r[ECX]);\n"},
        {"lea eax, [8000h] (16-bit address)", {0x67, 0x8D, 0x06, 0x00, 0x80}, 0,
         "  ctx->r[EAX] = (uint32_t)(0x8000u);\n"},
        {"mov eax, [bx+si] (16-bit address)", {0x67, 0x8B, 0x00}, 0, std::nullopt},
        {"xchg ecx, edx", {0x87, 0xCA}, 0,
         "  {\n    uint32_t a = ctx->r[EDX], b = ctx->r[ECX];\n    ctx->r[EDX] = b;\n    ctx->r[ECX] = a;\n  }\n"},
        {"bswap eax", {0x0F, 0xC8}, 0, "  ctx->r[EAX] = __builtin_bswap32(ctx->r[EAX]);\n"},
        {"bswap ax (16-bit)", {0x66, 0x0F, 0xC8}, 0, std::nullopt},
        {"cdq", {0x99}, 0, "  ctx->r[EDX] = (uint32_t)((int32_t)ctx->r[EAX] >> 31);\n"},
        {"cwde", {0x98}, 0, "  ctx->r[EAX] = (uint32_t)(int32_t)(int16_t)ctx->r[EAX];\n"},
        {"sete al", {0x0F, 0x94, 0xC0}, 0, "  ctx->r[EAX] = (ctx->r[EAX] & 0xFFFFFF00u) | (uint8_t)(ctx->zf);\n"},
        {"cmovl eax, ecx", {0x0F, 0x4C, 0xC1}, 0, "  if ((ctx->sf ^ ctx->of)) {\n    ctx->r[EAX] = ctx->r[ECX];\n  }\n"},
        {"xlatb", {0xD7}, 0,
         "  ctx->r[EAX] = (ctx->r[EAX] & 0xFFFFFF00u) | M8((uint32_t)(ctx->r[EBX] + (uint8_t)ctx->r[EAX]));\n"},
        {"xlatb fs", {0x64, 0xD7}, 0,
         "  ctx->r[EAX] = (ctx->r[EAX] & 0xFFFFFF00u) | M8((uint32_t)(ctx->fs_base + ctx->r[EBX] + "
         "(uint8_t)ctx->r[EAX]));\n"},
        {"bsf eax, ecx with ZF live", {0x0F, 0xBC, 0xC1}, kFlagZF,
         "  {\n    uint32_t s = ctx->r[ECX];\n    if (s) {\n      ctx->r[EAX] = (uint32_t)(__builtin_ctz(s));\n    }\n"
         "    ctx->zf = s == 0;\n  }\n"},
        {"bsr eax, ecx, ZF dead", {0x0F, 0xBD, 0xC1}, 0,
         "  {\n    uint32_t s = ctx->r[ECX];\n    if (s) {\n      ctx->r[EAX] = (uint32_t)(31 - __builtin_clz(s));\n    }\n  }\n"},
        {"enter 0x10, 0", {0xC8, 0x10, 0x00, 0x00}, 0,
         "  ctx->r[ESP] -= 4u;\n  M32(ctx->r[ESP]) = ctx->r[EBP];\n  ctx->r[EBP] = ctx->r[ESP];\n"
         "  ctx->r[ESP] -= 0x10u;\n"},
        {"enter 0, 0", {0xC8, 0x00, 0x00, 0x00}, 0,
         "  ctx->r[ESP] -= 4u;\n  M32(ctx->r[ESP]) = ctx->r[EBP];\n  ctx->r[EBP] = ctx->r[ESP];\n"},
        {"enter 8, 2", {0xC8, 0x08, 0x00, 0x02}, 0,
         "  {\n    uint32_t t = ctx->r[ESP] - 4u;\n    M32(t) = ctx->r[EBP];\n    uint32_t frame = t;\n"
         "    t -= 4u;\n    M32(t) = M32((uint32_t)(ctx->r[EBP] - 0x4u));\n    t -= 4u;\n    M32(t) = frame;\n"
         "    ctx->r[EBP] = frame;\n    ctx->r[ESP] = t - 0x8u;\n  }\n"},
        {"enter 0x10, 0 (16-bit)", {0x66, 0xC8, 0x10, 0x00, 0x00}, 0, std::nullopt},
        {"leave", {0xC9}, 0, "  ctx->r[ESP] = ctx->r[EBP];\n  ctx->r[EBP] = M32(ctx->r[ESP]);\n  ctx->r[ESP] += 4u;\n"},
        {"leave (16-bit)", {0x66, 0xC9}, 0, std::nullopt},
        {"pushad", {0x60}, 0,
         "  {\n    uint32_t s = ctx->r[ESP];\n    M32(s - 4u) = ctx->r[EAX];\n    M32(s - 8u) = ctx->r[ECX];\n"
         "    M32(s - 12u) = ctx->r[EDX];\n    M32(s - 16u) = ctx->r[EBX];\n    M32(s - 20u) = s;\n"
         "    M32(s - 24u) = ctx->r[EBP];\n    M32(s - 28u) = ctx->r[ESI];\n    M32(s - 32u) = ctx->r[EDI];\n"
         "    ctx->r[ESP] = s - 32u;\n  }\n"},
        {"popad", {0x61}, 0,
         "  {\n    uint32_t s = ctx->r[ESP];\n    ctx->r[EAX] = M32(s + 28u);\n    ctx->r[ECX] = M32(s + 24u);\n"
         "    ctx->r[EDX] = M32(s + 20u);\n    ctx->r[EBX] = M32(s + 16u);\n    ctx->r[EBP] = M32(s + 8u);\n"
         "    ctx->r[ESI] = M32(s + 4u);\n    ctx->r[EDI] = M32(s + 0u);\n    ctx->r[ESP] = s + 32u;\n  }\n"},
        {"popfd", {0x9D}, all,
         "  {\n    uint32_t v = M32(ctx->r[ESP]);\n    ctx->r[ESP] += 4u;\n"
         "    zr4_eflags_set(ctx, (v & 0x244cd5u) | (zr4_eflags_get(ctx) & ~0x244cd5u));\n"
         "    zr4_set_if(ctx, 0x00012340u, (v >> 9) & 1u);\n  }\n"},
        {"cld with DF live", {0xFC}, kFlagDF, "  {\n    ctx->df = 0;\n  }\n"},
        {"clc with CF dead", {0xF8}, kAllFlags & ~kFlagCF, ""},
        {"sahf, only ZF live", {0x9E}, kFlagZF, "  {\n    uint32_t h = ctx->r[EAX] >> 8;\n    ctx->zf = (h >> 6) & 1;\n  }\n"},
    };
    // Unlike the system table, each data-move case passes its own live-after flags, since the
    // lowering of flag writes depends on them.
    for (const LoweringCase& c : cases)
        EXPECT_EQ(lift::lower_data_move(detail_at(0x12340, c.bytes), c.live_after), c.expected) << c.what;
}

// The body emitter's routing: every instruction gets its comment, lowered ones their text, the rest a
// counted not-implemented site named by the mnemonic.
TEST(BodyEmitter, FamiliesAndDeclinedFormsBecomeCountedSites) {
    // The encodings are laid out back to back from here: daa lands at 0x50009, the 16-bit leave at
    // 0x5000C, into at 0x5000E and int3 at 0x5000F, which are the addresses the expected text
    // uses.
    const uint32_t entry = 0x50000;
    // run_at places each encoding at the address right after the previous one's end, so these
    // addresses follow from the encodings' lengths.
    auto code = run_at(entry, {
                                  {0xD1, 0xE0},              // shl eax, 1
                                  {0xF7, 0xE1},              // mul ecx
                                  {0xF3, 0xA4},              // rep movsb
                                  {0xF0, 0x01, 0x03},        // lock add [ebx], eax
                                  {0x27},                    // daa
                                  {0xD9, 0xE8},              // fld1
                                  {0x66, 0xC9},              // leave (16-bit)
                                  {0xCE},                    // into
                                  {0xCC},                    // int3
                                  {0x90},                    // nop
                                  {0xFC},                    // cld (DF live at the return)
                                  {0xC3},                    // ret
                              });
    // A one-block function ending in a plain RET stands in for what discovery would build.
    Program program;
    program.functions[entry] = function(entry, {block(code, BlockEnd::ret(0))});
    // A fresh context, so the not-implemented tally reflects this function alone.
    lift::LiftContext context;
    auto text = lift::lift_function(context, program, program.functions.at(entry));
    ASSERT_TRUE(text.ok());
    // Each instruction's comment line must appear, whether it was lowered, declined or left to its
    // comment.
    for (const auto& insn : code) EXPECT_NE(text->find(comment(insn)), std::string::npos) << intel_text(insn);
    // Shift, multiply, string, locked and x87 instructions reach their families; decimal adjust has none.
    EXPECT_EQ(context.unimpl, (lift::UnimplTally{{"Daa", 1}, {"Into", 1}, {"Leave", 1}}));
    // Only what changed since the locals were read is written out (DF is written by the CLD further down).
    EXPECT_NE(text->find("ctx->af = zr4_af; zr4_unimpl(ctx, 0x00050009u, \"Daa\");\n"), std::string::npos) << *text;
    // shl's lowering opens a brace block right after its comment line.
    EXPECT_NE(text->find(comment(code[0]) + "  {\n"), std::string::npos) << *text;
    // The locked add must be emitted with an atomic builtin.
    EXPECT_NE(text->find("__atomic"), std::string::npos) << *text;
    // int3 at 0x5000F becomes an interrupt with vector 3, preceded by writing the AF local back
    // into ctx and followed by reloading EAX into its local.
    EXPECT_NE(text->find("ctx->af = zr4_af; zr4_interrupt(ctx, 0x0005000fu, 0x3u); zr4_eax = ctx->r[EAX];"), std::string::npos) << *text;
    // The CLD writes the DF local, not ctx->df, because DF is kept in a C local up to the return.
    EXPECT_NE(text->find("    zr4_df = 0;\n"), std::string::npos) << *text;
}
