// Time and floating-point state exports on real guest threads under the execution token: the tick and
// the clocks, the system time and what moving it moves, sleeps that let other threads run, busy-waits
// that honour preemption, and the floating-point save area over the dispatcher's call frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

#include "sched/clock.hpp"
#include "sched/token.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4test/child.hpp"
#include "zr4test/host_fp.hpp"
#include "zr4test/kernel_world.hpp"

using namespace kworld;
namespace clk = zr4rt::clock;

namespace {

constexpr int64_t kHour = 36000000000LL;  // in 100 ns units
constexpr int64_t kMs = 10000;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
void wait_for(uint32_t address) {
    while (__atomic_load_n(reinterpret_cast<uint32_t*>(zr4_mem + address), __ATOMIC_ACQUIRE) == 0) sleep_ms(1);
}

// The tick and increment data exports, placed as the kernel import setup places them for a game.
uint32_t data_export(uint32_t ordinal) {
    static const uint32_t slots = [] {
        init_runtime();
        static const uint32_t ordinals[] = {156, 157};
        const uint32_t at = galloc(8);
        zr4rt::kernel::init_thunks(at, ordinals, 2);
        return at;
    }();
    return M32(slots + 4 * (ordinal - 156));
}

struct Time : ::testing::Test {
    void SetUp() override { init_runtime(); }
    void TearDown() override { clk::set_system_time_offset(0); }
    HostCaller host;

