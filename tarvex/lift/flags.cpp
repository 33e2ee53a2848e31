/*
 * Provides the helpers that integer lowerings share: a writer that builds indented C text,
 * builders that list each flag an instruction may set with its C expression, and the table of x86
 * condition tests. A lowering declares locals such as `a`, `b` and `r`, asks a builder for the
 * matching items, and passes them to `emit_flag_lines`, which writes only flags in the live-after
 * mask. `uses_name` and `any_live` let a lowering skip a temporary that no live flag needs. The
 * builders' expressions depend on those local names being declared by the caller.
 */
#include "lift/flags.h"

#include <array>
#include <cctype>
#include <stdexcept>

namespace tarvex::lift {

// Each line is indented two spaces per current nesting level.
void StatementWriter::emit_line(const std::string& line) {
    text_ += indent();
    text_ += line;
    text_ += '\n';
}

// The header line is written at the outer level, and only the lines after it go deeper.
void StatementWriter::open_block(const std::string& header) {
    emit_line(header.empty() ? std::string("{") : header + " {");
    ++level_;
}

// The level drops before `}` is written, so the brace lines up with its opening line. At level 0
// the level stays 0 instead of wrapping the unsigned count.
void StatementWriter::close_block() {
    if (level_ > 0) --level_;
    emit_line("}");
}

void StatementWriter::close_block_with(const std::string& text) {
    if (level_ > 0) --level_;
    emit_line("} " + text);
}

// Only a value equal to one flag bit matches a case; any combination or the empty set throws.
std::string flag_field(FlagSet flag) {
    switch (flag) {
    case kFlagCF: return "ctx->cf";
    case kFlagPF: return "ctx->pf";
    case kFlagAF: return "ctx->af";
    case kFlagZF: return "ctx->zf";
    case kFlagSF: return "ctx->sf";
    case kFlagOF: return "ctx->of";
    case kFlagDF: return "ctx->df";
    default: throw std::logic_error("field() takes a single flag, got " + flag_set_text(flag));
    }
}

// Items are written in list order, and a dead flag's expression is left out entirely, so names it
// uses never need to exist.
void emit_flag_lines(StatementWriter& writer, FlagSet live_after, const FlagItems& items) {
    for (const FlagItem& item : items) {
        if ((live_after & item.flag) == 0) continue;
        writer.emit_line(flag_field(item.flag) + " = " + item.expr + ";");
    }
}

static bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every occurrence is checked. A match counts only when it is not preceded by a name character,
// `.` or `->`, and not followed by a name character. In "zr4_parity(r)", the `r` after `z` and the
// one after `a` are rejected and the one in parentheses counts. An empty name is always false.
static bool expression_uses(const std::string& expr, const std::string& name) {
    if (name.empty()) return false;
    for (size_t pos = expr.find(name); pos != std::string::npos; pos = expr.find(name, pos + 1)) {
        bool starts_clean = pos == 0 || (!is_name_char(expr[pos - 1]) && expr[pos - 1] != '.' &&
                                         !(pos >= 2 && expr.compare(pos - 2, 2, "->") == 0));
        size_t end = pos + name.size();
        bool ends_clean = end == expr.size() || !is_name_char(expr[end]);
        if (starts_clean && ends_clean) return true;
    }
    return false;
}

// Only the expressions of live items are searched.
bool uses_name(FlagSet live_after, const FlagItems& items, const std::string& name) {
    for (const FlagItem& item : items) {
        if ((live_after & item.flag) != 0 && expression_uses(item.expr, name)) return true;
    }
    return false;
}

bool any_live(FlagSet live_after, const FlagItems& items) {
    for (const FlagItem& item : items) {
        if ((live_after & item.flag) != 0) return true;
    }
    return false;
}

// Any width other than 8 or 16 maps to `uint32_t`.
const char* width_type(unsigned width) {
    switch (width) {
    case 8: return "uint8_t";
    case 16: return "uint16_t";
    default: return "uint32_t";
    }
}

std::string narrow(unsigned width, const std::string& expr) {
    if (width == 32) return expr;
    return std::string("(") + width_type(width) + ")(" + expr + ")";
}

// The bit index of the sign: 8 gives 7 and 32 gives 31.
static std::string sign_shift(unsigned width) { return std::to_string(width - 1); }

// The value with only the sign bit set at each width; any width other than 8 or 16 gives the
// 32-bit one.
static std::string min_signed(unsigned width) {
    switch (width) {
    case 8: return "0x80u";
    case 16: return "0x8000u";
    default: return "0x80000000u";
    }
}

static FlagItem item(FlagSet flag, std::string expr) { return FlagItem{flag, std::move(expr)}; }

static void append(FlagItems& to, const FlagItems& from) { to.insert(to.end(), from.begin(), from.end()); }

FlagItems result_flags(unsigned width) {
    return {item(kFlagPF, "zr4_parity(r)"), item(kFlagZF, "r == 0"),
            item(kFlagSF, "(r >> " + sign_shift(width) + ") & 1")};
}

// CF and OF are always cleared, and the other flags come from the result.
FlagItems logic_flags(unsigned width) {
    FlagItems items{item(kFlagCF, "0"), item(kFlagOF, "0")};
    append(items, result_flags(width));
    return items;
}

// OF is set when a and b agree in sign and r differs. For 8 bits, a=0x7F, b=0x01, r=0x80:
// ~(a^b)&(a^r) has bit 7 set, so OF=1. AF is bit 4 of a^b^r.
FlagItems add_flags(unsigned width, const std::string& carry) {
    return {item(kFlagCF, carry),
            item(kFlagPF, "zr4_parity(r)"),
            item(kFlagAF, "((a ^ b ^ r) >> 4) & 1"),
            item(kFlagZF, "r == 0"),
            item(kFlagSF, "(r >> " + sign_shift(width) + ") & 1"),
            item(kFlagOF, "((~(a ^ b) & (a ^ r)) >> " + sign_shift(width) + ") & 1")};
}

// OF is set when a and b differ in sign and r's sign differs from a. For 8 bits, a=0x80, b=0x01,
// r=0x7F: (a^b)&(a^r)=0x81, so OF=1.
FlagItems subtract_flags(unsigned width, const std::string& carry) {
    return {item(kFlagCF, carry),
            item(kFlagPF, "zr4_parity(r)"),
            item(kFlagAF, "((a ^ b ^ r) >> 4) & 1"),
            item(kFlagZF, "r == 0"),
            item(kFlagSF, "(r >> " + sign_shift(width) + ") & 1"),
            item(kFlagOF, "(((a ^ b) & (a ^ r)) >> " + sign_shift(width) + ") & 1")};
}

// CF is not in the list, so INC leaves it alone. OF is set when 0x7F+1 reaches 0x80 (at 8 bits),
// and AF when the low nibble wraps to 0.
FlagItems inc_flags(unsigned width) {
    FlagItems items{item(kFlagAF, "(r & 0xFu) == 0"), item(kFlagOF, "r == " + min_signed(width))};
    append(items, result_flags(width));
    return items;
}

// OF is set when a was the most negative value, and AF when the low nibble wrapped to 0xF.
FlagItems dec_flags(unsigned width) {
    FlagItems items{item(kFlagAF, "(r & 0xFu) == 0xFu"), item(kFlagOF, "a == " + min_signed(width))};
    append(items, result_flags(width));
    return items;
}

// CF is set for any nonzero operand.
FlagItems neg_flags(unsigned width) {
    FlagItems items{item(kFlagCF, "a != 0"), item(kFlagAF, "((a ^ r) >> 4) & 1"),
                    item(kFlagOF, "a == " + min_signed(width))};
    append(items, result_flags(width));
    return items;
}

FlagItems bit_test_flags() { return {item(kFlagCF, "(v >> k) & 1")}; }

FlagItems single_flag(FlagSet flag, const std::string& expr) { return {item(flag, expr)}; }

// Reads the flags from bits 0, 2, 4, 6 and 7 of `h`.
FlagItems sahf_flags() {
    return {item(kFlagCF, "h & 1"), item(kFlagPF, "(h >> 2) & 1"), item(kFlagAF, "(h >> 4) & 1"),
            item(kFlagZF, "(h >> 6) & 1"), item(kFlagSF, "(h >> 7) & 1")};
}

FlagItems zero_flag_item(const std::string& expr) { return {item(kFlagZF, expr)}; }

namespace {
struct Condition {
    std::string text;
    FlagSet reads;
};
// Indexed by condition code, with each odd entry the negation of the even one before it. `reads`
// lists exactly the flags its text reads, so callers can keep those flags live.
const std::array<Condition, 16>& conditions() {
    static const std::array<Condition, 16> kConditions = {{
        {"ctx->of", kFlagOF},
        {"!ctx->of", kFlagOF},
        {"ctx->cf", kFlagCF},
        {"!ctx->cf", kFlagCF},
        {"ctx->zf", kFlagZF},
        {"!ctx->zf", kFlagZF},
        {"(ctx->cf | ctx->zf)", kFlagCF | kFlagZF},
        {"!(ctx->cf | ctx->zf)", kFlagCF | kFlagZF},
        {"ctx->sf", kFlagSF},
        {"!ctx->sf", kFlagSF},
        {"ctx->pf", kFlagPF},
        {"!ctx->pf", kFlagPF},
        {"(ctx->sf ^ ctx->of)", kFlagSF | kFlagOF},
        {"!(ctx->sf ^ ctx->of)", kFlagSF | kFlagOF},
        {"(ctx->zf | (ctx->sf ^ ctx->of))", kFlagZF | kFlagSF | kFlagOF},
        {"!(ctx->zf | (ctx->sf ^ ctx->of))", kFlagZF | kFlagSF | kFlagOF},
    }};
    return kConditions;
}
}  // namespace

// Masking with 15 keeps the index in range, so `at` never throws.
const std::string& condition_texts(unsigned code) { return conditions().at(code & 15).text; }

FlagSet condition_flags(unsigned code) { return conditions().at(code & 15).reads; }

std::optional<unsigned> condition_code(Cond cond) {
    // The decoder lists the conditions in encoding order after None.
    if (cond == Cond::None) return std::nullopt;
    // Relies on the decoder's order: Cond::O gives 0 and each later condition the next code.
    return static_cast<unsigned>(cond) - static_cast<unsigned>(Cond::O);
}

}  // namespace tarvex::lift
