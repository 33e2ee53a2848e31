// The four consistency checks, allow entries and the lifter's consistency-error texts.
#include <gtest/gtest.h>

#include "case_support.h"
#include "checks.h"

namespace {

using namespace tarvex;
using lift_test::kCaseBase;
using lift_test::ProgramBuilder;

const std::vector<uint8_t>& flow_bytes() {
    static const std::vector<uint8_t> bytes = lift_test::load_cases("flow_cases");
    return bytes;
}

struct Checked {
    ProgramBuilder builder{flow_bytes()};
    Program program;
    CheckResults results;

    Checked(std::initializer_list<uint32_t> functions, std::set<uint32_t> flags_live_out = {}) {
        for (uint32_t offset : functions) builder.add_function(offset);
        program = builder.build();
        std::set<uint32_t> live_out;
        for (uint32_t offset : flags_live_out) live_out.insert(kCaseBase + offset);
        auto test = [live_out](uint32_t address) { return live_out.count(address) != 0; };
        results = run_checks(program, program_flags_liveness(program, test), test);
    }
    std::vector<uint32_t> hits(const char* check) const {
        std::vector<uint32_t> offsets;
        for (uint32_t address : results.at(check)) offsets.push_back(address - kCaseBase);
        return offsets;
    }
};

using Offsets = std::vector<uint32_t>;

TEST(Checks, AlwaysListAllFourChecks) {
    Checked c({0x300});
    ASSERT_EQ(c.results.size(), 4u);
    std::vector<std::string> names;
    for (const auto& [name, hits] : c.results) {
        names.push_back(name);
        EXPECT_TRUE(hits.empty()) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"calls_flags_live_after", "entry_flag_livein", "fallthrough_splits",
                                                "int3_terminated_after_int2d"}));
}

TEST(Checks, EntryFlagLiveIn) {
    Checked c({0x900, 0x980});
    EXPECT_EQ(c.hits(kCheckEntryFlagLivein), Offsets{0x900});  // reads CF first; 0x980 needs DF only
}

TEST(Checks, CallsWithFlagsLiveAfter) {
    // call rel32 at +5 to a function that leaves flags for its caller: no hit.
    Checked declared({0x300, 0x400}, {0x300});
    EXPECT_TRUE(declared.hits(kCheckCallsFlagsLiveAfter).empty());
    Checked undeclared({0x300, 0x400});
    EXPECT_EQ(undeclared.hits(kCheckCallsFlagsLiveAfter), Offsets{0x405});
    // Through a register the callee is unknown: a hit whatever the profile says.
    Checked indirect({0x300, 0x480}, {0x300});
    EXPECT_EQ(indirect.hits(kCheckCallsFlagsLiveAfter), Offsets{0x485});
}

TEST(Checks, FallthroughSplits) {
    // 0xa0b ends with a call and runs into 0xa10.
    Checked falls({0x300, 0xa0b, 0xa10});
    EXPECT_EQ(falls.hits(kCheckFallthroughSplits), Offsets{0xa10});
    // A near branch anywhere in the program to 0xa10 makes it a real entry.
    Checked branched({0x300, 0xa0b, 0xa10, 0xa40});
    EXPECT_TRUE(branched.hits(kCheckFallthroughSplits).empty());
    // A jump to another function's entry is no fall-in.
    Checked jumps({0xa20, 0xa30});
    EXPECT_TRUE(jumps.hits(kCheckFallthroughSplits).empty());
    // An exception continuation is a legitimate entry.
    std::vector<uint32_t> hits = falls.results.at(kCheckFallthroughSplits);
    drop_continuation_hits(hits, {kCaseBase + 0xa10});
    EXPECT_TRUE(hits.empty());
}

TEST(Checks, BreakpointAfterDebugServiceInterrupt) {
    Checked c({0xb00, 0xb80});
    EXPECT_EQ(c.hits(kCheckInt3AfterInt2d), Offsets{0xb02});
}

TEST(AllowEntries, CoverHitsAndGoStale) {
    CheckResults results{{kCheckCallsFlagsLiveAfter, {0x405}},
                         {kCheckEntryFlagLivein, {0x900, 0x950}},
                         {kCheckFallthroughSplits, {}},
                         {kCheckInt3AfterInt2d, {}}};
    std::vector<Allow> allow{{kCheckEntryFlagLivein, 0x900, "reads CF from its caller"},
                             {kCheckEntryFlagLivein, 0x900, "the same entry twice"},
                             {kCheckFallthroughSplits, 0x1000, "no longer a hit"}};
    AllowSet pairs = allow_set(allow);
    EXPECT_EQ(pairs.size(), 2u);
    CheckResults uncovered = not_covered_hits(results, pairs);
    EXPECT_EQ(uncovered.at(kCheckEntryFlagLivein), (std::vector<uint32_t>{0x950}));
    EXPECT_EQ(uncovered.at(kCheckCallsFlagsLiveAfter), (std::vector<uint32_t>{0x405}));
    EXPECT_EQ(results.at(kCheckEntryFlagLivein).size(), 2u);  // the report keeps every hit
    EXPECT_EQ(stale_allow_entries(results, pairs), (std::vector<AllowPair>{{kCheckFallthroughSplits, 0x1000}}));
    EXPECT_TRUE(is_stale_allow(CheckResults{}, {kCheckEntryFlagLivein, 0x900}));
}

TEST(CheckErrors, Texts) {
    EXPECT_EQ(check_error_text(NoEntryBlock{0x12340}), "function 0x00012340 has no block at its start");
    EXPECT_EQ(check_error_text(BranchOutside{0x12340, 0xdeadbeef}),
              "block 0x00012340 branches to 0xdeadbeef, which is not a block of the function");
}

}  // namespace
