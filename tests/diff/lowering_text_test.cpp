// The emitted texts of the four families where their exact shape matters (the flag lines that liveness
// leaves out, the no-operation counts, the fast-path conditions, the forms that must decline), checked on
// instructions assembled with `as --32`.
#include <gtest/gtest.h>

#include "diff_harness.h"
#include "lift/locked.h"
#include "lift/muldiv.h"
#include "lift/shift.h"
#include "lift/string.h"

namespace {

using namespace tarvex;

// Tries the family predicates in a fixed order: string, locked, muldiv, shift. The first family
// that claims the instruction lowers it. nullopt means either that no family claims the
// instruction or that the claiming family declined the form.
std::optional<std::string> lower_any(const InstructionDetail& insn, FlagSet live) {
    if (lift::is_string_family(insn)) return lift::lower_string_insn(insn, live);
    if (lift::is_locked_family(insn)) return lift::lower_locked_family(insn, live);
    if (lift::is_muldiv_family(insn)) return lift::lower_muldiv_family(insn, live);
    if (lift::is_shift_family(insn)) return lift::lower_shift_family(insn, live);
    return std::nullopt;
}

// Every line, including the last, ends in "\n", so an empty list yields "", the expected text for
// forms that lower to nothing.
std::string join(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* line : lines) out += std::string(line) + "\n";
    return out;
}

// The text is assembled and lowered with `live` as the live flags, and the whole output must equal
// `expected` exactly.
struct Exact {
    const char* text;
    FlagSet live;
    std::string expected;
};