    int64_t system_time() {
        const uint32_t at = large_integer(0);
        EXPECT_EQ(host.call("KeQuerySystemTime", {at}), 0u);
        return read_large_integer(at);
    }
    uint32_t set_system_time(int64_t value, uint32_t old_time = 0) {
        return host.call("NtSetSystemTime", {large_integer(value), old_time});
    }
    // KeDelayExecutionThread from the host caller; returns its status, elapsed ms in *ms.
    uint32_t delay(uint32_t mode, uint32_t alertable, int64_t interval, int64_t* ms = nullptr) {
        const int64_t start = now_ms();
        const uint32_t status = host.call("KeDelayExecutionThread", {mode, alertable, large_integer(interval)});
        if (ms != nullptr) *ms = now_ms() - start;
        return status;
    }
};

TEST_F(Time, TickIncrementFrequencyAndCounterFollowTheMonotonicClock) {
    EXPECT_EQ(M32(data_export(157)), 10000u);
    EXPECT_EQ(host.call64("KeQueryPerformanceFrequency", {}), 733333333u);

    const uint32_t tick = data_export(156);
    auto read_tick = [tick] { return __atomic_load_n(reinterpret_cast<uint32_t*>(zr4_mem + tick), __ATOMIC_RELAXED); };
    int close = 0;
    for (int i = 0; i < 30; ++i) {
        sleep_ms(10);
        const uint64_t clock_ms = clk::mono_ns() / 1000000;
        const uint32_t value = read_tick();
        // Rewritten every millisecond from the clock: never ahead of it, and mostly within a tick or two
        // (a loaded machine may leave the tick thread waiting for a processor now and then).
        EXPECT_LE(value, clock_ms + 1);
        if (value + 3 >= clock_ms) ++close;
    }
    EXPECT_GE(close, 5);  // generous: other processes may hold the processors for a while
    // However late it was woken, its next store is the clock's value again: it catches up, never drifts.
    const uint64_t target = clk::mono_ns() / 1000000;
    const int64_t give_up = now_ms() + 2000;
    while (read_tick() < target && now_ms() < give_up) sleep_ms(1);
    EXPECT_GE(read_tick(), target);

    // Each counter read is bracketed by two clock reads, so a preemption between them widens the window
    // instead of failing the comparison.
    const uint64_t n0a = clk::mono_ns();
    const uint64_t c0 = host.call64("KeQueryPerformanceCounter", {});
    const uint64_t n0b = clk::mono_ns();
    sleep_ms(100);
    const uint64_t n1a = clk::mono_ns();
    const uint64_t c1 = host.call64("KeQueryPerformanceCounter", {});
    const uint64_t n1b = clk::mono_ns();
    const double counts = double(c1 - c0), slack = 733333.0;  // 1 ms of counts for rounding
    EXPECT_GE(counts, double(n1a - n0b) * 0.733333333 - slack);
    EXPECT_LE(counts, double(n1b - n0a) * 0.733333333 + slack);
    EXPECT_GT(c1 >> 32 | c1, 0u);
}

TEST_F(Time, SettingTheSystemTimeMovesQueriesAndAbsoluteWaitsAndSaturates) {
    const uint32_t old_time = large_integer(0);
    const int64_t before = system_time();
    ASSERT_EQ(set_system_time(before + kHour, old_time), 0u);
    EXPECT_NEAR(double(read_large_integer(old_time) - before), 0.0, 1000.0 * kMs);
    EXPECT_NEAR(double(system_time() - before), double(kHour), 1000.0 * kMs);

    // Absolute times are the guest's: 200 ms after its clock, an hour ahead of the host's. Each elapsed time
    // is measured from before the due time is read, so a preemption in between cannot shorten it.
    int64_t start = now_ms();
    EXPECT_EQ(delay(0, 0, system_time() + 200 * kMs), 0u);
    EXPECT_GE(now_ms() - start, 190);
    EXPECT_LT(now_ms() - start, 5000);
    const uint32_t handle = galloc(4);
    ASSERT_EQ(host.call("NtCreateEvent", {handle, 0, 0, 0}), 0u);
    start = now_ms();
    const uint32_t timeout = large_integer(system_time() + 200 * kMs);
    EXPECT_EQ(host.call("NtWaitForSingleObject", {M32(handle), 0, timeout}), kTimeout);
    EXPECT_GE(now_ms() - start, 190);
    EXPECT_LT(now_ms() - start, 5000);
    host.call("NtClose", {M32(handle)});
    const uint32_t timer = galloc(40);
    host.call("KeInitializeTimerEx", {timer, 0});
    const int64_t armed = now_ms();
    const int64_t due = system_time() + 200 * kMs;
    host.call("KeSetTimer", {timer, uint32_t(uint64_t(due)), uint32_t(uint64_t(due) >> 32), 0});
    EXPECT_EQ(host.call("KeWaitForSingleObject", {timer, 0, 0, 0, 0}), 0u);
    EXPECT_GE(now_ms() - armed, 190);
    EXPECT_LT(now_ms() - armed, 5000);

    // Null pointers are skipped.
    EXPECT_EQ(host.call("NtSetSystemTime", {0, 0}), 0u);
    EXPECT_NEAR(double(system_time() - before), double(kHour), 2000.0 * kMs);

    // Far ends pin the clock instead of wrapping it round.
    struct {
        int64_t set, expect_at_least;
    } ends[] = {{INT64_MAX, INT64_MAX - 1000 * kMs}, {INT64_MIN, INT64_MIN}, {before, before}};
    for (const auto& e : ends) {
        set_system_time(e.set);
        const int64_t now = system_time();
        EXPECT_GE(now, e.expect_at_least);
        if (e.set == INT64_MIN) EXPECT_LT(now, 0) << "moved down, not wrapped up";
        if (e.set == before) EXPECT_LT(now, before + 5000 * kMs);
    }
}

// One variable for both: the game hands in the new time and reads back the old one from the same place.
TEST_F(Time, SettingTheSystemTimeThroughOneVariableSetsItAndGivesBackTheOldTime) {
    const int64_t before = system_time();
    const uint32_t both = large_integer(before + kHour);
    ASSERT_EQ(host.call("NtSetSystemTime", {both, both}), 0u);
    EXPECT_NEAR(double(read_large_integer(both) - before), 0.0, 1000.0 * kMs) << "the old time comes back";
    EXPECT_NEAR(double(system_time() - before), double(kHour), 1000.0 * kMs) << "and the new one is set";
}

TEST_F(Time, DelaysAtTheEpochZeroAndShortIntervalsReturnWhenTheyShould) {
    int64_t ms = 0;
    for (int64_t at : {int64_t(1), clk::kEpoch1601To1970, clk::kEpoch1601To1970 - 1}) {
        EXPECT_EQ(delay(0, 0, at, &ms), 0u);
        EXPECT_LT(ms, 100) << at;
    }
    EXPECT_EQ(delay(0, 0, 0, &ms), 0u);
    EXPECT_LT(ms, 100);
    EXPECT_EQ(delay(0, 0, -10000, &ms), 0u);
    EXPECT_LT(ms, 500);
    const uint64_t t0 = clk::mono_ns();
    delay(0, 0, -10000);
    EXPECT_GE(clk::mono_ns() - t0, 1000000u);
    EXPECT_EQ(host.call("KeStallExecutionProcessor", {0}), 0u);
    const uint64_t t1 = clk::mono_ns();
    host.call("KeStallExecutionProcessor", {3000});
    EXPECT_GE(clk::mono_ns() - t1, 3000000u);
}

// ---- guest threads ---------------------------------------------------------------------------------

// Sleeper: stdcall (block); sleeps with the interval at block+kInterval until the other thread has run.
enum : uint32_t { kInterval = 0, kOtherRan = 8, kSleeps = 12, kSleeperStarted = 16 };
void f_00030000(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + block + kSleeperStarted), 1, __ATOMIC_RELEASE);
    while (M32(block + kOtherRan) == 0) {
        kcall(ctx, "KeDelayExecutionThread", {0, 0, block + kInterval});
        ++M32(block + kSleeps);
    }
    guest_ret(ctx, 4);
}
void f_00030100(GuestContext* ctx) {
    M32(stack_arg(ctx, 0) + kOtherRan) = 1;
    guest_ret(ctx, 4);
}
const GuestFunction r30000(0x30000, f_00030000), r30100(0x30100, f_00030100);

