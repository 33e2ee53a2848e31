// Reads the assembled case files and decodes instructions from them; builds the function/block views
// that liveness and the checks walk from small guest programs, the way discovery splits them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "decode/decoder.h"
#include "discover/program.h"

namespace lift_test {

inline std::vector<uint8_t> load_cases(const std::string& name) {
    std::ifstream in(std::string(ZR4_LIFT_CASES_DIR) + "/" + name + ".bin", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Guest address of byte 0 of a case file.
inline constexpr uint32_t kCaseBase = 0x00011000u;

// The instruction assembled at offset `offset` of the case file.
inline tarvex::InstructionDetail decode_case(const std::vector<uint8_t>& bytes, uint32_t offset) {
    EXPECT_LT(offset, bytes.size());
    auto detail = tarvex::decode_detail(std::span<const uint8_t>(bytes).subspan(offset), kCaseBase + offset);
    EXPECT_TRUE(detail.has_value()) << "no instruction at case offset 0x" << std::hex << offset;
    return detail ? *detail : tarvex::InstructionDetail{};
}

// A small program: functions at given case-file offsets, each running up to the next function's start or
// to the padding after it (0xFF bytes, which do not decode), split into blocks at branch targets and after
// every transfer.
class ProgramBuilder {
public:
    explicit ProgramBuilder(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    void add_function(uint32_t offset) { ranges_[kCaseBase + offset] = 0; }

    tarvex::Program build() {
        for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
            auto next = std::next(it);
            it->second = next == ranges_.end() ? kCaseBase + static_cast<uint32_t>(bytes_.size()) : next->first;
        }
        tarvex::Program program;
        for (const auto& [entry, end] : ranges_) build_function(program.functions[entry], entry, end);
        return program;
    }

private:
    void build_function(tarvex::Function& function, uint32_t entry, uint32_t end) {
        function.entry = entry;
        std::vector<tarvex::DecodedInstruction> code;
        for (uint32_t at = entry; at < end;) {
            auto insn = tarvex::decode_instruction(std::span<const uint8_t>(bytes_).subspan(at - kCaseBase), at);
            if (!insn) break;  // the 0xFF padding after the function
            code.push_back(*insn);
            at = insn->following();
        }
        if (!code.empty()) end = code.back().following();
        std::set<uint32_t> leaders{entry};
        for (size_t i = 0; i < code.size(); ++i) {
            const auto& insn = code[i];
            bool transfers = insn.flow != tarvex::Flow::Next && insn.flow != tarvex::Flow::Call &&
                             insn.flow != tarvex::Flow::IndirectCall;
            if (insn.flow == tarvex::Flow::Interrupt && insn.mnemonic != tarvex::Mnemonic::Int3) transfers = false;
            if ((insn.flow == tarvex::Flow::UnconditionalBranch || insn.flow == tarvex::Flow::ConditionalBranch) &&
                insn.target >= entry && insn.target < end)
                leaders.insert(insn.target);
            if (transfers && i + 1 < code.size()) leaders.insert(code[i + 1].address);
        }
        std::vector<uint32_t> starts(leaders.begin(), leaders.end());
        size_t first = 0;
        for (size_t b = 0; b < starts.size(); ++b) {
            const uint32_t block_end = b + 1 < starts.size() ? starts[b + 1] : end;
            size_t last = first;
            while (last < code.size() && code[last].address < block_end) ++last;
            tarvex::Block block;
            block.start = starts[b];
            block.instructions.assign(code.begin() + first, code.begin() + last);
            set_end(block, block_end, entry, end);
            function.blocks[block.start] = block;
            first = last;
        }
    }

    void set_end(tarvex::Block& block, uint32_t next, uint32_t entry, uint32_t end) {
        using tarvex::BlockEnd;
        using tarvex::Flow;
        auto inside = [&](uint32_t a) { return a >= entry && a < end; };
        auto run_on = [&]() {
            if (inside(next)) {
                block.end = BlockEnd::fall_through(next);
            } else if (ranges_.count(next)) {
                block.end = BlockEnd::tail_jump(next);
            } else {
                block.end = BlockEnd::stop();
            }
        };
        if (block.instructions.empty()) return run_on();
        const auto& last = block.instructions.back();
        switch (last.flow) {
        case Flow::UnconditionalBranch:
            block.end = inside(last.target) ? BlockEnd::jump(last.target) : BlockEnd::tail_jump(last.target);
            return;
        case Flow::ConditionalBranch: block.end = BlockEnd::branch(last.target, last.next()); return;
        case Flow::Return: block.end = BlockEnd::ret(0); return;
        case Flow::IndirectBranch: block.end = BlockEnd::indirect_jump(); return;
        case Flow::Exception: block.end = BlockEnd::stop(); return;
        case Flow::Interrupt:
            if (last.mnemonic == tarvex::Mnemonic::Int3) {
                block.end = BlockEnd::stop();
                return;
            }
            return run_on();
        default: return run_on();
        }
    }

    const std::vector<uint8_t>& bytes_;
    std::map<uint32_t, uint32_t> ranges_;  // entry -> end of the bytes it may use
};

}  // namespace lift_test
