// The texts of the x87, SSE and MMX lowerings for real encodings (assembled with `as --32`): the forms
// whose shape matters to the generated code (blocks, the order of reads and pushes, pops inside compare
// blocks, live-flag filtering, alignment checks, the MMX transition) and the forms that are declined.
#include <gtest/gtest.h>

#include "diff_harness.h"
#include "lift/mmx.h"
#include "lift/sse.h"
#include "lift/x87.h"

namespace {

using namespace tarvex;

// Checks the exact C text that the x87, SSE and MMX lowerings emit for single decoded
// instructions. Each test builds a list of TextCase entries, and check_texts assembles all their
// AT&T lines in one call. It then hands each decoded instruction and its live mask to lower, which
// picks the family's lowering. A case with no expected text must be declined; any other case must
// match its expected text byte for byte. The WAIT test instead decodes a two-line program itself
// and checks the mnemonic and length before lowering.
struct TextCase {
    std::string text;        // AT&T syntax
    FlagSet live;            // live-after mask handed to the lowering
    // An empty optional means the case passes only if the lowering returns no value at all; an
    // empty string is a distinct, accepted result.
    std::optional<std::string> expected;  // nothing: the lowering declines
};

// Chooses which of the three lowerings lower calls for a case.
enum class Family { X87, Sse, Mmx };

// The MMX lowering takes no live-flag mask, so the mask is dropped for that family and MMX texts
// never depend on it.
std::optional<std::string> lower(Family family, const InstructionDetail& insn, FlagSet live) {
    switch (family) {
    case Family::X87: return lift::lower_x87(insn, live);
    case Family::Sse: return lift::lower_sse_insn(insn, live);
    case Family::Mmx: return lift::lower_mmx_insn(insn);
    }
    // Reached only by a Family value outside the three enumerators, which is then treated like a
    // decline.
    return std::nullopt;
}

// Runs every case in order against the family's lowering and reports each mismatch together with
// the case's source text.
void check_texts(Family family, const std::vector<TextCase>& cases) {
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(c.text);
    // Assembles all lines as one program, so each line must assemble to exactly one instruction.
    // If a line yields two, as `fstsw %ax` does, every later insns[i] no longer lines up with
    // cases[i].
    const auto insns = diff::assemble_guest(lines, diff::kGuestCodeBase);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto got = lower(family, insns[i], cases[i].live);
        if (!cases[i].expected) {
            // value_or("") lets the failure message print the text that was produced when a
            // decline was expected.
            EXPECT_FALSE(got.has_value()) << cases[i].text << " lowered to:\n" << got.value_or("");
        } else {
            // ASSERT returns from check_texts on the first unexpected decline, because got is
            // dereferenced on the next line; the cases after it are then not checked.
            ASSERT_TRUE(got.has_value()) << cases[i].text << " was declined";
            EXPECT_EQ(*got, *cases[i].expected) << cases[i].text;
        }
    }
}