TEST_F(Time, ASleepOrAZeroDelayLetsAnotherGuestThreadRun) {
    for (int64_t interval : {int64_t(-10000), int64_t(0)}) {
        SCOPED_TRACE(interval);
        const uint32_t block = galloc(24, 8);
        M64(block + kInterval) = uint64_t(interval);
        auto* sleeper = start_guest(0x30000, block);
        ASSERT_NE(sleeper, nullptr);
        wait_for(block + kSleeperStarted);  // it holds the token until it sleeps or yields
        auto* other = start_guest(0x30100, block);
        ASSERT_NE(other, nullptr);
        EXPECT_TRUE(join_guest(other, 5000));
        EXPECT_TRUE(join_guest(sleeper, 5000));
        EXPECT_GE(M32(block + kSleeps), 1u);
    }
}

// Alertable sleeper: a user-mode alertable sleep of 5 s, then a kernel-mode alertable one of 300 ms.
enum : uint32_t { kAlReady = 0, kAlStatus1 = 4, kAlMark1 = 8, kAlPhase2 = 12, kAlStatus2 = 16, kAlMark2 = 20,
                  kAlMark = 24, kAlLong = 32, kAlShort = 40, kAlMs1 = 48, kAlMs2 = 52 };
void f_00030200(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + block + kAlReady), 1, __ATOMIC_RELEASE);
    int64_t start = now_ms();
    M32(block + kAlStatus1) = kcall(ctx, "KeDelayExecutionThread", {1, 1, block + kAlLong});
    M32(block + kAlMs1) = uint32_t(now_ms() - start);
    M32(block + kAlMark1) = M32(block + kAlMark);
    __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + block + kAlPhase2), 1, __ATOMIC_RELEASE);
    start = now_ms();
    M32(block + kAlStatus2) = kcall(ctx, "KeDelayExecutionThread", {0, 1, block + kAlShort});
    M32(block + kAlMs2) = uint32_t(now_ms() - start);
    M32(block + kAlMark2) = M32(block + kAlMark);
    guest_ret(ctx, 4);
}
void f_00030280(GuestContext* ctx) {  // user APC: stdcall (block, add, unused)
    M32(stack_arg(ctx, 0) + kAlMark) += stack_arg(ctx, 1);
    guest_ret(ctx, 12);
}
const GuestFunction r30200(0x30200, f_00030200), r30280(0x30280, f_00030280);

