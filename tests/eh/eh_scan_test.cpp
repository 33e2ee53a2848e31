// The exception-table scan and the lift-time discovery over assembled executables: try/catch records
// behind handler stubs, prolog routines with their scope tables, frame registrations, records that
// must be dropped, a chain of handlers that keeps every scan finding more, a handler stub that a
// later run swallows, and damaged tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "discover/driver.h"
#include "eh/eh_scan.h"
#include "eh_chain_image.h"
#include "eh_inline_seh_image.h"
#include "eh_nested_return_image.h"
#include "eh_plain_image.h"
#include "eh_prolog_helper_image.h"
#include "eh_rethrow_fall_in_image.h"
#include "eh_swallow_image.h"
#include "eh_tables_image.h"
#include "guest_fixture.h"

namespace tarvex {
namespace {

using testing_support::GuestImage;
using testing_support::section;

using AddressSet = std::set<uint32_t>;

AddressSet function_entries(const Program& p) {
    AddressSet out;
    for (const auto& [entry, fn] : p.functions) out.insert(entry);
    return out;
}

// Only the code is a section: the tables lie in the image but in no data section, so discovery's
// pointer runs never reach what they name.
class EhTables : public ::testing::Test {
protected:
    GuestImage image{eh_tables_image::kImage, eh_tables_image::kBase,
                     {section(".text", eh_tables_image::code_start, eh_tables_image::code_end)},
                     eh_tables_image::entry};
};

TEST_F(EhTables, FixtureTailEndsTheImage) {
    // The record whose handler word runs past the image relies on this.
    EXPECT_EQ(eh_tables_image::image_end, eh_tables_image::kBase + sizeof eh_tables_image::kImage);
}

TEST_F(EhTables, CodeOnlyTheTablesReachBecomesFunctions) {
    using namespace eh_tables_image;
    const Program plain = discover_to_fixpoint(image.view(), {}, {}, {});
    const Program all = discover_all(image.view(), {}, {}, {});
    const AddressSet before = function_entries(plain);
    const AddressSet after = function_entries(all);

    // Catch handlers, unwind actions, filters, termination handlers and handler bodies, and the
    // continuations the catch handlers return (reached from the handlers' own immediates).
    const uint32_t table_only[] = {catch_a,  catch_ebx, catch_dataimm, catch_between, catch_two, catch_m21,
                                   catch_cxx, catch_max, unwind_a,     unwind_m21,    filter1,   handler1,
                                   finally1, fin_2a,    fin_2c,        fin_3a,        fin_5,     fin_7,
                                   resume_a, resume_d,  resume_e};
    for (uint32_t a : table_only) {
        EXPECT_EQ(before.count(a), 0u) << std::hex << a;
        EXPECT_EQ(after.count(a), 1u) << std::hex << a;
    }
    // Named only by dropped records, dropped scope entries and tables that are never walked.
    const uint32_t dropped[] = {catch_bad_magic, catch_three,     catch_c7,   catch_over_unwind,
                                catch_over_try,  catch_huge,      catch_before65, catch_before_beyond,
                                unwind_rejected, catch_unwind_outside, catch_wrap_before, handler1b,
                                fin_after,       fin_2b,          fin_2d,     fin_3b,
                                fin_4,           fin_5x,          filter7,    fin_7b,
                                fin_np};
    for (uint32_t a : dropped) EXPECT_EQ(after.count(a), 0u) << std::hex << a;
    // The first run's functions stay.
    for (uint32_t a : before) EXPECT_EQ(after.count(a), 1u) << std::hex << a;

    EXPECT_EQ(all.eh_continuations, (AddressSet{resume_a, resume_d, resume_e, handler1}));
    EXPECT_EQ(all.eh_frame_functions, (AddressSet{cxx_user, seh_user1, seh_user2, seh_user2b, seh_user3, seh_user4,
                                                  seh_user5, seh_user6, seh_user7, frame_fn, frame_fn_late}));
}

TEST_F(EhTables, ScanSetsAreExactlyTheTables) {
    using namespace eh_tables_image;
    const Program all = discover_all(image.view(), {}, {}, {});
    const EhScanResult scan = scan_eh_scopes(image.view(), all);
    EXPECT_EQ(scan.catch_handlers, (AddressSet{catch_a, catch_ebx, catch_dataimm, catch_between, catch_two,
                                                catch_m21, catch_cxx, catch_max}));
    EXPECT_EQ(scan.funclets, (AddressSet{unwind_a, unwind_m21, seh_handler, seh_handler3, filter1, finally1, fin_2a,
                                          fin_2c, fin_3a, fin_5, fin_7}));
    EXPECT_EQ(scan.seh_continuations, (AddressSet{handler1}));

    // The scan reads the tables of the handler stubs and the call sites that discovery found: on the
    // first run's program it sees the same tables (everything it reads is behind the first run's code).
    const Program first = discover_to_fixpoint(image.view(), {}, {}, {});
    EXPECT_EQ(scan_eh_scopes(image.view(), first), scan);
    // merge_eh_results looks only at catch handlers that are functions: none in the first program.
    EXPECT_TRUE(merge_eh_results(image.view(), first, scan).empty());
    EXPECT_EQ(merge_eh_results(image.view(), all, scan), (AddressSet{resume_a, resume_d, resume_e}));
}

TEST_F(EhTables, PrologRoutines) {
    using namespace eh_tables_image;
    const Program p = discover_to_fixpoint(image.view(), {}, {}, {});
    struct Case {
        uint32_t entry;
        std::optional<SehPrologRoutine> expected;
    } cases[] = {
        {seh_prolog, SehPrologRoutine{seh_prolog, seh_handler}},
        {seh_prolog_idx, SehPrologRoutine{seh_prolog_idx, seh_handler3}},  // FS:[ECX*1]: index ignored
        {not_prolog, std::nullopt},                                        // FS:[4]
        {cxx_user, std::nullopt},                                          // PUSH imm8 first
        {frame_fn, std::nullopt},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(p.functions.count(c.entry), 1u) << std::hex << c.entry;
        EXPECT_EQ(find_seh_frames(image.view(), p.functions.at(c.entry)), c.expected) << std::hex << c.entry;
    }
    EXPECT_EQ(build_seh_prolog_map(image.view(), p),
              (SehPrologMap{{seh_prolog, seh_handler}, {seh_prolog_idx, seh_handler3}}));
    // With no prolog routine known, a call site is just a push and a call.
    EXPECT_FALSE(registers_eh_frame(p.functions.at(seh_user1), {}));
    EXPECT_TRUE(registers_eh_frame(p.functions.at(seh_user1), build_seh_prolog_map(image.view(), p)));
}

TEST_F(EhTables, PushedHandlerOutsideCodeMakesNoPrologRoutine) {
    using namespace eh_tables_image;
    // The same image with code starting at seh_prolog: its pushed handler, just below, is no
    // longer code.
    const Program p = discover_to_fixpoint(image.view(), {}, {}, {});
    GuestImage other{kImage, kBase, {section(".text", seh_prolog, code_end)}, entry};
    EXPECT_TRUE(find_seh_frames(image.view(), p.functions.at(seh_prolog)).has_value());
    EXPECT_FALSE(find_seh_frames(other.view(), p.functions.at(seh_prolog)).has_value());
}

TEST(EhPlain, NoTablesOneRunAndTheFrameSet) {
    using namespace eh_plain_image;
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end)}, entry};
    const Program first = discover_to_fixpoint(image.view(), {}, {}, {});
    const Program all = discover_all(image.view(), {}, {}, {});
    EXPECT_EQ(function_entries(all), function_entries(first));
    EXPECT_EQ(function_entries(all), (AddressSet{entry, links_frame, plain}));
    EXPECT_EQ(all.bad_decodes, first.bad_decodes);
    EXPECT_EQ(all.rejected_seeds, first.rejected_seeds);
    EXPECT_TRUE(all.eh_continuations.empty());
    EXPECT_EQ(all.eh_frame_functions, (AddressSet{links_frame}));
}