TEST(LoweringText, ExactBlocks) {
    // The position of a case fixes its guest address: divl is fourth, so its divide-error exit
    // names 0x00011000 + 3 × 32 = 0x00011060. Worked shapes: shll $32 masks to a count of 0 and
    // emits nothing. btl $33 uses bit 33 & 31 = 1. lock btsl with ECX = -1 addresses EBX + (-1 >>
    // 5) × 4 = EBX - 4, bit 31. rep stosl uses memset only when all four bytes of EAX match, e.g.
    // 0x11111111 but not 0xABCD1234. rep movsl uses memmove only when (t - s) as unsigned is at
    // least len; for t = s + 4 and len 8 the element loop runs. btl with no live flag has no
    // effect, so it lowers to nothing.
    const std::vector<Exact> cases = {
        {"shll %cl, %eax", kFlagCF | kFlagZF | kFlagSF,
         join({"  {", "    uint32_t a = ctx->r[EAX];", "    unsigned n = (uint8_t)ctx->r[ECX] & 31u;", "    if (n) {",
               "      uint32_t r = (uint32_t)a << n;", "      ctx->r[EAX] = r;",
               "      ctx->cf = (((uint64_t)a << n) >> 32) & 1;", "      ctx->zf = r == 0;", "      ctx->sf = (r >> 31) & 1;",
               "    }", "  }"})},
        {"shrb $3, %dh", kAllFlags,
         join({"  {", "    uint8_t a = (uint8_t)(ctx->r[EDX] >> 8);", "    unsigned n = 3u;", "    uint8_t r = (uint8_t)(a >> n);",
               "    ctx->r[EDX] = (ctx->r[EDX] & 0xFFFF00FFu) | ((uint32_t)(uint8_t)(r) << 8);", "    ctx->cf = (a >> (n - 1)) & 1;",
               "    ctx->pf = zr4_parity(r);", "    ctx->zf = r == 0;", "    ctx->sf = (r >> 7) & 1;", "  }"})},
        {"shll $32, %eax", kAllFlags, ""},
        {"divl %ecx", kAllFlags,
         join({"  {", "    uint32_t d32 = ctx->r[ECX];", "    if (ctx->r[EDX] == 0 && d32 != 0) {",
               "      uint32_t n32 = (uint32_t)ctx->r[EAX];", "      ctx->r[EAX] = (uint32_t)(n32 / d32);",
               "      ctx->r[EDX] = (uint32_t)(n32 % d32);", "    } else {",
               "      if (d32 == 0 || ctx->r[EDX] >= d32) { zr4_unimpl(ctx, 0x00011060u, \"divide error\"); return; }",
               "      uint32_t r;", "      ctx->r[EAX] = zr4_divl(ctx->r[EDX], ctx->r[EAX], d32, &r);",
               "      ctx->r[EDX] = r;", "    }", "  }"})},
        {"mull %ecx", kFlagCF,
         join({"  {", "    uint64_t p = (uint64_t)ctx->r[EAX] * ctx->r[ECX];", "    ctx->r[EAX] = (uint32_t)p;",
               "    ctx->r[EDX] = (uint32_t)(p >> 32);", "    ctx->cf = (p >> 32) != 0;", "  }"})},
        {"rep movsl (%esi), %es:(%edi)", kAllFlags,
         join({"  {", "    uint32_t n = ctx->r[ECX], d = ctx->df ? 0xfffffffcu : 4u, s = ctx->r[ESI], t = ctx->r[EDI];",
               "    uint64_t len = (uint64_t)n * 4u;", "    uint32_t from = s;",
               "    if (!ctx->df && from + len <= 0x100000000ull && t + len <= 0x100000000ull && (uint32_t)(t - from) >= len) {",
               "      memmove(zr4_mem + t, zr4_mem + from, (size_t)len);", "      s += (uint32_t)len;", "      t += (uint32_t)len;",
               "      n = 0;", "    }", "    for (; n; n--) {", "      M32(t) = M32(s);", "      s += d; t += d;", "    }",
               "    ctx->r[ESI] = s;", "    ctx->r[EDI] = t;", "    ctx->r[ECX] = 0;", "  }"})},
        {"rep stosl %eax, %es:(%edi)", kAllFlags,
         join({"  {", "    uint32_t n = ctx->r[ECX], d = ctx->df ? 0xfffffffcu : 4u, t = ctx->r[EDI];", "    uint32_t v = ctx->r[EAX];",
               "    uint64_t len = (uint64_t)n * 4u;",
               "    if (!ctx->df && t + len <= 0x100000000ull && v == (uint8_t)v * 0x01010101u) {",
               "      memset(zr4_mem + t, (uint8_t)v, (size_t)len);", "      t += (uint32_t)len;", "      n = 0;", "    }",
               "    for (; n; n--) {", "      M32(t) = v;", "      t += d;", "    }", "    ctx->r[EDI] = t;", "    ctx->r[ECX] = 0;",
               "  }"})},
        {"repe cmpsb %es:(%edi), (%esi)", kFlagCF | kFlagZF,
         join({"  {", "    uint32_t n = ctx->r[ECX], d = ctx->df ? 0xffffffffu : 1u, s = ctx->r[ESI], t = ctx->r[EDI];",
               "    uint8_t a = 0, b = 0;", "    if (n) {", "      do {", "        a = M8(s); b = M8(t);",
               "        s += d; t += d; n--;", "      } while (n && a == b);", "      uint8_t r = (uint8_t)(a - b);",
               "      ctx->cf = ZR4_UCMP(a) < b;", "      ctx->zf = r == 0;", "    }", "    ctx->r[ESI] = s;", "    ctx->r[EDI] = t;",
               "    ctx->r[ECX] = n;", "  }"})},
        {"scasl %es:(%edi), %eax", 0,
         join({"  {", "    uint32_t d = ctx->df ? 0xfffffffcu : 4u, t = ctx->r[EDI];", "    t += d;", "    ctx->r[EDI] = t;", "  }"})},
        {"lock addl %eax, (%ebx)", kFlagZF,
         join({"  {", "    uint32_t ad = (uint32_t)(ctx->r[EBX]);",
               "    uint32_t b = ctx->r[EAX], a = __atomic_fetch_add(MA32(ad), b, __ATOMIC_SEQ_CST);", "    uint32_t r = a + b;",
               "    ctx->zf = r == 0;", "  }"})},
        {"lock addl %eax, (%ebx)", 0,
         join({"  {", "    uint32_t ad = (uint32_t)(ctx->r[EBX]);",
               "    uint32_t b = ctx->r[EAX], a = __atomic_fetch_add(MA32(ad), b, __ATOMIC_SEQ_CST);", "    (void)a;", "  }"})},
        {"lock orl %ecx, %fs:0x18", kFlagCF,
         join({"  {", "    uint32_t ad = (uint32_t)(ctx->fs_base + 0x18u);",
               "    uint32_t b = ctx->r[ECX], a = __atomic_fetch_or(MA32(ad), b, __ATOMIC_SEQ_CST);", "    (void)a;",
               "    ctx->cf = 0;", "  }"})},
        {"lock decl (%ebx)", kFlagOF,
         join({"  {", "    uint32_t ad = (uint32_t)(ctx->r[EBX]);",
               "    uint32_t a = __atomic_fetch_sub(MA32(ad), (uint32_t)1, __ATOMIC_SEQ_CST);", "    ctx->of = a == 0x80000000u;",
               "  }"})},
        {"lock notb 4(%ebx)", kAllFlags,
         join({"  {", "    uint32_t ad = (uint32_t)(ctx->r[EBX] + 0x4u);",
               "    __atomic_fetch_xor(MA8(ad), (uint8_t)0xffu, __ATOMIC_SEQ_CST);", "  }"})},
        {"lock adcl %ecx, (%ebx)", kFlagCF,
         join({"  {", "    uint32_t ad = (uint32_t)(ctx->r[EBX]);",
               "    uint32_t b = ctx->r[ECX], c = ctx->cf, a = __atomic_load_n(MA32(ad), __ATOMIC_SEQ_CST), r;", "    do {",
               "      r = a + b + c;", "    } while (!__atomic_compare_exchange_n(MA32(ad), &a, r, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));",
               "    ctx->cf = c ? r <= ZR4_UCMP(a) : r < ZR4_UCMP(a);", "  }"})},
        {"lock btsl %ecx, (%ebx)", kFlagCF,
         join({"  {", "    uint32_t o = ctx->r[ECX];", "    uint32_t ad = (uint32_t)((uint32_t)(ctx->r[EBX]) + (uint32_t)((int32_t)o >> 5) * 4u);",
               "    unsigned k = o & 31u;", "    uint32_t v = __atomic_fetch_or(MA32(ad), (uint32_t)(1u << k), __ATOMIC_SEQ_CST);",
               "    ctx->cf = (v >> k) & 1;", "  }"})},
        {"btl $33, %eax", kFlagCF,
         join({"  {", "    uint32_t v = ctx->r[EAX];", "    unsigned k = 1u;", "    ctx->cf = (v >> k) & 1;", "  }"})},
        {"btl %ecx, (%ebx)", 0, ""},
        {"xchgb %al, (%ebx)", kAllFlags,
         join({"  {", "    uint32_t ad = (uint32_t)(ctx->r[EBX]);",
               "    uint8_t b = (uint8_t)ctx->r[EAX], a = __atomic_exchange_n(MA8(ad), b, __ATOMIC_SEQ_CST);",
               "    ctx->r[EAX] = (ctx->r[EAX] & 0xFFFFFF00u) | (uint8_t)(a);", "  }"})},
    };
    // Adding, removing or reordering cases moves every later slot address, which changes the
    // expected divide-error address above.
    std::vector<std::string> lines;
    for (const Exact& c : cases) lines.push_back(c.text);
    const auto insns = diff::assemble_guest(lines, diff::kGuestCodeBase);
    for (size_t i = 0; i < cases.size(); ++i) {
        // A nullopt here stops the test, because the expected text cannot be compared.
        auto text = lower_any(insns[i], cases[i].live);
        ASSERT_TRUE(text.has_value()) << cases[i].text;
        EXPECT_EQ(*text, cases[i].expected) << cases[i].text;
    }
}