TEST_F(Time, AlertableUserModeSleepEndsAfterAUserApcRanKernelModeSleepsToTheEnd) {
    const uint32_t block = galloc(64, 8);
    M64(block + kAlLong) = uint64_t(int64_t(-5000 * kMs));
    M64(block + kAlShort) = uint64_t(int64_t(-300 * kMs));
    auto* t = start_guest(0x30200, block);
    ASSERT_NE(t, nullptr);
    wait_for(block + kAlReady);
    sleep_ms(50);
    ASSERT_TRUE(zr4rt::kernel::queue_user_apc(t, 0x30280, block, 5, 0));
    wait_for(block + kAlPhase2);
    sleep_ms(50);
    ASSERT_TRUE(zr4rt::kernel::queue_user_apc(t, 0x30280, block, 100, 0));
    ASSERT_TRUE(join_guest(t, 10000));
    EXPECT_EQ(M32(block + kAlStatus1), kUserApc);
    EXPECT_EQ(M32(block + kAlMark1), 5u) << "the APC ran before the sleep returned";
    EXPECT_LT(M32(block + kAlMs1), 3000u);
    EXPECT_EQ(M32(block + kAlStatus2), 0u);
    EXPECT_GE(M32(block + kAlMs2), 290u);
    EXPECT_EQ(M32(block + kAlMark2), 5u) << "a kernel-mode sleep leaves user APCs queued";
}

// Staller: a 50 ms busy-wait; the watcher, waiting for the token meanwhile, notes whether it got to run
// before the busy-wait ended.
enum : uint32_t { kStStarted = 0, kStDone = 4, kStWatcherSaw = 8 };
void f_00030300(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + block + kStStarted), 1, __ATOMIC_RELEASE);
    kcall(ctx, "KeStallExecutionProcessor", {50000});
    M32(block + kStDone) = 1;
    guest_ret(ctx, 4);
}
void f_00030380(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    M32(block + kStWatcherSaw) = M32(block + kStDone) + 1;  // 1: still stalling, 2: already done
    guest_ret(ctx, 4);
}
const GuestFunction r30300(0x30300, f_00030300), r30380(0x30380, f_00030380);

TEST_F(Time, AFiftyMillisecondStallDoesNotStopOtherGuestThreads) {
    const uint32_t block = galloc(16);
    auto* staller = start_guest(0x30300, block);
    ASSERT_NE(staller, nullptr);
    wait_for(block + kStStarted);
    auto* watcher = start_guest(0x30380, block);
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(join_guest(watcher, 5000));
    ASSERT_TRUE(join_guest(staller, 5000));
    EXPECT_EQ(M32(block + kStWatcherSaw), 1u) << "the watcher ran only after the stall";
}

// Clock poller: spins on the performance counter until a DPC sets its flag.
enum : uint32_t { kPoReady = 0, kPoFlag = 4, kPoSpins = 8, kPoDpc = 16 };
void f_00030400(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + block + kPoReady), 1, __ATOMIC_RELEASE);
    while (M32(block + kPoFlag) == 0) {
        kcall64(ctx, "KeQueryPerformanceCounter", {});
        ++M32(block + kPoSpins);
    }
    guest_ret(ctx, 4);
}
void f_00030480(GuestContext* ctx) {  // DPC routine: stdcall (dpc, context, argument1, argument2)
    M32(stack_arg(ctx, 1) + kPoFlag) = 1;
    guest_ret(ctx, 16);
}
const GuestFunction r30400(0x30400, f_00030400), r30480(0x30480, f_00030480);

TEST_F(Time, AThreadPollingTheClockLetsAQueuedDpcRunWithinItsQuantum) {
    const uint32_t saved_quantum = zr4rt::token::quantum_us();
    zr4rt::token::set_quantum_us(1000000);  // a yield at the quantum would come only after 500 ms
    const uint32_t block = galloc(64);
    host.call("KeInitializeDpc", {block + kPoDpc, 0x30480, block});
    auto* poller = start_guest(0x30400, block);
    ASSERT_NE(poller, nullptr);
    wait_for(block + kPoReady);
    sleep_ms(20);
    const int64_t start = now_ms();
    host.call("KeInsertQueueDpc", {block + kPoDpc, 0, 0});
    ASSERT_TRUE(join_guest(poller, 5000));
    const int64_t took = now_ms() - start;
    zr4rt::token::set_quantum_us(saved_quantum);
    EXPECT_LT(took, 250) << "the poller kept the token until its quantum ran out";
    EXPECT_GT(M32(block + kPoSpins), 0u);
}

// ---- floating-point state -------------------------------------------------------------------------

