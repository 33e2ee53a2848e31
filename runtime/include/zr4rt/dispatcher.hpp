// Kernel dispatcher objects (events, semaphores, mutants, timers and thread objects) and the waits on
// them. The signal state lives in the guest's own dispatcher headers, so guest code that reads them sees
// what the runtime sees; who waits on what, which mutants a thread owns and its queued user APCs live on
// the host under the dispatcher lock.
//
// Lock order: the execution token, then the dispatcher lock. Nothing waits for the token while holding
// the dispatcher lock, and the object-manager lock is never held together with it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "zr4rt/guest.h"

namespace zr4rt {

struct GuestThread;

namespace kernel {

// Dispatcher header Type values.
enum DispatcherType : uint8_t {
    kNotificationEvent = 0,
    kSynchronizationEvent = 1,
    kMutantObject = 2,
    kSemaphoreObject = 5,
    kThreadObject = 6,
    kNotificationTimer = 8,
    kSynchronizationTimer = 9,
};

// Offsets in the dispatcher header and the bodies that follow it.
inline constexpr uint32_t kHeaderType = 0, kHeaderAbsolute = 1, kHeaderSize = 2, kHeaderInserted = 3;
inline constexpr uint32_t kHeaderSignalState = 4, kHeaderWaitListFlink = 8, kHeaderWaitListBlink = 12;
inline constexpr uint32_t kSemaphoreLimit = 16;
inline constexpr uint32_t kMutantListFlink = 16, kMutantListBlink = 20, kMutantOwner = 24, kMutantAbandoned = 28;

// NT statuses of this unit.
inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusAbandoned = 0x80;
inline constexpr uint32_t kStatusUserApc = 0xC0;
inline constexpr uint32_t kStatusTimeout = 0x102;
inline constexpr uint32_t kStatusObjectNameExists = 0x40000000u;
inline constexpr uint32_t kStatusInvalidHandle = 0xC0000008u;
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
inline constexpr uint32_t kStatusObjectTypeMismatch = 0xC0000024u;
inline constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034u;
inline constexpr uint32_t kStatusMutantNotOwned = 0xC0000046u;
inline constexpr uint32_t kStatusSemaphoreLimitExceeded = 0xC0000047u;
inline constexpr uint32_t kStatusInsufficientResources = 0xC000009Au;

// The longest wait or timer interval, in 100 ns units (a hundred years of 365 days).
inline constexpr int64_t kMaxInterval100ns = 0x7009D32DA30000LL;

// One wait in progress, on the waiting thread's stack.
struct Waiter {
    const uint32_t* objects = nullptr;
    uint32_t count = 0;
    bool wait_all = false;
    uint32_t thread_id = 0;
    bool done = false;
    uint32_t status = 0;
    std::condition_variable cv;

    // Takes the objects if the wait can end now (caller holds the dispatcher lock); sets status.
    bool try_satisfy();
    // Ends the wait: unregisters it, stores the status and wakes its thread (dispatcher lock held).
    void complete(uint32_t status);
};

struct UserApc {
    uint32_t routine = 0;
    uint32_t argument1 = 0;
    uint32_t argument2 = 0;
    uint32_t argument3 = 0;
};

struct ThreadWaitRecord {
    std::deque<UserApc> apcs;
    Waiter* alertable_waiter = nullptr;
    std::vector<uint32_t> owned_mutants;
};

// The one lock behind all signal state, waiters, thread records, DPC queues and timer tables.
std::mutex& dispatcher_lock();
// The waiting thread's identity: its KTHREAD VA, or a per-host-thread pseudo id (0xFFFC0000 + 4 n).
uint32_t current_thread_id();
// The record of a thread id, created on first use (dispatcher lock held).
ThreadWaitRecord& thread_record(uint32_t thread_id);

int32_t signal_object(uint32_t object);
int32_t pulse_object(uint32_t object);
uint32_t release_semaphore(uint32_t semaphore, int32_t count, int32_t* previous);
uint32_t release_mutant(uint32_t mutant, int32_t* previous);
void init_mutant(uint32_t mutant, bool initial_owner);
// Dispatcher lock held by the caller for these three.
void wake_waiters(uint32_t object);
bool satisfy_object(uint32_t object, uint32_t thread_id);
// Whether the object can be taken by the thread now.
bool object_available(uint32_t object, uint32_t thread_id);

// The interrupt object connected to a vector, 0 when none.
uint32_t interrupt_for_vector(uint32_t vector);

// The wait core. timeout: null for none, else 100 ns units (negative relative, else absolute system
// time). Returns a wait status (index, 0x80 + index, 0xC0 or 0x102).
uint32_t wait_for_objects(GuestContext& ctx, const uint32_t* objects, uint32_t count, bool wait_all, bool alertable,
                          uint8_t wait_mode, const int64_t* timeout);
// The same over handles; timeout_address is the guest address of the timeout, 0 for none. A bad handle
// returns its status without waiting.
uint32_t wait_for_handles(GuestContext& ctx, const uint32_t* handles, uint32_t count, bool wait_all, uint8_t wait_mode,
                          bool alertable, uint32_t timeout_address);
bool queue_user_apc(GuestThread* thread, uint32_t routine, uint32_t a1, uint32_t a2, uint32_t a3);
uint32_t waiter_count(uint32_t object);
void log_wait_state();
// A guest thread has ended (its KTHREAD already signalled): wakes its waiters, abandons its mutants and
// drops its queued APCs.
void thread_ended(GuestThread* thread);

// Guest critical sections (28 bytes: a synchronization event, LockCount, RecursionCount, OwningThread).
void critical_section_init(uint32_t section);
void critical_section_enter(GuestContext& ctx, uint32_t section);
bool critical_section_try_enter(uint32_t section);
void critical_section_leave(uint32_t section);

}  // namespace kernel

}  // namespace zr4rt
