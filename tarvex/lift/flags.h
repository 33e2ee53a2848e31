// What every integer lowering shares: the statement writer that builds one indented C block, the flag
// items a lowering may write (filtered by the live-after mask), the flag builders, and the sixteen x86
// condition texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lift/flagset.h"

namespace tarvex::lift {

// Builds C text line by line; a line is indented two spaces per nesting level.
class StatementWriter {
public:
    explicit StatementWriter(unsigned level = 1) : level_(level) {}

    void emit_line(const std::string& line);
    // "{" or "{header} {", then one level deeper.
    void open_block(const std::string& header = "");
    // One level out, then "}".
    void close_block();
    // One level out, then "} {text}" (the end of a do-while loop).
    void close_block_with(const std::string& text);

    unsigned level() const { return level_; }
    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }

private:
    std::string indent() const { return std::string(2 * level_, ' '); }
    std::string text_;
    unsigned level_;
};

// One flag a lowering may set: the flag (exactly one bit) and the C expression (0 or 1) it takes.
struct FlagItem {
    FlagSet flag;
    std::string expr;
};
using FlagItems = std::vector<FlagItem>;

// "ctx->cf" .. "ctx->df"; throws std::logic_error "field() takes a single flag, got Flags(..)" for a set
// that is not exactly one flag (no builder makes one).
std::string flag_field(FlagSet flag);

// "{FIELD} = {EXPR};" for each item whose flag is live, in list order.
void emit_flag_lines(StatementWriter& writer, FlagSet live_after, const FlagItems& items);
// True when the expression of a live item uses name as a whole identifier (not as part of a longer
// name nor as a member after "." or "->").
bool uses_name(FlagSet live_after, const FlagItems& items, const std::string& name);
// True when any item's flag is live.
bool any_live(FlagSet live_after, const FlagItems& items);

// "uint8_t", "uint16_t", "uint32_t" for widths 8, 16, 32.
const char* width_type(unsigned width);
// "({T})({X})" for 8 and 16 bits, X unchanged for 32.
std::string narrow(unsigned width, const std::string& expr);

FlagItems result_flags(unsigned width);
FlagItems logic_flags(unsigned width);
FlagItems add_flags(unsigned width, const std::string& carry);
FlagItems subtract_flags(unsigned width, const std::string& carry);
// The carry texts of addition and subtraction (c is the carry in). The unsigned order test reads its
// left operand through ZR4_UCMP, which keeps one old compiler from folding it into a wrong clamp.
inline constexpr const char* kAddCarry = "r < ZR4_UCMP(a)";
inline constexpr const char* kAdcCarry = "c ? r <= ZR4_UCMP(a) : r < ZR4_UCMP(a)";
inline constexpr const char* kSubCarry = "ZR4_UCMP(a) < b";
inline constexpr const char* kSbbCarry = "c ? ZR4_UCMP(a) <= b : ZR4_UCMP(a) < b";
FlagItems inc_flags(unsigned width);
FlagItems dec_flags(unsigned width);
FlagItems neg_flags(unsigned width);
FlagItems bit_test_flags();
FlagItems single_flag(FlagSet flag, const std::string& expr);
FlagItems sahf_flags();
FlagItems zero_flag_item(const std::string& expr);

// The C test of x86 condition code 0..15 (O, NO, B, AE, E, NE, BE, A, S, NS, P, NP, L, GE, LE, G).
const std::string& condition_texts(unsigned code);
// The flags condition code 0..15 reads.
FlagSet condition_flags(unsigned code);
// The condition code 0..15 of a decoded condition; nothing for Cond::None.
std::optional<unsigned> condition_code(Cond cond);

}  // namespace tarvex::lift