// Pins the shapes that matter for x87: a read taken before a push, pops placed after the store or
// inside the compare block, need/have guards on the registers read, and FCMOV conditions on cf and
// zf. It also covers the forms declined outright, FS and GS segment handling, and the 16-bit
// environment layouts.
TEST(X87Text, ShapesOfLoadsArithmeticAndCompares) {
    // The two fucomip cases differ only in their live mask. With ZF live, zf is taken from bit 14
    // of the compare word. With only SF live, sf is set to the constant 0 and the word is voided.
    // Either way C1 is cleared and the pop follows.
    check_texts(Family::X87, {
        // ST(0) is read before the push renumbers the stack.
        {"fld %st(0)", kAllFlags,
         "  {\n    long double v = zr4_x87_get(ctx, 0);\n    if (zr4_x87_push(ctx)) ZR4_ST(ctx, 0) = v;\n  }\n"},
        {"faddp %st, %st(1)", kAllFlags,
         "  if (zr4_x87_need(ctx, 1, 1, 0)) ZR4_ST(ctx, 1) = zr4_x87_fadd(ctx, ZR4_ST(ctx, 1), ZR4_ST(ctx, 0));\n  zr4_x87_pop(ctx);\n"},
        // Intel FSUBRP ST(3), ST(0) (AT&T spells it fsubp).
        {"fsubp %st, %st(3)", kAllFlags,
         "  if (zr4_x87_need(ctx, 3, 3, 0)) ZR4_ST(ctx, 3) = zr4_x87_fsubr(ctx, ZR4_ST(ctx, 3), ZR4_ST(ctx, 0));\n  zr4_x87_pop(ctx);\n"},
        {"fidivrl -8(%ebp)", kAllFlags,
         "  if (zr4_x87_need(ctx, 0, 0, 0)) ZR4_ST(ctx, 0) = zr4_x87_fdivr(ctx, ZR4_ST(ctx, 0), (long double)(int32_t)"
         "M32((uint32_t)(ctx->r[EBP] - 0x8u)));\n"},
        {"fmuls %fs:0x18", kAllFlags,
         "  if (zr4_x87_need(ctx, 0, 0, 0)) ZR4_ST(ctx, 0) = zr4_x87_fmul_m32(ctx, ZR4_ST(ctx, 0), (uint32_t)(ctx->fs_base "
         "+ 0x18u));\n"},
        {"fcompp", kAllFlags,
         "  {\n    uint32_t w = ZR4_X87_UNORDERED;\n    if (zr4_x87_have(ctx, 0, 1)) w = zr4_fpu_fcom(ZR4_ST(ctx, 0), "
         "ZR4_ST(ctx, 1));\n    zr4_x87_set_cc(ctx, w);\n    zr4_x87_pop(ctx);\n    zr4_x87_pop(ctx);\n  }\n"},
        {"fucomip %st(1), %st", kFlagZF,
         "  {\n    uint32_t w = ZR4_X87_UNORDERED;\n    if (zr4_x87_have(ctx, 0, 1)) w = zr4_fpu_fucom(ZR4_ST(ctx, 0), "
         "ZR4_ST(ctx, 1));\n    zr4_x87_set_c1(ctx, 0);\n    ctx->zf = (w >> 14) & 1;\n    zr4_x87_pop(ctx);\n  }\n"},
        {"fucomip %st(1), %st", kFlagSF,
         "  {\n    uint32_t w = ZR4_X87_UNORDERED;\n    if (zr4_x87_have(ctx, 0, 1)) w = zr4_fpu_fucom(ZR4_ST(ctx, 0), "
         "ZR4_ST(ctx, 1));\n    zr4_x87_set_c1(ctx, 0);\n    ctx->sf = 0;\n    (void)w;\n    zr4_x87_pop(ctx);\n  }\n"},
        {"ficomps (%esi)", kAllFlags,
         "  {\n    uint32_t w = ZR4_X87_UNORDERED;\n    if (zr4_x87_have(ctx, 0, 0)) w = zr4_fpu_fcom(ZR4_ST(ctx, 0), "
         "(long double)(int16_t)M16((uint32_t)(ctx->r[ESI])));\n    zr4_x87_set_cc(ctx, w);\n    zr4_x87_pop(ctx);\n"
         "  }\n"},
        {"fcmovnbe %st(4), %st", kAllFlags,
         "  if (zr4_x87_need(ctx, 0, 0, 4) && !(ctx->cf | ctx->zf)) ZR4_ST(ctx, 0) = ZR4_ST(ctx, 4);\n"},
        {"fistpll (%eax)", kAllFlags,
         "  zr4_x87_fist64(ctx, (uint32_t)(ctx->r[EAX]), zr4_x87_get(ctx, 0));\n  zr4_x87_pop(ctx);\n"},
        {"fpatan", kAllFlags,
         "  if (zr4_x87_need(ctx, 1, 0, 1)) ZR4_ST(ctx, 1) = zr4_x87_fpatan(ctx, ZR4_ST(ctx, 0), ZR4_ST(ctx, 1));\n"
         "  zr4_x87_pop(ctx);\n"},
        {"fabs", kAllFlags,
         "  if (zr4_x87_need(ctx, 0, 0, 0)) ZR4_ST(ctx, 0) = __builtin_fabsl(ZR4_ST(ctx, 0));\n"
         "  zr4_x87_set_c1(ctx, 0);\n"},
        {"fnsave (%edi)", kAllFlags, "  zr4_x87_fnsave(ctx, (uint32_t)(ctx->r[EDI]));\n"},
        {"wait", kAllFlags, ""},
        // Left to the not-implemented path, and memory the lowering cannot address.
        {"fbld (%eax)", kAllFlags, std::nullopt},
        {"fincstp", kAllFlags, std::nullopt},
        {"fnop", kAllFlags, std::nullopt},
        {"fxsave (%eax)", kAllFlags, std::nullopt},
        {"flds %gs:(%eax)", kAllFlags, std::nullopt},
        // With an operand-size prefix the environment and state images take their 14- and 94-byte layouts,
        // which the header routines do not write or read.
        {"data16 fnstenv (%eax)", kAllFlags, std::nullopt},
        {"data16 fldenv (%eax)", kAllFlags, std::nullopt},
        {"data16 fnsave (%eax)", kAllFlags, std::nullopt},
        {"data16 frstor (%eax)", kAllFlags, std::nullopt},
        {"fnstenv (%eax)", kAllFlags, "  zr4_x87_fnstenv(ctx, (uint32_t)(ctx->r[EAX]));\n"},
        {"frstor (%eax)", kAllFlags, "  zr4_x87_frstor(ctx, (uint32_t)(ctx->r[EAX]));\n"},
    });
}

