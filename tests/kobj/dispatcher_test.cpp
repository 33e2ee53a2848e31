// Dispatcher objects and the wait core, driven from host threads through the kernel exports: who gets
// woken in which order, what a satisfied wait takes, wait-any and wait-all, time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "zr4test/kernel_world.hpp"
#include "sched/clock.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/objects.hpp"

using namespace kworld;
namespace k = zr4rt::kernel;

namespace {

// A host thread blocked in one kernel wait; the result arrives when the wait ends.
struct BlockedWait {
    // Set by the thread only after the call returns, so tests read it to show that a waiter is
    // still blocked.
    std::atomic<bool> finished{false};
    // Starts at 0xFFFFFFFF so that a status read before the call returns cannot pass for 0.
    std::atomic<uint32_t> status{0xFFFFFFFFu};
    // Written before started is set, so it is readable as soon as the constructor returns.
    uint32_t thread_id = 0;
    std::thread thread;

    template <typename Call>
    explicit BlockedWait(Call call) {
        // Lives on the constructor's stack and is captured by reference; the thread touches it
        // only before the constructor stops spinning, so it is never used after it goes away.
        std::atomic<bool> started{false};
        thread = std::thread([this, call, &started] {
            // The caller is made and current_thread_id is read on the new thread itself, so
            // thread_id names the waiting thread and not the test's thread.
            HostCaller caller;
            thread_id = k::current_thread_id();
            started = true;
            status = call(caller);
            finished = true;
        });
        while (!started) std::this_thread::yield();
    }
    // Joins if the test did not, because destroying a joinable std::thread terminates the process.
    ~BlockedWait() {
        if (thread.joinable()) thread.join();
    }
};

// Polls every 100 µs for up to 20000 rounds, about two seconds, until exactly count waits are
// registered on the body. Registering waiters one at a time this way fixes their queue order.
void wait_for_waiters(uint32_t object, uint32_t count) {
    for (int i = 0; i < 20000 && k::waiter_count(object) != count; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_EQ(k::waiter_count(object), count);
}

// An object made by a create export, addressed by its body.
struct Made {
    uint32_t handle;
    uint32_t body;
};

struct Dispatcher : ::testing::Test {
    void SetUp() override { init_runtime(); }
    HostCaller host;
    // Guest memory where the create exports write the new handle; out + 8 is the slot for previous
    // states and counts.
    uint32_t out = galloc(16);
    // Eight bytes for a 64-bit time-out. Negative values are relative times in 100 ns units and
    // positive values are absolute times.
    uint32_t timeout = galloc(8);

    // Type 0 makes a notification event and type 1 a synchronization event, as the tests use them.
    // The handle is read back from out and turned into the body that the Ke exports and
    // waiter_count take.
    Made event(uint32_t type, uint32_t initial) {
        EXPECT_EQ(host.call("NtCreateEvent", {out, 0, type, initial}), 0u);
        return {M32(out), k::handle_target(M32(out))};
    }
    Made semaphore(uint32_t initial, uint32_t maximum) {
        EXPECT_EQ(host.call("NtCreateSemaphore", {out, 0, initial, maximum}), 0u);
        return {M32(out), k::handle_target(M32(out))};
    }
    Made mutant(bool owner) {
        EXPECT_EQ(host.call("NtCreateMutant", {out, 0, owner ? 1u : 0u}), 0u);
        return {M32(out), k::handle_target(M32(out))};
    }
    // Each call overwrites the one shared time-out cell, so a later call replaces the value an
    // earlier wait was given.
    uint32_t relative_timeout(int64_t units) {
        M64(timeout) = uint64_t(units);
        return timeout;
    }
    // Wait reason, mode and alertable are all 0. A zero time-out address waits until the object is
    // satisfied.
    uint32_t wait_one(HostCaller& c, uint32_t object, uint32_t timeout_address = 0) {
        return c.call("KeWaitForSingleObject", {object, 0, 0, 0, timeout_address});
    }
};

TEST_F(Dispatcher, SynchronizationEventWakesTheEarliestWaiterOnlyNotificationWakesAll) {
    const Made sync = event(1, 0);
    BlockedWait first([&](HostCaller& c) { return wait_one(c, sync.body); });
    // Waiting for one registered waiter before starting the second makes first the earlier
    // registration.
    wait_for_waiters(sync.body, 1);
    BlockedWait second([&](HostCaller& c) { return wait_one(c, sync.body); });
    wait_for_waiters(sync.body, 2);
    // KeSetEvent returns the previous state, which is 0 here.
    EXPECT_EQ(host.call("KeSetEvent", {sync.body, 0, 0}), 0u);
    first.thread.join();
    EXPECT_EQ(first.status, 0u);
    EXPECT_FALSE(second.finished);
    // The woken wait consumed the signal, so the state at body + 4 is back to 0 and second stays
    // queued.
    EXPECT_EQ(M32(sync.body + 4), 0u);
    EXPECT_EQ(k::waiter_count(sync.body), 1u);
    EXPECT_EQ(host.call("KeSetEvent", {sync.body, 0, 0}), 0u);
    second.thread.join();
    EXPECT_EQ(M32(sync.body + 4), 0u);

    // On a notification event a set wakes both waiters and the state stays 1, so the next
    // KeSetEvent reports 1 as its previous state.
    const Made notification = event(0, 0);
    BlockedWait a([&](HostCaller& c) { return wait_one(c, notification.body); });
    BlockedWait b([&](HostCaller& c) { return wait_one(c, notification.body); });
    wait_for_waiters(notification.body, 2);
    EXPECT_EQ(host.call("KeSetEvent", {notification.body, 0, 0}), 0u);
    a.thread.join();
    b.thread.join();
    EXPECT_EQ(M32(notification.body + 4), 1u);
    EXPECT_EQ(host.call("KeSetEvent", {notification.body, 0, 0}), 1u);
    host.call("NtClose", {sync.handle});
    host.call("NtClose", {notification.handle});
}

TEST_F(Dispatcher, PulseAndClearLeaveTheEventUnsignalled) {
    const Made e = event(0, 1);
    // The event starts signalled. The pulse writes the previous state 1 to out + 8 and leaves the
    // event unsignalled, with nobody waiting.
    EXPECT_EQ(host.call("NtPulseEvent", {e.handle, out + 8}), 0u);
    EXPECT_EQ(M32(out + 8), 1u);
    EXPECT_EQ(M32(e.body + 4), 0u);
    BlockedWait w([&](HostCaller& c) { return wait_one(c, e.body); });
    wait_for_waiters(e.body, 1);
    // With one waiter the pulse still ends its wait and leaves the state at 0. A zero output
    // address means no previous state is written.
    EXPECT_EQ(host.call("NtPulseEvent", {e.handle, 0}), 0u);
    w.thread.join();
    EXPECT_EQ(w.status, 0u);
    EXPECT_EQ(M32(e.body + 4), 0u);
    // After the pulse, setting reports a previous state of 0; NtClearEvent then brings the 1 back
    // to 0.
    EXPECT_EQ(host.call("NtSetEvent", {e.handle, out + 8}), 0u);
    EXPECT_EQ(M32(out + 8), 0u);
    EXPECT_EQ(host.call("NtClearEvent", {e.handle}), 0u);
    EXPECT_EQ(M32(e.body + 4), 0u);
    const Made s = semaphore(0, 1);
    // A semaphore handle is refused as the wrong type, an unallocated handle value as invalid, and
    // event type 2 by the create export.
    EXPECT_EQ(host.call("NtSetEvent", {s.handle, 0}), kTypeMismatch);
    EXPECT_EQ(host.call("NtSetEvent", {0x7FFFFFF0u, 0}), kInvalidHandle);
    EXPECT_EQ(host.call("NtCreateEvent", {out, 0, 2, 0}), 0xC000000Du);
    host.call("NtClose", {e.handle});
    host.call("NtClose", {s.handle});
}

TEST_F(Dispatcher, SemaphoreCountGoesToTheFirstRegisteredWaiters) {
    // Count 0 and maximum 3. The three waiters register one at a time, so their order is fixed.
    const Made s = semaphore(0, 3);
    BlockedWait w1([&](HostCaller& c) { return wait_one(c, s.body); });
    wait_for_waiters(s.body, 1);
    BlockedWait w2([&](HostCaller& c) { return wait_one(c, s.body); });
    wait_for_waiters(s.body, 2);
    BlockedWait w3([&](HostCaller& c) { return wait_one(c, s.body); });
    wait_for_waiters(s.body, 3);
    // Releasing 2 reports the previous count 0 and gives one unit each to w1 and w2, the earliest
    // registered. The count ends at 0 and w3 stays blocked.
    EXPECT_EQ(host.call("NtReleaseSemaphore", {s.handle, 2, out + 8}), 0u);
    EXPECT_EQ(M32(out + 8), 0u);
    w1.thread.join();
    w2.thread.join();
    EXPECT_FALSE(w3.finished);
    EXPECT_EQ(M32(s.body + 4), 0u);
    // A release of 0 fails with 0xC0000047 and changes nothing. The release of 1 that follows
    // wakes w3.
    EXPECT_EQ(host.call("NtReleaseSemaphore", {s.handle, 0, 0}), 0xC0000047u);
    EXPECT_EQ(host.call("NtReleaseSemaphore", {s.handle, 1, 0}), 0u);
    w3.thread.join();
    // From 0, a release of 2 gives a count of 2. Another 2 would make 4, above the maximum 3, so
    // that release fails, leaves 77 unwritten in the previous-count slot and keeps the count at 2.
    EXPECT_EQ(host.call("NtReleaseSemaphore", {s.handle, 2, 0}), 0u);
    M32(out + 8) = 77;
    EXPECT_EQ(host.call("NtReleaseSemaphore", {s.handle, 2, out + 8}), 0xC0000047u);
    EXPECT_EQ(M32(out + 8), 77u);
    EXPECT_EQ(M32(s.body + 4), 2u);
    // Arguments that make no semaphore.
    EXPECT_EQ(host.call("NtCreateSemaphore", {out, 0, 0, 0}), 0xC000000Du);
    EXPECT_EQ(host.call("NtCreateSemaphore", {out, 0, 0xFFFFFFFFu, 2}), 0xC000000Du);
    EXPECT_EQ(host.call("NtCreateSemaphore", {out, 0, 3, 2}), 0xC000000Du);
    host.call("NtClose", {s.handle});
}

TEST_F(Dispatcher, MutantRecursionCountsDownAndOnlyTheOwnerReleases) {
    // Created owned, the mutant has state 0 at body + 4 and this thread's id at body + 24.
    const Made m = mutant(true);
    EXPECT_EQ(M32(m.body + 4), 0u);
    EXPECT_EQ(M32(m.body + 24), k::current_thread_id());
    EXPECT_EQ(wait_one(host, m.body), 0u);  // recursive acquisition does not block
    // Each recursive acquisition lowers the state by one, so one extra take reads -1.
    EXPECT_EQ(int32_t(M32(m.body + 4)), -1);
    BlockedWait other([&](HostCaller& c) {
        // A release from a thread that does not own the mutant fails with 0xC0000046, before this
        // thread blocks.
        const uint32_t release = c.call("NtReleaseMutant", {m.handle, 0});
        EXPECT_EQ(release, 0xC0000046u);
        return wait_one(c, m.body);
    });
    wait_for_waiters(m.body, 1);
    EXPECT_EQ(int32_t(M32(m.body + 4)), -1);
    // The first release reports the previous state -1 and brings the state to 0. The mutant is
    // still owned, so other stays blocked.
    EXPECT_EQ(host.call("NtReleaseMutant", {m.handle, out + 8}), 0u);
    EXPECT_EQ(int32_t(M32(out + 8)), -1);
    EXPECT_FALSE(other.finished);
    // The second release reports 0 and frees the mutant, which passes straight to other: other's
    // id becomes the owner and the state returns to 0.
    EXPECT_EQ(host.call("NtReleaseMutant", {m.handle, out + 8}), 0u);
    EXPECT_EQ(int32_t(M32(out + 8)), 0);
    other.thread.join();
    EXPECT_EQ(other.status, 0u);
    EXPECT_EQ(M32(m.body + 24), other.thread_id);
    EXPECT_EQ(M32(m.body + 4), 0u);
    // The host thread no longer owns the mutant, so its release fails.
    EXPECT_EQ(host.call("NtReleaseMutant", {m.handle, 0}), 0xC0000046u);
    host.call("NtClose", {m.handle});
}

// The thread's list of owned mutants, which its end walks to abandon them.
size_t owned_mutant_count() {
    // The dispatcher lock is held while the thread record's list is read.
    std::lock_guard<std::mutex> lock(k::dispatcher_lock());
    return k::thread_record(k::current_thread_id()).owned_mutants.size();
}

TEST_F(Dispatcher, MutantsClosedWhileOwnedDoNotGrowTheOwnersList) {
    // The count is compared against its size on entry rather than against zero.
    const size_t baseline = owned_mutant_count();
    // Taken and closed without a release, again and again: each one is deleted with its last handle.
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(host.call("NtClose", {mutant(true).handle}), 0u);
    // One whose slot then holds an event.
    host.call("NtClose", {mutant(true).handle});
    const Made e = event(0, 0);
    // A mutant taken and released the ordinary way leaves the list as it found it.
    const Made m = mutant(true);
    EXPECT_EQ(host.call("NtReleaseMutant", {m.handle, 0}), 0u);
    // Any of the 2001 closed mutants still on the list would leave the count above the baseline.
    EXPECT_EQ(owned_mutant_count(), baseline);
    host.call("NtClose", {m.handle});
    host.call("NtClose", {e.handle});
}

TEST_F(Dispatcher, WaitAnyTakesTheFirstAvailableAndReportsAbandonment) {
    // Both synchronization events are unsignalled and the mutant is free, so only the third entry
    // can satisfy a wait.
    const Made e1 = event(1, 0), e2 = event(1, 0), m = mutant(false);
    const uint32_t array = galloc(12);
    M32(array) = e1.body;
    M32(array + 4) = e2.body;
    M32(array + 8) = m.body;
    // Wait type 1 is wait-any. It returns index 2, the mutant, and takes it, so the mutant's state
    // drops from 1 to 0.
    EXPECT_EQ(host.call("KeWaitForMultipleObjects", {3, array, 1, 0, 0, 0, 0, 0}), 2u);
    EXPECT_EQ(M32(m.body + 4), 0u);
    host.call("NtReleaseMutant", {m.handle, 0});
    M8(m.body + 28) = 1;  // as a thread end leaves it
    // An abandoned mutant reports 0x80 plus its index, here 0x82, and taking it clears the flag at
    // body + 28.
    EXPECT_EQ(host.call("KeWaitForMultipleObjects", {3, array, 1, 0, 0, 0, 0, 0}), 0x82u);
    EXPECT_EQ(M8(m.body + 28), 0u);
    host.call("NtReleaseMutant", {m.handle, 0});
    // Bad counts and wait types wait for nothing.
    EXPECT_EQ(host.call("KeWaitForMultipleObjects", {0, array, 1, 0, 0, 0, 0, 0}), 0xC000000Du);
    // A count of 65 is refused, and so is wait type 2.
    EXPECT_EQ(host.call("KeWaitForMultipleObjects", {65, array, 1, 0, 0, 0, 0, 0}), 0xC000000Du);
    EXPECT_EQ(host.call("KeWaitForMultipleObjects", {3, array, 2, 0, 0, 0, 0, 0}), 0xC000000Du);
    for (const Made& o : {e1, e2, m}) host.call("NtClose", {o.handle});
}

TEST_F(Dispatcher, WaitAllTakesNothingUntilEveryObjectIsAvailable) {
    // The mutant is free and the notification event unsignalled, so a wait-all (type 0) cannot be
    // met until the event is set.
    const Made m = mutant(false), e = event(0, 0);
    const uint32_t array = galloc(8);
    M32(array) = m.body;
    M32(array + 4) = e.body;
    // A 100 µs relative time-out ends the wait-all. The mutant's state stays 1, so it was not
    // taken even though it was available.
    EXPECT_EQ(host.call("KeWaitForMultipleObjects", {2, array, 0, 0, 0, 0, relative_timeout(-1000), 0}), kTimeout);
    EXPECT_EQ(M32(m.body + 4), 1u);
    BlockedWait all([&](HostCaller& c) { return c.call("KeWaitForMultipleObjects", {2, array, 0, 0, 0, 0, 0, 0}); });
    // The blocked wait-all registers on the event while the mutant stays free, with owner 0 at
    // body + 24.
    wait_for_waiters(e.body, 1);
    EXPECT_EQ(M32(m.body + 4), 1u);
    EXPECT_EQ(M32(m.body + 24), 0u);
    // Setting the event completes the wait-all. The mutant is taken by that thread, the
    // notification event keeps state 1, and no waiter is left on the mutant.
    host.call("KeSetEvent", {e.body, 0, 0});
    all.thread.join();
    EXPECT_EQ(all.status, 0u);
    EXPECT_EQ(M32(m.body + 4), 0u);
    EXPECT_EQ(M32(m.body + 24), all.thread_id);
    EXPECT_EQ(M32(e.body + 4), 1u);
    EXPECT_EQ(k::waiter_count(m.body), 0u);
    host.call("NtClose", {m.handle});
    host.call("NtClose", {e.handle});
}

// A wait-all that names one semaphore more than once takes a unit for every naming: it can end only when
// the count covers all of them, and never drives the count below zero.
TEST_F(Dispatcher, WaitAllNamingASemaphoreTwiceNeedsACountOfTwo) {
    // A semaphore with count 1 and maximum 5, named before and after a signalled notification
    // event.
    const Made s = semaphore(1, 5), e = event(0, 1);
    const uint32_t array = galloc(12);
    M32(array) = s.body;
    M32(array + 4) = e.body;
    M32(array + 8) = s.body;
    // A zero time-out only polls. Count 1 covers just one of the two namings, so the wait times
    // out and takes nothing.
    EXPECT_EQ(host.call("KeWaitForMultipleObjects", {3, array, 0, 0, 0, 0, relative_timeout(0), 0}), kTimeout);
    EXPECT_EQ(M32(s.body + 4), 1u);
    const uint32_t handles = galloc(8);
    M32(handles) = s.handle;
    M32(handles + 4) = s.handle;
    // The by-handle wait-all naming the same semaphore handle twice follows the same rule.
    EXPECT_EQ(host.call("NtWaitForMultipleObjectsEx", {2, handles, 0, 1, 0, relative_timeout(0)}), kTimeout);
    EXPECT_EQ(M32(s.body + 4), 1u);
    // Released to two, the same waits take both units.
    EXPECT_EQ(host.call("NtReleaseSemaphore", {s.handle, 1, 0}), 0u);
    // Count 2 covers both namings, so the wait succeeds and leaves a count of 0.
    EXPECT_EQ(host.call("KeWaitForMultipleObjects", {3, array, 0, 0, 0, 0, relative_timeout(0), 0}), 0u);
    EXPECT_EQ(M32(s.body + 4), 0u);
    EXPECT_EQ(host.call("NtReleaseSemaphore", {s.handle, 2, 0}), 0u);
    EXPECT_EQ(host.call("NtWaitForMultipleObjectsEx", {2, handles, 0, 1, 0, relative_timeout(0)}), 0u);
    EXPECT_EQ(M32(s.body + 4), 0u);
    host.call("NtClose", {s.handle});
    host.call("NtClose", {e.handle});
}

TEST_F(Dispatcher, TimeoutsEndWaitsAndLeaveNoWaiterBehind) {
    const Made e = event(1, 0);
    // Zero, a past absolute time and a short relative time all end with 0x102.
    EXPECT_EQ(wait_one(host, e.body, relative_timeout(0)), kTimeout);
    EXPECT_EQ(wait_one(host, e.body, relative_timeout(1)), kTimeout);  // 1601, long past
    // -20000 units is a 2 ms relative time-out.
    EXPECT_EQ(wait_one(host, e.body, relative_timeout(-20000)), kTimeout);
    // Every timed-out wait removed its waiter.
    EXPECT_EQ(k::waiter_count(e.body), 0u);
    // The by-handle waits: a bad second handle leaves no reference on the first object.
    const uint32_t handles = galloc(8);
    M32(handles) = e.handle;
    M32(handles + 4) = 0x7FFFFFF0u;
    // The word at body - 16 is read as the object's reference count before and after each
    // by-handle wait.
    const int32_t before = int32_t(M32(e.body - 16));
    // A wait-any (type 1) with a bad second handle fails before it waits.
    EXPECT_EQ(host.call("NtWaitForMultipleObjectsEx", {2, handles, 1, 1, 0, relative_timeout(0)}), kInvalidHandle);
    EXPECT_EQ(int32_t(M32(e.body - 16)), before);
    M32(handles + 4) = e.handle;
    host.call("KeSetEvent", {e.body, 0, 0});
    // The wait-any returns index 0, takes the synchronization event's signal and gives back the
    // references it took.
    EXPECT_EQ(host.call("NtWaitForMultipleObjectsEx", {2, handles, 1, 1, 0, relative_timeout(0)}), 0u);
    EXPECT_EQ(int32_t(M32(e.body - 16)), before);
    // The signal was consumed by the wait-any, so a 100 ns wait now times out.
    EXPECT_EQ(host.call("NtWaitForSingleObject", {e.handle, 0, relative_timeout(-1)}), kTimeout);
    host.call("NtClose", {e.handle});
}

// A relative time-out is counted in 100 ns units: a 60 ms wait on an event nobody sets lasts at least
// 60 ms (a unit slip of ten either way misses the bounds; the upper bound is generous for a busy machine).
TEST_F(Dispatcher, TimedWaitsLastTheirTimeOut) {
    const Made e = event(1, 0);
    // The same time-out is checked through the by-object export and the by-handle export.
    for (uint32_t handle_wait : {0u, 1u}) {
        const auto t0 = std::chrono::steady_clock::now();
        // -600000 units of 100 ns is 60 ms. Ten times too long would be 600 ms, past the 590 ms
        // bound; a tenth would be 6 ms, under 60.
        const uint32_t status = handle_wait ? host.call("NtWaitForSingleObject", {e.handle, 0, relative_timeout(-600000)})
                                            : wait_one(host, e.body, relative_timeout(-600000));
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(status, kTimeout);
        EXPECT_GE(waited, std::chrono::milliseconds(60)) << (handle_wait ? "by handle" : "by object");
        EXPECT_LT(waited, std::chrono::milliseconds(590)) << (handle_wait ? "by handle" : "by object");
    }
    host.call("NtClose", {e.handle});
}

TEST_F(Dispatcher, LongestRelativeTimeoutWaitsInsteadOfOverflowing) {
    const Made e = event(1, 0);
    BlockedWait w([&](HostCaller& c) {
        // The most negative 64-bit value, the longest relative time-out, written on the waiting
        // thread just before its call.
        M64(timeout + 0) = 0x8000000000000000ull;
        return wait_one(c, e.body, timeout);
    });
    wait_for_waiters(e.body, 1);
    // Still blocked after 20 ms, the wait shows the time-out did not wrap into one that ends at
    // once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(w.finished);
    host.call("KeSetEvent", {e.body, 0, 0});
    w.thread.join();
    EXPECT_EQ(w.status, 0u);
    host.call("NtClose", {e.handle});
}

// The guest may move its clock back to the earliest time it can name; an absolute time-out later than
// that clock is then far off and must not end the wait at once.
TEST_F(Dispatcher, AbsoluteTimeoutAfterTheClockWasMovedFarBackStillWaits) {
    // Puts the clock offset back when the test ends, even after a failed assertion, so later tests
    // see the real time.
    struct RestoreClock {
        ~RestoreClock() { zr4rt::clock::set_system_time_offset(0); }
    } restore;
    // INT64_MIN as the new system time moves the guest clock to the earliest time it can name.
    EXPECT_EQ(host.call("NtSetSystemTime", {large_integer(INT64_MIN), 0}), 0u);
    const Made e = event(1, 0);
    BlockedWait w([&](HostCaller& c) {
        // 2^62 as an absolute time, far after that clock.
        M64(timeout + 0) = uint64_t(1) << 62;
        return wait_one(c, e.body, timeout);
    });
    wait_for_waiters(e.body, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(w.finished);
    host.call("KeSetEvent", {e.body, 0, 0});
    w.thread.join();
    EXPECT_EQ(w.status, 0u);
    host.call("NtClose", {e.handle});
}

TEST(DispatcherDeath, WaitOnAnObjectThatIsNotWaitableStopsWith77) {
    // Not a fixture test, so it initialises the runtime and makes its own caller.
    init_runtime();
    HostCaller host;
    const uint32_t object = galloc(16);
    // First byte of 16 bytes of guest memory, read as the dispatcher type. The wait refuses type
    // 4: the process exits with code 77 and a message naming the address and the type.
    M8(object) = 4;
    EXPECT_EXIT(host.call("KeWaitForSingleObject", {object, 0, 0, 0, 0}), ::testing::ExitedWithCode(77),
                "wait: guest object 0x[0-9a-f]{8} has dispatcher type 4, which is not waitable");
}

}  // namespace
