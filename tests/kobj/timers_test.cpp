// Kernel timers and DPC objects through their exports: expiry wakes waiters, periodic timers stay on
// their schedule however late the DPC thread is, re-arming and cancelling, queued DPCs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include "zr4test/kernel_world.hpp"
#include "sched/clock.hpp"
#include "sched/token.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/kernel.hpp"

using namespace kworld;
namespace k = zr4rt::kernel;

namespace {

// A DPC routine that counts its runs, keeps its arguments and, on its first run, makes the DPC thread
// late by sleeping. stdcall (dpc, context, argument1, argument2); context = a counter block.
enum : uint32_t { kDcCount = 0, kDcArg1 = 4, kDcArg2 = 8, kDcSleepFirstMs = 12 };
void f_00020800(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 1);
    // sleep_for resumes after the preemption signal, which cuts a usleep short.
    if (M32(block + kDcCount) == 0 && M32(block + kDcSleepFirstMs) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(M32(block + kDcSleepFirstMs)));
    M32(block + kDcArg1) = stack_arg(ctx, 2);
    M32(block + kDcArg2) = stack_arg(ctx, 3);
    __atomic_add_fetch(reinterpret_cast<uint32_t*>(zr4_mem + block + kDcCount), 1, __ATOMIC_SEQ_CST);
    guest_ret(ctx, 16);
}
const GuestFunction r20800(0x20800, f_00020800);

// A DPC routine that keeps the level it was called at and, when asked, lowers the level to 0 before it
// returns, as a faulty driver routine would. context = a block {u32 runs, u32 level, u32 lower}.
enum : uint32_t { kLvCount = 0, kLvLevel = 4, kLvLower = 8 };
void f_00020840(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 1);
    M32(block + kLvLevel) = M8(ctx->fs_base + 0x24);
    if (M32(block + kLvLower) != 0) {
        ctx->r[ECX] = 0;
        kcall(ctx, "KfLowerIrql", {});
    }
    __atomic_add_fetch(reinterpret_cast<uint32_t*>(zr4_mem + block + kLvCount), 1, __ATOMIC_SEQ_CST);
    guest_ret(ctx, 16);
}
const GuestFunction r20840(0x20840, f_00020840);

