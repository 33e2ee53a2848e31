// gcc's own switch tables: recognised with the case count the C source has, and turned into a
// jump-table block end whose every target is a block of the function.
#include <gtest/gtest.h>

#include "discover/decoding.h"
#include "discover/function_body.h"
#include "discover/jump_table.h"
#include "guest_fixture.h"
#include "switches_image.h"

namespace tarvex {
namespace {

using testing_support::GuestImage;
using testing_support::section;
using namespace switches_image;

// Compiled switches.c: functions lie in .text and gcc's switch tables in .rodata.
class GccSwitches : public ::testing::Test {
protected:
    GuestImage image{kImage, kBase,
                     {section(".text", image_text_start, image_text_end),
                      section(".rodata", image_rodata_start, image_rodata_end)}};

    // The indirect jump of the function's switch, found by decoding it straight through.
    DecodedInstruction find_table_jump(uint32_t begin, uint32_t end) {
        // Decodes linearly from the function's start; an undecodable byte ends the search, which
        // then falls through to the failure report.
        for (uint32_t a = begin; a < end;) {
            auto d = decode_at(image.view(), a);
            if (!d) break;
            // The first register-or-memory indirect jump is taken as the switch's table jump; on
            // failure a default instruction is returned so check goes on and fails on its
            // assertions.
            if (d->form == Form::Jmp_rm32) return *d;
            a = d->next();
        }
        ADD_FAILURE() << "no indirect jump between 0x" << std::hex << begin << " and 0x" << end;
        return {};
    }

    // cases is the count of case labels in the C source: 12 for dispatch (0 to 11), 7 for
    // offset_switch (100 to 106).
    void check(uint32_t begin, uint32_t end, size_t cases) {
        const DecodedInstruction jump = find_table_jump(begin, end);
        auto table = scan_instructions(image.view(), jump);
        ASSERT_TRUE(table.has_value());
        ASSERT_EQ(table->targets.size(), cases);
        EXPECT_GE(table->table, image_rodata_start);
        EXPECT_LT(table->table, image_rodata_end);
        // The last range is the table itself, 4 bytes per entry: 12 cases give 48 bytes.
        EXPECT_EQ(table->ranges.back(), (AddressRange{table->table, table->table + 4 * static_cast<uint32_t>(cases)}));
        for (uint32_t t : table->targets) {
            EXPECT_GE(t, begin);
            EXPECT_LT(t, end);
        }

        // The recognised ranges are merged into TableRanges so refine_function treats those bytes
        // as table, not code.
        TableRanges ranges;
        for (const AddressRange& r : table->ranges) merge_table_range(ranges, r.start, r.end);
        std::set<uint32_t> bad;
        // Listing end, the next function, as an entry makes the walk stop at it; act and other are
        // the call targets.
        const Function fn = refine_function(image.view(), begin, {begin, act, other, end}, ranges, bad);
        EXPECT_TRUE(bad.empty());
        int tables = 0;
        for (const auto& [start, block] : fn.blocks) {
            EXPECT_GE(start, begin);
            EXPECT_LT(start, end);
            // Exactly one block must end in the jump table, its last instruction must be the jump
            // found above, and each target a non-empty block.
            if (block.end.kind != BlockEnd::Kind::JumpTable) continue;
            ++tables;
            EXPECT_EQ(block.end.targets, table->targets);
            EXPECT_EQ(block.instructions.back().address, jump.address);
            for (uint32_t t : block.end.targets) {
                ASSERT_EQ(fn.blocks.count(t), 1u);
                EXPECT_FALSE(fn.blocks.at(t).instructions.empty());
            }
        }
        EXPECT_EQ(tables, 1);
    }
};

TEST_F(GccSwitches, DenseSwitchFromZero) { check(dispatch, dispatch_end, 12); }

TEST_F(GccSwitches, SwitchWithACaseBase) { check(offset_switch, offset_switch_end, 7); }

}  // namespace
}  // namespace tarvex