TEST(X87Text, WaitingAndNoWaitStatusStoresAlike) {
    // `fstsw %ax` is WAIT (nothing to do) followed by FNSTSW AX, so both spellings store the same word.
    const auto insns = diff::assemble_guest({"fstsw %ax", "fnstsw %ax"}, diff::kGuestCodeBase);
    // The assembler emits `fstsw %ax` as a one-byte WAIT plus FNSTSW. So insns[1] is the FNSTSW
    // half of the first line, not the second line, and it is expected to lower like it.
    ASSERT_EQ(insns[0].insn.mnemonic, Mnemonic::Wait);
    ASSERT_EQ(insns[0].insn.length, 1u);
    // WAIT lowers to an empty string, which is an accepted result, not a decline.
    EXPECT_EQ(lift::lower_x87(insns[0], kAllFlags), std::string());
    // Only the low 16 bits of EAX take the status word; the mask keeps the high half.
    EXPECT_EQ(lift::lower_x87(insns[1], kAllFlags),
              std::string("  ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF0000u) | (uint16_t)(zr4_x87_fsw(ctx));\n"));
}

// Aligned forms (addps and movaps with memory operands) compute the address once into a and pass
// it to zr4_sse_align16 before the access. Unaligned forms (addss, movups, movss) skip that check.
// Memory operands get their own block. The comiss and ucomiss cases show live filtering: with mask
// 0 the word is voided, and with CF and ZF live, cf comes from bit 0 and zf from bit 6. cvtpi2ps
// enters MMX only when it reads an MM register.
TEST(SseText, AlignmentChecksBlocksAndLiveFlags) {
    // The cmpps immediate 0x0d appears in the text as predicate 5. Both prefetchnta and an empty
    // expected text mean code with no effect, not a decline.
    check_texts(Family::Sse, {
        {"addps (%esi), %xmm0", kAllFlags,
         "  {\n    uint32_t a = (uint32_t)(ctx->r[ESI]);\n    zr4_sse_align16(ctx, 0x00011000u, a);\n"
         "    zr4_xmm_st(ctx, 0, zr4_sse_addps(zr4_xmm_ld(ctx, 0), zr4_ld128(a)));\n  }\n"},
        {"addss (%esi), %xmm0", kAllFlags,
         "  {\n    uint32_t a = (uint32_t)(ctx->r[ESI]);\n    zr4_xmm_st(ctx, 0, zr4_sse_addss(zr4_xmm_ld(ctx, 0), "
         "zr4_ld32ps(a)));\n  }\n"},
        {"movups (%esi), %xmm1", kAllFlags,
         "  {\n    uint32_t a = (uint32_t)(ctx->r[ESI]);\n    zr4_xmm_st(ctx, 1, zr4_ldx(a));\n  }\n"},
        {"movaps %xmm1, 0x10(%esp)", kAllFlags,
         "  {\n    uint32_t a = (uint32_t)(ctx->r[ESP] + 0x10u);\n    zr4_sse_align16(ctx, 0x00011060u, a);\n"
         "    zr4_stx(a, ctx->xmm[1]);\n  }\n"},
        {"movss (%eax), %xmm2", kAllFlags,
         "  {\n    uint32_t a = (uint32_t)(ctx->r[EAX]);\n    uint32_t v = M32(a);\n"
         "    zr4_xmm_st(ctx, 2, zr4_xmm_of_u32(v));\n  }\n"},
        {"movss %xmm3, %xmm2", kAllFlags, "  zr4_xmm_st(ctx, 2, zr4_sse_movss(zr4_xmm_ld(ctx, 2), zr4_xmm_ld(ctx, 3)));\n"},
        {"shufps $0x1b, %xmm1, %xmm1", kAllFlags,
         "  {\n    zr4_xmm x = ctx->xmm[1], y = ctx->xmm[1];\n    ctx->xmm[1].u[0] = x.u[3];\n"
         "    ctx->xmm[1].u[1] = x.u[2];\n    ctx->xmm[1].u[2] = y.u[1];\n    ctx->xmm[1].u[3] = y.u[0];\n  }\n"},
        {"xorps %xmm1, %xmm1", kAllFlags,
         "  {\n    zr4_xmm s = ctx->xmm[1];\n    zr4_xmm_st(ctx, 1, zr4_sse_xorps(zr4_xmm_ld(ctx, 1), s));\n  }\n"},
        {"ucomiss %xmm1, %xmm0", 0,
         "  {\n    uint32_t w = zr4_sse_ucomiss(zr4_xmm_ld(ctx, 0), zr4_xmm_ld(ctx, 1));\n    (void)w;\n  }\n"},
        {"comiss %xmm1, %xmm0", kFlagCF | kFlagZF,
         "  {\n    uint32_t w = zr4_sse_comiss(zr4_xmm_ld(ctx, 0), zr4_xmm_ld(ctx, 1));\n    ctx->cf = w & 1;\n"
         "    ctx->zf = (w >> 6) & 1;\n  }\n"},
        {"cvtpi2ps %mm3, %xmm1", kAllFlags,
         "  {\n    zr4_mmx_enter(ctx);\n    zr4_xmm_st(ctx, 1, zr4_sse_cvtpi2ps(zr4_xmm_ld(ctx, 1), zr4_mm_get(ctx, 3)));\n"
         "  }\n"},
        {"cvtpi2ps (%ecx), %xmm1", kAllFlags,
         "  {\n    uint32_t a = (uint32_t)(ctx->r[ECX]);\n    zr4_xmm_st(ctx, 1, zr4_sse_cvtpi2ps(zr4_xmm_ld(ctx, 1), "
         "M64(a)));\n  }\n"},
        {"cvttss2si %xmm2, %edx", kAllFlags,
         "  ctx->r[EDX] = (uint32_t)zr4_sse_cvttss2si(zr4_xmm_ld(ctx, 2));\n"},
        {"ldmxcsr 4(%esp)", kAllFlags, "  zr4_sse_ldmxcsr(ctx, 0x000111a0u, M32((uint32_t)(ctx->r[ESP] + 0x4u)));\n"},
        {"prefetchnta (%eax)", kAllFlags, ""},
        {"cmpps $0x0d, %xmm2, %xmm1", kAllFlags,
         "  zr4_xmm_st(ctx, 1, zr4_sse_cmpps(zr4_xmm_ld(ctx, 1), zr4_xmm_ld(ctx, 2), 5));\n"},
        {"fxrstor (%eax)", kAllFlags, std::nullopt},
        {"addps %gs:(%eax), %xmm0", kAllFlags, std::nullopt},
    });
}

