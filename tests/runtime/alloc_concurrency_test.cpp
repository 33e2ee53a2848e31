// Guest threads reserve, commit, decommit and release at once; every thread must keep pages of its
// own and every physical page must come back. Also built under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "zr4rt/mem.hpp"

namespace {

using namespace zr4rt::mem;

// Eight guest threads run reserve, commit, check, optional decommit and release in a loop, while
// two kernel-side threads take and free physical blocks from the same PhysAlloc. Errors are
// counted in an atomic and checked after every thread has joined. A worker returns at the first
// reserve, commit or alloc that fails, because its later steps would have nothing to work on.
TEST(AllocConcurrencyTest, ConcurrentCommitAndFreeKeepPagesApart) {
    init(64u << 20);
    PhysAlloc phys;
    phys.init();
    VirtAlloc virt(phys);
    // Baseline taken before any thread starts; the final check compares against it.
    const uint32_t free_at_start = phys.free_bytes();
    constexpr int kThreads = 8, kRounds = 40;
    constexpr uint32_t kRegion = 0x8000;  // 8 pages
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each guest thread writes its own byte (0x10 to 0x17), so a page handed to two
            // threads at once shows a foreign mark.
            const uint8_t mark = uint8_t(0x10 + t);
            for (int round = 0; round < kRounds; ++round) {
                uint32_t base = virt.reserve(0, kRegion, 0);
                if (base == kNoPage) { ++failures; return; }
                // Commit page by page, interleaved with the other threads' commits and frees.
                for (uint32_t off = 0; off < kRegion; off += kPageSize) {
                    if (!virt.commit(base + off, kPageSize, kProtReadWrite)) { ++failures; return; }
                    // The first and last byte of each page are marked, so a mapping that is off by
                    // part of a page is also caught.
                    zr4_mem[base + off] = mark;
                    zr4_mem[base + off + kPageSize - 1] = mark;
                }
                std::this_thread::yield();
                for (uint32_t off = 0; off < kRegion; off += kPageSize) {
                    // The same bytes are read again through the RAM alias at kRamView plus the
                    // physical offset, so the virtual page and its backing RAM page must agree.
                    uint32_t p = translate(base + off);
                    if (zr4_mem[base + off] != mark || zr4_mem[base + off + kPageSize - 1] != mark || p == kNoPage ||
                        zr4_mem[kRamView + p] != mark)
                        ++failures;
                }
                // On odd rounds the lower half is decommitted first: query must then report the
                // base reserved (1) and the upper half still committed (2). Release must then
                // return the committed upper half as well.
                if (round % 2) {
                    if (!virt.decommit(base, kRegion / 2)) ++failures;
                    if (virt.query(base).state != 1 || virt.query(base + kRegion / 2).state != 2) ++failures;
                }
                if (!virt.release(base)) ++failures;
            }
        });
    }
    // Kernel-side allocations take physical pages directly while the commits run.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const uint8_t mark = uint8_t(0x80 + t);
            for (int round = 0; round < kRounds * 4; ++round) {
                // Three pages taken straight from PhysAlloc and reached only through the RAM
                // alias, competing with the commits for the same free pages.
                uint32_t p = phys.alloc(0x3000, 0, ram_size(), 0);
                if (p == kNoPage) { ++failures; return; }
                std::memset(zr4_mem + kRamView + p, mark, 0x3000);
                std::this_thread::yield();
                // Samples every 0x800 bytes, six points over the three pages.
                for (uint32_t off = 0; off < 0x3000; off += 0x800)
                    if (zr4_mem[kRamView + p + off] != mark) ++failures;
                if (phys.size_of(p) != 0x3000) ++failures;
                phys.free(p);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Any page that a commit, decommit or release lost on the way would leave this short.
    EXPECT_EQ(phys.free_bytes(), free_at_start) << "every committed page was given back";
    // 0x7FFF0000 is where reserve-anywhere places its first region, so state 0 there means no
    // region was left behind.
    EXPECT_EQ(virt.query(0x7FFF0000).state, 0u);
}

}  // namespace
