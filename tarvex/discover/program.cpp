/*
 * Names block ends, lists a block end's successors, totals a program's counts, and keeps the table
 * ranges. The table ranges form a map from start to end, so each lookup finds the one range that
 * could matter with a single bound search and a step back. Merging relies on ranges never
 * overlapping, so ends rise with starts.
 */
#include "discover/program.h"

#include <algorithm>
#include <iterator>

namespace tarvex {

const char* block_end_name(BlockEnd::Kind kind) {
    switch (kind) {
        case BlockEnd::Kind::FallThrough: return "FallThrough";
        case BlockEnd::Kind::Jump: return "Jump";
        case BlockEnd::Kind::Branch: return "Branch";
        case BlockEnd::Kind::JumpTable: return "JumpTable";
        case BlockEnd::Kind::Return: return "Return";
        case BlockEnd::Kind::TailJump: return "TailJump";
        case BlockEnd::Kind::IndirectJump: return "IndirectJump";
        case BlockEnd::Kind::Stop: return "Stop";
    }
    // Reached only for a value outside the enumeration.
    return "Stop";
}

std::vector<uint32_t> BlockEnd::successors() const {
    switch (kind) {
        case Kind::FallThrough:
        case Kind::Jump: return {target};
        case Kind::Branch: return {target, fallthrough};
        case Kind::JumpTable: return targets;
        // Return, TailJump, IndirectJump and Stop have no successor inside the function.
        default: return {};
    }
}

ProgramCounts program_counts(const Program& program) {
    ProgramCounts c;
    c.functions = program.functions.size();
    for (const auto& [entry, function] : program.functions) {
        c.blocks += function.blocks.size();
        for (const auto& [start, block] : function.blocks) c.instructions += block.instructions.size();
    }
    c.rejected_seeds = program.rejected_seeds;
    c.bad_decodes = program.bad_decodes.size();
    return c;
}

bool overlaps_table_range(const TableRanges& ranges, uint32_t a, uint32_t length) {
    if (ranges.empty()) return false;
    const uint64_t sum = uint64_t{a} + length;
    // The end is clamped: a = 0xFFFFFFFE with length 4 gives 0x100000002, which becomes
    // 0xFFFFFFFF.
    const uint32_t end = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
    auto it = ranges.lower_bound(end);  // first start >= end
    if (it == ranges.begin()) return false;
    --it;  // greatest start below end
    // Example: with ranges {0x100 -> 0x140}, a = 0x13E and length 4 give end 0x142; the range at
    // 0x100 ends at 0x140, which is past 0x13E, so the instruction overlaps.
    return it->second > a;
}

bool in_table_range(const TableRanges& ranges, uint32_t a) {
    auto it = ranges.upper_bound(a);  // first start > a
    if (it == ranges.begin()) return false;
    --it;
    return a < it->second;
}

void merge_table_range(TableRanges& ranges, uint32_t s, uint32_t e) {
    if (s >= e) return;
    uint32_t lo = s, hi = e;
    // Walk down from the greatest start <= e; stop at the first range that ends below s.
    auto it = ranges.upper_bound(e);
    while (it != ranges.begin()) {
        auto prev = std::prev(it);
        if (prev->second < s) break;
        lo = std::min(lo, prev->first);
        hi = std::max(hi, prev->second);
        it = ranges.erase(prev);
    }
    // Written after the erases, because lo may equal the start of a range just removed.
    ranges[lo] = hi;
}

}  // namespace tarvex
