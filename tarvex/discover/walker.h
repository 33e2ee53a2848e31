// The block walker: decides which addresses of the executable are function entries, following
// control flow from the seeds and accepting code pointers found in data and in immediates only when
// they look like function starts and a trial walk from them decodes cleanly.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>

#include "discover/image_view.h"
#include "discover/program.h"

namespace tarvex {

struct KnownInstruction {
    bool falls_through = false;
    uint8_t length = 0;  // decoded length, plus the breakpoint byte an INT 0x2D takes
};
using InstructionMap = std::unordered_map<uint32_t, KnownInstruction>;

// True when `c` lies inside a known instruction, or right after one that runs on into it.
bool inside_known_instruction(const InstructionMap& map, uint32_t c);

struct PassResult {
    std::set<uint32_t> entries;
    TableRanges table_ranges;
    uint64_t rejected = 0;
};

PassResult discover_pass(const GuestImageView& view, AddressRange kernel_imports, const std::set<uint32_t>& excluded,
                         const std::set<uint32_t>& seeds, const std::set<uint32_t>& pointer_candidates,
                         const TableRanges& previous_tables);

}  // namespace tarvex
