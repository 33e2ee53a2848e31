// Guest RAM write tracking: real writes to watched pages through every view of RAM, from another thread and
// by the kernel (pread), are seen by the next collect and only there; untouched pages never count as
// written; pages nobody watches always do; switched off, every range counts as written.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host_write_tracking.hpp"
#include "mem/write_tracking.hpp"
#include "guest_access.hpp"
#include "test_files.hpp"
#include "zr4rt/mem.hpp"

namespace {

using namespace zr4rt::mem;
constexpr uint32_t kRam = 64u << 20;
constexpr uint32_t kUser = 0x00700000;  // a user mapping of RAM made by the tests

// Tracking needs a kernel with asynchronous write protection; elsewhere these tests skip.

class WriteTrackingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init(kRam); }
    void SetUp() override {
        allow_write_tracking(true);
        generation_ = collect_writes();
        if (!write_tracking_on() && !zr4test::host_can_track_writes())
            GTEST_SKIP() << "this kernel cannot track writes";
        ASSERT_NE(generation_, 0u);
        ASSERT_TRUE(write_tracking_on());
    }
    // Pages in [first, first + count) that were written since the previous call's collect.
    std::vector<uint32_t> written_pages(uint32_t first, uint32_t count) {
        const uint64_t since = generation_;
        generation_ = collect_writes();
        EXPECT_GT(generation_, since);
        std::vector<uint32_t> pages;
        for (uint32_t p = first; p < first + count; ++p)
            if (written_since(p * kPageSize, kPageSize, since)) pages.push_back(p);
        return pages;
    }
    uint64_t generation_ = 0;
};

using zr4test::guest_byte;

