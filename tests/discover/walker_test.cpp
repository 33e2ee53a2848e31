// The block walker over an assembled executable: what flow reaches, which candidates become entries
// and why the others are rejected.
#include <gtest/gtest.h>

#include "discover/walker.h"
#include "guest_fixture.h"
#include "walker_image.h"

namespace tarvex {
namespace {

using testing_support::GuestImage;
using testing_support::section;
using namespace walker_image;

class Walker : public ::testing::Test {
protected:
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end), section("DATA", data_start, data_end)}};
    const AddressRange imports{import_slots, import_slots + 8};

    PassResult pass() {
        return discover_pass(image.view(), imports, {cand_excluded}, {seed_main}, {}, {});
    }
};

TEST_F(Walker, FlowThroughInterruptsAndJumps) {
    const PassResult r = pass();
    auto entry = [&](uint32_t a) { return r.entries.count(a) == 1; };
    EXPECT_TRUE(entry(seed_main));
    EXPECT_TRUE(entry(after_int3_imm));    // INT 3 in two bytes runs on
    EXPECT_TRUE(entry(after_int2d_cc));    // INT 2Dh takes the CC and runs on
    EXPECT_TRUE(entry(after_int2d_nop));   // INT 2Dh followed by NOP runs on
    EXPECT_FALSE(entry(never_after_int3)); // the one-byte INT3 ends the path
    EXPECT_FALSE(entry(never_after_o16));  // a 16-bit JMP rel8 ends the path
    EXPECT_TRUE(entry(reached_by_far));    // JMP ptr16:32 goes on at its offset
    EXPECT_EQ(r.table_ranges, (TableRanges{{sw_table, sw_table + 8}}));
}

TEST_F(Walker, CandidatesAcceptedAndRejected) {
    const PassResult r = pass();
    const std::set<uint32_t> expected{
        seed_main, after_int3_imm, after_int2d_cc, after_int2d_nop, known_fn, o16_jump_fn, far_jump_fn,
        switch_fn, callee_fn, reached_by_far,
        // accepted candidates
        cand_first,            // no code before it
        cand_after_cc,         // after a breakpoint byte
        cand_after_nop,        // after a NOP byte
        cand_after_ret,        // after a RET imm16 that ends exactly at it
        cand_after_known_ret,  // right after known code that does not run on
        cand_calls_cli,        // CLI only in a function it calls
        cli_fn,                // ... which a trial walk found by its call
        cand_mov_rm32, cand_mov_r32,  // immediates of the MOV forms
        cand_y,
    };
    EXPECT_EQ(r.entries, expected);
    // Rejected: after RETF, after JMP m16:32, inside and right after a known MOV, CLI, OUT, MOV CR0,
    // CLI reached by the body and by a call, a call into undecodable bytes, a jump into a table, the
    // excluded one, and cand_x, whose acceptance cand_y's flow overturned (banned, then rejected in
    // the restarted pass).
    EXPECT_EQ(r.rejected, 12u);
}

TEST_F(Walker, ExcludedCandidateOnlyActsOnCandidates) {
    // Excluding a call target changes nothing: it is an entry and never evaluated.
    const PassResult r = discover_pass(image.view(), imports, {callee_fn}, {seed_main}, {}, {});
    EXPECT_EQ(r.entries.count(callee_fn), 1u);
    // cand_excluded is no longer excluded and is accepted; callee_fn is not counted as rejected.
    EXPECT_EQ(r.entries.count(cand_excluded), 1u);
    EXPECT_EQ(r.rejected, 11u);
}

TEST_F(Walker, PointerCandidatesAndPreviousTables) {
    // A pointer candidate goes through the same tests; one inside a previous table range is rejected.
    const PassResult r = discover_pass(image.view(), imports, {}, {seed_main}, {cand_excluded, sw_table + 4},
                                       {{sw_table, sw_table + 8}});
    EXPECT_EQ(r.entries.count(cand_excluded), 1u);
    EXPECT_EQ(r.entries.count(sw_table + 4), 0u);
    EXPECT_EQ(r.rejected, 12u);  // sw_table + 4 takes the excluded candidate's place in the count
}

TEST(InsideKnownInstruction, InsideOrRightAfterRunningCode) {
    InstructionMap map;
    EXPECT_FALSE(inside_known_instruction(map, 0x1000));
    map[0x1000] = {true, 5};   // MOV: runs on
    map[0x1010] = {false, 1};  // RET
    EXPECT_FALSE(inside_known_instruction(map, 0x1000));
    EXPECT_TRUE(inside_known_instruction(map, 0x1002));
    EXPECT_TRUE(inside_known_instruction(map, 0x1005));   // right after code that runs on
    EXPECT_FALSE(inside_known_instruction(map, 0x1006));
    EXPECT_FALSE(inside_known_instruction(map, 0x1011));  // right after a RET
    EXPECT_FALSE(inside_known_instruction(map, 0x1000 + 16));
    map[0] = {true, 4};
    EXPECT_TRUE(inside_known_instruction(map, 3));        // near address 0 without wrapping
}

}  // namespace
}  // namespace tarvex
