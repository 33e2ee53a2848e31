// The wait core (one or many objects, wait-any or wait-all, deadlines, alerts and user APCs), the end
// of a guest thread as the waits see it, the wait exports, guest critical sections and the wait-state
// log.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/diag.hpp"
#include "kernel/kobj_internal.hpp"
#include "sched/clock.hpp"
#include "sched/thread.hpp"
#include "sched/token.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/objects.hpp"

namespace zr4rt {

namespace kernel {
namespace {

// The multiple-object exports reject counts above this value, and their stack arrays are sized to
// it.
constexpr uint32_t kMaxWaitObjects = 64;
constexpr uint32_t kCodeLow = 0x11000, kCodeHigh = 0x395000;

// Any other dispatcher type in a wait list is a fatal error (code 77) before the wait starts.
bool waitable_type(uint8_t type) {
    switch (type) {
        case kNotificationEvent:
        case kSynchronizationEvent:
        case kMutantObject:
        case kSemaphoreObject:
        case kThreadObject:
        case kNotificationTimer:
        case kSynchronizationTimer:
            return true;
        default:
            return false;
    }
}

// The relative interval in 100 ns units a timeout stands for, clamped to 0 .. a hundred years. The difference
// is taken in 128 bits: the guest may have moved its clock to either end of the i64 range.
int64_t interval_100ns(int64_t timeout) {
    // A negative timeout is relative; a positive one is an absolute system time. For example,
    // -10000 gives 10000 units (1 ms), and an absolute time already past gives 0. Negating
    // INT64_MIN, or subtracting across the whole range, overflows in 64 bits but not in 128.
    const __int128 r = timeout < 0 ? -__int128(timeout) : __int128(timeout) - clock::system_time();
    if (r < 0) return 0;
    if (r > kMaxInterval100ns) return kMaxInterval100ns;
    return int64_t(r);
}

// Runs the user APCs queued for the calling thread, oldest first, on its context; a wait that ended for
// them returns their status afterwards.
uint32_t deliver_user_apcs(GuestContext& ctx, uint32_t thread_id) {
    // Pops one APC at a time under the dispatcher lock and runs it with the lock released, so the
    // routine can wait or queue more APCs. The loop ends, returning kStatusUserApc, only once the
    // queue is empty. It runs on the thread's own context when there is one.
    GuestThread* self = thread::current();
    std::mutex& lock_ref = dispatcher_lock();
    for (;;) {
        UserApc apc;
        {
            std::lock_guard<std::mutex> lock(lock_ref);
            ThreadRecords& records = thread_records();
            auto record = records.find(thread_id);
            if (record == records.end() || record->second.apcs.empty()) return kStatusUserApc;
            apc = record->second.apcs.front();
            record->second.apcs.pop_front();
        }
        GuestContext& apc_ctx = self != nullptr ? *thread::context_of(self) : ctx;
        call_guest(apc_ctx, apc.routine, {apc.argument1, apc.argument2, apc.argument3}, false);
    }
}

// The wait itself: its status, with user APCs that ended it still queued.
uint32_t wait_without_apcs(const uint32_t* objects, uint32_t count, bool wait_all, bool alertable, uint8_t wait_mode,
                           const int64_t* timeout) {
    // All objects are checked before any registration, so a bad entry never leaves a
    // half-registered waiter behind.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t type = g8(objects[i] + kHeaderType);
        if (!waitable_type(type)) {
            char text[120];
            std::snprintf(text, sizeof text, "%s: guest object 0x%08x has dispatcher type %u, which is not waitable",
                          "wait", objects[i], unsigned(type));
            fatal(77, text);
        }
    }
    Waiter waiter;
    waiter.objects = objects;
    waiter.count = count;
    waiter.wait_all = wait_all;
    waiter.thread_id = current_thread_id();
    // APCs end a wait only when it is alertable and wait_mode is 1; any other wait leaves them
    // queued.
    const bool sees_apcs = alertable && wait_mode == 1;
    using steady = std::chrono::steady_clock;
    steady::time_point deadline{};
    // The deadline is fixed once, so spurious wakeups do not extend it. For example, a timeout of
    // -5000000 gives now + 500 ms.
    if (timeout != nullptr) deadline = steady::now() + std::chrono::nanoseconds(interval_100ns(*timeout) * 100);

