// Stress: two guest threads play ping-pong through two synchronization events, waiting with random
// time-outs (none, zero, or a few microseconds), while host device threads raise interrupts as fast as
// they can and the DPC thread runs the interrupt routine and a DPC for each one it services. A lost
// wake-up or a deadlock stops progress; the watchdog then logs every blocked waiter and every guest
// thread with its token state and stack, and fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "zr4test/kernel_world.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/objects.hpp"

using namespace kworld;
namespace k = zr4rt::kernel;

namespace {

constexpr uint32_t kRounds = 100000;
constexpr uint32_t kStormVector = 52;

enum : uint32_t { kPing = 0, kPong = 4, kPingDone = 8, kPongDone = 12, kPingTimeouts = 16, kPongTimeouts = 20,
                  kSeed = 24, kTimeout = 32 /* 2 x 8 */, kIsrCount = 48, kDpcCount = 52, kInterrupt = 64 /* 24 */,
                  kDpc = 96 /* 28 */, kBadStatus = 128 };

uint32_t next_random(uint32_t block, uint32_t which) {
    uint32_t& seed = *reinterpret_cast<uint32_t*>(zr4_mem + block + kSeed + 4 * which);
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

// Waits until the event is taken, with a fresh random time-out for every try; counts the time-outs.
void wait_taken(GuestContext* ctx, uint32_t block, uint32_t event, uint32_t which, uint32_t timeouts_field) {
    for (;;) {
        const uint32_t r = next_random(block, which);
        uint32_t timeout = 0;
        if (r % 4 != 0) {
            timeout = block + kTimeout + 8 * which;
            M64(timeout) = uint64_t(-int64_t(r % 200));  // 0 .. 19.9 us; 0 is a time already past
        }
        const uint32_t status = kcall(ctx, "KeWaitForSingleObject", {event, 0, 1, 0, timeout});
        if (status == 0) return;
        if (status != 0x102) M32(block + kBadStatus) = status;
        __atomic_add_fetch(reinterpret_cast<uint32_t*>(zr4_mem + block + timeouts_field), 1, __ATOMIC_RELAXED);
    }
}

void f_00020900(GuestContext* ctx) {  // ping
    const uint32_t block = stack_arg(ctx, 0);
    for (uint32_t i = 0; i < kRounds; ++i) {
        kcall(ctx, "KeSetEvent", {M32(block + kPing), 0, 0});
        wait_taken(ctx, block, M32(block + kPong), 0, kPingTimeouts);
        __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + block + kPingDone), i + 1, __ATOMIC_RELAXED);
    }
    guest_ret(ctx, 4);
}
void f_00020980(GuestContext* ctx) {  // pong
    const uint32_t block = stack_arg(ctx, 0);
    for (uint32_t i = 0; i < kRounds; ++i) {
        wait_taken(ctx, block, M32(block + kPing), 1, kPongTimeouts);
        kcall(ctx, "KeSetEvent", {M32(block + kPong), 0, 0});
        __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + block + kPongDone), i + 1, __ATOMIC_RELAXED);
    }
    guest_ret(ctx, 4);
}
void f_00020A00(GuestContext* ctx) {  // interrupt routine: (interrupt, block)
    const uint32_t block = stack_arg(ctx, 1);
    M32(block + kIsrCount) += 1;
    kcall(ctx, "KeInsertQueueDpc", {block + kDpc, 0, 0});
    guest_ret(ctx, 8);
}
void f_00020A40(GuestContext* ctx) {  // DPC routine: (dpc, block, a1, a2)
    const uint32_t block = stack_arg(ctx, 1);
    M32(block + kDpcCount) += 1;
    guest_ret(ctx, 16);
}
const GuestFunction r20900(0x20900, f_00020900), r20980(0x20980, f_00020980), r20a00(0x20A00, f_00020A00),
    r20a40(0x20A40, f_00020A40);

uint32_t load(uint32_t address) { return __atomic_load_n(reinterpret_cast<uint32_t*>(zr4_mem + address), __ATOMIC_RELAXED); }

