// Memory exports through the kernel dispatcher on the runtime's own allocators: the pool, contiguous and
// system memory, kernel stacks, instance memory, protection, statistics and the virtual-memory calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zr4rt/boot.hpp"
#include "zr4rt/mem.hpp"
#include "zr4test/child.hpp"
#include "zr4test/kernel_world.hpp"

using namespace kworld;
using zr4rt::mem::kRamView;

namespace {

// 64 MiB (64 << 20 = 0x4000000). Several expectations below rely on this being the RAM size the
// runtime sets up: the instance-memory address kRamView + kRam, the page count in the statistics,
// and the last RAM page.
constexpr uint32_t kRam = 64u << 20;
// Status words compared as unsigned 32-bit values with what the dispatcher returns.
// kInvalidParameter comes from kworld.
constexpr uint32_t kNoMemory = 0xC0000017u, kConflicting = 0xC0000018u, kBadProtection = 0xC0000045u;
constexpr uint32_t kNotAllocated = 0xC00000A0u;

// Reads guest memory byte by byte through zr4_mem, from at through at + n - 1. An n of 0 gives
// true. Tests use it to show that an allocator zeroes what it hands out.
bool all_zero(uint32_t at, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (zr4_mem[at + i] != 0) return false;
    return true;
}

// Each test first runs init_runtime. host calls kernel exports by name, with 32-bit arguments, and
// returns their 32-bit result.
struct Memory : ::testing::Test {
    void SetUp() override { init_runtime(); }
    HostCaller host;
};

TEST_F(Memory, PoolHandsOutZeroedClassBlocksInOrderReusesThemAndServesLargeBlocksByPage) {
    // A request of 0 bytes still gets a block, and its size query reports 16, the smallest class.
    // So the next 16-byte request lands right after it.
    const uint32_t a = host.call("ExAllocatePoolWithTag", {0, 0x656E6F4E});
    const uint32_t b = host.call("ExAllocatePoolWithTag", {16, 0});
    ASSERT_NE(a, 0u);
    EXPECT_EQ(b, a + 16);  // a fresh class hands out its chunk in ascending order
    EXPECT_GE(a, kRamView);
    EXPECT_EQ(host.call("ExQueryPoolBlockSize", {a}), 16u);
    // The block is dirtied before it is freed. The all_zero check after reuse then proves the pool
    // zeroes on hand-out, rather than relying on memory that was never written.
    std::memset(zr4_mem + a, 0xAB, 16);
    host.call("ExFreePool", {a});
    // Once freed, the address no longer counts as a live block, so the size query reports 0.
    EXPECT_EQ(host.call("ExQueryPoolBlockSize", {a}), 0u);
    EXPECT_EQ(host.call("ExAllocatePoolWithTag", {7, 0}), a);  // last freed, first reused
    EXPECT_TRUE(all_zero(a, 16));

    struct {
        uint32_t request, block;
    } classes[] = {{17, 32}, {100, 128}, {1000, 1024}, {2048, 2048}, {2049, 4096}, {4000, 4096}, {4097, 8192}};
    for (const auto& c : classes) {
        const uint32_t p = host.call("ExAllocatePoolWithTag", {c.request, 0});
        ASSERT_NE(p, 0u) << c.request;
        EXPECT_EQ(host.call("ExQueryPoolBlockSize", {p}), c.block) << c.request;
        if (c.request > 2048) EXPECT_EQ(p % 4096, 0u) << "large blocks are whole pages";
        EXPECT_TRUE(all_zero(p, c.request)) << c.request;
        // Each block is freed before the next class is tried, so each row starts from the same
        // pool state.
        host.call("ExFreePool", {p});
    }
    // Sizes near 4 GiB are refused, not wrapped round to a small block.
    EXPECT_EQ(host.call("ExAllocatePoolWithTag", {0xFFFFF001u, 0}), 0u);
    // Rounding 0xFFFFFFFF up to a page or class in 32 bits would overflow to a tiny size. The
    // expected 0 shows the request is refused instead.
    EXPECT_EQ(host.call("ExAllocatePoolWithTag", {0xFFFFFFFFu, 0}), 0u);
}

TEST_F(Memory, FreeingAnAddressThePoolNeverGaveStopsWith74) {
    // The body runs in a separate process so that the runtime's stop (exit code 74) does not end
    // the test binary. r.err holds that process's error output.
    const ChildResult r = run_in_child([] {
        HostCaller host;
        const uint32_t block = host.call("ExAllocatePoolWithTag", {64, 0});
        // block + 16 lies inside the 64-byte block but is not its start, so the pool does not
        // recognise it.
        host.call("ExFreePool", {block + 16});
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 74);
    EXPECT_NE(r.err.find(", which is not a pool block"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[in ExFreePool"), std::string::npos) << r.err;
}

TEST_F(Memory, ContiguousAndSystemMemoryKeepTheirBoundsCodesAndSizes) {
    // lowest and highest bound the physical range, code is the protection, and granted says
    // whether a block must come back.
    struct Case {
        uint32_t size, lowest, highest, alignment, code;
        bool granted;
    } cases[] = {
        {0x3000, 0, 0x01FFFFFF, 0, 0x04, true},
        {0x1000, 0x02000000, 0xFFFFFFFF, 0x10000, 0x02, true},
        {0x1000, 0, 0xFFFFFFFF, 0x20000, 0x104, true},
        {0x1000, 0, 0xFFFFFFFF, 0, 0x03, false},      // two protections at once
        {0x1000, 0, 0xFFFFFFFF, 0, 0x804, false},     // beyond the modifier bits
        {0x1000, 0, 0xFFFFFFFF, 0x3000, 0x04, false}, // alignment not a power of two
        {0, 0, 0xFFFFFFFF, 0, 0x04, false},
        {0xFFFFF001u, 0, 0xFFFFFFFF, 0, 0x04, false},  // near 4 GiB: refused, never wrapped
        {0x2000, 0x03FFF000, 0xFFFFFFFF, 0, 0x04, false},  // does not fit below RAM's end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const uint32_t p = host.call("MmAllocateContiguousMemoryEx", {c.size, c.lowest, c.highest, c.alignment, c.code});
        if (!c.granted) {
            EXPECT_EQ(p, 0u);
            continue;
        }
        ASSERT_NE(p, 0u);
        // The size rounded up to whole pages: 0x3000 stays 0x3000, 0x1800 becomes 0x2000. It is
        // computed in 64 bits.
        const uint64_t bytes = (uint64_t(c.size) + 4095) & ~4095ull;
        // The block's end must lie below kRamView plus the smaller of highest + 1 and kRam. For
        // highest 0xFFFFFFFF, highest + 1 is 0x100000000 in 64 bits, so kRam wins. For the first
        // case the limit is 0x02000000.
        EXPECT_LE(uint64_t(p) + bytes, uint64_t(kRamView) + std::min<uint64_t>(uint64_t(c.highest) + 1, kRam));
        EXPECT_GE(p, kRamView + c.lowest);
        // An alignment of 0 means page alignment, so max gives 4096.
        EXPECT_EQ(p % std::max<uint32_t>(c.alignment, 4096), 0u);
        EXPECT_TRUE(all_zero(p, uint32_t(bytes)));
        // The protection is checked on the last byte, so the code must cover the whole block and
        // not just its first page.
        EXPECT_EQ(host.call("MmQueryAddressProtect", {p + uint32_t(bytes) - 1}), c.code);
        EXPECT_EQ(host.call("MmQueryAllocationSize", {p}), bytes);
        // The physical address is the offset from kRamView. An address 0x123 into the block maps
        // to p - kRamView + 0x123.
        EXPECT_EQ(host.call("MmGetPhysicalAddress", {p + 0x123}), p - kRamView + 0x123);
        host.call("MmFreeContiguousMemory", {p});
        EXPECT_EQ(host.call("MmQueryAllocationSize", {p}), 0u);
        // After the free, the page reports 0x04 again. This is the same value a fresh contiguous
        // block with code 0x04 shows, not the code the freed block was given.
        EXPECT_EQ(host.call("MmQueryAddressProtect", {p}), 0x04u) << "the record goes with the memory";
    }

    // 0x1800 rounds to two pages, so the allocation size is 0x2000.
    const uint32_t plain = host.call("MmAllocateContiguousMemory", {0x1800});
    ASSERT_NE(plain, 0u);
    EXPECT_EQ(host.call("MmQueryAllocationSize", {plain}), 0x2000u);
    host.call("MmFreeContiguousMemory", {plain});

    EXPECT_EQ(host.call("MmAllocateSystemMemory", {0x1000, 0x03}), 0u);
    const uint32_t sys = host.call("MmAllocateSystemMemory", {0x2800, 0x20});
    ASSERT_NE(sys, 0u);
    EXPECT_EQ(host.call("MmQueryAddressProtect", {sys + 0x2000}), 0x20u);
    EXPECT_EQ(host.call("MmFreeSystemMemory", {sys + 0x1000, 0}), 0u);  // not an allocation's start
    EXPECT_EQ(host.call("MmFreeSystemMemory", {0x00400000, 0}), 0u);    // not kernel memory
    EXPECT_EQ(host.call("MmFreeSystemMemory", {sys, 0}), 3u);           // pages freed
    EXPECT_EQ(host.call("MmFreeSystemMemory", {sys, 0}), 0u);

    // The call returns the stack's top. 0x3100 rounds up to 0x4000 bytes, so the allocation starts
    // at top - 0x4000.
    const uint32_t top = host.call("MmCreateKernelStack", {0x3100, 0});
    ASSERT_NE(top, 0u);
    const uint32_t limit = top - 0x4000;
    EXPECT_EQ(host.call("MmQueryAllocationSize", {limit}), 0x4000u);
    EXPECT_EQ(host.call("MmCreateKernelStack", {0xFFFFFFFFu, 0}), 0u);
    EXPECT_EQ(host.call("MmDeleteKernelStack", {top, limit}), 0u);
    EXPECT_EQ(host.call("MmQueryAllocationSize", {limit}), 0u);

    // A reserved region that was never committed maps nothing (a fixed address could hold another
    // test's thread stack when the tests share a process).
    const uint32_t base_at = galloc(4), size_at = galloc(4);
    // A base of 0 lets the call choose the address. Type 0x2000 reserves without committing.
    M32(base_at) = 0;
    M32(size_at) = 0x10000;
    ASSERT_EQ(host.call("NtAllocateVirtualMemory", {base_at, 0, size_at, 0x2000, 0x04}), 0u);
    EXPECT_EQ(host.call("MmGetPhysicalAddress", {M32(base_at) + 0x1000}), 0u);
    // Only the return value of these two calls is checked: both return 0 for a RAM-view page.
    EXPECT_EQ(host.call("MmLockUnlockBufferPages", {kRamView, 0x1000, 0}), 0u);
    EXPECT_EQ(host.call("MmPersistContiguousMemory", {kRamView, 0x1000, 1}), 0u);
}

TEST_F(Memory, InstanceMemoryIsTheTop64KiBClaimedOnceAndStatisticsCountWhatIsUsed) {
    const uint32_t padding = galloc(4);
    M32(padding) = 0xFFFFFFFF;
    // The call returns kRamView + kRam and writes 0 to the padding word. Physically, one 64 KiB
    // allocation then starts at kRam - 0x10000.
    EXPECT_EQ(host.call("MmClaimGpuInstanceMemory", {0x5000, padding}), kRamView + kRam);
    EXPECT_EQ(M32(padding), 0u);
    EXPECT_EQ(phys().size_of(kRam - 0x10000), 0x10000u);
    // A second claim gives the same address and leaves the physical allocation size unchanged, so
    // nothing is taken twice.
    EXPECT_EQ(host.call("MmClaimGpuInstanceMemory", {0x5000, 0}), kRamView + kRam);  // claimed once only
    EXPECT_EQ(phys().size_of(kRam - 0x10000), 0x10000u);

    const uint32_t stats = galloc(36);
    // A null buffer is refused, and so is a buffer whose length word (at +0) is 32 instead of 36.
    EXPECT_EQ(host.call("MmQueryStatistics", {0}), kInvalidParameter);
    M32(stats) = 32;
    EXPECT_EQ(host.call("MmQueryStatistics", {stats}), kInvalidParameter);
    M32(stats) = 36;
    std::memset(zr4_mem + stats + 16, 0xEE, 20);
    EXPECT_EQ(host.call("MmQueryStatistics", {stats}), 0u);
    // +4 holds total pages (0x4000000 / 4096 = 16384), +8 holds free pages, and +12 holds the
    // bytes in use.
    EXPECT_EQ(M32(stats + 4), kRam / 4096);
    EXPECT_EQ(M32(stats + 8), phys().free_bytes() / 4096);
    EXPECT_EQ(M32(stats + 12), kRam - phys().free_bytes());
    EXPECT_TRUE(all_zero(stats + 16, 20));
}

// One virtual-memory call and what it must give: the status, and on success the start and length
// written back.
constexpr uint32_t kAnywhere = 0xFFFFFFFFu;  // a start the test does not fix

// base and size go into the guest words whose addresses are passed. type and code go in as
// arguments. out_base and out_size are checked only when an alloc or free succeeds, and kAnywhere
// skips the base check.
struct VmStep {
    const char* what;
    const char* call;  // "alloc", "free" or "query"
    uint32_t base, size, type, code;
    uint32_t status;
    uint32_t out_base = 0, out_size = 0;
};

TEST_F(Memory, VirtualMemoryReserveCommitQueryDecommitAndReleaseGiveEveryStatus) {
    const uint32_t base_ptr = galloc(4), size_ptr = galloc(4), info = galloc(28);
    // The steps share state and run in order: most later steps work on the region the first step
    // reserves. That reservation rounds 0x00412345 down to the 64 KiB boundary 0x00410000 and its
    // end 0x00417345 up to 0x00418000, giving 0x8000. Committing 0x1000 at 0x00411010 spans pages
    // 0x00411000 to 0x00412FFF, giving 0x2000. A commit at 0x00417000 of 0x2000 ends at
    // 0x00419000, past the region, hence kNoMemory.
    const VmStep steps[] = {
        {"reserve a fixed base", "alloc", 0x00412345, 0x5000, 0x2000, 0x04, 0, 0x00410000, 0x8000},
        {"the same base again", "alloc", 0x00410000, 0x1000, 0x2000, 0x04, kConflicting},
        {"commit where nothing is reserved", "alloc", 0x00500000, 0x1000, 0x1000, 0x04, kConflicting},
        {"commit part of it", "alloc", 0x00411010, 0x1000, 0x1000, 0x02, 0, 0x00411000, 0x2000},
        {"commit past the region's end", "alloc", 0x00417000, 0x2000, 0x1000, 0x04, kNoMemory},
        {"commit a size near 4 GiB", "alloc", 0x00411000, 0xFFFFF000u, 0x1000, 0x04, kNoMemory},
        {"reserve a range that wraps", "alloc", 0x7FFF0000, 0xFFFFFFFFu, 0x2000, 0x04, kInvalidParameter},
        {"reserve past the user range", "alloc", 0x7FFF0000, 0x20000, 0x2000, 0x04, kInvalidParameter},
        {"reserve a base in the first 64 KiB", "alloc", 0x00001000, 0x1000, 0x2000, 0x04, kConflicting},
        {"reserve and commit from below 64 KiB", "alloc", 0x0000F000, 0x2000, 0x3000, 0x04, kConflicting},
        {"no size", "alloc", 0x00600000, 0, 0x2000, 0x04, kInvalidParameter},
        {"no kind of allocation", "alloc", 0x00600000, 0x1000, 0x100000, 0x04, kInvalidParameter},
        {"an unknown type bit", "alloc", 0x00600000, 0x1000, 0x3001, 0x04, kInvalidParameter},
        {"an invalid protection", "alloc", 0x00600000, 0x1000, 0x2000, 0x06, kBadProtection},
        {"reset does nothing", "alloc", 0x00411000, 0x1000, 0x80000, 0x04, 0, 0x00411000, 0x1000},
        {"committed pages", "query", 0x00411800, 0, 0, 0, 0},
        {"decommit all from inside the region", "free", 0x00412000, 0, 0x4000, 0, kInvalidParameter},
        {"release with a size", "free", 0x00410000, 0x1000, 0x8000, 0, kInvalidParameter},
        {"release inside the region", "free", 0x00411000, 0, 0x8000, 0, kInvalidParameter},
        {"free where nothing is", "free", 0x00500000, 0, 0x4000, 0, kNotAllocated},
        {"free with both types", "free", 0x00410000, 0, 0xC000, 0, kInvalidParameter},
        {"decommit past the region's end", "free", 0x00417000, 0x2000, 0x4000, 0, kNotAllocated},
        {"decommit", "free", 0x00411234, 0x1000, 0x4000, 0, 0, 0x00411000, 0x2000},
        {"decommitted pages", "query", 0x00411000, 0, 0, 0, 0},
        {"release", "free", 0x00410000, 0, 0x8000, 0, 0, 0x00410000, 0x8000},
        {"released pages", "query", 0x00410000, 0, 0, 0, 0},
        {"query below 64 KiB", "query", 0xFFFF, 0, 0, 0, kInvalidParameter},
        {"reserve and commit anywhere", "alloc", 0, 0x1800, 0x3000, 0x04, 0, kAnywhere, 0x2000},
    };
    for (const VmStep& s : steps) {
        SCOPED_TRACE(s.what);
        M32(base_ptr) = s.base;
        M32(size_ptr) = s.size;
        uint32_t status;
        if (std::string(s.call) == "alloc") {
            status = host.call("NtAllocateVirtualMemory", {base_ptr, 0, size_ptr, s.type, s.code});
        } else if (std::string(s.call) == "free") {
            status = host.call("NtFreeVirtualMemory", {base_ptr, size_ptr, s.type});
        } else {
            // A query takes the address itself, not the in/out word, and fills the 28-byte info
            // record.
            status = host.call("NtQueryVirtualMemory", {s.base, info});
        }
        EXPECT_EQ(status, s.status);
        if (status == 0 && std::string(s.call) != "query") {
            if (s.out_base != kAnywhere) EXPECT_EQ(M32(base_ptr), s.out_base);
            EXPECT_EQ(M32(size_ptr), s.out_size);
        }
        if (std::string(s.what) == "committed pages") {
            // The seven words, in order, are: the run's start, the allocation base, the allocation
            // protection, the run size, the state (0x1000 committed), the protection, and the
            // type. The run is 0x2000 because only the two pages committed with 0x02 share state
            // and code.
            const uint32_t expected[7] = {0x00411000, 0x00410000, 0x04, 0x2000, 0x1000, 0x02, 0x20000};
            EXPECT_EQ(std::memcmp(zr4_mem + info, expected, 28), 0);
            EXPECT_EQ(host.call("MmQueryAddressProtect", {0x00412FFF}), 0x02u);
            // The allocation size is reported only at the allocation's base. A committed page
            // inside the region gives 0.
            EXPECT_EQ(host.call("MmQueryAllocationSize", {0x00410000}), 0x8000u);
            EXPECT_EQ(host.call("MmQueryAllocationSize", {0x00411000}), 0u);
        } else if (std::string(s.what) == "decommitted pages") {
            // After the decommit, the run from 0x00411000 reaches the region's end at 0x00418000
            // (0x7000 bytes). Its state is 0x2000, reserved, with protection 0.
            const uint32_t expected[7] = {0x00411000, 0x00410000, 0x04, 0x7000, 0x2000, 0, 0x20000};
            EXPECT_EQ(std::memcmp(zr4_mem + info, expected, 28), 0);
            EXPECT_EQ(host.call("MmQueryAddressProtect", {0x00411000}), 0u);
        } else if (std::string(s.what) == "released pages") {
            // A released range reports state 0x10000, with no allocation base and no type.
            EXPECT_EQ(M32(info + 16), 0x10000u);
            EXPECT_EQ(M32(info + 4), 0u);
            EXPECT_EQ(M32(info + 24), 0u);
        }
    }
    // The final step reserved and committed 0x1800 bytes anywhere. The base must be 64 KiB
    // aligned, and the rounded 0x2000 bytes must be committed with 0x04 up to their last byte.
    const uint32_t anywhere = M32(base_ptr);
    EXPECT_EQ(anywhere % 0x10000, 0u);
    EXPECT_EQ(host.call("MmQueryAddressProtect", {anywhere + 0x1FFF}), 0x04u);
    M32(size_ptr) = 0;
    EXPECT_EQ(host.call("NtFreeVirtualMemory", {base_ptr, size_ptr, 0x8000}), 0u);
    // A null base pointer for the allocate and a null size pointer for the free are both refused.
    EXPECT_EQ(host.call("NtAllocateVirtualMemory", {0, 0, size_ptr, 0x2000, 0x04}), kInvalidParameter);
    EXPECT_EQ(host.call("NtFreeVirtualMemory", {base_ptr, 0, 0x8000}), kInvalidParameter);
}

// Codes with the same host protection are still different protections: a walk over a region with
// NtQueryVirtualMemory meets every page's own code, each run holding one code.
TEST_F(Memory, AQueryRunEndsWhereTheProtectionCodeChanges) {
    const uint32_t base_ptr = galloc(4), size_ptr = galloc(4), info = galloc(28);
    struct Case {
        const char* what;
        uint32_t codes[4];  // per page, as committed
        uint32_t runs[4];   // the region sizes a walk reports, 0 after the last
    } cases[] = {
        {"one code", {0x04, 0x04, 0x04, 0x04}, {0x4000}},
        {"write-combined pages in the middle", {0x04, 0x404, 0x404, 0x04}, {0x1000, 0x2000, 0x1000}},
        {"read-write and execute-read-write", {0x04, 0x40, 0x40, 0x04}, {0x1000, 0x2000, 0x1000}},
        {"read-only and execute-read", {0x02, 0x02, 0x20, 0x20}, {0x2000, 0x2000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        M32(base_ptr) = 0;
        M32(size_ptr) = 0x4000;
        // Four pages are reserved, then committed one at a time with each page's own code. That
        // lets neighbouring pages differ only in code.
        ASSERT_EQ(host.call("NtAllocateVirtualMemory", {base_ptr, 0, size_ptr, 0x2000, 0x04}), 0u);
        const uint32_t region = M32(base_ptr);
        for (uint32_t i = 0; i < 4; ++i) {
            M32(base_ptr) = region + i * 0x1000;
            M32(size_ptr) = 0x1000;
            ASSERT_EQ(host.call("NtAllocateVirtualMemory", {base_ptr, 0, size_ptr, 0x1000, c.codes[i]}), 0u);
        }
        uint32_t at = region;
        for (uint32_t run : c.runs) {
            // The walk stops at the first 0 entry or at the region's end, whichever comes first.
            if (run == 0 || at >= region + 0x4000) break;
            ASSERT_EQ(host.call("NtQueryVirtualMemory", {at, info}), 0u);
            EXPECT_EQ(M32(info), at);
            EXPECT_EQ(M32(info + 12), run) << "at 0x" << std::hex << at;
            EXPECT_EQ(M32(info + 16), 0x1000u);
            EXPECT_EQ(M32(info + 20), c.codes[(at - region) / 0x1000]) << "at 0x" << std::hex << at;
            at += M32(info + 12);
        }
        EXPECT_EQ(at, region + 0x4000);
        M32(base_ptr) = region;
        M32(size_ptr) = 0;
        EXPECT_EQ(host.call("NtFreeVirtualMemory", {base_ptr, size_ptr, 0x8000}), 0u);
    }
}

// A decommit of size 0 takes the whole region from the page its address lies in. An address in the
// region's first page names the region as its base does (no page below it is taken); one in a later page
// would take the pages below the caller's page and is refused.
TEST_F(Memory, ADecommitOfSize0FromTheRegionsFirstPageTakesTheWholeRegion) {
    const uint32_t base_ptr = galloc(4), size_ptr = galloc(4), info = galloc(28);
    struct Case {
        const char* what;
        uint32_t offset;  // of the address given, from the region's base
        uint32_t status;
    } cases[] = {
        {"the base itself", 0x0000, 0},
        {"a byte into the first page", 0x0010, 0},
        {"the last byte of the first page", 0x0FFF, 0},
        {"the second page", 0x1000, kInvalidParameter},
        {"inside the second page", 0x1804, kInvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        M32(base_ptr) = 0;
        M32(size_ptr) = 0x3000;
        ASSERT_EQ(host.call("NtAllocateVirtualMemory", {base_ptr, 0, size_ptr, 0x3000, 0x04}), 0u);
        const uint32_t region = M32(base_ptr);
        // The pattern lets a refused decommit be shown to have left the data in place.
        std::memset(zr4_mem + region, 0x5A, 0x3000);
        M32(base_ptr) = region + c.offset;
        M32(size_ptr) = 0;
        // With size 0, type 0x4000 decommits from the given address to the region's end. Only
        // offsets inside the first page (0x0000 to 0x0FFF) are accepted.
        EXPECT_EQ(host.call("NtFreeVirtualMemory", {base_ptr, size_ptr, 0x4000}), c.status);
        ASSERT_EQ(host.call("NtQueryVirtualMemory", {region, info}), 0u);
        if (c.status == 0) {
            EXPECT_EQ(M32(base_ptr), region);
            EXPECT_EQ(M32(size_ptr), 0x3000u);
            EXPECT_EQ(M32(info + 12), 0x3000u);
            // State 0x2000: the whole 0x3000 region is back to reserved, with no protection.
            EXPECT_EQ(M32(info + 16), 0x2000u) << "the whole region is reserved again";
            EXPECT_EQ(M32(info + 20), 0u);
        } else {
            EXPECT_EQ(M32(info + 16), 0x1000u) << "a refused decommit leaves the pages committed";
            EXPECT_EQ(zr4_mem[region], 0x5A) << "and their contents as they were";
        }
        // Each case releases its region so the next case starts without it.
        M32(base_ptr) = region;
        M32(size_ptr) = 0;
        EXPECT_EQ(host.call("NtFreeVirtualMemory", {base_ptr, size_ptr, 0x8000}), 0u);
    }
}

TEST_F(Memory, ProtectingKernelPagesStopsAtRamsEndAndSparesTheMirror) {
    // The last page of RAM as seen through kRamView.
    const uint32_t last = kRamView + kRam - 0x1000;  // inside the instance memory claimed above or not
    // A range running far past RAM's end: only the last RAM page changes.
    host.call("MmSetAddressProtect", {last, 0x10000000, 0x02});
    EXPECT_EQ(host.call("MmQueryAddressProtect", {last}), 0x02u);
    EXPECT_EQ(host.call("MmQueryAddressProtect", {last + 0x1000}), 0u) << "nothing is mapped past RAM";
    // The 0xF0000000 window maps the same physical page, and it still reports 0x04. The write
    // through it shows up at last, so both addresses reach the same byte.
    EXPECT_EQ(host.call("MmQueryAddressProtect", {0xF0000000u + kRam - 0x1000}), 0x04u);
    zr4_mem[0xF0000000u + kRam - 0x1000] = 0x5A;  // the mirror stays writable
    EXPECT_EQ(zr4_mem[last], 0x5A);
    // The mirror and the device windows are never remapped.
    host.call("MmSetAddressProtect", {0xF0000000u, 0x1000, 0x02});
    zr4_mem[0xF0000000u] = 1;
    // The page is set back to 0x04 before the direct write that follows it.
    host.call("MmSetAddressProtect", {last, 0x1000, 0x04});
    zr4_mem[last] = 0;
    EXPECT_EQ(host.call("MmQueryAddressProtect", {last}), 0x04u);

    // User pages: only committed ones change.
    const uint32_t base_ptr = galloc(4), size_ptr = galloc(4);
    M32(base_ptr) = 0;
    M32(size_ptr) = 0x2000;
    ASSERT_EQ(host.call("NtAllocateVirtualMemory", {base_ptr, 0, size_ptr, 0x2000, 0x04}), 0u);
    const uint32_t region = M32(base_ptr);
    // Protecting a page that is only reserved changes nothing. The query still reports 0 until the
    // page is committed.
    host.call("MmSetAddressProtect", {region, 0x1000, 0x20});
    EXPECT_EQ(host.call("MmQueryAddressProtect", {region}), 0u) << "reserved pages take no protection";
    M32(size_ptr) = 0x1000;
    ASSERT_EQ(host.call("NtAllocateVirtualMemory", {base_ptr, 0, size_ptr, 0x1000, 0x04}), 0u);
    host.call("MmSetAddressProtect", {region, 0x1000, 0x20});
    EXPECT_EQ(host.call("MmQueryAddressProtect", {region}), 0x20u);
    M32(size_ptr) = 0;
    EXPECT_EQ(host.call("NtFreeVirtualMemory", {base_ptr, size_ptr, 0x8000}), 0u);
}

// A large pool block the game made read-only and then freed goes back read-write and forgets its code:
// the next allocation of its page zeroes it (a crash while the page stayed read-only).
TEST_F(Memory, AFreedProtectedPoolBlockComesBackWritable) {
    // This runs in a child process: if the freed page kept 0x02, the zeroing on reuse would end
    // the process. Return codes 2, 3 and 4 name the step that failed.
    const ChildResult r = run_in_child([] {
        HostCaller host;
        const uint32_t block = host.call("ExAllocatePoolWithTag", {0x1000, 0});
        if (block == 0) return 2;
        host.call("MmSetAddressProtect", {block, 0x1000, 0x02});
        host.call("ExFreePool", {block});
        if (host.call("MmQueryAddressProtect", {block}) == 0x02) return 3;
        // The contiguous allocator must hand back the very page the pool freed, so the write below
        // tests that page.
        const uint32_t again = host.call("MmAllocateContiguousMemory", {0x1000});
        if (again != block) return 4;
        zr4_mem[again] = 1;
        return 0;
    });
    EXPECT_TRUE(r.exited && r.code == 0) << "code " << r.code << r.err;
}

// Start routine: stdcall (block); makes the lowest committed page of its own stack read-only and stores
// that page and the protection it then reports at block + 0 and block + 4.
void f_00031000(GuestContext* ctx) {
    // The one stdcall argument: the block's address.
    const uint32_t block = stack_arg(ctx, 0);
    // The page one above the base that virt().query reports for the thread's current ESP.
    const uint32_t limit = virt().query(ctx->r[ESP]).region_base + 0x1000;
    kcall(ctx, "MmSetAddressProtect", {limit, 0x1000, 0x02});
    M32(block + 0) = limit;
    M32(block + 4) = kcall(ctx, "MmQueryAddressProtect", {limit});
    // Returns and pops the single 4-byte argument, as stdcall needs.
    guest_ret(ctx, 4);
}
// Registers f_00031000 at guest address 0x31000, so start_guest(0x31000, ...) runs it as a
// thread's start routine.
const GuestFunction r31000(0x31000, f_00031000);

// A thread's stack goes with the thread, and so does the protection the game gave its pages: the free
// page, and a page reserved there again but never committed, report no protection.
TEST_F(Memory, AThreadStackTakesItsProtectionWithIt) {
    const uint32_t block = galloc(8);
    auto* t = start_guest(0x31000, block);
    ASSERT_NE(t, nullptr);
    // Joining waits for the thread to end, so its stack has been released before the checks below.
    ASSERT_TRUE(join_guest(t));
    const uint32_t limit = M32(block);
    EXPECT_EQ(M32(block + 4), 0x02u);
    ASSERT_EQ(virt().query(limit).state, 0u) << "the stack is released at the thread's end";
    EXPECT_EQ(host.call("MmQueryAddressProtect", {limit}), 0u);

    const uint32_t base_ptr = galloc(4), size_ptr = galloc(4);
    // Reserves two pages, one page below the old limit, so the range covers the page the thread
    // protected.
    M32(base_ptr) = limit - 0x1000;
    M32(size_ptr) = 0x2000;
    ASSERT_EQ(host.call("NtAllocateVirtualMemory", {base_ptr, 0, size_ptr, 0x2000, 0x04}), 0u);
    ASSERT_EQ(M32(base_ptr), limit - 0x1000);
    // The page is reserved again but not committed, so no protection shows, not even the old 0x02.
    EXPECT_EQ(host.call("MmQueryAddressProtect", {limit}), 0u) << "reserved, never committed";
    M32(size_ptr) = 0;
    EXPECT_EQ(host.call("NtFreeVirtualMemory", {base_ptr, size_ptr, 0x8000}), 0u);
}

TEST_F(Memory, AGuestWriteToAPageMadeReadOnlyGivesTheCrashReport) {
    const ChildResult r = run_in_child([] {
        // The crash handler is installed so the write fault gives the crash report and exit code
        // 74.
        zr4rt::boot::install_crash_handler();
        HostCaller host;
        const uint32_t page = host.call("MmAllocateContiguousMemory", {0x1000});
        host.call("MmSetAddressProtect", {page, 0x1000, 0x02});
        // The read is allowed and sees a zeroed page. Flushing puts "read 0" on stdout before the
        // faulting write ends the process.
        std::printf("read %u\n", unsigned(zr4_mem[page + 8]));
        std::fflush(stdout);
        *static_cast<volatile uint8_t*>(zr4_mem + page + 8) = 1;
        return 0;
    });
    EXPECT_EQ(r.code, 74) << r.err;
    EXPECT_NE(r.out.find("read 0"), std::string::npos);
    // The report names the faulting virtual address. The test only checks its leading text.
    EXPECT_NE(r.err.find("guest access fault at VA 0x8"), std::string::npos) << r.err;
}

}  // namespace