    std::mutex& lock_ref = dispatcher_lock();
    // Whether the wait blocks is settled here, under the lock: once registered, the waiter may be completed
    // by another thread at any moment, and only under the lock is its `done` safe to read. A thread that saw
    // it set without the lock could return and free the waiter while the completing thread still notifies it.
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(lock_ref);
        ThreadRecords& records = thread_records();
        auto record = records.find(waiter.thread_id);
        // Order of precedence: queued APCs come first, then objects that can already be satisfied,
        // then a deadline already past. A zero interval makes the deadline equal to now, so such a
        // wait is an immediate poll that times out.
        if (sees_apcs && record != records.end() && !record->second.apcs.empty()) {
            waiter.status = kStatusUserApc;
            waiter.done = true;
        } else if (count >= 1 && waiter.try_satisfy()) {
            waiter.done = true;
        } else if (timeout != nullptr && deadline <= steady::now()) {
            waiter.status = kStatusTimeout;
            waiter.done = true;
        } else {
            WaiterRegistry& registry = waiter_registry();
            // The waiter lives on this stack frame. It is reachable through the registry, and
            // through alertable_waiter, only until it is completed.
            for (uint32_t i = 0; i < count; ++i) registry[objects[i]].push_back(&waiter);
            if (sees_apcs) thread_record(waiter.thread_id).alertable_waiter = &waiter;
            registered = true;
        }
    }

    if (registered) {
        token::ReleasedScope released;
        token::note_blocking("a kernel wait");
        std::unique_lock<std::mutex> lock(lock_ref);
        while (!waiter.done) {
            if (timeout != nullptr) {
                waiter.cv.wait_until(lock, deadline);
                // A wakeup with the deadline reached completes the waiter here, under the lock,
                // with the timeout status. Any other wakeup without `done` set loops back to wait
                // again.
                if (!waiter.done && steady::now() >= deadline) waiter.complete(kStatusTimeout);
            } else {
                waiter.cv.wait(lock);
            }
        }
    }

    return waiter.status;
}

}  // namespace

// Runs queued APCs only after the wait has fully ended, and then reports kStatusUserApc instead of
// the wait's own status.
uint32_t wait_for_objects(GuestContext& ctx, const uint32_t* objects, uint32_t count, bool wait_all, bool alertable,
                          uint8_t wait_mode, const int64_t* timeout) {
    const uint32_t status = wait_without_apcs(objects, count, wait_all, alertable, wait_mode, timeout);
    return status == kStatusUserApc ? deliver_user_apcs(ctx, current_thread_id()) : status;
}

// Every handle is referenced before waiting. The first one that fails drops the references already
// taken and returns that status, with no wait. The timeout is read from guest memory once, before
// blocking.
uint32_t wait_for_handles(GuestContext& ctx, const uint32_t* handles, uint32_t count, bool wait_all, uint8_t wait_mode,
                          bool alertable, uint32_t timeout_address) {
    std::vector<uint32_t> objects;
    objects.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t object = 0;
        const uint32_t status = reference_by_handle(handles[i], 0, &object, nullptr);
        if (status != 0) {
            for (uint32_t taken : objects) ob_dereference(taken);
            return status;
        }
        objects.push_back(object);
    }
    int64_t timeout = 0;
    if (timeout_address != 0) timeout = int64_t(g64(timeout_address));
    const uint32_t status =
        wait_without_apcs(objects.data(), count, wait_all, alertable, wait_mode, timeout_address != 0 ? &timeout : nullptr);
    // The references go before any APC runs: an APC routine may end the thread, which never comes back
    // here, and the objects would then never be freed.
    for (uint32_t object : objects) ob_dereference(object);
    // So is the list itself: the frame that would free it is abandoned along with the thread.
    std::vector<uint32_t>().swap(objects);
    return status == kStatusUserApc ? deliver_user_apcs(ctx, current_thread_id()) : status;
}

