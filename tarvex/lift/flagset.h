// The guest flags that generated code keeps, one byte each in GuestContext, as a 7-bit mask.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

struct FlagSet {
    static constexpr uint8_t CF = 1, PF = 2, AF = 4, ZF = 8, SF = 16, OF = 32, DF = 64;
    static constexpr uint8_t kArithmetic = CF | PF | AF | ZF | SF | OF;  // 0x3F
    static constexpr uint8_t kAll = kArithmetic | DF;                   // 127

    uint8_t bits = 0;

    constexpr FlagSet() = default;
    constexpr explicit FlagSet(uint8_t b) : bits(static_cast<uint8_t>(b & kAll)) {}
    static constexpr FlagSet all() { return FlagSet(kAll); }
    static constexpr FlagSet none() { return FlagSet(); }

    constexpr bool empty() const { return bits == 0; }
    constexpr bool has(uint8_t flag) const { return (bits & flag) != 0; }
    constexpr bool has_any(FlagSet other) const { return (bits & other.bits) != 0; }
    // Exactly one flag in the set.
    constexpr bool single() const { return bits != 0 && (bits & (bits - 1)) == 0; }

    friend constexpr FlagSet operator|(FlagSet a, FlagSet b) { return FlagSet(static_cast<uint8_t>(a.bits | b.bits)); }
    friend constexpr FlagSet operator&(FlagSet a, FlagSet b) { return FlagSet(static_cast<uint8_t>(a.bits & b.bits)); }
    friend constexpr FlagSet operator-(FlagSet a, FlagSet b) { return FlagSet(static_cast<uint8_t>(a.bits & ~b.bits)); }
    FlagSet& operator|=(FlagSet other) { bits = static_cast<uint8_t>(bits | other.bits); return *this; }
    friend constexpr bool operator==(FlagSet a, FlagSet b) { return a.bits == b.bits; }
    friend constexpr bool operator!=(FlagSet a, FlagSet b) { return a.bits != b.bits; }
};

// "Flags(CF|ZF)"; the empty set is "Flags()". Only used in internal-error messages.
std::string flag_set_text(FlagSet flags);

}  // namespace tarvex