// Every accepted form is a block that calls zr4_mmx_enter before it touches an MM register. Where
// there is a memory operand, the address is computed into a before the transition. MASKMOVQ writes
// through EDI, adding fs_base under an FS prefix, and declines GS and a 16-bit address size. GS
// memory operands are declined too, and so is cvtpi2ps, which belongs to the SSE lowering.
TEST(MmxText, TransitionsSourcesAndDeclinedForms) {
    // For `pextrw $6` the word index is reduced to 6 & 3 = 2, giving a shift of 2 * 16 = 32. For
    // `pinsrw $3` the word goes to bits 48..63 under the mask 0xFFFF << 48. Shift counts such as
    // 20 reach the intrinsic unchanged.
    check_texts(Family::Mmx, {
        {"paddw %mm2, %mm1", kAllFlags,
         "  {\n    zr4_mmx_enter(ctx);\n    zr4_mm_set(ctx, 1, zr4_mm_q(_mm_add_epi16(zr4_mm_v(zr4_mm_get(ctx, 1)), "
         "zr4_mm_v(zr4_mm_get(ctx, 2)))));\n  }\n"},
        {"punpcklbw (%esi), %mm0", kAllFlags,
         "  {\n    uint32_t a = (uint32_t)(ctx->r[ESI]);\n    zr4_mmx_enter(ctx);\n    zr4_mm_set(ctx, 0, "
         "zr4_mm_q(_mm_unpacklo_epi8(zr4_mm_v(zr4_mm_get(ctx, 0)), zr4_mm_v((uint64_t)M32(a)))));\n  }\n"},
        {"psrlw $20, %mm1", kAllFlags,
         "  {\n    zr4_mmx_enter(ctx);\n    zr4_mm_set(ctx, 1, zr4_mm_q(_mm_srli_epi16(zr4_mm_v(zr4_mm_get(ctx, 1)), "
         "20)));\n  }\n"},
        {"pextrw $6, %mm3, %eax", kAllFlags,
         "  {\n    zr4_mmx_enter(ctx);\n    ctx->r[EAX] = (uint32_t)(uint16_t)(zr4_mm_get(ctx, 3) >> 32);\n  }\n"},
        {"emms", kAllFlags, "  {\n    zr4_mmx_emms(ctx);\n  }\n"},
        {"movq %mm1, 8(%ebp)", kAllFlags,
         "  {\n    uint32_t a = (uint32_t)(ctx->r[EBP] + 0x8u);\n    zr4_mmx_enter(ctx);\n"
         "    M64(a) = zr4_mm_get(ctx, 1);\n  }\n"},
        {"maskmovq %mm2, %mm1", kAllFlags,
         "  {\n    zr4_mmx_enter(ctx);\n    zr4_mmx_maskmovq(ctx->r[EDI], zr4_mm_get(ctx, 1), zr4_mm_get(ctx, 2));\n"
         "  }\n"},
        {"fs maskmovq %mm2, %mm1", kAllFlags,
         "  {\n    zr4_mmx_enter(ctx);\n    zr4_mmx_maskmovq((uint32_t)(ctx->fs_base + ctx->r[EDI]), zr4_mm_get(ctx, 1), "
         "zr4_mm_get(ctx, 2));\n  }\n"},
        {"gs maskmovq %mm2, %mm1", kAllFlags, std::nullopt},
        // Under a 16-bit address size the store goes to DS:DI, not DS:EDI.
        {"addr16 maskmovq %mm2, %mm1", kAllFlags, std::nullopt},
        {"paddb %gs:(%eax), %mm0", kAllFlags, std::nullopt},
        {"psllw $3, %mm0", kAllFlags,
         "  {\n    zr4_mmx_enter(ctx);\n    zr4_mm_set(ctx, 0, zr4_mm_q(_mm_slli_epi16(zr4_mm_v(zr4_mm_get(ctx, 0)), "
         "3)));\n  }\n"},
        {"pinsrw $3, (%ebx), %mm2", kAllFlags,
         "  {\n    zr4_mmx_enter(ctx);\n    zr4_mm_set(ctx, 2, (zr4_mm_get(ctx, 2) & ~(0xFFFFull << 48)) | "
         "(uint64_t)(uint16_t)M16((uint32_t)(ctx->r[EBX])) << 48);\n  }\n"},
        {"cvtpi2ps %mm1, %xmm0", kAllFlags, std::nullopt},
    });
}

}  // namespace
