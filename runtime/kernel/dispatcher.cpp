// Dispatcher objects: the signal state in the guest's dispatcher headers, what a satisfied wait takes
// from each kind of object, signalling and releasing with the wake-up of waiters, the create/set/release
// exports over handles, and interrupt objects connected to vectors.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

#include "kernel/kobj_internal.hpp"
#include "sched/irql.hpp"
#include "sched/thread.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/objects.hpp"

namespace zr4rt::kernel {
namespace {

// Taken by the signal, pulse, release and mutant-initialise paths below, and handed to other code
// through dispatcher_lock(); the waiter registry, thread records and signal states they change are
// read and written under it.
std::mutex g_dispatcher_lock;

// Source of ids for host threads that have no guest thread: each such thread takes one on its
// first call to current_thread_id and keeps it in t_pseudo_id, where 0 means none yet.
std::atomic<uint32_t> g_pseudo_id_counter{0};
thread_local uint32_t t_pseudo_id = 0;

// Guards the vector-to-interrupt-object map; a separate lock from the dispatcher lock.
std::mutex g_interrupt_lock;
// Maps an interrupt vector to the guest address of the interrupt object connected to it; allocated
// once and never destroyed.
std::map<uint32_t, uint32_t>& interrupt_map() {
    static auto* map = new std::map<uint32_t, uint32_t>();
    return *map;
}

// Enters a mutant the thread has just taken in its owned list (dispatcher lock held). A mutant deleted
// while owned (its last handle closed without a release) never comes back through release_mutant, so
// its entry is dropped here instead, once its memory no longer shows this thread as the owner: without
// that, a thread that keeps doing so grows the list for as long as it runs. The slot of such a mutant
// may already hold the new one, which the thread cannot own twice, so an entry equal to it goes too.
void add_owned_mutant(uint32_t thread_id, uint32_t mutant) {
    // Existing entries are pruned before the new one is appended, so the mutant appears in the
    // list exactly once afterwards.
    std::vector<uint32_t>& owned = thread_record(thread_id).owned_mutants;
    owned.erase(std::remove_if(owned.begin(), owned.end(),
                               [&](uint32_t m) {
                                   // The readability check on the mutant's bytes up to its
                                   // abandoned flag comes first, so the type and owner reads that
                                   // follow it through || only run on readable memory.
                                   return m == mutant || !mem::span_allows(m, kMutantAbandoned + 1, mem::kProtRead) ||
                                          g8(m + kHeaderType) != kMutantObject || g32(m + kMutantOwner) != thread_id;
                               }),
                owned.end());
    owned.push_back(mutant);
}

}  // namespace

std::mutex& dispatcher_lock() { return g_dispatcher_lock; }

WaiterRegistry& waiter_registry() {
    // Waiters are listed per object address here; entries are added elsewhere and removed in
    // Waiter::complete once their list empties.
    static auto* registry = new WaiterRegistry();  // never destroyed: guest threads outlive exit handlers
    return *registry;
}

ThreadRecords& thread_records() {
    static auto* records = new ThreadRecords();
    return *records;
}

// Looked up with the map's [] operator, unlike the find-based lookups in complete and
// release_mutant.
ThreadWaitRecord& thread_record(uint32_t thread_id) { return thread_records()[thread_id]; }

// Guest threads use their kernel thread id; other host threads get a pseudo id from 0xFFFC0000
// upward in steps of 4, for example 0xFFFC0008 for the third such thread.
uint32_t current_thread_id() {
    if (GuestThread* t = thread::current()) return thread::kthread_of(t);
    if (t_pseudo_id == 0) {
        const uint32_t n = g_pseudo_id_counter.fetch_add(1, std::memory_order_relaxed);
        // The modulo keeps n below 16384, so ids stay between 0xFFFC0000 and 0xFFFCFFFC.
        t_pseudo_id = 0xFFFC0000u + 4 * (n % 16384);
    }
    return t_pseudo_id;
}

// A mutant its own owner already holds counts as available even at signal state 0 or below, which
// allows recursive acquisition.
bool object_available(uint32_t object, uint32_t thread_id) {
    if (gi32(object + kHeaderSignalState) >= 1) return true;
    return g8(object + kHeaderType) == kMutantObject && g32(object + kMutantOwner) == thread_id;
}

// Consumes what a satisfied wait takes from one object and returns true only when a mutant was
// abandoned; notification events and timers fall to the default and stay signalled.
bool satisfy_object(uint32_t object, uint32_t thread_id) {
    switch (g8(object + kHeaderType)) {
        case kSynchronizationEvent:
        case kSynchronizationTimer:
            pi32(object + kHeaderSignalState, 0);
            return false;
        case kSemaphoreObject:
            pi32(object + kHeaderSignalState, gi32(object + kHeaderSignalState) - 1);
            return false;
        // Mutant state 1 means free, 0 held once, -1 held twice and so on; only the first
        // acquisition (state above 0) records the owner, and every acquisition lowers the state by
        // one.
        case kMutantObject: {
            const int32_t state = gi32(object + kHeaderSignalState);
            if (state > 0) {
                p32(object + kMutantOwner, thread_id);
                add_owned_mutant(thread_id, object);
            }
            pi32(object + kHeaderSignalState, state - 1);
            // The abandoned flag is cleared by the acquirer that sees it, so only one wait reports
            // it.
            if (g8(object + kMutantAbandoned) != 0) {
                p8(object + kMutantAbandoned, 0);
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

bool Waiter::try_satisfy() {
    // A waiter with no objects is never satisfied here.
    if (count == 0) return false;
    if (wait_all) {
        for (uint32_t i = 0; i < count; ++i)
            if (!object_available(objects[i], thread_id)) return false;
        // Satisfying takes one unit of a semaphore per array entry, so one named more than once needs a count
        // that covers every naming; otherwise the count would go below zero.
        for (uint32_t i = 0; i < count; ++i) {
            if (g8(objects[i] + kHeaderType) != kSemaphoreObject) continue;
            int32_t named = 0;
            // Counts how often objects[i] appears up to and including position i; with a semaphore
            // at state 1 named twice, the second naming gives named 2 and the wait stays
            // unsatisfied.
            for (uint32_t j = 0; j <= i; ++j) named += objects[j] == objects[i] ? 1 : 0;
            if (gi32(objects[i] + kHeaderSignalState) < named) return false;
        }
        bool abandoned = false;
        for (uint32_t i = 0; i < count; ++i) abandoned |= satisfy_object(objects[i], thread_id);
        // For wait-all the status is 0 or kStatusAbandoned, never an index.
        status = abandoned ? kStatusAbandoned : 0;
        return true;
    }
    // Wait-any takes only the first available object; the status is its index, plus
    // kStatusAbandoned when it was an abandoned mutant.
    for (uint32_t i = 0; i < count; ++i) {
        if (!object_available(objects[i], thread_id)) continue;
        status = i + (satisfy_object(objects[i], thread_id) ? kStatusAbandoned : 0);
        return true;
    }
    return false;
}

// Runs under the dispatcher lock from wake_waiters; it unlinks this waiter from every object it
// named, erasing a registry entry whose list becomes empty, then publishes the result and wakes
// the one thread blocked on cv.
void Waiter::complete(uint32_t result) {
    WaiterRegistry& registry = waiter_registry();
    for (uint32_t i = 0; i < count; ++i) {
        auto entry = registry.find(objects[i]);
        if (entry == registry.end()) continue;
        auto& list = entry->second;
        auto it = std::find(list.begin(), list.end(), this);
        if (it != list.end()) list.erase(it);
        if (list.empty()) registry.erase(entry);
    }
    ThreadRecords& records = thread_records();
    auto record = records.find(thread_id);
    // Cleared only when the thread record still points at this waiter.
    if (record != records.end() && record->second.alertable_waiter == this) record->second.alertable_waiter = nullptr;
    status = result;
    done = true;
    cv.notify_one();
}

void wake_waiters(uint32_t object) {
    WaiterRegistry& registry = waiter_registry();
    auto entry = registry.find(object);
    if (entry == registry.end()) return;
    // Copied because complete erases waiters from this very list, and may erase the registry
    // entry, while the loop runs.
    const std::vector<Waiter*> waiters = entry->second;
    for (Waiter* w : waiters)
        if (!w->done && w->try_satisfy()) w->complete(w->status);
}

// The state is set to 1, not incremented; a synchronization event is reset again by the first
// waiter it satisfies. Returns the state before signalling.
int32_t signal_object(uint32_t object) {
    std::lock_guard<std::mutex> lock(g_dispatcher_lock);
    const int32_t previous = gi32(object + kHeaderSignalState);
    pi32(object + kHeaderSignalState, 1);
    wake_waiters(object);
    return previous;
}

int32_t pulse_object(uint32_t object) {
    std::lock_guard<std::mutex> lock(g_dispatcher_lock);
    const int32_t previous = gi32(object + kHeaderSignalState);
    pi32(object + kHeaderSignalState, 1);
    wake_waiters(object);
    // Waiters satisfiable while the state was 1 have been completed by now; resetting leaves the
    // object unsignalled whatever kind it is.
    pi32(object + kHeaderSignalState, 0);
    return previous;
}

uint32_t release_semaphore(uint32_t semaphore, int32_t count, int32_t* previous) {
    std::lock_guard<std::mutex> lock(g_dispatcher_lock);
    // A zero or negative count is rejected with the same status as exceeding the limit.
    if (count <= 0) return kStatusSemaphoreLimitExceeded;
    const int32_t state = gi32(semaphore + kHeaderSignalState);
    // Summed in 64 bits so state plus count cannot overflow before the comparison; with limit 3
    // and state 2, a count of 2 gives 4 and is rejected, leaving *previous unwritten.
    if (int64_t(state) + count > int64_t(gi32(semaphore + kSemaphoreLimit))) return kStatusSemaphoreLimitExceeded;
    if (previous != nullptr) *previous = state;
    pi32(semaphore + kHeaderSignalState, state + count);
    wake_waiters(semaphore);
    return 0;
}

uint32_t release_mutant(uint32_t mutant, int32_t* previous) {
    // Taken before the lock; for a host thread this may hand out a new pseudo id.
    const uint32_t self = current_thread_id();
    std::lock_guard<std::mutex> lock(g_dispatcher_lock);
    const int32_t state = gi32(mutant + kHeaderSignalState);
    // A free mutant (state above 0) or one held by another thread cannot be released by this
    // caller.
    if (state > 0 || g32(mutant + kMutantOwner) != self) return kStatusMutantNotOwned;
    if (previous != nullptr) *previous = state;
    pi32(mutant + kHeaderSignalState, state + 1);
    // A recursive hold such as -1 rising to 0 keeps the owner and wakes nobody; only the step from
    // 0 to 1 frees the mutant.
    if (state < 0) return 0;
    p32(mutant + kMutantOwner, 0);
    ThreadRecords& records = thread_records();
    auto record = records.find(self);
    if (record != records.end()) {
        auto& owned = record->second.owned_mutants;
        auto it = std::find(owned.begin(), owned.end(), mutant);
        if (it != owned.end()) owned.erase(it);
    }
    wake_waiters(mutant);
    return 0;
}

void init_header(uint32_t object, uint8_t type, uint8_t size_words, int32_t signal_state) {
    p8(object + kHeaderType, type);
    p8(object + kHeaderAbsolute, 0);
    p8(object + kHeaderSize, size_words);
    p8(object + kHeaderInserted, 0);
    pi32(object + kHeaderSignalState, signal_state);
    // An empty wait list: both links point at the list head itself.
    p32(object + kHeaderWaitListFlink, object + kHeaderWaitListFlink);
    p32(object + kHeaderWaitListBlink, object + kHeaderWaitListFlink);
}

void init_mutant(uint32_t mutant, bool initial_owner) {
    const uint32_t self = current_thread_id();
    std::lock_guard<std::mutex> lock(g_dispatcher_lock);
    // An initially owned mutant starts at state 0, held once by the creating thread; otherwise at
    // 1, free.
    init_header(mutant, kMutantObject, 8, initial_owner ? 0 : 1);
    p32(mutant + kMutantListFlink, 0);
    p32(mutant + kMutantListBlink, 0);
    p32(mutant + kMutantOwner, initial_owner ? self : 0);
    p8(mutant + kMutantAbandoned, 0);
    if (initial_owner) add_owned_mutant(self, mutant);
}

uint32_t interrupt_for_vector(uint32_t vector) {
    std::lock_guard<std::mutex> lock(g_interrupt_lock);
    auto it = interrupt_map().find(vector);
    // 0 when no interrupt object is connected to the vector.
    return it == interrupt_map().end() ? 0 : it->second;
}

// ---- Exports ----
namespace {

// Interrupt object offsets.
constexpr uint32_t kIntRoutine = 0, kIntContext = 4, kIntBusLevel = 8, kIntIrql = 12, kIntConnected = 16;
// The bus-level field holds the vector minus kFirstVector; vector 0x35 is stored as 5 and rebuilt
// by adding it back.
constexpr uint32_t kIntShareVector = 17, kIntMode = 18, kIntServiceCount = 20;
constexpr uint32_t kFirstVector = 0x30;

// The name an OBJECT_ATTRIBUTES gives, empty for none.
std::string attribute_name(uint32_t attributes) {
    if (attributes == 0) return {};
    // The pointer at offset 4 leads to a counted string whose 16-bit length is at offset 0 and
    // buffer pointer at offset 4; length bytes are copied as they stand.
    const uint32_t string = g32(attributes + 4);
    if (string == 0) return {};
    const uint16_t length = g16(string);
    const uint32_t buffer = g32(string + 4);
    if (length == 0 || buffer == 0) return {};
    return std::string(reinterpret_cast<const char*>(zr4_mem + buffer), length);
}

// Creates (or opens by name) an object and gives the guest a handle to it. `initialise` runs only on a
// newly created object, before its handle exists.
template <typename Init>
uint32_t create_step(uint32_t handle_out, uint32_t attributes, uint8_t type_index, uint32_t body_size, Init initialise) {
    bool existed = false;
    const uint32_t object = create_object(type_index, body_size, attribute_name(attributes), &existed);
    // A null object together with existed means the name belongs to an object of another type.
    if (object == 0) return existed ? kStatusObjectTypeMismatch : kStatusInsufficientResources;
    if (!existed) initialise(object);
    const uint32_t handle = create_handle(object);
    if (handle == 0) {
        ob_reference(object);
        ob_dereference(object);
        return kStatusInsufficientResources;
    }
    p32(handle_out, handle);
    // Opening an existing object still writes the handle and reports kStatusObjectNameExists.
    return existed ? kStatusObjectNameExists : 0;
}

// Resolves a handle of the named type, runs the operation on the object and drops the reference.
template <typename Op>
uint32_t handle_step(uint32_t handle, uint8_t type_index, Op operation) {
    uint32_t object = 0;
    uint8_t type = 0;
    const uint32_t status = reference_by_handle(handle, 0, &object, &type);
    if (status != 0) return status;
    // On a type mismatch the operation never runs, but the reference is still dropped below.
    uint32_t result = kStatusObjectTypeMismatch;
    if (type == type_index) result = operation(object);
    ob_dereference(object);
    return result;
}

// Takes the event's guest address directly, not a handle, uses only the first argument and returns
// the previous state zero-extended.
uint64_t ke_set_event(GuestContext&, const KArgs& a) { return uint32_t(signal_object(a.arg(0))); }

uint64_t nt_create_event(GuestContext&, const KArgs& a) {
    const uint32_t event_type = a.arg(2), initial = a.arg(3);
    // The event type, 0 or 1, is written as the header type itself, and any nonzero initial state
    // becomes 1.
    if (event_type > 1) return kStatusInvalidParameter;
    return create_step(a.arg(0), a.arg(1), kObEvent, 16, [&](uint32_t event) {
        init_header(event, uint8_t(event_type), 4, initial != 0 ? 1 : 0);
    });
}

// The operation is a template argument so NtSetEvent and NtPulseEvent share this body.
template <int32_t (*Operation)(uint32_t)>
uint64_t set_or_pulse_event(GuestContext&, const KArgs& a) {
    const uint32_t previous_out = a.arg(1);
    return handle_step(a.arg(0), kObEvent, [&](uint32_t event) {
        const int32_t previous = Operation(event);
        if (previous_out != 0) pi32(previous_out, previous);
        return 0u;
    });
}

uint64_t nt_clear_event(GuestContext&, const KArgs& a) {
    return handle_step(a.arg(0), kObEvent, [](uint32_t event) {
        // Only writes the state; no waiter is touched, since none can become satisfiable by
        // clearing.
        pi32(event + kHeaderSignalState, 0);
        return 0u;
    });
}

uint64_t nt_create_semaphore(GuestContext&, const KArgs& a) {
    const int32_t initial = int32_t(a.arg(2)), maximum = int32_t(a.arg(3));
    // Requires 0 <= initial <= maximum with a positive maximum.
    if (maximum <= 0 || initial < 0 || initial > maximum) return kStatusInvalidParameter;
    return create_step(a.arg(0), a.arg(1), kObSemaphore, 20, [&](uint32_t semaphore) {
        init_header(semaphore, kSemaphoreObject, 5, initial);
        pi32(semaphore + kSemaphoreLimit, maximum);
    });
}

uint64_t nt_release_semaphore(GuestContext&, const KArgs& a) {
    const int32_t count = int32_t(a.arg(1));
    const uint32_t previous_out = a.arg(2);
    return handle_step(a.arg(0), kObSemaphore, [&](uint32_t semaphore) {
        int32_t previous = 0;
        const uint32_t status = release_semaphore(semaphore, count, &previous);
        // The previous count is written back only when the release succeeded.
        if (status == 0 && previous_out != 0) pi32(previous_out, previous);
        return status;
    });
}

uint64_t nt_create_mutant(GuestContext&, const KArgs& a) {
    // Only the low byte of the owner argument is tested.
    const bool owner = (a.arg(2) & 0xFF) != 0;
    return create_step(a.arg(0), a.arg(1), kObMutant, 32, [&](uint32_t mutant) { init_mutant(mutant, owner); });
}

uint64_t nt_release_mutant(GuestContext&, const KArgs& a) {
    const uint32_t previous_out = a.arg(1);
    return handle_step(a.arg(0), kObMutant, [&](uint32_t mutant) {
        int32_t previous = 0;
        const uint32_t status = release_mutant(mutant, &previous);
        if (status == 0 && previous_out != 0) pi32(previous_out, previous);
        return status;
    });
}

uint64_t ke_initialize_interrupt(GuestContext&, const KArgs& a) {
    const uint32_t object = a.arg(0);
    p32(object + kIntRoutine, a.arg(1));
    p32(object + kIntContext, a.arg(2));
    // Argument 3 is the vector; argument 4 gives the level, 5 the mode and 6 the sharing flag,
    // each truncated to a byte.
    p32(object + kIntBusLevel, a.arg(3) - kFirstVector);
    p32(object + kIntIrql, a.arg(4) & 0xFF);
    p8(object + kIntConnected, 0);
    p8(object + kIntShareVector, uint8_t(a.arg(6)));
    p8(object + kIntMode, uint8_t(a.arg(5)));
    p32(object + kIntServiceCount, 0);
    return 0;
}

uint64_t ke_connect_interrupt(GuestContext&, const KArgs& a) {
    const uint32_t object = a.arg(0);
    const uint32_t vector = g32(object + kIntBusLevel) + kFirstVector;
    std::lock_guard<std::mutex> lock(g_interrupt_lock);
    // Returns 0 when this object is already connected or another object holds the vector.
    if (g8(object + kIntConnected) != 0 || interrupt_map().count(vector) != 0) return 0;
    interrupt_map()[vector] = object;
    p8(object + kIntConnected, 1);
    return 1;
}

uint64_t ke_disconnect_interrupt(GuestContext&, const KArgs& a) {
    const uint32_t object = a.arg(0);
    std::lock_guard<std::mutex> lock(g_interrupt_lock);
    if (g8(object + kIntConnected) == 0) return 0;
    auto it = interrupt_map().find(g32(object + kIntBusLevel) + kFirstVector);
    // The map entry is removed only when it still names this object.
    if (it != interrupt_map().end() && it->second == object) interrupt_map().erase(it);
    p8(object + kIntConnected, 0);
    return 1;
}

uint64_t ke_synchronize_execution(GuestContext& ctx, const KArgs& a) {
    const uint32_t object = a.arg(0), routine = a.arg(1), context = a.arg(2);
    // The routine runs at the interrupt object's level and the previous level is restored
    // afterwards; only the low byte of its result is returned.
    const uint8_t old_level = set_irql(ctx, g8(object + kIntIrql));
    const uint32_t result = call_guest(ctx, routine, {context}, false);
    set_irql(ctx, old_level);
    return result & 0xFF;
}

// Runs during static initialisation; register_handler stops the process on an unknown name or on a
// second handler for the same export.
const bool g_exports_bound = [] {
    register_handler("KeSetEvent", &ke_set_event);
    register_handler("NtCreateEvent", &nt_create_event);
    register_handler("NtSetEvent", &set_or_pulse_event<&signal_object>);
    register_handler("NtPulseEvent", &set_or_pulse_event<&pulse_object>);
    register_handler("NtClearEvent", &nt_clear_event);
    register_handler("NtCreateSemaphore", &nt_create_semaphore);
    register_handler("NtReleaseSemaphore", &nt_release_semaphore);
    register_handler("NtCreateMutant", &nt_create_mutant);
    register_handler("NtReleaseMutant", &nt_release_mutant);
    register_handler("KeInitializeInterrupt", &ke_initialize_interrupt);
    register_handler("KeConnectInterrupt", &ke_connect_interrupt);
    register_handler("KeDisconnectInterrupt", &ke_disconnect_interrupt);
    register_handler("KeSynchronizeExecution", &ke_synchronize_execution);
    return true;
}();

}  // namespace
}  // namespace zr4rt::kernel