TEST(KernelObjectStress, PingPongThroughEventsWithRandomTimeoutsUnderAnInterruptStorm) {
    init_runtime();
    // The wait-state dump goes to the run log; on a hang it is copied to standard error.
    const std::string log_path = ::testing::TempDir() + "kobj_stress.log";
    std::string log_error;
    ASSERT_TRUE(zr4rt::log_open(log_path, log_error)) << log_error;
    HostCaller host;
    const uint32_t block = galloc(160);
    const uint32_t out = galloc(8);
    ASSERT_EQ(host.call("NtCreateEvent", {out, 0, 1, 0}), 0u);
    ASSERT_EQ(host.call("NtCreateEvent", {out + 4, 0, 1, 0}), 0u);
    M32(block + kPing) = k::handle_target(M32(out));
    M32(block + kPong) = k::handle_target(M32(out + 4));
    M32(block + kSeed) = 12345;
    M32(block + kSeed + 4) = 67890;
    host.call("KeInitializeInterrupt", {block + kInterrupt, 0x20A00, block, kStormVector, 5, 0, 0});
    ASSERT_EQ(host.call("KeConnectInterrupt", {block + kInterrupt}), 1u);
    host.call("KeInitializeDpc", {block + kDpc, 0x20A40, block});

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> raised{0};
    auto storm = [&](uint32_t vector) {
        while (!stop.load(std::memory_order_relaxed)) {
            k::raise_interrupt(vector);
            raised.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    };
    std::thread device(storm, kStormVector);
    std::thread unconnected(storm, 55u);  // nobody listens: dropped without running anything

    std::atomic<bool> hung{false};
    std::thread watchdog([&] {
        uint64_t last = ~0ull;
        auto last_change = std::chrono::steady_clock::now();
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint64_t progress = uint64_t(load(block + kPingDone)) + load(block + kPongDone) +
                                      load(block + kPingTimeouts) + load(block + kPongTimeouts);
            const auto now = std::chrono::steady_clock::now();
            if (progress != last) {
                last = progress;
                last_change = now;
            } else if (now - last_change > std::chrono::seconds(10)) {
                std::fprintf(stderr, "kobj stress: no progress for 10 s (ping %u, pong %u); wait state:\n",
                             load(block + kPingDone), load(block + kPongDone));
                k::log_wait_state();
                if (FILE* log = std::fopen(log_path.c_str(), "r")) {
                    char line[512];
                    while (std::fgets(line, sizeof line, log) != nullptr) std::fputs(line, stderr);
                    std::fclose(log);
                }
                hung = true;
                std::fflush(nullptr);
                std::abort();
            }
        }
    });

    auto* ping = start_guest(0x20900, block);
    auto* pong = start_guest(0x20980, block);
    ASSERT_NE(ping, nullptr);
    ASSERT_NE(pong, nullptr);
    const bool ping_ended = join_guest(ping, 170000);
    const bool pong_ended = join_guest(pong, 170000);
    stop = true;
    device.join();
    unconnected.join();
    watchdog.join();
    ASSERT_TRUE(ping_ended && pong_ended);
    EXPECT_FALSE(hung);

    EXPECT_EQ(load(block + kPingDone), kRounds);
    EXPECT_EQ(load(block + kPongDone), kRounds);
    EXPECT_EQ(M32(block + kBadStatus), 0u);
    EXPECT_EQ(M32(M32(block + kPing) + 4), 0u);
    EXPECT_EQ(M32(M32(block + kPong) + 4), 0u);
    EXPECT_EQ(k::waiter_count(M32(block + kPing)), 0u);
    EXPECT_EQ(k::waiter_count(M32(block + kPong)), 0u);
    // Let the DPC thread finish what is queued, then every serviced interrupt ran the routine once.
    for (int i = 0; i < 50000 && k::dpc_work_pending(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_FALSE(k::dpc_work_pending());
    EXPECT_GT(M32(block + kIsrCount), 0u);
    EXPECT_EQ(M32(block + kInterrupt + 20), M32(block + kIsrCount));
    EXPECT_GE(M32(block + kDpcCount), 1u);
    EXPECT_LE(M32(block + kDpcCount), M32(block + kIsrCount));
    EXPECT_LE(uint64_t(M32(block + kIsrCount)), raised.load());
    std::printf("ping-pong %u rounds, time-outs %u + %u, interrupts raised %llu, serviced %u, DPCs %u\n", kRounds,
                M32(block + kPingTimeouts), M32(block + kPongTimeouts), static_cast<unsigned long long>(raised.load()),
                M32(block + kIsrCount), M32(block + kDpcCount));
}

}  // namespace

namespace {

// A host thread (one that holds no execution token) waits on an event again and again; another host
// thread sets the event the moment each wait is registered. The waiter must not leave its wait, and free
// the record of it, while the setting thread is still completing that record: under ThreadSanitizer the
// destruction of the waiter's condition variable then races with the notification that completes it.
TEST(KernelObjectStress, HostWaiterCompletedRightAfterRegisteringOutlivesItsCompletion) {
    init_runtime();
    HostCaller host;
    const uint32_t out = galloc(8);
    ASSERT_EQ(host.call("NtCreateEvent", {out, 0, 1, 0}), 0u);
    const uint32_t event = k::handle_target(M32(out));
    constexpr uint32_t kHandOvers = 20000;
    std::atomic<uint32_t> finished{0}, bad{0};
    std::thread waiter([&] {
        HostCaller c;
        for (uint32_t i = 0; i < kHandOvers; ++i) {
            if (c.call("KeWaitForSingleObject", {event, 0, 0, 0, 0}) != 0) bad.fetch_add(1);
            finished.store(i + 1);
        }
    });
    for (uint32_t i = 0; i < kHandOvers; ++i) {
        while (k::waiter_count(event) == 0) {
        }
        host.call("KeSetEvent", {event, 0, 0});
        while (finished.load() != i + 1) {
        }
    }
    waiter.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(k::waiter_count(event), 0u);
    EXPECT_EQ(M32(event + 4), 0u);
    host.call("NtClose", {M32(out)});
}

}  // namespace
