// The discovery driver over an assembled executable (seeds, code-pointer runs in data, exclusions,
// the fixpoint over table ranges) and the instruction census of a program.
#include <gtest/gtest.h>

#include "discover/census.h"
#include "discover/decoding.h"
#include "after_table_image.h"
#include "discover/driver.h"
#include "driver_image.h"
#include "noreturn_switch_image.h"
#include "forms_image.h"
#include "guest_fixture.h"

namespace tarvex {
namespace {

using testing_support::GuestImage;
using testing_support::section;

class Driver : public ::testing::Test {
protected:
    static std::vector<zr4::XbeSection> sections() {
        using namespace driver_image;
        return {section(".text", code_start, code_end), section("DATA", data_start, data_end),
                section("EMPTY", data_end, data_end),
                // Runs past the end of the image: unreadable as a whole, so skipped.
                section("TAIL", tail_start, tail_start + 0x100)};
    }

    GuestImage image{driver_image::kImage, driver_image::kBase, sections(), driver_image::entry};

    void SetUp() override {
        image.xbe.kernel_thunk = driver_image::imports;
        image.xbe.kernel_ordinals = {49};
    }
};

TEST_F(Driver, PointerRunsInData) {
    using namespace driver_image;
    // A single pointer is dropped, a run of three is kept, and a kernel import slot (here inside a
    // code section) breaks a run; the section that cannot be read whole is skipped.
    const std::set<uint32_t> got = pointer_candidates(image.view(), image.view().kernel_thunk_range());
    EXPECT_EQ(got, (std::set<uint32_t>{ptr_a, ptr_b, ptr_switch}));
}

TEST_F(Driver, DiscoversFunctionsBlocksAndBadDecodes) {
    using namespace driver_image;
    const Program p = discover_to_fixpoint(image.view(), {extra_excluded}, {data_start}, {extra_excluded, ptr_b});
    std::set<uint32_t> functions;
    for (const auto& [entry, fn] : p.functions) {
        functions.insert(entry);
        EXPECT_EQ(fn.entry, entry);
        EXPECT_EQ(fn.blocks.count(entry), 1u);
    }
    // The entry point and its callee, an extra entry even though it is excluded, the hint, and the
    // pointer candidates that pass (ptr_b is excluded).
    EXPECT_EQ(functions, (std::set<uint32_t>{entry, helper, ptr_a, extra_excluded, ptr_switch, data_start}));
    EXPECT_EQ(p.rejected_seeds, 1u);
    EXPECT_EQ(p.bad_decodes, (std::vector<uint32_t>{data_start}));
    const Block& hint_block = p.functions.at(data_start).blocks.at(data_start);
    EXPECT_TRUE(hint_block.instructions.empty());
    EXPECT_EQ(hint_block.end, BlockEnd::stop());
    EXPECT_TRUE(p.eh_continuations.empty());
    EXPECT_TRUE(p.eh_frame_functions.empty());

    // The switch that only the candidate's trial walk reached became a jump table.
    const Function& sw = p.functions.at(ptr_switch);
    bool table = false;
    for (const auto& [start, block] : sw.blocks)
        if (block.end.kind == BlockEnd::Kind::JumpTable) {
            table = true;
            EXPECT_EQ(block.end.targets, (std::vector<uint32_t>{sw_out, sw_one}));
            EXPECT_EQ(block.end.target, sw_table);
        }
    EXPECT_TRUE(table);

    const ProgramCounts counts = program_counts(p);
    EXPECT_EQ(counts.functions, 6u);
    EXPECT_EQ(counts.bad_decodes, 1u);
    EXPECT_EQ(counts.rejected_seeds, 1u);
    uint64_t blocks = 0, instructions = 0;
    for (const auto& [entry, fn] : p.functions) {
        blocks += fn.blocks.size();
        for (const auto& [s, b] : fn.blocks) instructions += b.instructions.size();
    }
    EXPECT_EQ(counts.blocks, blocks);
    EXPECT_EQ(counts.instructions, instructions);
    EXPECT_EQ(p.functions.at(entry).blocks.at(entry).instructions.size(), 2u);  // CALL does not end it
}

TEST(DriverLayouts, FunctionRightAfterAJumpTable) {
    // method_b is known only from the pointers in data, and the byte before it is the last byte of
    // method_a's table: it is a function all the same, and nothing of it is taken into method_a.
    using namespace after_table_image;
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end), section("DATA", data_start, data_end)},
                     entry};
    ASSERT_EQ(a_table + 12, method_b);
    const Program p = discover_to_fixpoint(image.view(), {}, {}, {});
    std::set<uint32_t> functions;
    for (const auto& [e, fn] : p.functions) functions.insert(e);
    EXPECT_EQ(functions, (std::set<uint32_t>{entry, method_a, method_b}));
    EXPECT_EQ(p.rejected_seeds, 0u);
    EXPECT_TRUE(p.bad_decodes.empty());
    ASSERT_EQ(p.functions.count(method_b), 1u);
    const Block& b = p.functions.at(method_b).blocks.at(method_b);
    EXPECT_EQ(b.instructions.size(), 2u);
    EXPECT_EQ(b.end, BlockEnd::ret(0));
    for (const auto& [s, block] : p.functions.at(method_a).blocks) EXPECT_LT(s, a_table);
}