// Which flags are written, by form: the count decides whether OF can be written at all.
TEST(LoweringText, FlagLinesFollowTheCountAndTheLiveMask) {
    // Each row checks for one fragment and against another, instead of the whole block, so it only
    // pins the flag lines that depend on the count and the live mask.
    struct Row {
        const char* text;
        FlagSet live;
        const char* present;  // a line that must be there, or ""
        const char* absent;   // a text that must not be there, or ""
    };
    // With a count of 1 OF is written. A fixed count of 2 never writes it, and a rolb count of 8
    // writes CF from bit 0 but not OF. A variable count writes OF, and for sarl OF is 0. Rotates
    // never write ZF. When CF is not live a multiply or divide emits no CF line. With no flags
    // live, xadd and cmpxchg still write their registers, and cmpsl only steps ESI and EDI without
    // loading. An imul immediate of -1 appears as (int32_t)0xffffffffu.
    const std::vector<Row> rows = {
        {"shll $1, %eax", kFlagOF, "ctx->of = ", ""},
        {"shll $2, %eax", kAllFlags, "", "ctx->of"},
        {"shll %cl, %eax", kFlagOF, "ctx->of = ", ""},
        {"sarl %cl, %eax", kFlagOF, "ctx->of = 0;", ""},
        {"rclb $9, %al", kFlagOF, "ctx->of = ", ""},
        {"rolb $8, %al", kAllFlags, "ctx->cf = r & 1;", "ctx->of"},
        {"roll %cl, %eax", kAllFlags, "", "ctx->zf"},
        {"imull %ecx", kFlagPF | kFlagZF, "", "ctx->cf"},
        {"idivl %ecx", kAllFlags, "", "ctx->cf"},
        {"lock xaddl %ecx, (%ebx)", 0, "ctx->r[ECX] = a;", "(void)a;"},
        {"lock cmpxchgl %ecx, (%ebx)", 0, "ctx->r[EAX] = b;", "(void)a;"},
        {"btsl %ecx, (%ebx)", 0, "M32(ad) = (uint32_t)(v | (1u << k));", "ctx->cf"},
        {"lock btrl $3, (%ebx)", 0, "(void)v;", "ctx->cf"},
        {"cmpsl %es:(%edi), (%esi)", 0, "s += d; t += d;", "M32"},
        {"cmpxchg8b (%ebx)", kFlagZF, "M64(ad) = m;", "ZR4_ST"},
        {"cmpxchgl %ecx, (%ebx)", kAllFlags, "ZR4_ST32((uint32_t)(ctx->r[EBX]), b);", ""},
        {"movsb %fs:(%esi), %es:(%edi)", 0, "M8(t) = M8((uint32_t)(ctx->fs_base + s));", ""},
        {"imull $-1, %ecx, %eax", kAllFlags, "(int32_t)0xffffffffu", ""},
    };
    std::vector<std::string> lines;
    for (const Row& r : rows) lines.push_back(r.text);
    const auto insns = diff::assemble_guest(lines, diff::kGuestCodeBase);
    for (size_t i = 0; i < rows.size(); ++i) {
        auto text = lower_any(insns[i], rows[i].live);
        ASSERT_TRUE(text.has_value()) << rows[i].text;
        // An empty string has "\0" as its first character, so "" turns off that half of the check.
        if (*rows[i].present) {
            EXPECT_NE(text->find(rows[i].present), std::string::npos) << rows[i].text << "\n" << *text;
        }
        if (*rows[i].absent) {
            EXPECT_EQ(text->find(rows[i].absent), std::string::npos) << rows[i].text << "\n" << *text;
        }
    }
}

