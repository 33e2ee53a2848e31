/*
 * Tests the guest memory window that mem::init sets up. Both RAM views reach the same physical
 * bytes, and map and unmap alias user addresses onto RAM with the given protection. The fixed
 * device windows take writes, while unmapped or read-only touches fault in a child process. Bad
 * ranges and bad RAM sizes stop the process with code 70 and a fatal message, a second init
 * changes nothing, and init logs the window layout. Tests of the fixture share one window made
 * before the suite, while the MemInitTest cases each start a fresh process.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "test_files.hpp"
#include "zr4rt/log.hpp"
#include "guest_access.hpp"
#include "zr4rt/mem.hpp"

namespace {

using namespace zr4rt::mem;
// 64 MiB of physical RAM for the shared window.
constexpr uint32_t kRam = 64u << 20;

class MemWindowTest : public ::testing::Test {
protected:
    // Runs once for the whole suite; because a later init is ignored, every test in the fixture
    // sees this 64 MiB window.
    static void SetUpTestSuite() { init(kRam); }
};

using zr4test::guest_byte;

TEST_F(MemWindowTest, BothRamViewsTranslateToPhysical) {
    EXPECT_EQ(ram_size(), kRam);
    // Every page is checked at its first, second and last byte: an address x + low in either view
    // translates to physical offset x + low.
    for (uint32_t x = 0; x < kRam; x += 4096) {
        for (uint32_t low : {0u, 1u, 0xFFFu}) {
            ASSERT_EQ(translate(kRamView + x + low), x + low);
            ASSERT_EQ(translate(kRamMirror + x + low), x + low);
        }
    }
    // One byte past RAM in either view has no page; 0x00400000 is a user address with nothing
    // mapped yet; the device windows take writes but translate to no physical page.
    EXPECT_EQ(translate(kRamView + kRam), kNoPage);
    EXPECT_EQ(translate(kRamMirror + kRam), kNoPage);
    EXPECT_EQ(translate(0x00400000), kNoPage);
    EXPECT_EQ(translate(0xFD000000), kNoPage);
    EXPECT_EQ(translate(0xFEF00000), kNoPage);
}

TEST_F(MemWindowTest, RamViewsAndUserMappingsAlias) {
    const uint32_t phys = 0x00123000;
    // A byte written through one view and read through the other shows that both views share one
    // physical store, here at the last byte of RAM as well.
    guest_byte(kRamView + phys + 5) = 0xA5;
    EXPECT_EQ(guest_byte(kRamMirror + phys + 5), 0xA5);
    guest_byte(kRamMirror + kRam - 1) = 0x5A;
    EXPECT_EQ(guest_byte(kRamView + kRam - 1), 0x5A);

    // Two user pages onto physical 0x00123000: translate adds the offset in the page, and writes
    // through the user address reach the RAM view.
    map(0x00400000, phys, 2 * 4096, kProtReadWrite);
    EXPECT_EQ(translate(0x00400005), phys + 5);
    EXPECT_EQ(translate(0x00401000), phys + 0x1000);
    EXPECT_EQ(guest_byte(0x00400005), 0xA5);
    guest_byte(0x00401010) = 0x77;
    EXPECT_EQ(guest_byte(kRamView + phys + 0x1010), 0x77);
    unmap(0x00400000, 2 * 4096);
    // After unmap the user address has no page again, while the physical bytes stay reachable
    // through the views.
    EXPECT_EQ(translate(0x00400005), kNoPage);
}

TEST_F(MemWindowTest, DeviceWindowsAreWritableScratchMemory) {
    // Base and size of each device window, the same pairs the layout log reports.
    const std::pair<uint32_t, uint32_t> windows[] = {
        {0xFD000000u, 0x01000000u}, {0xFE800000u, 0x80000u}, {0xFEC00000u, 0x1000u},
        {0xFED00000u, 0x1000u},     {0xFEF00000u, 0x1000u},
    };
    for (auto [base, size] : windows) {
        // The first and last bytes of each window are written and read back; the sum is 3 only if
        // both writes were kept.
        guest_byte(base) = 1;
        guest_byte(base + size - 1) = 2;
        EXPECT_EQ(guest_byte(base) + guest_byte(base + size - 1), 3) << std::hex << base;
    }
    // Between the windows nothing is mapped.
    EXPECT_WRITE_FAULTS(0xFE000000);
    // The page just after the one-page window at 0xFEC00000.
    EXPECT_WRITE_FAULTS(0xFEC01000);
}

TEST_F(MemWindowTest, UnmappedGuestMemoryFaults) {
    // Nothing is mapped at 0x00010000 in this fixture, and one byte past RAM in the view faults
    // too.
    EXPECT_READ_FAULTS(0x00010000);
    EXPECT_READ_FAULTS(kRamView + kRam);
    // A read-only mapping reads the bytes at physical 0x2000, but a write to it faults.
    map(0x00500000, 0x2000, 4096, kProtRead);
    EXPECT_EQ(guest_byte(0x00500000), guest_byte(kRamView + 0x2000));
    EXPECT_WRITE_FAULTS(0x00500000) << "read-only mapping";
    unmap(0x00500000, 4096);
    EXPECT_EQ(translate(0x00500000), kNoPage);
    EXPECT_READ_FAULTS(0x00500000);
}

TEST_F(MemWindowTest, BadRangesStopWithCode70) {
    // Cases in order: two pages mapped from one page below the end of RAM reach 4096 bytes past
    // it; two pages unmapped from the last 4 GiB page run past 4 GiB; an unaligned guest address;
    // an unaligned physical address; a size that is not a whole number of pages.
    EXPECT_EXIT(map(0x00400000, kRam - 4096, 2 * 4096, kProtReadWrite), ::testing::ExitedWithCode(70),
                "zr4-run: fatal: mem::map: beyond physical RAM\n");
    EXPECT_EXIT(unmap(0xFFFFF000, 2 * 4096), ::testing::ExitedWithCode(70),
                "zr4-run: fatal: mem::unmap: range beyond 4 GiB\n");
    EXPECT_EXIT(map(0x00400800, 0, 4096, kProtReadWrite), ::testing::ExitedWithCode(70),
                "zr4-run: fatal: mem::map: unaligned range\n");
    EXPECT_EXIT(map(0x00400000, 0x800, 4096, kProtReadWrite), ::testing::ExitedWithCode(70),
                "zr4-run: fatal: mem::map: unaligned range\n");
    EXPECT_EXIT(unmap(0x00400000, 100), ::testing::ExitedWithCode(70),
                "zr4-run: fatal: mem::unmap: unaligned range\n");
}

TEST_F(MemWindowTest, SecondInitChangesNothing) {
    uint8_t* base = zr4_mem;
    // A second init with another size keeps both the window base and the RAM size of the first.
    init(16u << 20);
    EXPECT_EQ(zr4_mem, base);
    EXPECT_EQ(ram_size(), kRam);
}

TEST(MemInitTest, BadRamSizesStopWithCode70) {
    // Each case in a fresh process, where no window exists yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Zero, 4097 (not a whole number of pages), and two page-aligned sizes that are too large.
    for (uint32_t bytes : {0u, 0x80000000u + 4096u, 4097u, kMaxRam + 4096u}) {
        EXPECT_EXIT(init(bytes), ::testing::ExitedWithCode(70), "zr4-run: fatal: mem::init: bad physical RAM size\n")
            << bytes;
    }
}

TEST(MemInitTest, LargestRamFitsBelowTheDeviceWindows) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process the largest RAM size still leaves the device window at 0xFD000000 in
    // place: the last RAM byte goes through both views, and the window takes a write yet has no
    // physical page.
    EXPECT_EXIT(
        {
            init(kMaxRam);
            guest_byte(kRamMirror + kMaxRam - 1) = 9;
            guest_byte(0xFD000000) = 1;
            _exit(guest_byte(kRamView + kMaxRam - 1) == 9 && translate(0xFD000000) == kNoPage ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MemInitTest, LogsTheWindowLayout) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again from the start, so the log's name must not be random.
    const std::string log_path = ::testing::TempDir() + "zr4rt-mem-init-test.log";
    // A file left by an earlier run would add its lines to the count below.
    std::filesystem::remove(log_path);
    EXPECT_EXIT(
        {
            std::string error;
            if (!zr4rt::log_open(log_path, error)) _exit(2);
            init(kRam);
            zr4rt::log_close();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::string> lines = zr4test::read_lines(log_path);
    // Five scratch-window lines followed by one summary line.
    ASSERT_EQ(lines.size(), 6u);
    const char* scratch[] = {"NV2A at 0xFD000000, 16777216 bytes", "APU at 0xFE800000, 524288 bytes",
                             "0xFEC00000 at 0xFEC00000, 4096 bytes", "USB at 0xFED00000, 4096 bytes",
                             "NIC at 0xFEF00000, 4096 bytes"};
    // substr(12) drops the bracketed stamp and its blank; the window without a name is labelled by
    // its own address.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i].substr(12), std::string("mmio scratch ") + scratch[i]);
    // The summary ends with the address of the reserved range, which changes from run to run, so
    // only its start is matched.
    EXPECT_EQ(lines[5].substr(12).rfind("guest memory: 64 MiB physical, 4 GiB reserved at 0x", 0), 0u) << lines[5];
}

}  // namespace