TEST(EhPlain, ExtraEntriesAndHintsReachDiscovery) {
    using namespace eh_plain_image;
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end)}, entry};
    // An extra entry and a hint in the middle of code become functions, as in plain discovery.
    const uint32_t mid = plain + 5;  // the second instruction of plain
    const Program all = discover_all(image.view(), {mid}, {links_frame + 1}, {});
    EXPECT_EQ(all.functions.count(mid), 1u);
    EXPECT_EQ(all.functions.count(links_frame + 1), 1u);
    EXPECT_EQ(function_entries(all), function_entries(discover_to_fixpoint(image.view(), {mid}, {links_frame + 1}, {})));
}

TEST(EhChain, DiscoveryRunsAtMostFiveTimes) {
    using namespace eh_chain_image;
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end)}, entry};
    const Program all = discover_all(image.view(), {}, {}, {});
    const AddressSet fns = function_entries(all);
    // Run 1 finds stub0, and each later run the handler the previous scan found: stub1 .. stub4 in
    // runs 2 .. 5. The last scan still names stub5, which is not discovered.
    for (uint32_t a : {stub0, stub1, stub2, stub3, stub4}) EXPECT_EQ(fns.count(a), 1u) << std::hex << a;
    for (uint32_t a : {stub5, stub6, stub7}) EXPECT_EQ(fns.count(a), 0u) << std::hex << a;
    // The last scan's continuations are kept: stub4 became a function in the fifth run.
    EXPECT_EQ(all.eh_continuations, (AddressSet{resume1, resume2, resume3, resume4}));

    const EhScanResult last = scan_eh_scopes(image.view(), all);
    EXPECT_EQ(last.catch_handlers, (AddressSet{stub1, stub2, stub3, stub4, stub5}));

    // A run seeded with the handlers it already has goes on from there: the cap is per call.
    const Program more = discover_all(image.view(), {stub4}, {}, {});
    EXPECT_EQ(function_entries(more).count(stub7), 1u);
    EXPECT_EQ(more.eh_continuations, (AddressSet{resume1, resume2, resume3, resume4, resume5, resume6, resume7}));
}

