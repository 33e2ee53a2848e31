/*
 * Tests the physical page allocator and the guest address-space allocator over one 64 MiB RAM set
 * up once for the suite. PhysAlloc hands out page-granular RAM blocks first fit, never page zero,
 * with size, lowest, highest and alignment limits. VirtAlloc reserves regions of the user range,
 * commits pages by taking RAM from its PhysAlloc and mapping them, and reports runs of equal state
 * through query. State 0 is free, 1 reserved and 2 committed. init must run before any allocator
 * is built, and each PhysAlloc needs its own init before use.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "guest_access.hpp"
#include "zr4rt/mem.hpp"

namespace {

using namespace zr4rt::mem;
constexpr uint32_t kRam = 64u << 20;

class AllocTest : public ::testing::Test {
protected:
    // Runs once for the suite; each test builds its own PhysAlloc over the same RAM.
    static void SetUpTestSuite() { init(kRam); }
};

using zr4test::guest_byte;

TEST_F(AllocTest, PhysicalPageZeroIsNeverHandedOut) {
    PhysAlloc phys;
    phys.init();
    EXPECT_EQ(phys.free_bytes(), kRam - 4096);
    // A one-byte request rounds up to a whole page, and the first page handed out is 0x1000.
    EXPECT_EQ(phys.alloc(1, 0, kRam, 0), 0x1000u);
    EXPECT_EQ(phys.size_of(0x1000), 4096u);
    EXPECT_EQ(phys.size_of(0), 0u);
    EXPECT_EQ(phys.free_bytes(), kRam - 2 * 4096);
}

TEST_F(AllocTest, PhysicalAlignmentAndFirstFitFromTheLoweredHint) {
    PhysAlloc phys;
    phys.init();
    // One 64 KiB-aligned block is taken first; later single pages must still come from the free
    // pages below it.
    uint32_t aligned = phys.alloc(0x3000, 0, kRam, 0x10000);
    EXPECT_EQ(aligned % 0x10000, 0u);
    EXPECT_NE(aligned, kNoPage);
    uint32_t pages[6];
    for (uint32_t& p : pages) p = phys.alloc(4096, 0, kRam, 0);
    EXPECT_EQ(pages[0], 0x1000u) << "pages below the aligned block are still free";
    phys.free(pages[2]);
    EXPECT_EQ(phys.alloc(4096, 0, kRam, 0), pages[2]);

    // Frees of addresses that start no allocation are ignored.
    uint32_t before = phys.free_bytes();
    // An address inside a block, or page zero, starts no allocation; free bytes and the block's
    // size stay as they were.
    phys.free(aligned + 0x1000);
    phys.free(0);
    EXPECT_EQ(phys.free_bytes(), before);
    EXPECT_EQ(phys.size_of(aligned), 0x3000u);

    EXPECT_EQ(phys.alloc(0, 0, kRam, 0), kNoPage);
    EXPECT_EQ(phys.alloc(4096, 0, kRam, 0x3000), kNoPage) << "alignment not a power of two";
    // lowest 0x800001 rounds up to 0x801000, so the page comes from there or higher.
    EXPECT_EQ(phys.alloc(4096, 0x800001, kRam, 0) % 4096, 0u);
    EXPECT_GE(phys.alloc(4096, 0x800001, kRam, 0), 0x801000u) << "lowest rounds up to a page";
}

TEST_F(AllocTest, PhysicalAllocationsStayBelowHighest) {
    PhysAlloc phys;
    phys.init();
    uint32_t count = 0;
    for (;;) {
        // 0x30000 blocks under a 16 MiB bound: (0x1000000 - 0x1000) / 0x30000 gives 85 whole
        // blocks before the free space below the bound runs out.
        uint32_t p = phys.alloc(0x30000, 0, 0x1000000, 0);
        if (p == kNoPage) break;
        ++count;
        ASSERT_LE(uint64_t(p) + 0x30000, 0x1000000u);
    }
    EXPECT_EQ(count, (0x1000000u - 0x1000u) / 0x30000u);
    // All of RAM can never be free, since page zero is withheld and 85 blocks are still held.
    EXPECT_EQ(phys.alloc(kRam, 0, 0xFFFFFFFFu, 0), kNoPage) << "more than is free";
    EXPECT_NE(phys.alloc(0x30000, 0, 0xFFFFFFFFu, 0), kNoPage) << "above the bound there is room";
}

class VirtAllocTest : public AllocTest {
protected:
    // phys is declared before virt, so virt{phys} binds to a constructed allocator; SetUp re-inits
    // it for each test.
    void SetUp() override { phys.init(); }
    // Each test starts from an empty user range, whatever an earlier one left mapped.
    void TearDown() override { unmap(kUserBottom, kUserTop - kUserBottom); }
    PhysAlloc phys;
    VirtAlloc virt{phys};
};

TEST_F(VirtAllocTest, ReserveAnywhereIsHighestFit) {
    // Reserve-anywhere searches from the top of the user range in 64 KiB steps: a 0x5000 request
    // takes 0x7FFF0000, the next one 0x7FFE0000.
    EXPECT_EQ(virt.reserve(0, 0x5000, 0), 0x7FFF0000u);
    EXPECT_EQ(virt.reserve(0, 0x5000, 0), 0x7FFE0000u);
    EXPECT_EQ(virt.reserve(0, 0x20000, 0x40000), 0x7FFC0000u) << "below both, on a 256 KiB boundary";
    // A fixed region lower down; the gap above it is used before the space below.
    EXPECT_EQ(virt.reserve(0x10000000, 0x1000, 0), 0x10000000u);
    // The fixed region at 0x10000000 leaves the high free space untouched, so the next region
    // still lands just below 0x7FFC0000.
    EXPECT_EQ(virt.reserve(0, 0x10000, 0), 0x7FFB0000u);
    EXPECT_EQ(virt.reserve(0, 0x1000, 0x3000), 0x7FFA0000u) << "small alignments become 64 KiB";
    EXPECT_EQ(virt.reserve(0, 0x1000, 0x30000), kNoPage) << "alignment not a power of two";
    EXPECT_EQ(virt.reserve(0, 0, 0), kNoPage);
    EXPECT_EQ(virt.reserve(0, 0x80000000u, 0), kNoPage);
}

TEST_F(VirtAllocTest, ReserveAtAFixedBase) {
    ASSERT_EQ(virt.reserve(0x00200000, 0x10000, 0), 0x00200000u);
    EXPECT_EQ(virt.reserve(0x00208000, 0x1000, 0), kNoPage) << "inside an existing region";
    EXPECT_EQ(virt.reserve(0x001F0000, 0x11000, 0), kNoPage) << "runs into the next region";
    EXPECT_EQ(virt.reserve(0x00008000, 0x1000, 0), kNoPage) << "below the user range";
    EXPECT_EQ(virt.reserve(0x00201800, 0x1000, 0), kNoPage) << "not page aligned";
    EXPECT_EQ(virt.reserve(0x7FFFF000, 0x2000, 0), kNoPage) << "past the user range";
    // A fixed base needs only page alignment and may touch a neighbour on either side.
    EXPECT_EQ(virt.reserve(0x00210000, 0x1000, 0), 0x00210000u) << "right after the region";
    EXPECT_EQ(virt.reserve(0x001FF000, 0x1000, 0), 0x001FF000u) << "right before the region";
}

TEST_F(VirtAllocTest, CommitMapsZeroedPagesAndDecommitReturnsThem) {
    uint32_t base = virt.reserve(0, 0x10000, 0);
    uint32_t free_before = phys.free_bytes();
    // 0x1800 to 0x2800 touches the pages at 0x1000 and 0x2000, so two pages come out of PhysAlloc.
    ASSERT_TRUE(virt.commit(base + 0x1800, 0x1000, kProtReadWrite)) << "covers two pages";
    EXPECT_EQ(phys.free_bytes(), free_before - 0x2000);
    uint32_t p = translate(base + 0x1000);
    ASSERT_NE(p, kNoPage);
    guest_byte(base + 0x1000) = 0xEE;
    EXPECT_EQ(guest_byte(kRamView + p), 0xEE) << "the user page aliases its RAM page";
    EXPECT_WRITE_FAULTS(base) << "reserved, not committed";

    ASSERT_TRUE(virt.decommit(base + 0x1000, 0x2000));
    EXPECT_EQ(translate(base + 0x1000), kNoPage);
    EXPECT_EQ(phys.free_bytes(), free_before);
    EXPECT_WRITE_FAULTS(base + 0x1000);

    // The freed RAM page still holds 0xEE; a new commit that gets it must see zeros.
    ASSERT_TRUE(virt.commit(base, 0x10000, kProtReadWrite));
    // Every page of a fresh commit reads zero, including the reused page that still held 0xEE in
    // RAM.
    for (uint32_t a = base; a < base + 0x10000; a += 0x1000) ASSERT_EQ(guest_byte(a), 0) << std::hex << a;

    EXPECT_FALSE(virt.commit(base, 0, kProtReadWrite));
    // base+0xF000 plus 0x2000 crosses the region's end at base+0x10000.
    EXPECT_FALSE(virt.commit(base + 0xF000, 0x2000, kProtReadWrite)) << "beyond the region";
    EXPECT_FALSE(virt.commit(0x00300000, 0x1000, kProtReadWrite)) << "outside every region";
}

TEST_F(VirtAllocTest, CommitThatRunsOutOfPagesChangesNothing) {
    PhysAlloc small;
    // 16 pages minus the withheld page zero leaves 15 usable pages.
    small.init(16 * 4096);  // 15 usable pages
    VirtAlloc v(small);
    uint32_t base = v.reserve(0, 0x20000, 0);
    ASSERT_TRUE(v.commit(base, 0x2000, kProtRead));
    guest_byte(kRamView + translate(base)) = 0x42;
    uint32_t free_before = small.free_bytes();

    // Committing all 32 pages needs 30 new pages but only 13 are free, so the call fails as a
    // whole.
    EXPECT_FALSE(v.commit(base, 0x20000, kProtReadWrite));

    EXPECT_EQ(small.free_bytes(), free_before);
    zr4rt::mem::RegionInfo head = v.query(base);
    EXPECT_EQ(head.state, 2u);
    EXPECT_EQ(head.prot, uint32_t(kProtRead)) << "already committed pages keep their protection";
    EXPECT_EQ(head.length, 0x2000u);
    zr4rt::mem::RegionInfo rest = v.query(base + 0x2000);
    EXPECT_EQ(rest.state, 1u);
    EXPECT_EQ(rest.length, 0x1E000u);
    EXPECT_EQ(guest_byte(base), 0x42);
    EXPECT_WRITE_FAULTS(base) << "still read-only";
    EXPECT_EQ(translate(base + 0x2000), kNoPage);

    // Exactly what is left still commits.
    EXPECT_TRUE(v.commit(base + 0x2000, free_before, kProtReadWrite));
    EXPECT_EQ(small.free_bytes(), 0u);
}

TEST_F(VirtAllocTest, ProtectNeedsEveryPageCommitted) {
    uint32_t base = virt.reserve(0, 0x4000, 0);
    ASSERT_TRUE(virt.commit(base, 0x1000, kProtReadWrite));
    ASSERT_TRUE(virt.commit(base + 0x2000, 0x2000, kProtReadWrite));
    // The page at base+0x1000 was never committed, so the whole call fails and no page's
    // protection changes.
    EXPECT_FALSE(virt.protect(base, 0x4000, kProtRead));
    EXPECT_EQ(virt.query(base).prot, uint32_t(kProtReadWrite));
    EXPECT_EQ(virt.query(base + 0x2000).prot, uint32_t(kProtReadWrite));
    guest_byte(base + 0x2000) = 1;  // still writable

    // Protecting one page splits the committed run at base+0x2000 into two runs of 0x1000 each.
    EXPECT_TRUE(virt.protect(base + 0x2000, 0x1000, kProtRead));
    EXPECT_WRITE_FAULTS(base + 0x2000);
    zr4rt::mem::RegionInfo info = virt.query(base + 0x2000);
    EXPECT_EQ(info.prot, uint32_t(kProtRead));
    EXPECT_EQ(info.length, 0x1000u) << "the next page differs in protection";
    EXPECT_EQ(virt.query(base + 0x3000).length, 0x1000u);
    EXPECT_EQ(virt.query(base).length, 0x1000u);
}

TEST_F(VirtAllocTest, ReleaseOnlyAtTheBaseOfAnOrdinaryRegion) {
    uint32_t base = virt.reserve(0, 0x4000, 0);
    ASSERT_TRUE(virt.commit(base, 0x4000, kProtReadWrite));
    uint32_t free_committed = phys.free_bytes();
    EXPECT_FALSE(virt.release(base + 0x1000));
    ASSERT_TRUE(virt.add_image_region(0x00010000, 0x2345));
    // Image regions cannot be released or committed.
    EXPECT_FALSE(virt.release(0x00010000));
    EXPECT_FALSE(virt.commit(0x00010000, 0x1000, kProtReadWrite)) << "image regions are not committed";
    EXPECT_TRUE(virt.release(base));
    // Releasing the base returns all four committed pages.
    EXPECT_EQ(phys.free_bytes(), free_committed + 0x4000);
    EXPECT_EQ(virt.query(base).state, 0u);
    EXPECT_FALSE(virt.release(base));
}

TEST_F(VirtAllocTest, ImageRegionsAreCommittedReadWriteAndNeverOverlap) {
    // A size of 0x2345 rounds up to three pages, so the region covers 0x10000 to 0x13000.
    ASSERT_TRUE(virt.add_image_region(0x00010000, 0x2345));
    zr4rt::mem::RegionInfo info = virt.query(0x00011234);
    EXPECT_EQ(info.state, 2u);
    EXPECT_TRUE(info.image);
    EXPECT_EQ(info.prot, uint32_t(kProtReadWrite));
    // query reports from the page holding the address to the end of its run: 0x11000 to 0x13000 is
    // 0x2000.
    EXPECT_EQ(info.page, 0x00011000u);
    EXPECT_EQ(info.length, 0x2000u);
    EXPECT_EQ(info.region_size, 0x3000u);
    EXPECT_FALSE(virt.add_image_region(0x00012000, 0x1000)) << "overlaps";
    // 0x8000 lies below the user range, 0x20800 is not page aligned, zero size is refused, and
    // 0x7FFFF000 plus 0x1001 passes 0x80000000.
    EXPECT_FALSE(virt.add_image_region(0x00008000, 0x1000));
    EXPECT_FALSE(virt.add_image_region(0x00020800, 0x1000));
    EXPECT_FALSE(virt.add_image_region(0x00020000, 0));
    EXPECT_FALSE(virt.add_image_region(0x7FFFF000, 0x1001));
}

TEST_F(VirtAllocTest, QueryReportsRunsAndGaps) {
    ASSERT_EQ(virt.reserve(0x00200000, 0x10000, 0), 0x00200000u);
    ASSERT_EQ(virt.reserve(0x00300000, 0x10000, 0), 0x00300000u);
    ASSERT_TRUE(virt.commit(0x00204000, 0x3000, kProtReadWrite));

    // A gap reports region_base 0 and a length reaching up to the next region at 0x300000.
    zr4rt::mem::RegionInfo gap = virt.query(0x00250123);
    EXPECT_EQ(gap.state, 0u);
    EXPECT_EQ(gap.page, 0x00250000u);
    EXPECT_EQ(gap.length, 0x00300000u - 0x00250000u);
    EXPECT_EQ(gap.region_base, 0u);
    EXPECT_EQ(virt.query(0x00400000).length, 0x80000000u - 0x00400000u);
    // The user range starts at 0x10000, so the gap below the first region runs from there.
    EXPECT_EQ(virt.query(0x00010000).length, 0x00200000u - 0x00010000u);

    zr4rt::mem::RegionInfo reserved = virt.query(0x00201000);
    EXPECT_EQ(reserved.state, 1u);
    EXPECT_EQ(reserved.length, 0x3000u);
    EXPECT_EQ(reserved.region_base, 0x00200000u);
    EXPECT_EQ(reserved.region_size, 0x10000u);
    EXPECT_EQ(reserved.prot, 0u);
    zr4rt::mem::RegionInfo committed = virt.query(0x00204FFF);
    EXPECT_EQ(committed.state, 2u);
    EXPECT_EQ(committed.length, 0x3000u);
    // The commit covers 0x204000 to 0x207000, leaving 0x207000 to 0x210000 reserved, which is
    // 0x9000.
    EXPECT_EQ(virt.query(0x00207000).length, 0x9000u) << "reserved up to the region's end";

    // Above the user range nothing is managed, and no length wraps around.
    for (uint32_t va : {0x80000000u, 0x80001234u, 0xF0000000u, 0xFFFFFFFFu}) {
        // Addresses at or above 0x80000000 report state 0 and length 0, so a length can never wrap
        // past the top of memory.
        zr4rt::mem::RegionInfo high = virt.query(va);
        EXPECT_EQ(high.state, 0u);
        EXPECT_EQ(high.length, 0u) << std::hex << va;
    }
}

}  // namespace
