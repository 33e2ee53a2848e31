// Discovery's records: the functions of the game's executable with their basic blocks and decoded
// instructions, as every later stage of the recompiler reads them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "decode/decoder.h"

namespace tarvex {

// How control leaves a block.
struct BlockEnd {
    enum class Kind : uint8_t {
        FallThrough,   // runs into the block at `target` (the next block) without a transfer
        Jump,          // unconditional direct jump to `target`, a block of the same function
        Branch,        // conditional branch: `target` when taken, `fallthrough` otherwise
        JumpTable,     // indirect jump through the table at `target` to `targets` (table order)
        Return,        // return, popping `pop` bytes besides the return address
        TailJump,      // control passes to the entry `target` of another function
        IndirectJump,  // a transfer to a place discovery does not know
        Stop,          // no successor
    };

    Kind kind = Kind::Stop;
    uint32_t target = 0;            // FallThrough: next; Jump, TailJump: target; Branch: taken;
                                    // JumpTable: the guest address of the table's first entry
    uint32_t fallthrough = 0;       // Branch only
    uint16_t pop = 0;               // Return only
    std::vector<uint32_t> targets;  // JumpTable only

    static BlockEnd fall_through(uint32_t next) { return {Kind::FallThrough, next, 0, 0, {}}; }
    static BlockEnd jump(uint32_t target) { return {Kind::Jump, target, 0, 0, {}}; }
    static BlockEnd branch(uint32_t taken, uint32_t fallthrough) { return {Kind::Branch, taken, fallthrough, 0, {}}; }
    static BlockEnd jump_table(std::vector<uint32_t> targets, uint32_t table) {
        return {Kind::JumpTable, table, 0, 0, std::move(targets)};
    }
    static BlockEnd ret(uint16_t pop) { return {Kind::Return, 0, 0, pop, {}}; }
    static BlockEnd tail_jump(uint32_t target) { return {Kind::TailJump, target, 0, 0, {}}; }
    static BlockEnd indirect_jump() { return {Kind::IndirectJump, 0, 0, 0, {}}; }
    static BlockEnd stop() { return {}; }

    // The blocks of the same function this end goes on to: the next block of a fall-through, a jump's
    // target, both ways of a branch, every entry of a jump table (table order); none for the others.
    std::vector<uint32_t> successors() const;

    bool operator==(const BlockEnd&) const = default;
};

const char* block_end_name(BlockEnd::Kind kind);  // "FallThrough", "Jump", ...

struct Block {
    std::vector<DecodedInstruction> instructions;  // in address order
    BlockEnd end;
    uint32_t start = 0;
};

struct Function {
    std::map<uint32_t, Block> blocks;  // by block start; the block at `entry` always exists
    uint32_t entry = 0;
};

struct Program {
    std::vector<uint32_t> bad_decodes;       // ascending, no duplicates
    std::map<uint32_t, Function> functions;  // by entry
    uint64_t rejected_seeds = 0;
    std::set<uint32_t> eh_continuations;
    std::set<uint32_t> eh_frame_functions;
    // Catch handlers among eh_frame_functions (those holding a try/catch of their own) -> the
    // continuations their own code runs into: only those resume in the catch block's landing.
    std::map<uint32_t, std::set<uint32_t>> eh_catch_continuations;
};

// The counts the summary line and the build report show; a block reached from several functions is
// counted once per function.
struct ProgramCounts {
    uint64_t functions = 0;
    uint64_t blocks = 0;
    uint64_t instructions = 0;
    uint64_t rejected_seeds = 0;
    uint64_t bad_decodes = 0;
};
ProgramCounts program_counts(const Program& program);

// Half-open ranges in code that hold data (jump tables and their index tables), start -> end. Ranges
// never overlap and never touch.
using TableRanges = std::map<uint32_t, uint32_t>;

// True when the instruction [a, a + length) overlaps a table range: the range with the greatest
// start below a + length (0xFFFFFFFF when that sum does not fit) ends after a.
bool overlaps_table_range(const TableRanges& ranges, uint32_t a, uint32_t length);
// True when some range holds a.
bool in_table_range(const TableRanges& ranges, uint32_t a);
// Merges [s, e) into the ranges: every range that overlaps or touches it is folded in; s >= e is
// ignored.
void merge_table_range(TableRanges& ranges, uint32_t s, uint32_t e);

}  // namespace tarvex