uint32_t dpc_count(uint32_t block) {
    return __atomic_load_n(reinterpret_cast<uint32_t*>(zr4_mem + block + kDcCount), __ATOMIC_SEQ_CST);
}
void wait_for_count(uint32_t block, uint32_t n) {
    for (int i = 0; i < 50000 && dpc_count(block) < n; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

struct Timers : ::testing::Test {
    void SetUp() override { init_runtime(); }
    HostCaller host;
    uint32_t timer = galloc(40);
    uint32_t due = galloc(8);

    uint32_t set(int64_t due_time, uint32_t dpc = 0) {
        return host.call("KeSetTimer", {timer, uint32_t(uint64_t(due_time)), uint32_t(uint64_t(due_time) >> 32), dpc});
    }
    uint32_t wait(uint32_t object, int64_t timeout_units = 0) {
        M64(due) = uint64_t(timeout_units);
        return host.call("KeWaitForSingleObject", {object, 0, 0, 0, timeout_units != 0 ? due : 0});
    }
    // Arms the timer as a 16 ms periodic synchronization timer, due in 16 ms, whose DPC counts its runs in
    // `counter` and holds the DPC thread for `hold_ms` on its first run.
    void arm_periodic(uint32_t counter, uint32_t hold_ms) {
        M32(counter + kDcSleepFirstMs) = hold_ms;
        const uint32_t dpc = galloc(28);
        host.call("KeInitializeDpc", {dpc, 0x20800, counter});
        host.call("KeInitializeTimerEx", {timer, 1});
        const uint32_t low = uint32_t(uint64_t(-160000)), high = uint32_t(uint64_t(-160000) >> 32);
        EXPECT_EQ(host.call("KeSetTimerEx", {timer, low, high, 16, dpc}), 0u);
        first_due_ns = k::timer_due_ns(timer);
        first_due_field = M64(timer + 16);
    }
    // The schedule moved by whole periods from the first due time (at least `at_least` of them), in the
    // runtime and in the guest's due-time field alike; then the timer is cancelled.
    void expect_whole_periods(int64_t at_least) {
        const int64_t due_ns = k::timer_due_ns(timer);
        const uint64_t due_field = M64(timer + 16);
        EXPECT_EQ(host.call("KeCancelTimer", {timer}), 1u);
        const int64_t periods = (due_ns - first_due_ns) / 16000000;
        EXPECT_GE(periods, at_least);
        EXPECT_EQ((due_ns - first_due_ns) % 16000000, 0);
        EXPECT_EQ(due_field - first_due_field, uint64_t(periods) * 160000);
    }
    int64_t first_due_ns = 0;
    uint64_t first_due_field = 0;
};

TEST_F(Timers, SynchronizationTimerWakesItsWaiterAndResetsNotificationTimerStaysSignalled) {
    host.call("KeInitializeTimerEx", {timer, 1});
    EXPECT_EQ(M8(timer + 0), 9u);
    EXPECT_EQ(M8(timer + 2), 10u);
    EXPECT_EQ(set(-10000), 0u);
    EXPECT_EQ(M8(timer + 1), 0u);  // relative
    EXPECT_EQ(M8(timer + 3), 1u);  // inserted
    EXPECT_EQ(wait(timer), 0u);
    EXPECT_EQ(M32(timer + 4), 0u);
    EXPECT_EQ(M8(timer + 3), 0u);
    EXPECT_EQ(k::timer_due_ns(timer), -1);

    host.call("KeInitializeTimerEx", {timer, 0});
    EXPECT_EQ(M8(timer + 0), 8u);
    set(-10000);
    EXPECT_EQ(wait(timer), 0u);
    EXPECT_EQ(M32(timer + 4), 1u);
    EXPECT_EQ(wait(timer, -1), 0u);  // still signalled
    set(-10000000);  // setting it again clears the state
    EXPECT_EQ(M32(timer + 4), 0u);
    EXPECT_EQ(wait(timer, -1), kTimeout);
    EXPECT_EQ(host.call("KeCancelTimer", {timer}), 1u);
}

TEST_F(Timers, RearmingReplacesTheFirstArmingAndCancelReportsWhetherItWasSet) {
    const uint32_t counter = galloc(16);
    const uint32_t dpc = galloc(28);
    host.call("KeInitializeDpc", {dpc, 0x20800, counter});
    host.call("KeInitializeTimerEx", {timer, 0});
    EXPECT_EQ(set(-20000, dpc), 0u);
    EXPECT_EQ(set(-3000000, dpc), 1u);  // 300 ms (ample on a loaded machine): the 2 ms arming must not fire
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(dpc_count(counter), 0u);
    EXPECT_EQ(M32(timer + 4), 0u);
    EXPECT_EQ(host.call("KeCancelTimer", {timer}), 1u);
    EXPECT_EQ(M8(timer + 3), 0u);
    EXPECT_EQ(host.call("KeCancelTimer", {timer}), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(dpc_count(counter), 0u);
    // Re-initialising an armed timer disarms it too.
    set(-10000, dpc);
    host.call("KeInitializeTimerEx", {timer, 1});
    EXPECT_EQ(k::timer_due_ns(timer), -1);
}

TEST_F(Timers, AbsoluteDueTimeInThePastExpiresAtOnceAndQueuesTheDpcWithTheSystemTime) {
    const uint32_t counter = galloc(16);
    const uint32_t dpc = galloc(28);
    host.call("KeInitializeDpc", {dpc, 0x20800, counter});
    host.call("KeInitializeTimerEx", {timer, 0});
    const int64_t before = zr4rt::clock::system_time();
    set(1000, dpc);  // an absolute time in 1601
    EXPECT_EQ(M8(timer + 1), 1u);
    EXPECT_EQ(wait(timer, -50000000), 0u);
    wait_for_count(counter, 1);
    ASSERT_EQ(dpc_count(counter), 1u);
    const int64_t stamped = int64_t(uint64_t(M32(counter + kDcArg1)) | (uint64_t(M32(counter + kDcArg2)) << 32));
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, zr4rt::clock::system_time());
}

TEST_F(Timers, PeriodicTimerKeepsItsScheduleWhenTheDpcThreadIsLate) {
    const uint32_t counter = galloc(16);
    arm_periodic(counter, 45);  // the first DPC holds the DPC thread for almost three periods
    ASSERT_GT(first_due_ns, 0);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(wait(timer, -20000000), 0u) << i;
    // Every expiry moved the schedule by exactly one period from where it was, not from when it ran.
    expect_whole_periods(8);
    EXPECT_EQ(M32(timer + 36), 16u);
    EXPECT_GE(dpc_count(counter), 1u);
}

TEST_F(Timers, PeriodicTimerHeldUpForLongSkipsItsMissedExpiriesInsteadOfABurst) {
    // The first DPC holds the DPC thread for 600 ms, as a stopped process or a suspended machine would: about
    // 37 periods of 16 ms go by without a run.
    const uint32_t counter = galloc(16);
    arm_periodic(counter, 600);
    wait_for_count(counter, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // In 40 ms after the hold a 16 ms timer runs its DPC about three times, not once per missed period.
    EXPECT_LE(dpc_count(counter), 6u);
    // The timer goes on at the same phase.
    expect_whole_periods(37);
}

TEST_F(Timers, EveryDpcRunsAtDispatchLevelEvenAfterARoutineThatLoweredIt) {
    const uint32_t lowering = galloc(16), plain = galloc(16);
    M32(lowering + kLvLower) = 1;
    const uint32_t first = galloc(28), second = galloc(28);
    host.call("KeInitializeDpc", {first, 0x20840, lowering});
    host.call("KeInitializeDpc", {second, 0x20840, plain});
    k::start_dpc_thread();
    zr4rt::token::acquire();  // both are queued before the DPC thread runs either
    host.call("KeInsertQueueDpc", {first, 0, 0});
    host.call("KeInsertQueueDpc", {second, 0, 0});
    zr4rt::token::release();
    wait_for_count(plain, 1);
    ASSERT_EQ(dpc_count(lowering), 1u);
    ASSERT_EQ(dpc_count(plain), 1u);
    EXPECT_EQ(M32(lowering + kLvLevel), 2u);
    EXPECT_EQ(M32(plain + kLvLevel), 2u);  // not the 0 the routine before it left behind
}

TEST_F(Timers, TimerOverwrittenWhileSetIsDroppedNotSignalled) {
    host.call("KeInitializeTimerEx", {timer, 0});
    set(-10000);
    M8(timer + 0) = 0;  // the guest reused the memory for an event
    for (int i = 0; i < 20000 && k::timer_due_ns(timer) != -1; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(k::timer_due_ns(timer), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(M32(timer + 4), 0u);
    EXPECT_EQ(M8(timer + 3), 1u);  // left as it was
}

TEST_F(Timers, AbsoluteDueTimeAfterTheClockWasMovedFarBackIsNotReachedAtOnce) {
    struct RestoreClock {
        ~RestoreClock() { zr4rt::clock::set_system_time_offset(0); }
    } restore;
    EXPECT_EQ(host.call("NtSetSystemTime", {large_integer(INT64_MIN), 0}), 0u);
    host.call("KeInitializeTimerEx", {timer, 0});
    set(int64_t(1) << 62);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(M32(timer + 4), 0u);
    EXPECT_NE(k::timer_due_ns(timer), -1);  // still armed
    EXPECT_EQ(host.call("KeCancelTimer", {timer}), 1u);
}

TEST_F(Timers, DpcQueuedTwiceRunsOnceWithTheFirstArgumentsAndARemovedDpcNeverRuns) {
    const uint32_t counter = galloc(16);
    const uint32_t dpc = galloc(28);
    host.call("KeInitializeDpc", {dpc, 0x20800, counter});
    EXPECT_EQ(M16(dpc), 19u);
    k::start_dpc_thread();
    zr4rt::token::acquire();  // keeps the DPC thread from running while both are queued
    EXPECT_EQ(host.call("KeInsertQueueDpc", {dpc, 1, 2}), 1u);
    EXPECT_EQ(host.call("KeInsertQueueDpc", {dpc, 3, 4}), 0u);
    EXPECT_TRUE(k::dpc_work_pending());
    zr4rt::token::release();
    wait_for_count(counter, 1);
    EXPECT_EQ(dpc_count(counter), 1u);
    EXPECT_EQ(M32(counter + kDcArg1), 1u);
    EXPECT_EQ(M32(counter + kDcArg2), 2u);
    EXPECT_EQ(M8(dpc + 2), 0u);

    zr4rt::token::acquire();
    EXPECT_EQ(host.call("KeInsertQueueDpc", {dpc, 5, 6}), 1u);
    EXPECT_EQ(host.call("KeRemoveQueueDpc", {dpc}), 1u);
    zr4rt::token::release();
    EXPECT_EQ(host.call("KeRemoveQueueDpc", {dpc}), 0u);
    // A later DPC that runs proves the queue was served past the removed one.
    const uint32_t other = galloc(28);
    const uint32_t other_counter = galloc(16);
    host.call("KeInitializeDpc", {other, 0x20800, other_counter});
    host.call("KeInsertQueueDpc", {other, 0, 0});
    wait_for_count(other_counter, 1);
    EXPECT_EQ(dpc_count(other_counter), 1u);
    EXPECT_EQ(dpc_count(counter), 1u);
}

}  // namespace
