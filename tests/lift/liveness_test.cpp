// Flag liveness over small assembled functions (flow_cases.s).
#include <gtest/gtest.h>

#include <stdexcept>

#include "case_support.h"
#include "liveness.h"

namespace {

using namespace tarvex;
using lift_test::kCaseBase;
using lift_test::ProgramBuilder;

const std::vector<uint8_t>& flow_bytes() {
    static const std::vector<uint8_t> bytes = lift_test::load_cases("flow_cases");
    return bytes;
}

// Live-after masks of one function analysed alone, keyed by offset within the case file.
struct Analysed {
    ProgramBuilder builder{flow_bytes()};
    Program program;
    FunctionLiveness result;

    Analysed(std::initializer_list<uint32_t> functions, uint32_t analysed, bool flags_live_out = false,
             const EntryLiveIn* entries = nullptr) {
        for (uint32_t offset : functions) builder.add_function(offset);
        program = builder.build();
        static const EntryLiveIn kNone;
        result = function_flags_liveness(program.functions.at(kCaseBase + analysed), flags_live_out,
                                         callee_live_in_from(entries ? *entries : kNone));
    }
    FlagSet after(uint32_t offset) const { return live_after_of(result.live_after, kCaseBase + offset); }
};

TEST(FlagLiveness, CompareBeforeConditionalJump) {
    // cmp at +0 (2 bytes), jz at +2.
    Analysed plain({0x000}, 0x000);
    // ZF for the jz; DF from the return's exit mask, which nothing on the way writes.
    EXPECT_EQ(plain.after(0x000), kFlagZF | kFlagDF);
    EXPECT_EQ(plain.result.entry_live_in, kFlagDF);
    // shl eax, cl (at +2) changes nothing for the analysis: ZF stays live after the cmp.
    Analysed by_cl({0x100}, 0x100);
    EXPECT_EQ(by_cl.after(0x100), kFlagZF | kFlagDF);
    // shl eax, 4 writes ZF: dead after the cmp.
    Analysed by_four({0x200}, 0x200);
    EXPECT_EQ(by_four.after(0x200) & kFlagZF, 0);
}

TEST(FlagLiveness, ShiftAndRotateCounts) {
    // cmp is 2 bytes in each case.
    EXPECT_EQ(Analysed({0xe00}, 0xe00).after(0xe00), kFlagCF | kFlagDF);   // rcl eax, cl
    EXPECT_TRUE(Analysed({0xe40}, 0xe40).after(0xe40) & kFlagZF);          // shl eax, 32
    EXPECT_FALSE(Analysed({0xe80}, 0xe80).after(0xe80) & kFlagZF);         // shld eax, edx, 3
    EXPECT_TRUE(Analysed({0xec0}, 0xec0).after(0xec0) & kFlagZF);          // shld eax, edx, cl
}

TEST(FlagLiveness, ReturnsKeepDirectionFlagOrEverything) {
    Analysed plain({0x300}, 0x300);
    EXPECT_EQ(plain.after(0x300), kFlagDF);
    Analysed live_out({0x300}, 0x300, true);
    EXPECT_EQ(live_out.after(0x300), kAllFlags);
}

TEST(FlagLiveness, CallsReadOnlyDirectionFlag) {
    // mov eax, 1 (5 bytes) at +0, call at +5, jc at +10.
    Analysed a({0x300, 0x400}, 0x400);
    EXPECT_TRUE(a.after(0x405) & kFlagCF);
    EXPECT_EQ(a.after(0x400), kFlagDF);
}

TEST(FlagLiveness, RepeatedCompareKillsNothing) {
    // mov ecx, 4 (5 bytes), repe cmpsb at +5 (2 bytes), jc at +7. With a count of 0 the compare writes no
    // flag, so CF, which only the jc reads, stays live across it.
    Analysed a({0x500}, 0x500);
    EXPECT_TRUE(a.after(0x505) & kFlagCF);
    EXPECT_TRUE(a.after(0x500) & kFlagCF);
}

TEST(FlagLiveness, TrapEndsLivenessAndLoopsCarryFlagsAround) {
    Analysed stop({0x600}, 0x600);
    EXPECT_EQ(stop.after(0x600), 0);
    // adc eax, ecx (+0, 2 bytes), dec edx (+2, 1 byte), jnz back (+3).
    Analysed loop({0xc00}, 0xc00);
    EXPECT_EQ(loop.after(0xc02), kFlagCF | kFlagZF | kFlagDF);
    EXPECT_EQ(loop.after(0xc00), kFlagCF | kFlagDF);
    EXPECT_EQ(loop.result.entry_live_in, kFlagCF | kFlagDF);
}

TEST(FlagLiveness, TailJumpTakesTheCalleeEntryLiveIn) {
    EntryLiveIn entries{{kCaseBase + 0x700, kFlagZF}};
    Analysed a({0x700, 0x780}, 0x780, false, &entries);
    EXPECT_EQ(a.after(0x780), kFlagZF);
    // Without an answer for the target every flag is live.
    Analysed unknown({0x700, 0x780}, 0x780);
    EXPECT_EQ(unknown.after(0x780), kAllFlags);
}

TEST(ProgramLiveness, TailCallersAreRevisitedWhenTheCalleeGrows) {
    ProgramBuilder builder(flow_bytes());
    builder.add_function(0x680);
    builder.add_function(0x700);
    builder.add_function(0x780);
    Program program = builder.build();
    EntryLiveIn entries = program_flags_liveness(program, [](uint32_t) { return false; });
    EXPECT_EQ(entries.at(kCaseBase + 0x700), kFlagZF);
    // 0x680 is taken first, while 0x700 still reads as 0; it must be analysed again.
    EXPECT_EQ(entries.at(kCaseBase + 0x680), kFlagZF);
    EXPECT_EQ(entries.at(kCaseBase + 0x780), 0);
}

TEST(ProgramLiveness, MutualTailJumpsConvergeWhateverTheOrder) {
    ProgramBuilder builder(flow_bytes());
    builder.add_function(0x800);
    builder.add_function(0x880);
    Program program = builder.build();
    const FlagSet want = kFlagCF | kFlagZF | kFlagDF;
    EntryLiveIn entries = program_flags_liveness(program, [](uint32_t) { return false; });
    EXPECT_EQ(entries.at(kCaseBase + 0x800), want);
    EXPECT_EQ(entries.at(kCaseBase + 0x880), want);

    // The same pair with the CF reader at the lower address: the other one is taken first.
    ProgramBuilder swapped_builder(flow_bytes());
    swapped_builder.add_function(0xd00);
    swapped_builder.add_function(0xd80);
    Program swapped = swapped_builder.build();
    EntryLiveIn swapped_entries = program_flags_liveness(swapped, [](uint32_t) { return false; });
    EXPECT_EQ(swapped_entries.at(kCaseBase + 0xd00), want);
    EXPECT_EQ(swapped_entries.at(kCaseBase + 0xd80), want);
}

TEST(FlagLiveness, MissingInstructionIsAnInternalError) {
    Analysed a({0x300}, 0x300);
    try {
        live_after_of(a.result.live_after, 0x1234);
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "live_after: 0x1234 is not an instruction of the analyzed function");
    }
}