// A handler stub that is a function in the first two runs and is swallowed by the third: the
// continuation its catch handler hands back was found by the second scan and must not be lost
// because the last scan no longer sees the record behind the stub.
TEST(EhSwallow, ContinuationsOfEarlierScansAreKept) {
    using namespace eh_swallow_image;
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end)}, entry};
    const Program first = discover_to_fixpoint(image.view(), {}, {}, {});
    EXPECT_EQ(first.functions.count(stub_outer), 1u);
    EXPECT_EQ(first.functions.count(catch_outer), 0u);

    const Program all = discover_all(image.view(), {}, {}, {});
    // The funclet found late ran into the stub: the stub is now part of its body.
    ASSERT_EQ(all.functions.count(unwind_late), 1u);
    EXPECT_EQ(all.functions.count(stub_outer), 0u);
    const Block& late_entry = all.functions.at(unwind_late).blocks.at(unwind_late);
    EXPECT_TRUE(std::any_of(late_entry.instructions.begin(), late_entry.instructions.end(),
                            [&](const DecodedInstruction& i) { return i.address == stub_outer; }));
    // The handlers found earlier stay functions, the continuation among them, but the final scan no
    // longer reaches catch_outer's record.
    for (uint32_t a : {catch_outer, resume_outer, inner_try, stub_inner}) EXPECT_EQ(all.functions.count(a), 1u) << std::hex << a;
    const EhScanResult last = scan_eh_scopes(image.view(), all);
    EXPECT_TRUE(last.catch_handlers.empty());
    EXPECT_EQ(last.funclets, (AddressSet{unwind_late}));

    EXPECT_EQ(all.eh_continuations, (AddressSet{resume_outer}));
    EXPECT_EQ(all.eh_frame_functions, (AddressSet{entry, inner_try}));
}

// A catch block holding try/catch blocks of its own: the first inner continuation is a function of its own
// (code after a jump), so the outer block's own code ends there and goes on in it: it hands back its own
// continuation from there, and the second inner try's continuation, placed apart, joins that code. Every
// one is a continuation, and the outer block resumes in both inner ones.
TEST(EhNestedReturn, CatchBlockCodePastAnInnerContinuation) {
    using namespace eh_nested_return_image;
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end)}, entry};
    const Program all = discover_all(image.view(), {}, {}, {});
    ASSERT_EQ(all.functions.count(inner_cont), 1u);
    EXPECT_EQ(all.functions.at(catch_outer).blocks.count(inner_cont), 0u);
    EXPECT_EQ(all.eh_continuations, (AddressSet{resume_outer, inner_cont, second_cont}));
    ASSERT_EQ(all.eh_catch_continuations.count(catch_outer), 1u);
    EXPECT_EQ(all.eh_catch_continuations.at(catch_outer), (AddressSet{inner_cont, second_cont}));
}

