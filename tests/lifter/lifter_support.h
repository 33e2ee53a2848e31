// Small guest programs for the lifter tests: instructions decoded from real encodings at chosen guest
// addresses, grouped into blocks and functions by hand the way discovery would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "decode/decoder.h"
#include "discover/program.h"
#include "lift/function.h"

namespace lifter_test {

using Bytes = std::vector<uint8_t>;

inline tarvex::DecodedInstruction insn_at(uint32_t address, const Bytes& bytes) {
    auto insn = tarvex::decode_instruction(bytes, address);
    EXPECT_TRUE(insn.has_value()) << "bytes do not decode at 0x" << std::hex << address;
    return insn ? *insn : tarvex::DecodedInstruction{};
}

// Decodes a run of encodings placed one after another from `address`.
inline std::vector<tarvex::DecodedInstruction> run_at(uint32_t address, std::initializer_list<Bytes> encodings) {
    std::vector<tarvex::DecodedInstruction> out;
    for (const Bytes& bytes : encodings) {
        out.push_back(insn_at(address, bytes));
        address = out.back().next();
    }
    return out;
}

inline tarvex::Block block(std::vector<tarvex::DecodedInstruction> insns, tarvex::BlockEnd end, uint32_t start = 0) {
    tarvex::Block b;
    b.start = insns.empty() ? start : insns.front().address;
    b.instructions = std::move(insns);
    b.end = std::move(end);
    return b;
}

inline tarvex::Function function(uint32_t entry, std::vector<tarvex::Block> blocks) {
    tarvex::Function f;
    f.entry = entry;
    for (auto& b : blocks) f.blocks[b.start] = std::move(b);
    return f;
}

// The comment line the body writes for an instruction.
inline std::string comment(const tarvex::DecodedInstruction& insn) {
    char head[32];
    std::snprintf(head, sizeof head, "  /* %08x: ", insn.address);
    return head + tarvex::intel_text(insn) + " */\n";
}

inline tarvex::lift::LiftContext plain_context() {
    tarvex::lift::LiftContext context;
    return context;
}

}  // namespace lifter_test