using zr4test::host_fcw;
using zr4test::host_fsw;
using zr4test::set_host_fcw;
uint32_t host_mxcsr() {
    uint32_t v;
    asm volatile("stmxcsr %0" : "=m"(v));
    return v;
}
void load_mxcsr(uint32_t v) { asm volatile("ldmxcsr %0" : : "m"(v)); }
// A masked x87 divide by zero: leaves the zero-divide flag pending in the status word.
void raise_zero_divide() {
    asm volatile("fld1\n\tfldz\n\tfdivrp\n\tfstp %%st(0)" ::: "st");
}

TEST_F(Time, SavingAndRestoringTheFloatingPointStateKeepsTheWordsTheGuestMaySet) {
    struct Case {
        uint16_t control;    // the guest's control word when it saves
        uint32_t mxcsr;      // and its MXCSR
        uint32_t restore;    // the control word the save area holds at the restore
        uint16_t expect;     // the guest's control word afterwards
    } cases[] = {
        {0x0C7F, 0x9FC0, 0x0C7F, 0x0C7F},
        {0x027F, 0x1F80, 0xE0BF, 0x007F},  // bit 6 always set; bits 7 and 13-15 ignored
        {0x037F, 0x7F80, 0x0000, 0x0040},
    };
    const uint32_t save = galloc(32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        asm volatile("fninit");
        set_host_fcw(c.control);
        load_mxcsr(c.mxcsr);
        raise_zero_divide();
        host.ctx.fsw = 0x4000;  // C3 as generated code keeps it
        host.ctx.x87_top = 5;
        host.ctx.x87_valid = 0x1A5;
        const uint32_t status = host.call("KeSaveFloatingPointState", {save});
        const uint16_t fcw_after_save = host_fcw(), fsw_after_save = host_fsw();
        const uint32_t mxcsr_after_save = host_mxcsr();
        set_host_fcw(0x037F);
        load_mxcsr(0x1F80);
        M32(save) = c.restore;
        const uint32_t status2 = host.call("KeRestoreFloatingPointState", {save});
        const uint16_t fcw_after = host_fcw(), fsw_after = host_fsw();
        const uint32_t mxcsr_after = host_mxcsr();
        asm volatile("fninit");
        set_host_fcw(0x037F);
        load_mxcsr(0x1F80);

        EXPECT_EQ(status, 0u);
        EXPECT_EQ(status2, 0u);
        EXPECT_EQ(fcw_after_save, c.control) << "saving changes nothing";
        EXPECT_EQ(fsw_after_save & 0x3F, 0x04) << "the pending zero divide is still the guest's";
        EXPECT_EQ(mxcsr_after_save, c.mxcsr);
        EXPECT_EQ(M32(save + 0), c.restore);
        const uint32_t sw = 0x04 | 0x4000 | (5u << 11);
        EXPECT_EQ(M32(save + 4), sw);
        EXPECT_EQ(M32(save + 24), 0xA5u);
        EXPECT_EQ(M32(save + 28), c.mxcsr);
        for (uint32_t at = 8; at <= 20; at += 4) EXPECT_EQ(M32(save + at), 0u);

        EXPECT_EQ(fcw_after, c.expect);
        EXPECT_EQ(host.ctx.fcw, c.expect);
        EXPECT_EQ(mxcsr_after, c.mxcsr & 0xFFFF);
        EXPECT_EQ(fsw_after & 0xFF, 0) << "pending exceptions are cleared";
        EXPECT_EQ(host.ctx.fsw, uint16_t(sw));
        EXPECT_EQ(host.ctx.x87_top, 5u);
        EXPECT_EQ(host.ctx.x87_valid, 0xA5);
    }
}

TEST_F(Time, FloatingPointStateExportsOutsideAKernelCallStopWith77) {
    for (const char* name : {"KeSaveFloatingPointState", "KeRestoreFloatingPointState"}) {
        const ChildResult r = run_in_child([name] {
            init_runtime();
            const zr4rt::kernel::Handler handler = zr4rt::kernel::clear_handler(name);
            GuestContext ctx{};
            zr4rt::KArgs args;
            args.stack_args = galloc(8);
            M32(args.stack_args) = galloc(32);
            handler(ctx, args);  // as a game-function handler would, with no kernel call frame
            return 0;
        });
        EXPECT_EQ(r.code, 77) << name << r.err;
        EXPECT_NE(r.err.find("KeSave/RestoreFloatingPointState outside a kernel call"), std::string::npos) << r.err;
    }
}

}  // namespace