// Forms the lowerings cannot express become not-implemented sites.
TEST(LoweringText, UnsupportedFormsDecline) {
    // Every line but the last must be declined; the last, imulb %cl, is a control that must lower.
    const std::vector<std::string> lines = {
        "shll %gs:(%ebx)",               // GS has no base in the guest context
        "lock addl %ecx, %gs:(%ebx)",
        "cmpxchg8b %gs:(%ebx)",
        "xchgl %eax, %gs:(%ebx)",
        "btl %ecx, %gs:(%ebx)",
        "movsb %gs:(%esi), %es:(%edi)",  // a GS source
        "addr16 movsb",                   // SI/DI addressing
        "lodsl %gs:(%esi), %eax",
        "imulb %cl",                      // fine: one-operand 8-bit multiply (control)
    };
    const auto insns = diff::assemble_guest(lines, diff::kGuestCodeBase);
    // The loop stops one short of the end so the control line is checked on its own below.
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_FALSE(lower_any(insns[i], kAllFlags).has_value()) << lines[i];
    EXPECT_TRUE(lower_any(insns.back(), kAllFlags).has_value());
    // Instructions of other families are not claimed.
    const auto others = diff::assemble_guest({"addl %ecx, %eax", "xchgl %eax, %ecx", "movl (%ebx), %eax"}, diff::kGuestCodeBase);
    // Plain add, a register-to-register xchg and mov belong to no family, so every predicate must
    // reject them.
    for (const auto& insn : others) {
        EXPECT_FALSE(lift::is_locked_family(insn) || lift::is_muldiv_family(insn) || lift::is_shift_family(insn) ||
                     lift::is_string_family(insn))
            << intel_text(insn.insn);
    }
}

}  // namespace