TEST(FlagLiveness, FunctionWithoutEntryBlockHasEverythingLive) {
    Function empty;
    empty.entry = 0x5000;
    EXPECT_EQ(function_flags_liveness(empty, false, [](uint32_t) { return std::nullopt; }).entry_live_in, kAllFlags);
}

}  // namespace

namespace {

// Block ends without instructions: live-in equals live-out, so the end rules show directly.
tarvex::Function hand_built(std::initializer_list<std::pair<uint32_t, tarvex::BlockEnd>> blocks) {
    tarvex::Function function;
    function.entry = blocks.begin()->first;
    for (const auto& [start, end] : blocks) {
        tarvex::Block block;
        block.start = start;
        block.end = end;
        function.blocks[start] = block;
    }
    return function;
}

TEST(BlockEnds, EachKindCombinesItsSuccessors) {
    using tarvex::BlockEnd;
    const EntryLiveIn entries{{0x9000, kFlagZF}};
    const CalleeLiveIn lookup = callee_live_in_from(entries);
    // A table whose targets repeat: the union of the distinct targets.
    Function table = hand_built({{0x100, BlockEnd::jump_table({0x200, 0x300, 0x200}, 0x8000)},
                                 {0x200, BlockEnd::tail_jump(0x9000)},
                                 {0x300, BlockEnd::ret(4)}});
    EXPECT_EQ(function_flags_liveness(table, false, lookup).entry_live_in, kFlagZF | kFlagDF);
    // A successor that is not a block of the function keeps everything live.
    Function outside = hand_built({{0x100, BlockEnd::branch(0x200, 0x400)}, {0x200, BlockEnd::stop()}});
    EXPECT_EQ(function_flags_liveness(outside, false, lookup).entry_live_in, kAllFlags);
    // Indirect jumps take the exit mask; a stop needs nothing.
    Function indirect = hand_built({{0x100, BlockEnd::indirect_jump()}});
    EXPECT_EQ(function_flags_liveness(indirect, false, lookup).entry_live_in, kFlagDF);
    EXPECT_EQ(function_flags_liveness(indirect, true, lookup).entry_live_in, kAllFlags);
    Function stop = hand_built({{0x100, BlockEnd::fall_through(0x200)}, {0x200, BlockEnd::stop()}});
    EXPECT_EQ(function_flags_liveness(stop, true, lookup).entry_live_in, 0);
    BlockLiveIn none;
    EXPECT_THROW(block_live_out(stop, 0x150, kFlagDF, lookup, none), std::logic_error);
}

}  // namespace
