// The export table's shape, lookups by name and ordinal, binding and unbinding, data-export sizes, and
// the statistics report and trace text of the dispatcher.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "zr4test/child.hpp"
#include "guest_call.hpp"
#include "kernel/dispatch.hpp"
#include "zr4rt/kernel.hpp"

namespace {

using namespace zr4rt::kernel;

// Walks every ordinal from 1 to kExportCount and checks each row against both lookups, so the
// totals asserted at the end cover the whole table; 34 + 303 + 24 + 5 makes 366 rows, which is why
// ordinal 367 has none.
TEST(ExportTable, RowsAreInOrdinalOrderWithUniqueNames) {
    std::set<std::string> names;
    int data = 0, by_convention[3] = {};
    for (uint32_t ordinal = 1; ordinal <= kExportCount; ++ordinal) {
        const ExportRow* row = export_row(ordinal);
        ASSERT_NE(row, nullptr) << ordinal;
        EXPECT_EQ(row->ordinal, ordinal);
        EXPECT_EQ(row->reserved0, 0u);
        EXPECT_EQ(row->reserved1, 0u);
        // set::insert reports false in .second for a name already seen, so a repeated name fails
        // here instead of leaving find_export to pick one of two rows.
        EXPECT_TRUE(names.insert(row->name).second) << "name used twice: " << row->name;
        // find_export must return the same row pointer export_row gave, not just a row with equal
        // contents.
        EXPECT_EQ(find_export(row->name), row) << row->name;
        if (row->is_data) {
            ++data;
            EXPECT_GT(row->data_size, 0u) << row->name;
            EXPECT_EQ(row->arg_count, 0u) << row->name;
        } else {
            EXPECT_EQ(row->data_size, 0u) << row->name;
            // ASSERT rather than EXPECT, because a convention of 3 or more would index past
            // by_convention on the next line.
            ASSERT_LT(row->convention, 3u) << row->name;
            ++by_convention[row->convention];
        }
    }
    EXPECT_EQ(data, 34);
    EXPECT_EQ(by_convention[kStdcall], 303);
    EXPECT_EQ(by_convention[kFastcall], 24);
    EXPECT_EQ(by_convention[kCdecl], 5);
    // Numbering starts at 1, so ordinal 0 has no row, and neither does anything past the last one.
    EXPECT_EQ(export_row(0), nullptr);
    EXPECT_EQ(export_row(367), nullptr);
    EXPECT_EQ(find_export("NtFrobnicateFile"), nullptr);
    // Lookup is case-sensitive: "ntclose" differs from the table's name only in letter case, yet
    // it finds nothing.
    EXPECT_EQ(find_export("ntclose"), nullptr) << "names match exactly";
    EXPECT_EQ(find_export(nullptr), nullptr);
}

// The data samples carry kStdcall and zero arguments, so a row's convention and arg_count only
// mean something when is_data is 0.
TEST(ExportTable, SampleRowsCarryTheirKernelSignatures) {
    struct Expected {
        const char* name;
        uint32_t ordinal;
        uint8_t is_data, convention, arg_count;
        uint32_t data_size;
    };
    const Expected rows[] = {
        {"AvGetSavedDataAddress", 1, 0, kStdcall, 0, 0},
        {"DbgPrint", 8, 0, kCdecl, 1, 0},
        {"ExEventObjectType", 16, 1, kStdcall, 0, 28},
        {"InterlockedCompareExchange", 51, 0, kFastcall, 3, 0},
        {"KdDebuggerEnabled", 88, 1, kStdcall, 0, 1},
        {"KeTickCount", 156, 1, kStdcall, 0, 4},
        {"KfLowerIrql", 161, 0, kFastcall, 1, 0},
        {"NtCreateFile", 190, 0, kStdcall, 9, 0},
        {"PsCreateSystemThreadEx", 255, 0, kStdcall, 10, 0},
        {"XboxAlternateSignatureKeys", 354, 1, kStdcall, 0, 256},
        {"XePublicKeyData", 355, 1, kStdcall, 0, 284},
        {"IdexChannelObject", 357, 1, kStdcall, 0, 512},
        {"RtlVsprintf", 364, 0, kCdecl, 3, 0},
        {"HalWriteSMCScratchRegister", 366, 0, kStdcall, 1, 0},
    };
    for (const Expected& e : rows) {
        const ExportRow* row = export_row(e.ordinal);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->name, e.name);
        EXPECT_EQ(row->is_data, e.is_data) << e.name;
        EXPECT_EQ(row->convention, e.convention) << e.name;
        EXPECT_EQ(row->arg_count, e.arg_count) << e.name;
        EXPECT_EQ(row->data_size, e.data_size) << e.name;
    }
}

