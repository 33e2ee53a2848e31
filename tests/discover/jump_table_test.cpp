// Jump-table recognition over assembled switch dispatches and over gcc's own switch tables.
#include <gtest/gtest.h>

#include "discover/decoding.h"
#include "discover/jump_table.h"
#include "guest_fixture.h"
#include "jump_tables_image.h"

namespace tarvex {
namespace {

using testing_support::GuestImage;
using testing_support::section;
using namespace jump_tables_image;

class JumpTables : public ::testing::Test {
protected:
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end), section("DATA", data_start, data_end)}};

    std::optional<RecognisedTable> scan(uint32_t jump) {
        auto d = decode_at(image.view(), jump);
        EXPECT_TRUE(d.has_value());
        if (!d) return std::nullopt;
        return scan_instructions(image.view(), *d);
    }
};

std::vector<uint32_t> repeat(uint32_t v, size_t n) { return std::vector<uint32_t>(n, v); }

TEST_F(JumpTables, BoundedByCompareAndJa) {
    auto t = scan(simple_jmp);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->targets, (std::vector<uint32_t>{c0, c1, c2, c3, c4, c5, c6, c7}));
    EXPECT_EQ(t->table, simple_table);
    EXPECT_EQ(t->ranges, (std::vector<AddressRange>{{simple_table, simple_table + 32}}));
}

TEST_F(JumpTables, LargestBoundAndNoBound) {
    auto big = scan(bound1023_jmp);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->targets, repeat(c1, 1024));
    // 1024 and an 8-bit -1 (0xFFFFFFFF) are no bounds: the run of code pointers decides.
    for (uint32_t jump : {bound1024_jmp, minus1_jmp}) {
        auto t = scan(jump);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->targets, (std::vector<uint32_t>{c3, c2}));
        EXPECT_EQ(t->table, scan_table);
    }
}

TEST_F(JumpTables, WhatHidesTheBound) {
    // TEST or ADD between CMP and JA, a write of the index after the JA (also by a string
    // instruction stepping it), a CALL before the jump.
    for (uint32_t jump : {test_jmp, add_jmp, eax_written_jmp, scas_written_jmp, cmps_written_jmp, call_jmp}) {
        SCOPED_TRACE(jump);
        auto t = scan(jump);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->targets, (std::vector<uint32_t>{c3, c2})) << "bound should be hidden";
    }
    // Writing another register leaves the bound visible.
    auto t = scan(ebx_written_jmp);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->targets.size(), 8u);
}

TEST_F(JumpTables, BoundInARegisterConstant) {
    for (uint32_t jump : {mov_const_jmp, push_pop_jmp}) {
        auto t = scan(jump);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->targets.size(), 13u);
        EXPECT_EQ(t->targets.back(), c12);
    }
    auto minus = scan(push_minus1_jmp);
    ASSERT_TRUE(minus.has_value());
    EXPECT_EQ(minus->targets, (std::vector<uint32_t>{c3, c2}));
}

TEST_F(JumpTables, TwoLevelWithIndexBytes) {
    auto t = scan(two_level_jmp);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->targets, (std::vector<uint32_t>{c5, c6, c7, c8, c9}));
    EXPECT_EQ(t->table, two_level_table);
    EXPECT_EQ(t->ranges, (std::vector<AddressRange>{{index_bytes, index_bytes + 21},
                                                     {two_level_table, two_level_table + 20}}));
}

TEST_F(JumpTables, TwoLevelWithTheSlotLoadedIntoAClearedLowByte) {
    // XOR ECX, ECX / MOV CL, [EDX + B]: the 7 bytes at B give 17 slots; the table ends where the
    // byte table begins, whose first word is no entry even though it is a code address.
    ASSERT_EQ(cleared_table + 4 * 17, cleared_bytes);
    auto t = scan(cleared_low_jmp);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->targets, (std::vector<uint32_t>{c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c0, c1, c2, c3}));
    EXPECT_EQ(t->table, cleared_table);
    EXPECT_EQ(t->ranges, (std::vector<AddressRange>{{cleared_bytes, cleared_bytes + 7},
                                                     {cleared_table, cleared_table + 68}}));
}

TEST_F(JumpTables, BoundsAsCompilersAlsoWriteThem) {
    const std::vector<uint32_t> four{c0, c1, c2, c3};
    // JAE after CMP with the case count; CMP AL with the index zero-extended after or before it;
    // the compared register copied into the index after the CMP; AND with the highest case, also
    // copied into the index.
    for (uint32_t jump : {jae_jmp, byte_jmp, byte_param_jmp, copied_after_jmp, copied_between_jmp, masked_jmp,
                          masked_copy_jmp}) {
        SCOPED_TRACE(jump);
        auto t = scan(jump);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->targets, four);
        EXPECT_EQ(t->table, shape_table);
        EXPECT_EQ(t->ranges, (std::vector<AddressRange>{{shape_table, shape_table + 16}}));
    }
    // XOR ECX, ECX placed before CMP / JA in the two-level form: 7 bytes, largest 3.
    auto t = scan(cleared_early_jmp);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->targets, four);
    EXPECT_EQ(t->ranges, (std::vector<AddressRange>{{shape_bytes, shape_bytes + 7}, {shape_table, shape_table + 16}}));
    // Near misses leave the code-pointer scan to decide, which runs on into the next table.
    for (uint32_t jump : {copied_other_jmp, high_byte_jmp, jae_zero_jmp, masked_byte_jmp, masked_wide_jmp}) {
        SCOPED_TRACE(jump);
        auto u = scan(jump);
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ(u->targets, (std::vector<uint32_t>{c0, c1, c2, c3, c9, c10, c11, c12}));
    }
}

TEST_F(JumpTables, ShapesThatAreNotTables) {
    EXPECT_FALSE(scan(with_base_jmp).has_value());
    EXPECT_FALSE(scan(scale2_jmp).has_value());
    EXPECT_FALSE(scan(register_jmp).has_value());
    auto not_a_jump = decode_at(image.view(), simple);
    ASSERT_TRUE(not_a_jump.has_value());
    EXPECT_FALSE(scan_instructions(image.view(), *not_a_jump).has_value());
}

TEST_F(JumpTables, UnboundedRunsBothWays) {
    auto t = scan(around_jmp);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->targets, (std::vector<uint32_t>{c10, c11, c0, c1, c2}));
    EXPECT_EQ(t->table, around_table - 8);
    EXPECT_EQ(t->ranges, (std::vector<AddressRange>{{around_table - 8, around_table + 12}}));
}

TEST_F(JumpTables, UnboundedTableRightBehindItsJump) {
    auto t = scan(behind_jmp);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->targets, (std::vector<uint32_t>{c0, c1, c2, c3}));
    EXPECT_EQ(t->table, behind_table);
    EXPECT_EQ(t->ranges, (std::vector<AddressRange>{{behind_table, behind_table + 16}}));
}

TEST_F(JumpTables, TablePastTheImageIsNothing) {
    EXPECT_FALSE(scan(past_end_jmp).has_value());
}

}  // namespace
}  // namespace tarvex