// A catch block whose code runs on into another function (a throw that never returns, then the next function
// in memory): what that function returns to its own callers is no continuation. An ordinary function taken
// for one would end the run at the first jump to it, as a resume with no landing.
TEST(EhRethrowFallIn, CodeAfterANeverReturningCallHandsBackNothing) {
    using namespace eh_rethrow_fall_in_image;
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end)}, entry};
    const Program all = discover_all(image.view(), {}, {}, {});
    ASSERT_EQ(all.functions.count(catch_again), 1u);
    ASSERT_EQ(all.functions.count(get_callback), 1u);
    ASSERT_EQ(all.functions.count(on_event), 1u);
    EXPECT_EQ(all.eh_continuations, AddressSet{});
    EXPECT_EQ(all.eh_catch_continuations.count(catch_again), 0u);
}

// A function compiled for size has its frame built by the compiler's shared helper (MOV EAX, stub;
// CALL helper). The record the helper links lives in the caller's frame and the catch continuation
// resumes there, so the caller needs its own landing (the helper returns right away). The same call
// shape to any other function registers nothing.
TEST(EhPrologHelper, CallerOfTheFrameHelperRegistersAFrame) {
    using namespace eh_prolog_helper_image;
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end)}, entry};
    const Program all = discover_all(image.view(), {}, {}, {});
    for (uint32_t a : {entry, eh_prolog, sized, plain_call, stub_sized, catch_sized, resume_sized})
        EXPECT_EQ(all.functions.count(a), 1u) << std::hex << a;
    EXPECT_EQ(all.eh_continuations, (AddressSet{resume_sized}));
    EXPECT_EQ(all.eh_frame_functions, (AddressSet{eh_prolog, sized}));
}

// Frames that functions build themselves (no prolog routine): the scope table pushed right before the
// frame handler routine is walked like a prolog call site's, so the filter and the termination
// handler become functions and the handler body is where execution resumes.
TEST(EhInlineSeh, ScopeTablesOfFramesBuiltInline) {
    using namespace eh_inline_seh_image;
    GuestImage image{kImage, kBase, {section(".text", code_start, code_end)}, entry};
    const Program all = discover_all(image.view(), {}, {}, {});
    const EhScanResult scan = scan_eh_scopes(image.view(), all);
    EXPECT_TRUE(scan.catch_handlers.empty());
    EXPECT_EQ(scan.funclets, (AddressSet{except_handler, guarded_filter, finally_cleanup}));
    EXPECT_EQ(scan.seh_continuations, (AddressSet{guarded_body}));
    for (uint32_t a : {guarded_filter, guarded_body, finally_cleanup}) EXPECT_EQ(all.functions.count(a), 1u) << std::hex << a;
    EXPECT_EQ(all.eh_continuations, (AddressSet{guarded_body}));
    EXPECT_EQ(all.eh_frame_functions, (AddressSet{guarded, finally_only, cxx_like}));
}

// Damaged tables: random bytes written over the tables never crash the scan, and whatever it still
// returns is code.
TEST_F(EhTables, DamagedTablesAreDroppedWithoutCrash) {
    using namespace eh_tables_image;
    const Program p = discover_all(image.view(), {}, {}, {});
    std::vector<uint8_t>& bytes = image.xbe.image;
    const uint32_t tables = not_code - kBase;
    const uint32_t zeros_off = zeros - kBase, zeros_end = zeros_off + 32768;
    std::mt19937 rng(12345);
    // Interesting words to plant: addresses around the image and its edges, huge counts, magics.
    const uint32_t words[] = {0,          0xffffffffu, 0xfffffffcu, kBase - 4, kBase,       image_end - 2,
                              image_end,  catch_a,     not_code,    0x1000,    0x19930520u, 0x19930522u,
                              0x7fffffffu, 4096,       1025,        65};
    const std::vector<uint8_t> original = bytes;
    for (int round = 0; round < 3000; ++round) {
        bytes = original;
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            uint32_t off = tables + rng() % (static_cast<uint32_t>(bytes.size()) - tables - 4);
            // Keep the edits in the records, not in the long stretch of zeros.
            if (off >= zeros_off && off < zeros_end) off = tables + off % (zeros_off - tables);
            off &= ~3u;
            const uint32_t w = rng() % 2 ? words[rng() % std::size(words)] : static_cast<uint32_t>(rng());
            for (int b = 0; b < 4 && off + b < bytes.size(); ++b) bytes[off + b] = static_cast<uint8_t>(w >> (8 * b));
        }
        const EhScanResult r = scan_eh_scopes(image.view(), p);
        for (const AddressSet* s : {&r.catch_handlers, &r.funclets, &r.seh_continuations})
            for (uint32_t a : *s) ASSERT_TRUE(image.view().is_code(a)) << std::hex << a << " round " << round;
    }
}

}  // namespace
}  // namespace tarvex
