// The per-function pass over assembled functions: where bodies stop, how runs split into blocks,
// and the ends the lifter relies on.
#include <gtest/gtest.h>

#include "bodies_image.h"
#include "discover/function_body.h"
#include "guest_fixture.h"

namespace tarvex {
namespace {

using testing_support::GuestImage;
using testing_support::section;
using namespace bodies_image;

// Every successor named by a block end is a block of the same function.
void expect_successors_are_blocks(const Function& fn) {
    // A successor counts only if a block starts exactly at that address, because membership is
    // checked by map key and not by whether some block covers it.
    auto has = [&](uint32_t a) { return fn.blocks.count(a) == 1; };
    // The entry must be a block even when nothing decodes there; EntryOutsideCode gets an empty
    // block at the entry.
    EXPECT_TRUE(has(fn.entry));
    for (const auto& [start, block] : fn.blocks) {
        // The map key and the block's own start must agree, or lookups by successor address would
        // find a different block than the one that claims that start.
        EXPECT_EQ(block.start, start);
        const BlockEnd& e = block.end;
        // Only ends that name successors inside the function are checked here; tail jumps lead
        // into other functions, and the remaining kinds fall to default with nothing to check.
        switch (e.kind) {
            case BlockEnd::Kind::FallThrough:
            // On failure the missing target is printed in hex, matching how addresses are written
            // in the image.
            case BlockEnd::Kind::Jump: EXPECT_TRUE(has(e.target)) << std::hex << e.target; break;
            case BlockEnd::Kind::Branch:
                EXPECT_TRUE(has(e.target));
                EXPECT_TRUE(has(e.fallthrough));
                break;
            case BlockEnd::Kind::JumpTable:
                // Each table entry must be a block, duplicates included, since a table may name
                // the same case more than once.
                for (uint32_t t : e.targets) EXPECT_TRUE(has(t));
                break;
            default: break;
        }
        // Consecutive instructions of a block touch.
        for (size_t i = 1; i < block.instructions.size(); ++i)
            EXPECT_EQ(block.instructions[i].address, block.instructions[i - 1].following());
    }
}

// Gives a block's instruction start addresses in order, so a test can compare a block's whole
// layout as one vector.
std::vector<uint32_t> addresses(const Block& b) {
    std::vector<uint32_t> out;
    for (const DecodedInstruction& d : b.instructions) out.push_back(d.address);
    return out;
}

// Each test gets a fresh image and an empty bad set; bad is never cleared between refine calls
// within one test, so later checks in the same test also see earlier decode failures.
class Bodies : public ::testing::Test {
protected:
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end), section("DATA", data_start, data_end)}};
    std::set<uint32_t> bad;

    // The entry is added to the known entries, so callers list only the other functions; every
    // result must pass the successor check before the test inspects it.
    Function refine(uint32_t entry, std::set<uint32_t> entries, TableRanges tables = {}) {
        entries.insert(entry);
        Function fn = refine_function(image.view(), entry, entries, tables, bad);
        expect_successors_are_blocks(fn);
        return fn;
    }
};

// An entry in the data section yields one empty block that stops, and the entry is recorded as a
// bad decode.
TEST_F(Bodies, EntryOutsideCode) {
    const Function fn = refine(data_word, {});
    ASSERT_EQ(fn.blocks.size(), 1u);
    EXPECT_TRUE(fn.blocks.at(data_word).instructions.empty());
    EXPECT_EQ(fn.blocks.at(data_word).end, BlockEnd::stop());
    EXPECT_EQ(bad, (std::set<uint32_t>{data_word}));
}

// Running straight into another known entry is not walked into: the block ends as a tail jump to
// that entry and nothing is marked bad.
TEST_F(Bodies, StraightIntoTheNextEntryIsATailJump) {
    const Function fn = refine(runs_into, {next_entry});
    ASSERT_EQ(fn.blocks.size(), 1u);
    const Block& b = fn.blocks.at(runs_into);
    EXPECT_EQ(addresses(b), (std::vector<uint32_t>{runs_into}));
    EXPECT_EQ(b.end, BlockEnd::tail_jump(next_entry));
    EXPECT_TRUE(bad.empty());
}