TEST_F(WriteTrackingTest, EveryWayOfWritingIsSeenByTheNextCollectOnly) {
    zr4test::ScratchDir dir;
    const std::string file = dir / "data";
    {
        std::vector<char> bytes(3 * kPageSize, 0x3C);
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    const uint32_t base = 0x200;  // physical page numbers 0x200.. (2 MiB): each case has pages of its own
    // A new mapping counts as written (what was written before it was protected cannot be told apart).
    struct Case {
        const char* name;
        std::function<void()> write;
        std::vector<uint32_t> pages;  // the pages written, relative to base
    };
    const Case cases[] = {
        {"store through the kernel view", [&] { guest_byte(kRamView + (base + 1) * kPageSize + 7) = 1; }, {1}},
        {"store through the mirror from another thread",
         [&] { std::thread([&] { guest_byte(kRamMirror + (base + 3) * kPageSize) = 2; }).join(); },
         {3}},
        {"memcpy across a page boundary",
         [&] { std::memset(zr4_mem + kRamView + (base + 5) * kPageSize - 8, 9, 16); },
         {4, 5}},
        {"pread into RAM through the mirror",
         [&] {
             const int fd = open(file.c_str(), O_RDONLY);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(pread(fd, zr4_mem + kRamMirror + (base + 8) * kPageSize + 100, 2 * kPageSize, 0),
                       ssize_t(2 * kPageSize));
             close(fd);
         },
         {8, 9, 10}},
        {"a new user mapping counts as written",
         [&] { map(kUser, (base + 12) * kPageSize, 2 * kPageSize, kProtReadWrite); },
         {12, 13}},
        {"store through a user mapping", [&] { guest_byte(kUser + kPageSize + 1) = 3; }, {13}},
        {"store through a user mapping that is unmapped before the collect",
         [&] {
             guest_byte(kUser) = 4;
             unmap(kUser, 2 * kPageSize);
         },
         {12}},
        {"store through a kernel-view page mapped again (a protection change)",
         [&] {
             map(kRamView + (base + 15) * kPageSize, (base + 15) * kPageSize, kPageSize, kProtReadWrite);
             guest_byte(kRamView + (base + 15) * kPageSize + 9) = 5;
         },
         {15}},
        {"no write at all", [] {}, {}},
    };
    watch_writes(base * kPageSize, 20 * kPageSize);
    written_pages(base, 20);  // protects them: until now they counted as written
    for (const Case& c : cases) {
        c.write();
        std::vector<uint32_t> expected;
        for (uint32_t p : c.pages) expected.push_back(base + p);
        EXPECT_EQ(written_pages(base, 20), expected) << c.name;
        EXPECT_EQ(written_pages(base, 20), std::vector<uint32_t>{}) << c.name << ", one collect later";
    }
    EXPECT_EQ(guest_byte(kRamView + (base + 13) * kPageSize + 1), 3);
    EXPECT_EQ(guest_byte(kRamView + (base + 9) * kPageSize), 0x3C);

    // A range is written when any of its pages is; a range past RAM always counts as written.
    const uint64_t since = generation_;
    guest_byte(kRamView + (base + 18) * kPageSize + kPageSize - 1) = 6;
    generation_ = collect_writes();
    EXPECT_TRUE(written_since((base + 16) * kPageSize, 3 * kPageSize, since));
    EXPECT_FALSE(written_since((base + 16) * kPageSize, 2 * kPageSize, since));
    EXPECT_TRUE(written_since(kRam - kPageSize, 2 * kPageSize, since));
    EXPECT_TRUE(written_since(base * kPageSize, kPageSize, 0));  // generation 0: never hashed under tracking
}

// Pages nobody watches are never protected again: written once, they count as written at every collect,
// until they are watched.
TEST_F(WriteTrackingTest, UnwatchedPagesKeepCountingAsWritten) {
    // (An unwatched page may count as written without a write, too: it is only never left out wrongly.)
    const uint32_t page = 0x380;
    guest_byte(kRamView + page * kPageSize) = 1;
    for (int round = 0; round < 2; ++round) EXPECT_EQ(written_pages(page, 1), std::vector<uint32_t>{page});
    watch_writes(page * kPageSize, 2 * kPageSize);
    EXPECT_EQ(written_pages(page, 1), std::vector<uint32_t>{page});  // protected by this collect
    EXPECT_EQ(written_pages(page, 2), std::vector<uint32_t>{});
    guest_byte(kRamMirror + (page + 1) * kPageSize) = 2;
    EXPECT_EQ(written_pages(page, 2), std::vector<uint32_t>{page + 1});
}

TEST_F(WriteTrackingTest, ReadOnlyGuestPagesStillFault) {
    map(kUser, 0x300 * kPageSize, kPageSize, kProtRead);
    EXPECT_EQ(guest_byte(kUser), 0);
    EXPECT_WRITE_FAULTS(kUser);
    unmap(kUser, kPageSize);
}

// Writes are gathered at every kick-off that draws a texture, so a game left running for weeks counts past
// 2^32 gatherings: a write on either side of that edge is still seen, an untouched page still is not, and no
// gathering with tracking on hands out generation 0 (which stands for "off").
TEST_F(WriteTrackingTest, WritesAreSeenAcrossTheEdgeOf32BitCounts) {
    const uint32_t page = 0x3C0;
    watch_writes(page * kPageSize, 2 * kPageSize);
    written_pages(page, 2);
    // The next multiple of 2^32, so that a repeated run crosses an edge of its own (counts only grow).
    const uint64_t edge = (generation_ | 0xFFFFFFFFull) + 1, first = edge - 3;
    tracking::set_next_generation_for_test(first);
    generation_ = collect_writes();
    ASSERT_EQ(generation_, first);
    // Which of the two pages each round writes, across the gatherings edge - 2 to edge + 3.
    const std::vector<uint32_t> rounds[] = {{0}, {}, {1}, {0, 1}, {}, {1}};
    for (size_t round = 0; round < std::size(rounds); ++round) {
        std::vector<uint32_t> expected;
        for (uint32_t p : rounds[round]) {
            guest_byte(kRamView + (page + p) * kPageSize + 5) = uint8_t(round + 1);
            expected.push_back(page + p);
        }
        EXPECT_EQ(written_pages(page, 2), expected) << "round " << round << ", generation " << generation_;
        EXPECT_NE(generation_, 0u) << "round " << round;
    }
    // A cached texture keeps the generation of its last hash while its bytes stay as they were; rewritten
    // now, past the edge, it must be hashed again.
    guest_byte(kRamView + page * kPageSize + 6) = 7;
    written_pages(page, 2);
    EXPECT_TRUE(written_since(page * kPageSize, kPageSize, first));
}

// Switched off, nothing is tracked and every range counts as written; switched on again, everything counts
// as written once (writes made meanwhile were not seen), then tracking is exact again.
TEST_F(WriteTrackingTest, SwitchedOffEverythingCountsAsWritten) {
    const uint32_t page = 0x340;
    watch_writes(page * kPageSize, 2 * kPageSize);
    written_pages(page, 2);
    const uint64_t since = generation_;
    allow_write_tracking(false);
    EXPECT_FALSE(write_tracking_on());
    EXPECT_EQ(collect_writes(), 0u);
    EXPECT_TRUE(written_since(page * kPageSize, kPageSize, since));
    guest_byte(kRamView + page * kPageSize) = 1;  // unseen

    allow_write_tracking(true);
    const uint64_t restarted = collect_writes();
    ASSERT_GT(restarted, since);
    EXPECT_TRUE(written_since(page * kPageSize, kPageSize, since));
    EXPECT_TRUE(written_since((page + 1) * kPageSize, kPageSize, since));
    EXPECT_FALSE(written_since(page * kPageSize, kPageSize, restarted));
    generation_ = restarted;
    EXPECT_EQ(written_pages(page, 2), std::vector<uint32_t>{});
}

// ZR4_NO_WRITE_TRACKING keeps tracking off from the start (each case in a fresh process of its own).
TEST(WriteTrackingSwitch, TheEnvironmentKeepsItOff) {
    if (!zr4test::host_can_track_writes()) GTEST_SKIP() << "this kernel cannot track writes";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool switched_off : {false, true}) {
        EXPECT_EXIT(
            {
                if (switched_off) setenv("ZR4_NO_WRITE_TRACKING", "1", 1);
                init(kRam);
                const bool off = collect_writes() == 0 && !write_tracking_on() && written_since(0, kPageSize, 1);
                std::_Exit(off == switched_off ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << switched_off;
    }
}

}  // namespace