// Returns false for a null or terminated thread. Only an alertable wait already in progress is
// woken; otherwise the APC waits in the queue until the next alertable wait finds it before
// blocking.
bool queue_user_apc(GuestThread* t, uint32_t routine, uint32_t a1, uint32_t a2, uint32_t a3) {
    if (t == nullptr || t->terminated.load() != 0) return false;
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    ThreadWaitRecord& record = thread_record(thread::kthread_of(t));
    record.apcs.push_back(UserApc{routine, a1, a2, a3});
    if (record.alertable_waiter != nullptr) record.alertable_waiter->complete(kStatusUserApc);
    return true;
}

uint32_t waiter_count(uint32_t object) {
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    WaiterRegistry& registry = waiter_registry();
    auto entry = registry.find(object);
    return entry == registry.end() ? 0 : uint32_t(entry->second.size());
}

// Wakes the waiters on the thread object itself. The owned-mutant list is copied before the record
// is erased. A mutant is released as abandoned (signalled, no owner, abandoned flag set) only if
// it is still a mutant owned by this thread.
void thread_ended(GuestThread* t) {
    const uint32_t kthread = thread::kthread_of(t);
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    wake_waiters(kthread);
    ThreadRecords& records = thread_records();
    auto record = records.find(kthread);
    if (record == records.end()) return;
    const std::vector<uint32_t> owned = record->second.owned_mutants;
    records.erase(record);
    for (uint32_t mutant : owned) {
        if (g8(mutant + kHeaderType) != kMutantObject || g32(mutant + kMutantOwner) != kthread) continue;
        pi32(mutant + kHeaderSignalState, 1);
        p32(mutant + kMutantOwner, 0);
        p8(mutant + kMutantAbandoned, 1);
        wake_waiters(mutant);
    }
}

namespace {

// Guest stack words from ESP upward that look like return addresses into the game's code.
std::string stack_text(const GuestContext& ctx) {
    // Scans at most 255 stack words and lists at most 12 matches. Each match is printed as six hex
    // digits.
    std::string text;
    uint32_t listed = 0;
    for (uint32_t i = 0; i < 255 && listed < 12; ++i) {
        const uint64_t address = uint64_t(ctx.r[ESP]) + 4 * i;
        // Stops before a read would run past the top of the 32-bit guest address space.
        if (address + 4 > 0x100000000ull) break;
        // A page the game made no-access has a translation but faults on the load, and guest threads run on
        // while this logs, so a page can also go away after the allocator answered: read without faulting.
        uint32_t word = 0;
        if (!mem::span_allows(uint32_t(address), 4, mem::kProtRead) || !diag::read_guest_u32(address, &word)) break;
        if (word >= kCodeLow && word < kCodeHigh) {
            char item[16];
            std::snprintf(item, sizeof item, " %06x", word);
            text += item;
            ++listed;
        }
    }
    return text;
}

}  // namespace

// Holds the dispatcher lock for the whole dump, so the registry cannot change while it is listed.
void log_wait_state() {
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    WaiterRegistry& registry = waiter_registry();
    log("waits: %zu objects with blocked waiters", registry.size());
    for (const auto& [object, waiters] : registry) {
        for (const Waiter* w : waiters) {
            GuestThread* t = thread::from_kthread(w->thread_id);
            log("waits:   thread %u (start 0x%06x) waits on 0x%08x (type %u, state %d)%s of %u; stack:%s",
                t != nullptr ? t->thread_id : 0u, t != nullptr ? t->token.start_address : 0u, object,
                unsigned(g8(object + kHeaderType)), gi32(object + kHeaderSignalState), w->wait_all ? " all" : "",
                w->count, t != nullptr ? stack_text(t->ctx).c_str() : "");
        }
    }
    for (const auto& [t, host] : thread::all_threads()) {
        (void)host;
        log("waits: thread %u (start 0x%06x) token %u irql %u in_runtime %u suspend %u; stack:%s", t->thread_id,
            t->token.start_address, unsigned(t->token.holding), unsigned(t->token.irql),
            unsigned(t->token.in_runtime), t->token.suspend_count.load(), stack_text(t->ctx).c_str());
    }
}

