// Two guest threads append to one push buffer, store PUT and flip, each pacing its own flips (the token is
// released while one sleeps, so the other kicks off and flips meanwhile), while a host thread reads the
// statistics counters and logs the histogram the way the vertical-blank thread does. Built against the
// runtime under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zr4rt/gpu.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4test/kernel_world.hpp"
#include "zr4test/pushbuf.h"

using namespace kworld;

namespace {

constexpr uint32_t kFrames = 25;
uint32_t g_end = 0;  // guest address of the shared word holding the buffer's end (physical offset)

// One frame: a method with the thread's frame number and a flip, appended at the shared end; then PUT.
void frames(GuestContext* ctx, uint32_t tag) {
    for (uint32_t i = 0; i < kFrames; ++i) {
        const uint32_t end = M32(g_end);
        const uint32_t at = zr4rt::mem::kRamView + end;
        M32(at) = pb_methods(0, 0x1D90, 1);
        M32(at + 4) = tag | i;
        M32(at + 8) = pb_methods(0, 0x0130, 1);
        M32(at + 12) = 0;
        M32(g_end) = end + 16;
        zr4_store32(zr4rt::hw::kDmaPut, end + 16);
    }
    guest_ret(ctx, 4);
}
void f_00021000(GuestContext* ctx) { frames(ctx, 0x10000); }
void f_00021080(GuestContext* ctx) { frames(ctx, 0x20000); }
const GuestFunction r21000(0x21000, f_00021000), r21080(0x21080, f_00021080);

TEST(GpuThreadsTsan, TwoGuestThreadsKickOffAndFlipWhileTheCountersAreRead) {
    init_runtime();
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(::testing::TempDir() + "gpu_threads_tsan.log", error)) << error;
    g_end = galloc(4);
    const uint32_t buffer = galloc(64 * 1024, 4096) - zr4rt::mem::kRamView;
    M32(g_end) = buffer;
    zr4_store32(zr4rt::hw::kDmaPut, buffer);  // the origin
    const uint64_t methods_before = zr4rt::gpu::methods_seen();

    std::atomic<bool> done{false};
    std::thread reader([&] {
        double longest = 0;
        while (!done.load()) {
            (void)zr4rt::gpu::kickoffs();
            (void)zr4rt::gpu::methods_seen();
            (void)zr4rt::gpu::flips();
            longest = std::max(longest, zr4rt::gpu::longest_flip_gap_ms());
            zr4rt::gpu::log_histogram();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_GT(longest, 0.0);
    });
    zr4rt::GuestThread* a = start_guest(0x21000, 0);
    zr4rt::GuestThread* b = start_guest(0x21080, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(join_guest(a, 60000));
    EXPECT_TRUE(join_guest(b, 60000));
    done = true;
    reader.join();

    EXPECT_EQ(zr4rt::gpu::flips(), 2 * kFrames);
    EXPECT_EQ(zr4rt::gpu::methods_seen() - methods_before, 4 * kFrames);
    EXPECT_EQ(M32(0xFD800044), M32(g_end));
    EXPECT_EQ(M32(g_end), buffer + 32 * kFrames);
}

}  // namespace