TEST(DriverLayouts, SwitchWhoseTableFollowsACallThatDoesNotReturn) {
    // The method is known only from the pointers in data. Once its table is known, its default
    // case runs from the call into the table: that ends the path, as it does in the main walk, and
    // neither the method nor the function it calls is lost.
    using namespace noreturn_switch_image;
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end), section("DATA", data_start, data_end)},
                     entry};
    const Program p = discover_to_fixpoint(image.view(), {}, {}, {});
    std::set<uint32_t> functions;
    for (const auto& [e, fn] : p.functions) functions.insert(e);
    EXPECT_EQ(functions, (std::set<uint32_t>{entry, fail, method, other, bottom}));
    EXPECT_EQ(p.rejected_seeds, 0u);
    EXPECT_TRUE(p.bad_decodes.empty());
    ASSERT_EQ(p.functions.count(method), 1u);
    const Function& fn = p.functions.at(method);
    std::set<uint32_t> starts;
    for (const auto& [s, block] : fn.blocks) starts.insert(s);
    EXPECT_EQ(starts, (std::set<uint32_t>{method, m_jmp, m_one, m_out, m_fail}));
    EXPECT_EQ(fn.blocks.at(m_jmp).end.kind, BlockEnd::Kind::JumpTable);
    // The default case's block ends after the call, before the table.
    const Block& dflt = fn.blocks.at(m_fail);
    ASSERT_FALSE(dflt.instructions.empty());
    EXPECT_LT(dflt.instructions.back().address, m_table);

    // The method whose call reaches its table before the walk reads the table's jump keeps it too.
    ASSERT_EQ(p.functions.count(bottom), 1u);
    const Function& low = p.functions.at(bottom);
    ASSERT_EQ(low.blocks.count(b_jmp), 1u);
    const BlockEnd& jump = low.blocks.at(b_jmp).end;
    EXPECT_EQ(jump.kind, BlockEnd::Kind::JumpTable);
    EXPECT_EQ(jump.target, b_table);
    ASSERT_GE(jump.targets.size(), 2u);  // the bound is not recognised: the scan runs on into the data
    EXPECT_EQ(jump.targets[0], b_out);
    EXPECT_EQ(jump.targets[1], b_one);
    for (const auto& [s, block] : low.blocks)
        for (const DecodedInstruction& insn : block.instructions) EXPECT_LT(insn.address, b_table);
}

TEST(Census, CountsByMnemonicNameInByteOrder) {
    using namespace forms_image;
    GuestImage image{kImage, kBase, {section(".text", kBase, end_of_code)}};
    Block block;
    for (uint32_t at : {jmp_rel8, jmp_rel32, jmp_rm32_reg, int3_, int_3, into_, int1_}) {
        auto d = decode_at(image.view(), at);
        ASSERT_TRUE(d.has_value());
        block.instructions.push_back(*d);
    }
    Program p;
    // The same block in two functions counts once for each.
    p.functions[1].blocks[1] = block;
    p.functions[2].blocks[2] = block;
    const Census census = instruction_census(p);
    EXPECT_EQ(census, (Census{{"Int", 2}, {"Int1", 2}, {"Int3", 2}, {"Into", 2}, {"Jmp", 6}}));
    EXPECT_EQ(census_json(census), "{\n  \"Int\": 2,\n  \"Int1\": 2,\n  \"Int3\": 2,\n  \"Into\": 2,\n  \"Jmp\": 6\n}\n");
    EXPECT_EQ(census_json(instruction_census(Program{})), "{}\n");
}

}  // namespace
}  // namespace tarvex