// The cases expect a thunk address to be 0xFFFE0000 plus four times the ordinal: ordinal 1 gives
// 0xFFFE0004 and 366 gives 0xFFFE0000 + 0x5B8 = 0xFFFE05B8. The base itself counts as ordinal 0,
// while the next step 0xFFFE05BC, the misaligned 0xFFFE0002 and anything below the base are not
// thunks.
TEST(ExportTable, KernelThunkAddressesNameOrdinalsZeroTo366) {
    struct Case {
        uint32_t target;
        bool thunk;
        uint32_t ordinal;
    };
    const Case cases[] = {
        {0xFFFE0004, true, 1},   {0xFFFE05B8, true, 366}, {0xFFFE0000, true, 0},  {0xFFFE05BC, false, 0},
        {0xFFFE0002, false, 0},  {0xFFFDFFFC, false, 0},  {0x00000000, false, 0}, {0xFFFFFFFC, false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_kernel_thunk(c.target), c.thunk) << std::hex << c.target;
        // thunk_ordinal is only checked for addresses that are thunks.
        if (c.thunk) EXPECT_EQ(thunk_ordinal(c.target), c.ordinal) << std::hex << c.target;
    }
}

uint64_t one(GuestContext&, const zr4rt::KArgs&) { return 1; }
uint64_t two(GuestContext&, const zr4rt::KArgs&) { return 2; }

// The runtime may already bind RtlUpperChar, so its handler is taken off first and put back at the
// end for later tests. register_handler returns the ordinal, 316 here. With replace set it rebinds
// over a bound handler, where a second plain registration stops the process with code 72, as the
// load tests show.
TEST(KernelBinding, ClearReturnsThePreviousHandlerAndReplaceRebinds) {
    Handler runtime_own = clear_handler("RtlUpperChar");
    EXPECT_EQ(register_handler("RtlUpperChar", &one), 316u);
    EXPECT_EQ(register_handler("RtlUpperChar", &two, true), 316u) << "replace overrides without a stop";
    EXPECT_EQ(clear_handler("RtlUpperChar"), &two);
    EXPECT_EQ(clear_handler("RtlUpperChar"), nullptr) << "already unbound";
    EXPECT_EQ(clear_handler("KeTickCount"), nullptr) << "data exports have no handler";
    EXPECT_EQ(clear_handler("NtFrobnicateFile"), nullptr);
    if (runtime_own != nullptr) register_handler("RtlUpperChar", runtime_own);
}

void fill_pattern(uint8_t* host, uint32_t, uint32_t size) { std::memset(host, 0x5A, size); }

