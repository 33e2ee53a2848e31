// Guest threads that synchronise through the kernel exports, each program written as generated code
// is: functions f_<address> over the guest context, arguments on the guest stack, kernel calls through
// zr4_kernel_call. The host only starts a program, waits for its end and reads what it left in memory.
#include <gtest/gtest.h>

#include <cstring>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <chrono>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>

#include "zr4test/kernel_world.hpp"
#include "zr4test/token_probe.hpp"
#include "sched/token.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/objects.hpp"
#include "zr4rt/thread.hpp"

using namespace kworld;
namespace k = zr4rt::kernel;

namespace {

uint32_t self_kthread(GuestContext* ctx) { return M32(ctx->fs_base + 0x28); }
uint32_t body_of(uint32_t handle) { return k::handle_target(handle); }

uint32_t create_thread(GuestContext* ctx, uint32_t handle_out, uint32_t start, uint32_t context) {
    return kcall(ctx, "PsCreateSystemThreadEx", {handle_out, 0, 0x4000, 0, 0, start, context, 0, 0, 0});
}

// ---- Threads joined by waiting on their handles ----
enum : uint32_t { kJoinCounter = 0, kJoinWorkers = 4, kJoinHandles = 8, kJoinStatus = 40, kJoinSeen = 44,
                  kJoinAgain = 48, kJoinAgain2 = 52, kJoinCreate = 56 };
constexpr uint32_t kJoinRounds = 300;

void f_00020100(GuestContext* ctx) {  // worker: bumps the shared counter, yielding between bumps
    const uint32_t block = stack_arg(ctx, 0);
    for (uint32_t i = 0; i < kJoinRounds; ++i) {
        M32(block + kJoinCounter) += 1;
        kcall(ctx, "NtYieldExecution", {});
    }
    guest_ret(ctx, 4);
}
void f_00020000(GuestContext* ctx) {  // main: starts the workers and waits for all of them
    const uint32_t block = stack_arg(ctx, 0);
    const uint32_t n = M32(block + kJoinWorkers);
    for (uint32_t i = 0; i < n; ++i) M32(block + kJoinCreate) |= create_thread(ctx, block + kJoinHandles + 4 * i, 0x20100, block);
    M32(block + kJoinStatus) = kcall(ctx, "NtWaitForMultipleObjectsEx", {n, block + kJoinHandles, 0, 1, 0, 0});
    M32(block + kJoinSeen) = M32(block + kJoinCounter);
    // An ended thread stays signalled.
    M32(block + kJoinAgain) = kcall(ctx, "NtWaitForSingleObject", {M32(block + kJoinHandles), 0, 0});
    M32(block + kJoinAgain2) = kcall(ctx, "NtWaitForSingleObject", {M32(block + kJoinHandles), 0, 0});
    for (uint32_t i = 0; i < n; ++i) kcall(ctx, "NtClose", {M32(block + kJoinHandles + 4 * i)});
    guest_ret(ctx, 4);
}
const GuestFunction r20000(0x20000, f_00020000), r20100(0x20100, f_00020100);

TEST(GuestThreads, MainJoinsItsWorkersByWaitingOnTheirHandles) {
    const uint32_t block = galloc(64);
    M32(block + kJoinWorkers) = 6;
    auto* main = start_guest(0x20000, block);
    ASSERT_TRUE(join_guest(main));
    EXPECT_EQ(M32(block + kJoinCreate), 0u);
    EXPECT_EQ(M32(block + kJoinStatus), 0u);
    EXPECT_EQ(M32(block + kJoinSeen), 6 * kJoinRounds);
    EXPECT_EQ(M32(block + kJoinAgain), 0u);
    EXPECT_EQ(M32(block + kJoinAgain2), 0u);
}

// ---- Producers and consumers: semaphores for the ring slots, a critical section for the ring,
// a notification event when everything is consumed ----
enum : uint32_t { kPcSection = 0, kPcEmpty = 32, kPcFull = 36, kPcRing = 40, kPcHead = 72, kPcTail = 76,
                  kPcInside = 80, kPcMaxInside = 84, kPcSum = 88, kPcCount = 92, kPcDone = 96, kPcHandles = 100,
                  kPcWaitStatus = 120, kPcDoneStatus = 124, kPcBad = 128 };
constexpr uint32_t kPcItems = 400, kPcProducers = 2, kPcConsumers = 2, kPcRingSlots = 8;

void enter_ring(GuestContext* ctx, uint32_t block) {
    kcall(ctx, "RtlEnterCriticalSection", {block + kPcSection});
    if (M32(block + kPcSection + 24) != self_kthread(ctx)) M32(block + kPcBad) += 1;
    const uint32_t inside = ++M32(block + kPcInside);
    if (inside > M32(block + kPcMaxInside)) M32(block + kPcMaxInside) = inside;
    kcall(ctx, "NtYieldExecution", {});  // give the others a chance to run into the section
}
void leave_ring(GuestContext* ctx, uint32_t block) {
    M32(block + kPcInside) -= 1;
    kcall(ctx, "RtlLeaveCriticalSection", {block + kPcSection});
}

void f_00020200(GuestContext* ctx) {  // producer of 1 .. kPcItems
    const uint32_t block = stack_arg(ctx, 0);
    for (uint32_t v = 1; v <= kPcItems; ++v) {
        if (kcall(ctx, "NtWaitForSingleObject", {M32(block + kPcEmpty), 0, 0}) != 0) M32(block + kPcBad) += 1;
        enter_ring(ctx, block);
        M32(block + kPcRing + 4 * (M32(block + kPcHead) % kPcRingSlots)) = v;
        M32(block + kPcHead) += 1;
        leave_ring(ctx, block);
        kcall(ctx, "NtReleaseSemaphore", {M32(block + kPcFull), 1, 0});
    }
    guest_ret(ctx, 4);
}
void f_00020240(GuestContext* ctx) {  // consumer
    const uint32_t block = stack_arg(ctx, 0);
    for (uint32_t n = 0; n < kPcItems * kPcProducers / kPcConsumers; ++n) {
        if (kcall(ctx, "NtWaitForSingleObject", {M32(block + kPcFull), 0, 0}) != 0) M32(block + kPcBad) += 1;
        enter_ring(ctx, block);
        M32(block + kPcSum) += M32(block + kPcRing + 4 * (M32(block + kPcTail) % kPcRingSlots));
        M32(block + kPcTail) += 1;
        const bool last = ++M32(block + kPcCount) == kPcItems * kPcProducers;
        leave_ring(ctx, block);
        kcall(ctx, "NtReleaseSemaphore", {M32(block + kPcEmpty), 1, 0});
        if (last) kcall(ctx, "NtSetEvent", {M32(block + kPcDone), 0});
    }
    guest_ret(ctx, 4);
}
void f_00020280(GuestContext* ctx) {  // main
    const uint32_t block = stack_arg(ctx, 0);
    kcall(ctx, "RtlInitializeCriticalSection", {block + kPcSection});
    kcall(ctx, "NtCreateSemaphore", {block + kPcEmpty, 0, kPcRingSlots, kPcRingSlots});
    kcall(ctx, "NtCreateSemaphore", {block + kPcFull, 0, 0, kPcRingSlots});
    kcall(ctx, "NtCreateEvent", {block + kPcDone, 0, 0, 0});
    uint32_t n = 0;
    for (uint32_t i = 0; i < kPcProducers; ++i) create_thread(ctx, block + kPcHandles + 4 * n++, 0x20200, block);
    for (uint32_t i = 0; i < kPcConsumers; ++i) create_thread(ctx, block + kPcHandles + 4 * n++, 0x20240, block);
    M32(block + kPcDoneStatus) = kcall(ctx, "NtWaitForSingleObject", {M32(block + kPcDone), 0, 0});
    M32(block + kPcWaitStatus) = kcall(ctx, "NtWaitForMultipleObjectsEx", {n, block + kPcHandles, 0, 1, 0, 0});
    guest_ret(ctx, 4);
}
const GuestFunction r20200(0x20200, f_00020200), r20240(0x20240, f_00020240), r20280(0x20280, f_00020280);

TEST(GuestThreads, ProducersAndConsumersHandEveryItemOverThroughSemaphoresAndACriticalSection) {
    const uint32_t block = galloc(160);
    ASSERT_TRUE(join_guest(start_guest(0x20280, block)));
    const uint32_t per_producer = kPcItems * (kPcItems + 1) / 2;
    EXPECT_EQ(M32(block + kPcSum), kPcProducers * per_producer);
    EXPECT_EQ(M32(block + kPcCount), kPcItems * kPcProducers);
    EXPECT_EQ(M32(block + kPcMaxInside), 1u);
    EXPECT_EQ(M32(block + kPcBad), 0u);
    EXPECT_EQ(M32(block + kPcDoneStatus), 0u);
    EXPECT_EQ(M32(block + kPcWaitStatus), 0u);
    // The section is free again and its event has nobody waiting.
    EXPECT_EQ(int32_t(M32(block + kPcSection + 16)), -1);
    EXPECT_EQ(M32(block + kPcSection + 20), 0u);
    EXPECT_EQ(M32(block + kPcSection + 24), 0u);
    EXPECT_EQ(k::waiter_count(block + kPcSection), 0u);
    EXPECT_EQ(M32(body_of(M32(block + kPcEmpty)) + 4), kPcRingSlots);
}

// ---- Critical section recursion: the second thread runs only after the owner's last leave ----
enum : uint32_t { kCsSection = 0, kCsStep = 32, kCsLockCount = 36, kCsRecursion = 40, kCsOrder = 44,
                  kCsOtherOwner = 48, kCsOtherKthread = 52, kCsTryOther = 56, kCsTryOwner = 60, kCsHandle = 64,
                  kCsEventState = 68 };
void f_00020380(GuestContext* ctx) {  // second thread
    const uint32_t block = stack_arg(ctx, 0);
    M32(block + kCsTryOther) = kcall(ctx, "RtlTryEnterCriticalSection", {block + kCsSection});
    M32(block + kCsStep) = 1;
    kcall(ctx, "RtlEnterCriticalSection", {block + kCsSection});
    M32(block + kCsOrder) = M32(block + kCsStep);  // 3 when it got in only after the second leave
    M32(block + kCsOtherOwner) = M32(block + kCsSection + 24);
    M32(block + kCsOtherKthread) = self_kthread(ctx);
    kcall(ctx, "RtlLeaveCriticalSection", {block + kCsSection});
    guest_ret(ctx, 4);
}
void f_00020300(GuestContext* ctx) {  // owner
    const uint32_t block = stack_arg(ctx, 0);
    kcall(ctx, "RtlInitializeCriticalSection", {block + kCsSection});
    kcall(ctx, "RtlEnterCriticalSection", {block + kCsSection});
    M32(block + kCsTryOwner) = kcall(ctx, "RtlTryEnterCriticalSection", {block + kCsSection});
    kcall(ctx, "RtlLeaveCriticalSection", {block + kCsSection});
    kcall(ctx, "RtlEnterCriticalSection", {block + kCsSection});
    M32(block + kCsLockCount) = M32(block + kCsSection + 16);
    M32(block + kCsRecursion) = M32(block + kCsSection + 20);
    create_thread(ctx, block + kCsHandle, 0x20380, block);
    while (M32(block + kCsStep) == 0) kcall(ctx, "NtYieldExecution", {});
    for (int i = 0; i < 20; ++i) kcall(ctx, "NtYieldExecution", {});  // it is blocked now, not running
    M32(block + kCsStep) = 2;
    kcall(ctx, "RtlLeaveCriticalSection", {block + kCsSection});
    for (int i = 0; i < 20; ++i) kcall(ctx, "NtYieldExecution", {});
    M32(block + kCsStep) = 3;
    kcall(ctx, "RtlLeaveCriticalSection", {block + kCsSection});
    kcall(ctx, "NtWaitForSingleObject", {M32(block + kCsHandle), 0, 0});
    M32(block + kCsEventState) = M32(block + kCsSection + 4);
    guest_ret(ctx, 4);
}
const GuestFunction r20300(0x20300, f_00020300), r20380(0x20380, f_00020380);

TEST(GuestThreads, CriticalSectionEnteredTwiceBlocksAnotherThreadUntilTheLastLeave) {
    const uint32_t block = galloc(80);
    ASSERT_TRUE(join_guest(start_guest(0x20300, block)));
    EXPECT_EQ(M32(block + kCsTryOwner), 1u);
    EXPECT_EQ(M32(block + kCsLockCount), 1u);
    EXPECT_EQ(M32(block + kCsRecursion), 2u);
    EXPECT_EQ(M32(block + kCsTryOther), 0u);
    EXPECT_EQ(M32(block + kCsOrder), 3u);
    EXPECT_EQ(M32(block + kCsOtherOwner), M32(block + kCsOtherKthread));
    EXPECT_EQ(int32_t(M32(block + kCsSection + 16)), -1);
    EXPECT_EQ(M32(block + kCsEventState), 0u);  // the uncontended leave did not signal
}

// ---- Mutant abandonment: a waiter blocked on a mutant whose owner ends gets 0x80 ----
enum : uint32_t { kMaMutant = 0, kMaReady = 4, kMaRecursive = 8, kMaRecursiveState = 12, kMaGo = 16,
                  kMaOwnerHandle = 20, kMaStatus = 24, kMaState = 28, kMaOwnerIsMe = 32, kMaAbandoned = 36,
                  kMaRelease = 40, kMaThreadWait = 44, kMaThreadWait2 = 48 };
void f_00020400(GuestContext* ctx) {  // owner: takes the mutant twice and ends holding it
    const uint32_t block = stack_arg(ctx, 0);
    kcall(ctx, "NtCreateMutant", {block + kMaMutant, 0, 1});
    M32(block + kMaRecursive) = kcall(ctx, "NtWaitForSingleObject", {M32(block + kMaMutant), 0, 0});
    M32(block + kMaRecursiveState) = M32(body_of(M32(block + kMaMutant)) + 4);
    M32(block + kMaReady) = 1;
    while (M32(block + kMaGo) == 0) kcall(ctx, "NtYieldExecution", {});
    guest_ret(ctx, 4);
}
void f_00020440(GuestContext* ctx) {  // waiter
    const uint32_t block = stack_arg(ctx, 0);
    create_thread(ctx, block + kMaOwnerHandle, 0x20400, block);
    while (M32(block + kMaReady) == 0) kcall(ctx, "NtYieldExecution", {});
    M32(block + kMaGo) = 1;  // the owner can run again only once this thread blocks and gives up the token
    M32(block + kMaStatus) = kcall(ctx, "NtWaitForSingleObject", {M32(block + kMaMutant), 0, 0});
    const uint32_t mutant = body_of(M32(block + kMaMutant));
    M32(block + kMaState) = M32(mutant + 4);
    M32(block + kMaOwnerIsMe) = M32(mutant + 24) == self_kthread(ctx);
    M32(block + kMaAbandoned) = M8(mutant + 28);
    M32(block + kMaRelease) = kcall(ctx, "NtReleaseMutant", {M32(block + kMaMutant), 0});
    M32(block + kMaThreadWait) = kcall(ctx, "NtWaitForSingleObject", {M32(block + kMaOwnerHandle), 0, 0});
    M32(block + kMaThreadWait2) = kcall(ctx, "NtWaitForSingleObject", {M32(block + kMaOwnerHandle), 0, 0});
    guest_ret(ctx, 4);
}
const GuestFunction r20400(0x20400, f_00020400), r20440(0x20440, f_00020440);

TEST(GuestThreads, WaiterOnAMutantWhoseOwnerEndsGetsItAbandoned) {
    const uint32_t block = galloc(64);
    ASSERT_TRUE(join_guest(start_guest(0x20440, block)));
    EXPECT_EQ(M32(block + kMaRecursive), 0u);
    EXPECT_EQ(int32_t(M32(block + kMaRecursiveState)), -1);
    EXPECT_EQ(M32(block + kMaStatus), 0x80u);
    EXPECT_EQ(M32(block + kMaState), 0u);
    EXPECT_EQ(M32(block + kMaOwnerIsMe), 1u);
    EXPECT_EQ(M32(block + kMaAbandoned), 0u);
    EXPECT_EQ(M32(block + kMaRelease), 0u);
    EXPECT_EQ(M32(block + kMaThreadWait), 0u);
    EXPECT_EQ(M32(block + kMaThreadWait2), 0u);
}

// ---- User APCs delivered on alertable waits ----
enum : uint32_t { kApEvent = 0, kApReady = 4, kApStatus1 = 8, kApMarkAtReturn = 12, kApMark = 16, kApSecond = 20,
                  kApQueued = 24, kApKernelMode = 28, kApStatus2 = 32, kApStateAfter = 36, kApOnThread = 40,
                  kApNotAlertable = 44 };
void f_00020580(GuestContext* ctx) {  // APC routine: stdcall (block, a, b)
    const uint32_t block = stack_arg(ctx, 0);
    M32(block + kApMark) += stack_arg(ctx, 1) * stack_arg(ctx, 2);
    M32(block + kApOnThread) = kcall(ctx, "KeGetCurrentThread", {});
    guest_ret(ctx, 12);
}
void f_00020500(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    kcall(ctx, "NtCreateEvent", {block + kApEvent, 0, 1, 0});
    const uint32_t event = body_of(M32(block + kApEvent));
    M32(block + kApReady) = 1;
    M32(block + kApStatus1) = kcall(ctx, "KeWaitForSingleObject", {event, 0, 1, 1, 0});
    M32(block + kApMarkAtReturn) = M32(block + kApMark);
    M32(block + kApSecond) = 1;
    while (M32(block + kApQueued) == 0) kcall(ctx, "NtYieldExecution", {});
    // Kernel mode, and user mode without alerts, ignore the queued APC and take the event.
    kcall(ctx, "KeSetEvent", {event, 0, 0});
    M32(block + kApKernelMode) = kcall(ctx, "KeWaitForSingleObject", {event, 0, 0, 1, 0});
    kcall(ctx, "KeSetEvent", {event, 0, 0});
    M32(block + kApNotAlertable) = kcall(ctx, "KeWaitForSingleObject", {event, 0, 1, 0, 0});
    kcall(ctx, "KeSetEvent", {event, 0, 0});
    M32(block + kApStatus2) = kcall(ctx, "KeWaitForSingleObject", {event, 0, 1, 1, 0});
    M32(block + kApStateAfter) = M32(event + 4);
    guest_ret(ctx, 4);
}
const GuestFunction r20500(0x20500, f_00020500), r20580(0x20580, f_00020580);

TEST(GuestThreads, UserApcsRunOnTheAlertableWaitThatTheyEnd) {
    const uint32_t block = galloc(64);
    auto* t = start_guest(0x20500, block);
    ASSERT_NE(t, nullptr);
    while (M32(block + kApReady) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const uint32_t event = body_of(M32(block + kApEvent));
    while (k::waiter_count(event) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_TRUE(k::queue_user_apc(t, 0x20580, block, 6, 7));
    while (M32(block + kApSecond) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_TRUE(k::queue_user_apc(t, 0x20580, block, 10, 10));
    M32(block + kApQueued) = 1;
    ASSERT_TRUE(join_guest(t));
    EXPECT_EQ(M32(block + kApStatus1), kUserApc);
    EXPECT_EQ(M32(block + kApMarkAtReturn), 42u);
    EXPECT_EQ(M32(block + kApKernelMode), 0u);
    EXPECT_EQ(M32(block + kApNotAlertable), 0u);
    EXPECT_EQ(M32(block + kApStatus2), kUserApc);
    EXPECT_EQ(M32(block + kApMark), 142u);
    EXPECT_EQ(M32(block + kApStateAfter), 1u);  // the APC ended the wait; the event was not taken
    EXPECT_EQ(M32(block + kApOnThread), kthread_of(t));
    EXPECT_FALSE(k::queue_user_apc(t, 0x20580, block, 1, 1));  // an ended thread takes no APC
    EXPECT_FALSE(k::queue_user_apc(nullptr, 0x20580, block, 1, 1));
}

// ---- A thread that ends inside a user APC of a wait by handle leaves the object's references ----
enum : uint32_t { kEaHandle = 0, kEaReady = 4 };
void f_00020C80(GuestContext* ctx) {  // APC routine: ends the thread
    kcall(ctx, "PsTerminateSystemThread", {7});
}
void f_00020C00(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    kcall(ctx, "NtCreateEvent", {block + kEaHandle, 0, 1, 0});
    M32(block + kEaReady) = 1;
    kcall(ctx, "NtWaitForSingleObject", {M32(block + kEaHandle), 1, 0});
    guest_ret(ctx, 4);
}
const GuestFunction r20c00(0x20C00, f_00020C00), r20c80(0x20C80, f_00020C80);

TEST(GuestThreads, AThreadEndedByAnApcOfItsWaitLeavesNoReference) {
    const uint32_t block = galloc(16);
    auto* t = start_guest(0x20C00, block);
    ASSERT_NE(t, nullptr);
    while (M32(block + kEaReady) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const uint32_t event = body_of(M32(block + kEaHandle));
    while (k::waiter_count(event) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(k::queue_user_apc(t, 0x20C80, 0, 0, 0));
    ASSERT_TRUE(join_guest(t));
    HostCaller host;
    EXPECT_EQ(host.call("NtClose", {M32(block + kEaHandle)}), 0u);
    EXPECT_FALSE(k::object_record(event, nullptr)) << "the last close leaves the event alive";
}

// ---- A thread whose end its waiter has seen can no longer be suspended ----
enum : uint32_t { kEsHandle = 0, kEsPrevious = 4, kEsSuspended = 8, kEsOtherStatus = 12, kEsPreviousWritten = 16 };
constexpr uint32_t kEsRounds = 300;

void f_00020E00(GuestContext* ctx) { guest_ret(ctx, 4); }  // ends at once
void f_00020E40(GuestContext* ctx) {  // main: starts a thread, waits for its end, then tries to suspend it
    const uint32_t block = stack_arg(ctx, 0);
    for (uint32_t i = 0; i < kEsRounds; ++i) {
        kcall(ctx, "PsCreateSystemThreadEx", {block + kEsHandle, 0, 0x4000, 0, 0, 0x20E00, block, 0, 0, 0});
        const uint32_t handle = M32(block + kEsHandle);
        kcall(ctx, "NtWaitForSingleObject", {handle, 0, 0});
        M32(block + kEsPrevious) = 0xAAAAAAAAu;
        const uint32_t status = kcall(ctx, "NtSuspendThread", {handle, block + kEsPrevious});
        if (status == 0) {
            M32(block + kEsSuspended) += 1;
            kcall(ctx, "NtResumeThread", {handle, 0});
        } else if (status != 0xC000004Bu) {
            M32(block + kEsOtherStatus) = status;
        }
        if (M32(block + kEsPrevious) != 0xAAAAAAAAu) M32(block + kEsPreviousWritten) += 1;
        kcall(ctx, "NtClose", {handle});
    }
    guest_ret(ctx, 4);
}
const GuestFunction r20e00(0x20E00, f_00020E00), r20e40(0x20E40, f_00020E40);

TEST(GuestThreads, SuspendingAThreadWhoseEndAWaitReportedFailsAsTerminating) {
    // The waiter is woken while the ended thread still holds the token and gets the token right after
    // it, often before the ended thread's host side has finished.
    const uint32_t block = galloc(32);
    auto* main = start_guest(0x20E40, block);
    ASSERT_TRUE(join_guest(main, 60000));
    EXPECT_EQ(M32(block + kEsSuspended), 0u) << "rounds in which an ended thread was suspended";
    EXPECT_EQ(M32(block + kEsOtherStatus), 0u);
    EXPECT_EQ(M32(block + kEsPreviousWritten), 0u) << "a failed suspension writes no previous count";
}

// ---- Interrupts queue DPCs; the DPC routine wakes the guest ----
enum : uint32_t { kIrInterrupt = 0 /* 32 bytes */, kIrDpc = 32 /* 28 */, kIrEvent = 60, kIrConnect = 64,
                  kIrConnectAgain = 68, kIrReady = 72, kIrIsrIrql = 76, kIrIsrCount = 80, kIrInsert = 84,
                  kIrDpcActive = 88, kIrArg1 = 92, kIrArg2 = 96, kIrDpcIrql = 100, kIrDpcCount = 104,
                  kIrWait = 108, kIrIsrArgs = 112, kIrSync = 116, kIrSyncIrql = 120 };
void f_00020680(GuestContext* ctx) {  // ISR: stdcall (interrupt, context)
    const uint32_t block = stack_arg(ctx, 1);
    M32(block + kIrIsrArgs) = stack_arg(ctx, 0) == block + kIrInterrupt;
    M32(block + kIrIsrIrql) = M8(ctx->fs_base + 0x24);
    M32(block + kIrIsrCount) += 1;
    M32(block + kIrInsert) = kcall(ctx, "KeInsertQueueDpc", {block + kIrDpc, 0x11, 0x22});
    guest_ret(ctx, 8);
}
void f_000206C0(GuestContext* ctx) {  // DPC routine: stdcall (dpc, context, argument1, argument2)
    const uint32_t block = stack_arg(ctx, 1);
    M32(block + kIrDpcActive) = M32(ctx->fs_base + 0x58);
    M32(block + kIrArg1) = stack_arg(ctx, 2);
    M32(block + kIrArg2) = stack_arg(ctx, 3);
    M32(block + kIrDpcIrql) = M8(ctx->fs_base + 0x24);
    M32(block + kIrDpcCount) += 1;
    kcall(ctx, "KeSetEvent", {body_of(M32(block + kIrEvent)), 0, 0});
    guest_ret(ctx, 16);
}
void f_00020700(GuestContext* ctx) {  // synchronised routine: stdcall (context)
    const uint32_t block = stack_arg(ctx, 0);
    M32(block + kIrSyncIrql) = M8(ctx->fs_base + 0x24);
    ctx->r[EAX] = 0x1234;
    guest_ret(ctx, 4);
}
void f_00020600(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    kcall(ctx, "KeInitializeInterrupt", {block + kIrInterrupt, 0x20680, block, 51, 6, 0, 0});
    M32(block + kIrConnect) = kcall(ctx, "KeConnectInterrupt", {block + kIrInterrupt});
    M32(block + kIrConnectAgain) = kcall(ctx, "KeConnectInterrupt", {block + kIrInterrupt});
    kcall(ctx, "KeInitializeDpc", {block + kIrDpc, 0x206C0, block});
    kcall(ctx, "NtCreateEvent", {block + kIrEvent, 0, 1, 0});
    M32(block + kIrSync) = kcall(ctx, "KeSynchronizeExecution", {block + kIrInterrupt, 0x20700, block});
    M32(block + kIrReady) = 1;
    M32(block + kIrWait) = kcall(ctx, "NtWaitForSingleObject", {M32(block + kIrEvent), 0, 0});
    guest_ret(ctx, 4);
}
const GuestFunction r20600(0x20600, f_00020600), r20680(0x20680, f_00020680), r206c0(0x206C0, f_000206C0),
    r20700(0x20700, f_00020700);

TEST(GuestThreads, InterruptFromAHostThreadRunsTheIsrWhichQueuesADpcThatWakesTheGuest) {
    const uint32_t block = galloc(128);
    auto* t = start_guest(0x20600, block);
    ASSERT_NE(t, nullptr);
    while (M32(block + kIrReady) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::thread device([] { k::raise_interrupt(51); });
    device.join();
    ASSERT_TRUE(join_guest(t));
    EXPECT_EQ(M32(block + kIrConnect), 1u);
    EXPECT_EQ(M32(block + kIrConnectAgain), 0u);
    EXPECT_EQ(M32(block + kIrSync), 0x34u);
    EXPECT_EQ(M32(block + kIrSyncIrql), 6u);
    EXPECT_EQ(M32(block + kIrIsrArgs), 1u);
    EXPECT_EQ(M32(block + kIrIsrIrql), 6u);
    EXPECT_EQ(M32(block + kIrIsrCount), 1u);
    EXPECT_EQ(M32(block + kIrInsert), 1u);
    EXPECT_EQ(M32(block + kIrDpcActive), 1u);
    EXPECT_EQ(M32(block + kIrArg1), 0x11u);
    EXPECT_EQ(M32(block + kIrArg2), 0x22u);
    EXPECT_EQ(M32(block + kIrDpcIrql), 2u);
    EXPECT_EQ(M32(block + kIrDpcCount), 1u);
    EXPECT_EQ(M32(block + kIrWait), 0u);
    EXPECT_EQ(M32(block + kIrInterrupt + 20), 1u);  // ServiceCount

    // Raised three times while the token is held elsewhere: serviced once.
    zr4rt::token::acquire();
    for (int i = 0; i < 3; ++i) k::raise_interrupt(51);
    zr4rt::token::release();
    for (int i = 0; i < 20000 && M32(block + kIrInterrupt + 20) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (int i = 0; i < 20000 && k::dpc_work_pending(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(M32(block + kIrInterrupt + 20), 2u);
    EXPECT_EQ(M32(block + kIrIsrCount), 2u);

    // Disconnected: nothing runs, and disconnecting again reports it was not connected.
    HostCaller host;
    EXPECT_EQ(host.call("KeDisconnectInterrupt", {block + kIrInterrupt}), 1u);
    EXPECT_EQ(host.call("KeDisconnectInterrupt", {block + kIrInterrupt}), 0u);
    EXPECT_EQ(k::interrupt_for_vector(51), 0u);
    EXPECT_FALSE(k::service_interrupt_here(host.ctx, 51));
}

// ---- An interrupt serviced on the interrupted thread's own context ----
// The routine runs CLI or STI and returns; the processor's return from the interrupt puts the interrupted
// code's flags back, so that code goes on with its own interrupt flag, for the scheduler as for PUSHFD.
enum : uint32_t { kIhInterrupt = 0 /* 32 bytes */, kIhIfAtInterrupt = 32, kIhServiced = 36, kIhIfAfter = 40,
                  kIhYielded = 44, kIhIsrRan = 48 };
constexpr uint32_t kIhVector = 52;
void f_00021000(GuestContext* ctx) {  // ISR: stdcall (interrupt, context); flips the interrupt flag
    const uint32_t block = stack_arg(ctx, 1);
    M32(block + kIhIsrRan) += 1;
    zr4_privileged(ctx, 0x21004, (ctx->eflags & 0x200) != 0 ? "Cli" : "Sti");
    guest_ret(ctx, 8);
}
void f_00021040(GuestContext* ctx) {  // the interrupted thread: stdcall (block)
    namespace token = zr4rt::token;
    const uint32_t block = stack_arg(ctx, 0);
    kcall(ctx, "KeInitializeInterrupt", {block + kIhInterrupt, 0x21000, block, kIhVector, 6, 0, 0});
    kcall(ctx, "KeConnectInterrupt", {block + kIhInterrupt});
    if (M32(block + kIhIfAtInterrupt) == 0) zr4_privileged(ctx, 0x21044, "Cli");
    M32(block + kIhServiced) = k::service_interrupt_here(*ctx, kIhVector);
    M32(block + kIhIfAfter) = (zr4_eflags_get(ctx) >> 9) & 1;

    M32(block + kIhYielded) = zr4test::yields_at_safepoints(ctx, 0x21048) ? 1 : 0;
    kcall(ctx, "KeDisconnectInterrupt", {block + kIhInterrupt});
    guest_ret(ctx, 4);
}
const GuestFunction r21000(0x21000, f_00021000), r21040(0x21040, f_00021040);

TEST(GuestThreads, AnInterruptServicedHereLeavesTheInterruptedThreadItsInterruptFlag) {
    for (uint32_t if_at_interrupt : {1u, 0u}) {
        SCOPED_TRACE(if_at_interrupt ? "interrupts on, the routine runs CLI" : "interrupts off, the routine runs STI");
        const uint32_t block = galloc(64);
        M32(block + kIhIfAtInterrupt) = if_at_interrupt;
        auto* t = start_guest(0x21040, block);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(join_guest(t));
        ASSERT_EQ(M32(block + kIhServiced), 1u);
        ASSERT_EQ(M32(block + kIhIsrRan), 1u);
        EXPECT_EQ(M32(block + kIhIfAfter), if_at_interrupt) << "PUSHFD after the interrupt";
        EXPECT_EQ(M32(block + kIhYielded), if_at_interrupt)
            << "a waiting thread gets the token exactly when interrupts are on";
    }
}

// ---- An interrupt serviced on the DPC thread ----
// The routine runs CLI and STD and returns; as on any thread, the return from the interrupt puts the DPC
// thread's own flags back, so the DPC it queued runs with interrupts on and the direction flag clear.
enum : uint32_t { kIdInterrupt = 0 /* 32 bytes */, kIdDpc = 32 /* 28 */, kIdEvent = 60, kIdReady = 64,
                  kIdIsrRan = 68, kIdDpcIf = 72, kIdDpcDf = 76, kIdDpcMirror = 80, kIdWait = 84 };
constexpr uint32_t kIdVector = 54;
void f_00021100(GuestContext* ctx) {  // ISR: stdcall (interrupt, context)
    const uint32_t block = stack_arg(ctx, 1);
    M32(block + kIdIsrRan) += 1;
    zr4_privileged(ctx, 0x21104, "Cli");
    ctx->df = 1;
    kcall(ctx, "KeInsertQueueDpc", {block + kIdDpc, 0, 0});
    guest_ret(ctx, 8);
}
void f_00021140(GuestContext* ctx) {  // DPC routine: stdcall (dpc, context, argument1, argument2)
    const uint32_t block = stack_arg(ctx, 1);
    const uint32_t flags = zr4_eflags_get(ctx);
    M32(block + kIdDpcIf) = (flags >> 9) & 1;
    M32(block + kIdDpcDf) = (flags >> 10) & 1;
    M32(block + kIdDpcMirror) = zr4rt::token::current_state()->interrupts_enabled;
    kcall(ctx, "KeSetEvent", {body_of(M32(block + kIdEvent)), 0, 0});
    guest_ret(ctx, 16);
}
void f_00021180(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    kcall(ctx, "KeInitializeInterrupt", {block + kIdInterrupt, 0x21100, block, kIdVector, 6, 0, 0});
    kcall(ctx, "KeConnectInterrupt", {block + kIdInterrupt});
    kcall(ctx, "KeInitializeDpc", {block + kIdDpc, 0x21140, block});
    kcall(ctx, "NtCreateEvent", {block + kIdEvent, 0, 1, 0});
    M32(block + kIdReady) = 1;
    M32(block + kIdWait) = kcall(ctx, "NtWaitForSingleObject", {M32(block + kIdEvent), 0, 0});
    kcall(ctx, "KeDisconnectInterrupt", {block + kIdInterrupt});
    guest_ret(ctx, 4);
}
const GuestFunction r21100(0x21100, f_00021100), r21140(0x21140, f_00021140), r21180(0x21180, f_00021180);

TEST(GuestThreads, AnInterruptServicedOnTheDpcThreadLeavesItsFlagsToTheDpcsThatFollow) {
    const uint32_t block = galloc(96);
    auto* t = start_guest(0x21180, block);
    ASSERT_NE(t, nullptr);
    while (M32(block + kIdReady) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::thread device([] { k::raise_interrupt(kIdVector); });
    device.join();
    ASSERT_TRUE(join_guest(t));
    ASSERT_EQ(M32(block + kIdIsrRan), 1u);
    ASSERT_EQ(M32(block + kIdWait), 0u);
    EXPECT_EQ(M32(block + kIdDpcIf), 1u) << "PUSHFD in the DPC routine";
    EXPECT_EQ(M32(block + kIdDpcMirror), 1u) << "the DPC thread's interrupt-flag mirror";
    EXPECT_EQ(M32(block + kIdDpcDf), 0u) << "the direction flag in the DPC routine";
}

}  // namespace

namespace {

// ---- The calling thread's pseudo-handle and the wait-state log ----
enum : uint32_t { kPhStatus = 0, kPhObject = 4, kPhKthread = 8, kPhMismatch = 12, kPhMismatchOut = 16,
                  kPhEvent = 20, kPhReady = 24 };
void f_00020A80(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    M32(block + kPhKthread) = self_kthread(ctx);
    M32(block + kPhStatus) = kcall(ctx, "ObReferenceObjectByHandle",
                                   {0xFFFFFFFEu, k::object_type_va(k::kObThread), block + kPhObject});
    M32(block + kPhMismatchOut) = 0x5555;
    M32(block + kPhMismatch) = kcall(ctx, "ObReferenceObjectByHandle",
                                     {0xFFFFFFFEu, k::object_type_va(k::kObEvent), block + kPhMismatchOut});
    kcall(ctx, "NtCreateEvent", {block + kPhEvent, 0, 0, 0});
    M32(block + kPhReady) = 1;
    kcall(ctx, "NtWaitForSingleObject", {M32(block + kPhEvent), 0, 0});
    guest_ret(ctx, 4);
}
const GuestFunction r20a80(0x20A80, f_00020A80);

TEST(GuestThreads, PseudoHandleNamesTheCallingThreadAndTheWaitLogListsItsWait) {
    const std::string log_path = ::testing::TempDir() + "kobj_wait_state.log";
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(log_path, error)) << error;
    const uint32_t block = galloc(32);
    auto* t = start_guest(0x20A80, block);
    ASSERT_NE(t, nullptr);
    while (M32(block + kPhReady) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const uint32_t event = body_of(M32(block + kPhEvent));
    while (k::waiter_count(event) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    k::log_wait_state();
    HostCaller host;
    host.call("NtSetEvent", {M32(block + kPhEvent), 0});
    ASSERT_TRUE(join_guest(t));
    zr4rt::log_close();

    EXPECT_EQ(M32(block + kPhStatus), 0u);
    EXPECT_EQ(M32(block + kPhObject), M32(block + kPhKthread));
    EXPECT_EQ(M32(block + kPhMismatch), kTypeMismatch);
    EXPECT_EQ(M32(block + kPhMismatchOut), 0u);
    k::ObjectRecord record;
    ASSERT_TRUE(k::object_record(M32(block + kPhKthread), &record));
    EXPECT_EQ(record.type_index, k::kObThread);
    EXPECT_FALSE(record.has_header);
    EXPECT_GE(record.pointer_count, 1);
    // Dropping every reference never deletes a thread object.
    for (int i = 0; i < 4; ++i) k::ob_dereference(M32(block + kPhKthread));
    EXPECT_TRUE(k::object_record(M32(block + kPhKthread), nullptr));

    const std::string log = [&] {
        std::FILE* f = std::fopen(log_path.c_str(), "r");
        std::string text;
        char buffer[512];
        while (f != nullptr && std::fgets(buffer, sizeof buffer, f) != nullptr) text += buffer;
        if (f != nullptr) std::fclose(f);
        return text;
    }();
    char waits[200];
    std::snprintf(waits, sizeof waits, "waits:   thread %u (start 0x020a80) waits on 0x%08x (type 0, state 0) of 1; stack:",
                  zr4rt::thread::thread_id_of(t), event);
    EXPECT_NE(log.find("waits: 1 objects with blocked waiters"), std::string::npos) << log;
    EXPECT_NE(log.find(waits), std::string::npos) << log;
    // The waiter is registered a moment before the thread hands the token on, so the line may show either.
    char thread_line[160];
    std::snprintf(thread_line, sizeof thread_line, "waits: thread %u (start 0x020a80) token ",
                  zr4rt::thread::thread_id_of(t));
    const size_t at = log.find(thread_line);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string rest = log.substr(at + std::strlen(thread_line), log.find('\n', at) - at - std::strlen(thread_line));
    EXPECT_TRUE(rest.rfind("0 irql 0 in_runtime 1 suspend 0;", 0) == 0 ||
                rest.rfind("1 irql 0 in_runtime 1 suspend 0;", 0) == 0)
        << log;
}

// The wait log reads a waiting thread's stack words up from its stack pointer: a page above the waiting frame
// that the game made no-access ends the list instead of faulting. The thread waits below a 4 KiB frame of
// locals, so the page above its stack pointer is one it does not touch while it waits.
void f_00020D00(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    M32(block + kPhKthread) = self_kthread(ctx);
    kcall(ctx, "NtCreateEvent", {block + kPhEvent, 0, 0, 0});
    ctx->r[ESP] -= 0x1000;
    M32(block + kPhReady) = 1;
    kcall(ctx, "NtWaitForSingleObject", {M32(block + kPhEvent), 0, 0});
    ctx->r[ESP] += 0x1000;
    guest_ret(ctx, 4);
}
const GuestFunction r20d00(0x20D00, f_00020D00);

// The page goes unreadable in two ways: the game makes it no-access, or, since the log runs on the
// vertical-blank thread while guest threads go on, it goes away between the allocator's answer and the load
// (a thread ending and its stack freed), for which taking the host mapping away behind the allocator's record
// stands in. Either way the list ends there and nothing faults.
TEST(GuestThreads, WaitLogStopsAtAnUnreadablePageAboveTheWaitingFrame) {
    HostCaller host;
    const struct {
        const char* how;
        std::function<void(uint32_t)> hide, show;
    } cases[] = {
        {"made no-access by the game",
         [&](uint32_t page) {
             host.call("MmSetAddressProtect", {page, 0x1000, 0x01});
             ASSERT_EQ(host.call("MmQueryAddressProtect", {page}), 0x01u);
         },
         [&](uint32_t page) { host.call("MmSetAddressProtect", {page, 0x1000, 0x04}); }},
        {"gone under the allocator's answer",
         [](uint32_t page) { ASSERT_EQ(::mprotect(zr4_mem + page, 0x1000, PROT_NONE), 0); },
         [](uint32_t page) { ASSERT_EQ(::mprotect(zr4_mem + page, 0x1000, PROT_READ | PROT_WRITE), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const uint32_t block = galloc(32);
        auto* t = start_guest(0x20D00, block);
        ASSERT_NE(t, nullptr);
        while (M32(block + kPhReady) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        const uint32_t event = body_of(M32(block + kPhEvent));
        while (k::waiter_count(event) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        const uint32_t esp = zr4rt::thread::context_of(t)->r[ESP];
        const uint32_t above = (esp & ~0xFFFu) + 0x1000;
        ASSERT_LT(above - esp, 1000u);  // the log reads up to 1020 bytes
        c.hide(above);
        k::log_wait_state();
        c.show(above);
        host.call("NtSetEvent", {M32(block + kPhEvent), 0});
        ASSERT_TRUE(join_guest(t));
    }
}

}  // namespace

namespace {

// ---- Order of work on the DPC thread: an interrupt raised while a DPC runs waits for the DPC queue ----
enum : uint32_t { kOrInterrupt = 0 /* 24 */, kOrDpc1 = 32 /* 28 */, kOrDpc2 = 64 /* 28 */, kOrSequence = 96,
                  kOrIsrAt = 100, kOrDpc1At = 104, kOrDpc2At = 108 };
constexpr uint32_t kOrderVector = 54;
void f_00020B00(GuestContext* ctx) {  // ISR: (interrupt, block)
    const uint32_t block = stack_arg(ctx, 1);
    M32(block + kOrIsrAt) = ++M32(block + kOrSequence);
    guest_ret(ctx, 8);
}
void f_00020B40(GuestContext* ctx) {  // first DPC: raises the interrupt and queues the second DPC
    const uint32_t block = stack_arg(ctx, 1);
    M32(block + kOrDpc1At) = ++M32(block + kOrSequence);
    k::raise_interrupt(kOrderVector);  // as a device thread would, while this DPC runs
    kcall(ctx, "KeInsertQueueDpc", {block + kOrDpc2, 0, 0});
    guest_ret(ctx, 16);
}
void f_00020B80(GuestContext* ctx) {  // second DPC
    const uint32_t block = stack_arg(ctx, 1);
    M32(block + kOrDpc2At) = ++M32(block + kOrSequence);
    guest_ret(ctx, 16);
}
const GuestFunction r20b00(0x20B00, f_00020B00), r20b40(0x20B40, f_00020B40), r20b80(0x20B80, f_00020B80);

TEST(GuestThreads, InterruptRaisedWhileADpcRunsWaitsUntilTheDpcQueueIsEmpty) {
    HostCaller host;
    const uint32_t block = galloc(128);
    host.call("KeInitializeInterrupt", {block + kOrInterrupt, 0x20B00, block, kOrderVector, 5, 0, 0});
    ASSERT_EQ(host.call("KeConnectInterrupt", {block + kOrInterrupt}), 1u);
    host.call("KeInitializeDpc", {block + kOrDpc1, 0x20B40, block});
    host.call("KeInitializeDpc", {block + kOrDpc2, 0x20B80, block});
    host.call("KeInsertQueueDpc", {block + kOrDpc1, 0, 0});
    for (int i = 0; i < 50000 && M32(block + kOrSequence) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(M32(block + kOrDpc1At), 1u);
    EXPECT_EQ(M32(block + kOrDpc2At), 2u);
    EXPECT_EQ(M32(block + kOrIsrAt), 3u);
    host.call("KeDisconnectInterrupt", {block + kOrInterrupt});
}

}  // namespace