// ---- Critical sections ----
namespace {
// A critical section begins with a synchronization event header of 4 words, which is what a
// contended enter waits on. The lock count follows, where -1 means free, then the recursion count
// and the owning thread id.
constexpr uint32_t kCsLockCount = 16, kCsRecursionCount = 20, kCsOwningThread = 24;
}

void critical_section_init(uint32_t cs) {
    init_header(cs, kSynchronizationEvent, 4, 0);
    pi32(cs + kCsLockCount, -1);
    pi32(cs + kCsRecursionCount, 0);
    p32(cs + kCsOwningThread, 0);
}

// The lock count is raised before ownership is decided. For example, -1 becomes 0 and the caller
// owns the section at once. A second thread that then reads 0 raises it to 1 and waits on the
// embedded event until the owner's leave signals it.
void critical_section_enter(GuestContext& ctx, uint32_t cs) {
    const uint32_t self = current_thread_id();
    const int32_t lock_count = gi32(cs + kCsLockCount);
    pi32(cs + kCsLockCount, lock_count + 1);
    if (lock_count == -1) {
        p32(cs + kCsOwningThread, self);
        pi32(cs + kCsRecursionCount, 1);
    } else if (g32(cs + kCsOwningThread) == self) {
        pi32(cs + kCsRecursionCount, gi32(cs + kCsRecursionCount) + 1);
    } else {
        // A non-alertable wait with wait mode 0 and no timeout on the section's own event header.
        wait_for_objects(ctx, &cs, 1, false, false, 0, nullptr);
        p32(cs + kCsOwningThread, self);
        pi32(cs + kCsRecursionCount, 1);
    }
}

// Never waits: a section owned by another thread returns false and leaves every count unchanged.
bool critical_section_try_enter(uint32_t cs) {
    const uint32_t self = current_thread_id();
    const int32_t lock_count = gi32(cs + kCsLockCount);
    if (lock_count == -1) {
        pi32(cs + kCsLockCount, 0);
        p32(cs + kCsOwningThread, self);
        pi32(cs + kCsRecursionCount, 1);
        return true;
    }
    if (g32(cs + kCsOwningThread) == self) {
        pi32(cs + kCsLockCount, lock_count + 1);
        pi32(cs + kCsRecursionCount, gi32(cs + kCsRecursionCount) + 1);
        return true;
    }
    return false;
}

// Example: the owner has entered twice and one thread waits, so the lock count is 2 and the
// recursion count is 2. The first leave sets them to 1 and 1. The second sets recursion to 0 and
// the lock count to 0; the old count of 1 is above 0, so the event is signalled for the waiter.
void critical_section_leave(uint32_t cs) {
    const int32_t recursion = gi32(cs + kCsRecursionCount) - 1;
    pi32(cs + kCsRecursionCount, recursion);
    const int32_t lock_count = gi32(cs + kCsLockCount);
    pi32(cs + kCsLockCount, lock_count - 1);
    if (recursion == 0) {
        p32(cs + kCsOwningThread, 0);
        if (lock_count > 0) signal_object(cs);
    }
}

