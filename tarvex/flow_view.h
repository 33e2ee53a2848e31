// The shape of discovered code that flag liveness and the consistency checks walk: functions made of
// blocks, each a run of decoded instructions and the way control leaves it. It mirrors the discovery
// records (Program, Function, Block, BlockEnd) and points into their instructions, so the analyses
// copy no instruction and can be exercised on hand-built graphs.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "decode/decoder.h"

namespace tarvex {

enum class EndKind : uint8_t { FallThrough, Jump, Branch, JumpTable, Return, TailJump, IndirectJump, Stop };

struct BlockView {
    uint32_t start = 0;
    std::span<const DecodedInstruction> instructions;
    EndKind end = EndKind::Stop;
    // The addresses the end names: FallThrough {next}; Jump {target}; Branch {taken, fallthrough};
    // JumpTable the table's targets in table order; TailJump {target}; none for the others.
    std::vector<uint32_t> targets;
};

struct FunctionView {
    uint32_t entry = 0;
    std::map<uint32_t, BlockView> blocks;  // by block start
};

using ProgramView = std::map<uint32_t, FunctionView>;  // by entry

}  // namespace tarvex