// kdata_size gives a data export's table size, and 0 for function exports and for ordinals outside
// 1..366.
TEST(KernelBinding, DataExportSizesAndInitialisers) {
    EXPECT_EQ(kdata_size(156), 4u);
    EXPECT_EQ(kdata_size(355), 284u);
    EXPECT_EQ(kdata_size(187), 0u) << "a function export";
    EXPECT_EQ(kdata_size(0), 0u);
    EXPECT_EQ(kdata_size(367), 0u);
    EXPECT_FALSE(kdata_has_initializer(367));
    EXPECT_FALSE(kdata_has_initializer(0xFFFFFFFFu));
    EXPECT_EQ(kdata_initializer(400), nullptr);

    // Registration is for good, so it is made in a child.
    kworld::ChildResult child = kworld::run_in_child([] {
        const ExportRow* chosen = nullptr;
        for (uint32_t o = 1; o <= kExportCount && chosen == nullptr; ++o) {
            // Takes the first data export the runtime left without an initialiser, so the
            // registration below cannot collide with a real one.
            if (export_row(o)->is_data && !kdata_has_initializer(o)) chosen = export_row(o);
        }
        if (chosen == nullptr) return 0;  // every data export has its initialiser already
        register_kdata(chosen->name, 40, &fill_pattern);
        EXPECT_TRUE(kdata_has_initializer(chosen->ordinal));
        EXPECT_EQ(kdata_initializer(chosen->ordinal), &fill_pattern);
        // A nonzero size passed to register_kdata replaces the row's data_size.
        EXPECT_EQ(kdata_size(chosen->ordinal), 40u) << "the override";
        // The child's failed expectations do not reach the parent's results, so they come back as
        // exit code 1.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(child.code, 0) << child.out << child.err;
}

// ---- Statistics and trace text ------------------------------------------------------------------------

TEST(CallStatistics, ReportsTheEightBusiestCallSitesEveryTenSeconds) {
    CallStatistics stats;
    std::string report;
    const uint64_t t0 = 5'000'000'000ull;
    // count returns true only when it has written a report; the first call opens the ten-second
    // period at t0.
    EXPECT_FALSE(stats.count(187, "NtClose", 0x11000, t0, report)) << "the first call starts the period";
    // Nine call sites with counts 1..9 (NtClose@11000 has one already), spread over the period.
    for (uint32_t site = 2; site <= 9; ++site) {
        for (uint32_t n = 0; n < site; ++n)
            EXPECT_FALSE(stats.count(100 + site, "Site", 0x20000 + site, t0 + site * 1'000'000'000ull, report));
    }
    // Nine calls from a second NtClose site, 0x11004, one nanosecond before the period ends, so
    // there is still no report.
    for (uint32_t n = 0; n < 9; ++n) EXPECT_FALSE(stats.count(187, "NtClose", 0x11000 + 4, t0 + 9'999'999'999ull, report));
    EXPECT_EQ(report, "");
    // 1 + 44 + 9 calls so far; this one is the 55th and falls exactly 10 s after the first.
    ASSERT_TRUE(stats.count(99, "KeBugCheckEx", 0x30000, t0 + 10'000'000'000ull, report));
    // The eight busiest sites appear by count, highest first, as name@address in eight hex digits.
    // Site@00020002 with 2 calls and the two single-call sites are left out, and the total of 55
    // includes the call that triggered the report.
    EXPECT_EQ(report,
              "kernel: 55 calls in 10 s: Site@00020009=9 NtClose@00011004=9 Site@00020008=8 Site@00020007=7 "
              "Site@00020006=6 Site@00020005=5 Site@00020004=4 Site@00020003=3");

    report.clear();
    // The report at t0 + 10 s opened a new period with cleared counts, so a call 9 s later is
    // still inside it.
    EXPECT_FALSE(stats.count(187, "NtClose", 0x11000, t0 + 19'000'000'000ull, report)) << "a new period began";
    ASSERT_TRUE(stats.count(187, "NtClose", 0x11000, t0 + 21'400'000'000ull, report));
    // 21.4 s is 11.4 s after the report and shows as 11 s; only the two NtClose calls made after
    // the report are counted.
    EXPECT_EQ(report, "kernel: 2 calls in 11 s: NtClose@00011000=2") << "counts were cleared by the report";
}

TEST(KernelTrace, ArgumentTextFollowsTheConvention) {
    kerneltest::ensure_guest_memory();
    alignas(16) GuestContext ctx{};
    ctx.r[ESP] = kerneltest::kStackTop;
    struct Case {
        const char* name;
        std::vector<uint32_t> args;
        std::string text;
    };
    const Case cases[] = {
        {"KeGetCurrentIrql", {}, ""},
        {"NtClose", {0xABC}, "abc"},
        {"KfRaiseIrql", {2}, "2"},
        {"InterlockedCompareExchange", {0x10, 0x20, 0x30}, "10, 20, 30"},
        {"HalReadSMBusValue", {0xffffffff, 0xfffffffe, 0xfffffffd, 0xfffffffc}, "ffffffff, fffffffe, fffffffd, fffffffc"},
        {"KeWaitForSingleObject", {1, 2, 3, 4, 5}, "1, 2, 3, 4, ..."},
    };
    for (const Case& c : cases) {
        const ExportRow* row = find_export(c.name);
        ASSERT_NE(row, nullptr) << c.name;
        // guest_call sets ECX, EDX and the stack the way a guest caller would before the
        // dispatcher runs.
        kerneltest::guest_call(ctx, *row, c.args, 0x00011000);
        // ESP + 4 steps over the return address pushed last, so the stack arguments begin there.
        zr4rt::KArgs args{ctx.r[ECX], ctx.r[EDX], ctx.r[ESP] + 4, row->convention};
        // Arguments print as bare lowercase hex joined by ", ". After four, the rest collapse to
        // "...", so KeWaitForSingleObject's fifth is dropped while all four of HalReadSMBusValue's
        // are shown.
        EXPECT_EQ(trace_arguments(args, row->arg_count), c.text) << c.name;
        // ESP goes back to the top so each case starts from the same stack and not below the
        // previous call's pushes.
        ctx.r[ESP] = kerneltest::kStackTop;
    }
}

}  // namespace