// ---- Exports ----
namespace {

// Argument 0 is the object, 2 the wait mode, the low byte of 3 the alertable flag and 4 the
// timeout pointer, where 0 means no timeout. Argument 1 is not read.
uint64_t ke_wait_for_single_object(GuestContext& ctx, const KArgs& a) {
    const uint32_t object = a.arg(0), timeout_address = a.arg(4);
    int64_t timeout = 0;
    if (timeout_address != 0) timeout = int64_t(g64(timeout_address));
    return wait_for_objects(ctx, &object, 1, false, (a.arg(3) & 0xFF) != 0, uint8_t(a.arg(2)),
                            timeout_address != 0 ? &timeout : nullptr);
}

// A wait type of 0 means wait-all and 1 means wait-any; any other value, or a count outside 1-64,
// is rejected before guest memory is read.
uint64_t ke_wait_for_multiple_objects(GuestContext& ctx, const KArgs& a) {
    const uint32_t count = a.arg(0), array = a.arg(1), wait_type = a.arg(2), timeout_address = a.arg(6);
    if (count < 1 || count > kMaxWaitObjects || wait_type > 1) return kStatusInvalidParameter;
    uint32_t objects[kMaxWaitObjects];
    for (uint32_t i = 0; i < count; ++i) objects[i] = g32(array + 4 * i);
    int64_t timeout = 0;
    if (timeout_address != 0) timeout = int64_t(g64(timeout_address));
    return wait_for_objects(ctx, objects, count, wait_type == 0, (a.arg(5) & 0xFF) != 0, uint8_t(a.arg(4)),
                            timeout_address != 0 ? &timeout : nullptr);
}

// Always waits in mode 1 (user mode), so an alertable call can be ended by user APCs.
uint64_t nt_wait_for_single_object(GuestContext& ctx, const KArgs& a) {
    const uint32_t handle = a.arg(0);
    return wait_for_handles(ctx, &handle, 1, false, 1, (a.arg(1) & 0xFF) != 0, a.arg(2));
}

uint64_t nt_wait_for_single_object_ex(GuestContext& ctx, const KArgs& a) {
    const uint32_t handle = a.arg(0);
    return wait_for_handles(ctx, &handle, 1, false, uint8_t(a.arg(1)), (a.arg(2) & 0xFF) != 0, a.arg(3));
}

uint64_t nt_wait_for_multiple_objects_ex(GuestContext& ctx, const KArgs& a) {
    const uint32_t count = a.arg(0), array = a.arg(1), wait_type = a.arg(2);
    if (count < 1 || count > kMaxWaitObjects || wait_type > 1) return kStatusInvalidParameter;
    uint32_t handles[kMaxWaitObjects];
    for (uint32_t i = 0; i < count; ++i) handles[i] = g32(array + 4 * i);
    return wait_for_handles(ctx, handles, count, wait_type == 0, uint8_t(a.arg(3)), (a.arg(4) & 0xFF) != 0, a.arg(5));
}

uint64_t rtl_initialize_critical_section(GuestContext&, const KArgs& a) {
    critical_section_init(a.arg(0));
    return 0;
}
uint64_t rtl_enter_critical_section(GuestContext& ctx, const KArgs& a) {
    critical_section_enter(ctx, a.arg(0));
    return 0;
}
uint64_t rtl_try_enter_critical_section(GuestContext&, const KArgs& a) {
    return critical_section_try_enter(a.arg(0)) ? 1 : 0;
}
uint64_t rtl_leave_critical_section(GuestContext&, const KArgs& a) {
    critical_section_leave(a.arg(0));
    return 0;
}

// Registered during static initialisation, like the handle exports in the object manager.
const bool g_wait_exports_bound = [] {
    register_handler("KeWaitForSingleObject", &ke_wait_for_single_object);
    register_handler("KeWaitForMultipleObjects", &ke_wait_for_multiple_objects);
    register_handler("NtWaitForSingleObject", &nt_wait_for_single_object);
    register_handler("NtWaitForSingleObjectEx", &nt_wait_for_single_object_ex);
    register_handler("NtWaitForMultipleObjectsEx", &nt_wait_for_multiple_objects_ex);
    return true;
}();

const bool g_critical_section_exports_bound = [] {
    register_handler("RtlInitializeCriticalSection", &rtl_initialize_critical_section);
    register_handler("RtlEnterCriticalSection", &rtl_enter_critical_section);
    register_handler("RtlTryEnterCriticalSection", &rtl_try_enter_critical_section);
    register_handler("RtlLeaveCriticalSection", &rtl_leave_critical_section);
    return true;
}();

}  // namespace
}  // namespace kernel
}  // namespace zr4rt
