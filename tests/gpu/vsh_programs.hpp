// Vertex-program instructions for tests and benchmarks: one instruction as named fields, encoded into
// its four words, and seeded random programs.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace zr4test::vsh {

struct Operand {
    uint32_t negate = 0, swizzle = 0x1B, temporary = 0, source = 0;  // source 0 zero, 1 R, 2 v, 3 c
};

struct Instruction {
    uint32_t w0 = 0;
    uint32_t mac = 0, ilu = 0, constant = 0, input = 0;
    Operand a, b, c;
    uint32_t mac_mask = 0, temporary = 0, ilu_mask = 0;
    uint32_t out_mask = 0, out_bank = 1, out_index = 0, out_ilu = 0;
    uint32_t relative = 0, end = 0;

    void encode(uint32_t* w) const {
        w[0] = w0;
        w[1] = (ilu & 7) << 25 | (mac & 15) << 21 | (constant & 0xFF) << 13 | (input & 15) << 9 | (a.negate & 1) << 8 |
               (a.swizzle & 0xFF);
        w[2] = (a.temporary & 15) << 28 | (a.source & 3) << 26 | (b.negate & 1) << 25 | (b.swizzle & 0xFF) << 17 |
               (b.temporary & 15) << 13 | (b.source & 3) << 11 | (c.negate & 1) << 10 | (c.swizzle & 0xFF) << 2 |
               (c.temporary >> 2 & 3);
        w[3] = (c.temporary & 3) << 30 | (c.source & 3) << 28 | (mac_mask & 15) << 24 | (temporary & 15) << 20 |
               (ilu_mask & 15) << 16 | (out_mask & 15) << 12 | (out_bank & 1) << 11 | (out_index & 0xFF) << 3 |
               (out_ilu & 1) << 2 | (relative & 1) << 1 | (end & 1);
    }
};

// A 544-word program store holding `list` from slot `start`; the last instruction gets the end bit.
inline std::vector<uint32_t> store(std::vector<Instruction> list, uint32_t start = 0) {
    std::vector<uint32_t> words(544, 0);
    if (!list.empty()) list.back().end = 1;
    for (size_t i = 0; i < list.size() && start + i < 136; ++i) list[i].encode(&words[4 * (start + i)]);
    return words;
}

inline Operand random_operand(std::mt19937& rng) {
    Operand o;
    o.negate = rng() & 1;
    o.swizzle = rng() & 0xFF;
    o.temporary = rng() & 15;
    o.source = rng() & 3;
    return o;
}

// Any field value: every MAC and ILU operation (the two unused MAC codes included), any masks,
// absolute and relative constants (indices past 191 included), all 256 output indices and both banks.
inline Instruction random_instruction(std::mt19937& rng) {
    Instruction in;
    in.w0 = rng();
    in.mac = rng() % 16;
    in.ilu = rng() % 8;
    in.constant = rng() & 0xFF;
    in.input = rng() & 15;
    in.a = random_operand(rng);
    in.b = random_operand(rng);
    in.c = random_operand(rng);
    in.mac_mask = rng() & 15;
    in.temporary = rng() & 15;
    in.ilu_mask = rng() & 15;
    in.out_mask = rng() & 15;
    in.out_bank = (rng() % 8) != 0;
    in.out_index = rng() & 0xFF;
    in.out_ilu = rng() & 1;
    in.relative = (rng() % 4) == 0;
    return in;
}

inline std::vector<Instruction> random_instructions(std::mt19937& rng, size_t count) {
    std::vector<Instruction> list;
    for (size_t i = 0; i < count; ++i) list.push_back(random_instruction(rng));
    return list;
}

}  // namespace zr4test::vsh