// A jump to its own entry stays an ordinary jump, forming a one-block loop; a jump to another
// entry becomes a tail jump; a jump into the middle of host, which is not an entry, pulls that
// code in as a second block of this function.
TEST_F(Bodies, JumpsToOwnEntryOtherEntryAndMiddle) {
    const Function self = refine(self_loop, {});
    ASSERT_EQ(self.blocks.size(), 1u);
    EXPECT_EQ(self.blocks.at(self_loop).end, BlockEnd::jump(self_loop));

    const Function other = refine(to_other, {next_entry});
    ASSERT_EQ(other.blocks.size(), 1u);
    EXPECT_EQ(other.blocks.at(to_other).end, BlockEnd::tail_jump(next_entry));

    const Function mid = refine(to_middle, {host});
    ASSERT_EQ(mid.blocks.size(), 2u);
    EXPECT_EQ(mid.blocks.at(to_middle).end, BlockEnd::jump(middle));
    EXPECT_EQ(addresses(mid.blocks.at(middle)).size(), 2u);
    EXPECT_EQ(mid.blocks.at(middle).end, BlockEnd::ret(0));
}

// A conditional branch to another function's entry is not a tail jump: the code there is walked as
// a block of this function, so both paths and the entry give three blocks.
TEST_F(Bodies, BranchToAnotherEntryWalksItsCode) {
    const Function fn = refine(branch_entry, {next_entry});
    ASSERT_EQ(fn.blocks.size(), 3u);
    EXPECT_EQ(fn.blocks.at(branch_entry).end, BlockEnd::branch(next_entry, branch_fall));
    EXPECT_EQ(fn.blocks.at(next_entry).end, BlockEnd::ret(0));
    EXPECT_EQ(fn.blocks.at(branch_fall).end, BlockEnd::ret(0));
}

// The backward branch lands on split_mid, inside a straight run, so the run splits: split keeps
// one instruction and falls through, and split_mid loops to itself with split_ret as its
// fall-through.
TEST_F(Bodies, BackwardJumpSplitsAStraightRun) {
    const Function fn = refine(split, {});
    ASSERT_EQ(fn.blocks.size(), 3u);
    EXPECT_EQ(addresses(fn.blocks.at(split)), (std::vector<uint32_t>{split}));
    EXPECT_EQ(fn.blocks.at(split).end, BlockEnd::fall_through(split_mid));
    EXPECT_EQ(fn.blocks.at(split_mid).instructions.size(), 4u);
    EXPECT_EQ(fn.blocks.at(split_mid).end, BlockEnd::branch(split_mid, split_ret));
    EXPECT_EQ(fn.blocks.at(split_ret).end, BlockEnd::ret(0));
}

// The branch target overlap_mov + 1 is inside the mov's encoding, so the same bytes are decoded
// twice: as a two-instruction block at overlap_mov and as a lone ret one byte later.
TEST_F(Bodies, JumpIntoAnInstructionGivesOverlappingRuns) {
    const Function fn = refine(overlap, {});
    ASSERT_EQ(fn.blocks.size(), 3u);
    EXPECT_EQ(fn.blocks.at(overlap).end, BlockEnd::branch(overlap_mov + 1, overlap_mov));
    EXPECT_EQ(fn.blocks.at(overlap_mov).instructions.size(), 2u);
    const Block& inner = fn.blocks.at(overlap_mov + 1);
    ASSERT_EQ(inner.instructions.size(), 1u);
    EXPECT_EQ(inner.instructions[0].mnemonic, Mnemonic::Ret);
    EXPECT_EQ(inner.end, BlockEnd::ret(0));
}

