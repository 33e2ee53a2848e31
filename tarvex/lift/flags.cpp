#include "lift/flags.h"

#include <array>
#include <cctype>
#include <stdexcept>

namespace tarvex::lift {

void StatementWriter::emit_line(const std::string& line) {
    text_ += indent();
    text_ += line;
    text_ += '\n';
}

void StatementWriter::open_block(const std::string& header) {
    emit_line(header.empty() ? std::string("{") : header + " {");
    ++level_;
}

void StatementWriter::close_block() {
    if (level_ > 0) --level_;
    emit_line("}");
}

void StatementWriter::close_block_with(const std::string& text) {
    if (level_ > 0) --level_;
    emit_line("} " + text);
}

std::string flag_field(FlagSet flag) {
    switch (flag.bits) {
    case FlagSet::CF: return "ctx->cf";
    case FlagSet::PF: return "ctx->pf";
    case FlagSet::AF: return "ctx->af";
    case FlagSet::ZF: return "ctx->zf";
    case FlagSet::SF: return "ctx->sf";
    case FlagSet::OF: return "ctx->of";
    case FlagSet::DF: return "ctx->df";
    default: throw std::logic_error("field() takes a single flag, got " + flag_set_text(flag));
    }
}

void emit_flag_lines(StatementWriter& writer, FlagSet live_after, const FlagItems& items) {
    for (const FlagItem& item : items) {
        if (!live_after.has_any(item.flag)) continue;
        writer.emit_line(flag_field(item.flag) + " = " + item.expr + ";");
    }
}

static bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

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

bool uses_name(FlagSet live_after, const FlagItems& items, const std::string& name) {
    for (const FlagItem& item : items) {
        if (live_after.has_any(item.flag) && expression_uses(item.expr, name)) return true;
    }
    return false;
}

bool any_live(FlagSet live_after, const FlagItems& items) {
    for (const FlagItem& item : items) {
        if (live_after.has_any(item.flag)) return true;
    }
    return false;
}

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

static std::string sign_shift(unsigned width) { return std::to_string(width - 1); }

static std::string min_signed(unsigned width) {
    switch (width) {
    case 8: return "0x80u";
    case 16: return "0x8000u";
    default: return "0x80000000u";
    }
}

static FlagItem item(uint8_t flag, std::string expr) { return FlagItem{FlagSet(flag), std::move(expr)}; }

static void append(FlagItems& to, const FlagItems& from) { to.insert(to.end(), from.begin(), from.end()); }

FlagItems result_flags(unsigned width) {
    return {item(FlagSet::PF, "zr4_parity(r)"), item(FlagSet::ZF, "r == 0"),
            item(FlagSet::SF, "(r >> " + sign_shift(width) + ") & 1")};
}

FlagItems logic_flags(unsigned width) {
    FlagItems items{item(FlagSet::CF, "0"), item(FlagSet::OF, "0")};
    append(items, result_flags(width));
    return items;
}

FlagItems add_flags(unsigned width, const std::string& carry) {
    return {item(FlagSet::CF, carry),
            item(FlagSet::PF, "zr4_parity(r)"),
            item(FlagSet::AF, "((a ^ b ^ r) >> 4) & 1"),
            item(FlagSet::ZF, "r == 0"),
            item(FlagSet::SF, "(r >> " + sign_shift(width) + ") & 1"),
            item(FlagSet::OF, "((~(a ^ b) & (a ^ r)) >> " + sign_shift(width) + ") & 1")};
}

FlagItems subtract_flags(unsigned width, const std::string& carry) {
    return {item(FlagSet::CF, carry),
            item(FlagSet::PF, "zr4_parity(r)"),
            item(FlagSet::AF, "((a ^ b ^ r) >> 4) & 1"),
            item(FlagSet::ZF, "r == 0"),
            item(FlagSet::SF, "(r >> " + sign_shift(width) + ") & 1"),
            item(FlagSet::OF, "(((a ^ b) & (a ^ r)) >> " + sign_shift(width) + ") & 1")};
}

FlagItems inc_flags(unsigned width) {
    FlagItems items{item(FlagSet::AF, "(r & 0xFu) == 0"), item(FlagSet::OF, "r == " + min_signed(width))};
    append(items, result_flags(width));
    return items;
}

FlagItems dec_flags(unsigned width) {
    FlagItems items{item(FlagSet::AF, "(r & 0xFu) == 0xFu"), item(FlagSet::OF, "a == " + min_signed(width))};
    append(items, result_flags(width));
    return items;
}

FlagItems neg_flags(unsigned width) {
    FlagItems items{item(FlagSet::CF, "a != 0"), item(FlagSet::AF, "((a ^ r) >> 4) & 1"),
                    item(FlagSet::OF, "a == " + min_signed(width))};
    append(items, result_flags(width));
    return items;
}

FlagItems bit_test_flags() { return {item(FlagSet::CF, "(v >> k) & 1")}; }

FlagItems single_flag(uint8_t flag, const std::string& expr) { return {item(flag, expr)}; }

FlagItems sahf_flags() {
    return {item(FlagSet::CF, "h & 1"), item(FlagSet::PF, "(h >> 2) & 1"), item(FlagSet::AF, "(h >> 4) & 1"),
            item(FlagSet::ZF, "(h >> 6) & 1"), item(FlagSet::SF, "(h >> 7) & 1")};
}

FlagItems zero_flag_item(const std::string& expr) { return {item(FlagSet::ZF, expr)}; }

namespace {
struct Condition {
    std::string text;
    uint8_t reads;
};
const std::array<Condition, 16>& conditions() {
    static const std::array<Condition, 16> kConditions = {{
        {"ctx->of", FlagSet::OF},
        {"!ctx->of", FlagSet::OF},
        {"ctx->cf", FlagSet::CF},
        {"!ctx->cf", FlagSet::CF},
        {"ctx->zf", FlagSet::ZF},
        {"!ctx->zf", FlagSet::ZF},
        {"(ctx->cf | ctx->zf)", FlagSet::CF | FlagSet::ZF},
        {"!(ctx->cf | ctx->zf)", FlagSet::CF | FlagSet::ZF},
        {"ctx->sf", FlagSet::SF},
        {"!ctx->sf", FlagSet::SF},
        {"ctx->pf", FlagSet::PF},
        {"!ctx->pf", FlagSet::PF},
        {"(ctx->sf ^ ctx->of)", FlagSet::SF | FlagSet::OF},
        {"!(ctx->sf ^ ctx->of)", FlagSet::SF | FlagSet::OF},
        {"(ctx->zf | (ctx->sf ^ ctx->of))", FlagSet::ZF | FlagSet::SF | FlagSet::OF},
        {"!(ctx->zf | (ctx->sf ^ ctx->of))", FlagSet::ZF | FlagSet::SF | FlagSet::OF},
    }};
    return kConditions;
}
}  // namespace

const std::string& condition_texts(unsigned code) { return conditions().at(code & 15).text; }

FlagSet condition_flags(unsigned code) { return FlagSet(conditions().at(code & 15).reads); }

}  // namespace tarvex::lift