// A call continues the same block, so three instructions form one block; the 8 in ret(8) is the
// operand of the function's return.
TEST_F(Bodies, CallDoesNotEndTheBlock) {
    const Function fn = refine(calls, {next_entry});
    ASSERT_EQ(fn.blocks.size(), 1u);
    EXPECT_EQ(fn.blocks.at(calls).instructions.size(), 3u);
    EXPECT_EQ(fn.blocks.at(calls).end, BlockEnd::ret(8));
}

// The table covers 8 bytes of code. Running into it stops the block with no bad decode; a jump
// that lands on its start gives an empty block, and only that start is recorded bad.
TEST_F(Bodies, TablesInCode) {
    const TableRanges tables{{code_table, code_table + 8}};
    const Function reaches = refine(into_table, {}, tables);
    ASSERT_EQ(reaches.blocks.size(), 1u);
    EXPECT_EQ(reaches.blocks.at(into_table).instructions.size(), 2u);
    EXPECT_EQ(reaches.blocks.at(into_table).end, BlockEnd::stop());
    EXPECT_TRUE(bad.empty());  // running into a table is no bad decode

    const Function starts = refine(jump_to_table, {}, tables);
    EXPECT_EQ(starts.blocks.at(jump_to_table).end, BlockEnd::jump(code_table));
    EXPECT_TRUE(starts.blocks.at(code_table).instructions.empty());
    EXPECT_EQ(bad, (std::set<uint32_t>{code_table}));  // a path that starts on it is
}

// following() of the first instruction must equal debug_ret, which the helper's contiguity check
// enforces; debug_nop serves as a control whose three instructions are plain.
TEST_F(Bodies, Int2dBreakpointByteBelongsToNeitherInstruction) {
    const Function fn = refine(debug_print, {});
    ASSERT_EQ(fn.blocks.size(), 1u);
    EXPECT_EQ(addresses(fn.blocks.at(debug_print)), (std::vector<uint32_t>{debug_print, debug_ret}));
    EXPECT_EQ(fn.blocks.at(debug_print).end, BlockEnd::ret(0));
    const Function plain = refine(debug_nop, {});
    EXPECT_EQ(plain.blocks.at(debug_nop).instructions.size(), 3u);
}

// The 12-byte table holds three entries, kept in order with the duplicate sw_a; the bounds branch
// goes to sw_def, giving five blocks: the entry, the jump, two cases and the default.
TEST_F(Bodies, SwitchBecomesAJumpTable) {
    const TableRanges tables{{sw_table, sw_table + 12}};
    const Function fn = refine(switch_fn, {}, tables);
    EXPECT_EQ(fn.blocks.at(switch_fn).end, BlockEnd::branch(sw_def, sw_jmp));
    EXPECT_EQ(fn.blocks.at(sw_jmp).end, BlockEnd::jump_table({sw_a, sw_b, sw_a}, sw_table));
    for (uint32_t t : {sw_a, sw_b, sw_def}) EXPECT_EQ(fn.blocks.at(t).end, BlockEnd::ret(0));
    EXPECT_EQ(fn.blocks.size(), 5u);
    EXPECT_TRUE(bad.empty());
}

// An indirect jump ends with no successors; a halt stops after one instruction and is no bad
// decode; bad_path jumps to later, which fails to decode, leaving an empty block and later in bad.
TEST_F(Bodies, IndirectHaltAndBadDecode) {
    EXPECT_EQ(refine(indirect, {}).blocks.at(indirect).end, BlockEnd::indirect_jump());
    const Function h = refine(halt, {});
    EXPECT_EQ(h.blocks.at(halt).end, BlockEnd::stop());
    EXPECT_EQ(h.blocks.at(halt).instructions.size(), 1u);
    EXPECT_TRUE(bad.empty());
    const Function b = refine(bad_path, {});
    EXPECT_EQ(b.blocks.at(bad_path).end, BlockEnd::jump(later));
    EXPECT_TRUE(b.blocks.at(later).instructions.empty());
    EXPECT_EQ(bad, (std::set<uint32_t>{later}));
}

}  // namespace
}  // namespace tarvex
