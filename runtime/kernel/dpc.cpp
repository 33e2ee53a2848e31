// Interrupts, DPCs and kernel timers: the interrupt queue filled by device threads, the guest DPC and
// timer objects with their exports, the timer thread that watches due times, and the DPC thread that
// runs interrupt service routines, timer expiries and DPC routines under the execution token.
#include "zr4rt/dpc.hpp"

#include <algorithm>
#include <cstring>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <sys/prctl.h>

#include "kernel/kobj_internal.hpp"
#include "sched/clock.hpp"
#include "sched/irql.hpp"
#include "sched/thread.hpp"
#include "sched/token.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/host_thread.hpp"

namespace zr4rt::kernel {
namespace {

constexpr uint16_t kDpcObjectType = 19;
constexpr uint32_t kIntRoutine = 0, kIntContext = 4, kIntIrql = 12, kIntConnected = 16, kIntServiceCount = 20;
constexpr uint32_t kDpcRoutineActive = 0x58;
constexpr uint32_t kDpcThreadStack = 0x40000;
constexpr uint64_t kStatsWindowNs = 10'000'000'001ull;
constexpr int64_t kTimerCatchUpLimitNs = 100'000'000;  // a periodic timer this far behind skips ahead

struct ArmedTimer {
    uint64_t generation = 0;
    int64_t due_ns = 0;
};
struct Expiry {
    uint32_t timer = 0;
    uint64_t generation = 0;
};

// All guarded by the dispatcher lock.
struct DpcState {
    std::deque<uint32_t> interrupts;
    std::deque<uint32_t> dpcs;
    std::deque<Expiry> expired;
    std::condition_variable dpc_cv;
    std::condition_variable timer_cv;
    std::map<uint32_t, ArmedTimer> armed;
    std::multimap<int64_t, Expiry> schedule;
    uint64_t generation_counter = 0;
};

DpcState& ds() {
    static auto* state = new DpcState();  // never destroyed: the DPC and timer threads run until exit
    return *state;
}

std::atomic<bool> g_work_pending{false};
std::array<std::atomic<void (*)()>, 256> g_prologues{};
std::array<std::atomic<uint64_t>, 256> g_isr_counts{};
std::atomic<GuestThread*> g_dpc_thread{nullptr};
std::once_flag g_dpc_once, g_timer_once;

// Routine counts of the DPC statistics log; only the DPC thread touches them.
struct DpcStats {
    bool checked = false;
    bool enabled = false;
    bool window_open = false;
    uint64_t window_start = 0;
    std::map<uint32_t, uint64_t> routines;
};
DpcStats g_stats;

void update_work_pending(const DpcState& s) {
    g_work_pending.store(!s.interrupts.empty() || !s.dpcs.empty() || !s.expired.empty(), std::memory_order_release);
}

int64_t now_ns() { return int64_t(clock::mono_ns()); }

// Queues a DPC object (dispatcher lock held); false when it is queued already.
bool queue_dpc_locked(DpcState& s, uint32_t dpc, uint32_t argument1, uint32_t argument2) {
    if (g8(dpc + kDpcInserted) != 0) return false;
    p8(dpc + kDpcInserted, 1);
    p32(dpc + kDpcArgument1, argument1);
    p32(dpc + kDpcArgument2, argument2);
    s.dpcs.push_back(dpc);
    update_work_pending(s);
    s.dpc_cv.notify_one();
    return true;
}

// Runs a connected interrupt routine on the context at its level; false when nothing is connected.
// The level the context had before is stored through previous_level.
bool service_interrupt(GuestContext& ctx, uint32_t vector, uint8_t* previous_level) {
    const uint32_t object = interrupt_for_vector(vector);
    if (object == 0 || g8(object + kIntConnected) == 0) return false;
    if (auto prologue = g_prologues[vector & 0xFF].load(std::memory_order_acquire)) prologue();
    g_isr_counts[vector & 0xFF].fetch_add(1, std::memory_order_relaxed);
    *previous_level = set_irql(ctx, g8(object + kIntIrql));
    call_guest(ctx, g32(object + kIntRoutine), {object, g32(object + kIntContext)}, false);
    p32(object + kIntServiceCount, g32(object + kIntServiceCount) + 1);
    return true;
}

// The expiries the timer thread handed over (dispatcher lock held).
void process_expired_timers(DpcState& s) {
    while (!s.expired.empty()) {
        const Expiry e = s.expired.front();
        s.expired.pop_front();
        update_work_pending(s);
        auto armed = s.armed.find(e.timer);
        if (armed == s.armed.end() || armed->second.generation != e.generation) continue;
        const uint32_t timer = e.timer;
        const uint8_t type = g8(timer + kHeaderType);
        if (type != kNotificationTimer && type != kSynchronizationTimer) {
            log("timer at 0x%08x was overwritten while set (type %u); its expiry is dropped", timer, unsigned(type));
            s.armed.erase(armed);
            continue;
        }
        pi32(timer + kHeaderSignalState, 1);
        wake_waiters(timer);
        const int32_t period = gi32(timer + kTimerPeriod);
        if (period >= 1) {
            const int64_t period_ns = int64_t(period) * 1000000;
            int64_t next_due = armed->second.due_ns + period_ns;
            uint64_t periods = 1;
            // Held up for long (a stopped process, a DPC thread kept busy): the missed expiries are not
            // made up in a burst; the timer goes on at its next due time on the same schedule.
            const int64_t behind = now_ns() - next_due;
            if (behind > kTimerCatchUpLimitNs) {
                const int64_t skipped = behind / period_ns + 1;
                next_due += skipped * period_ns;
                periods += uint64_t(skipped);
            }
            p64(timer + kTimerDueTime, g64(timer + kTimerDueTime) + periods * uint64_t(period) * 10000);
            s.armed.erase(armed);
            schedule_timer(timer, next_due, e.generation);
        } else {
            s.armed.erase(armed);
            p8(timer + kHeaderInserted, 0);
        }
        const uint32_t dpc = g32(timer + kTimerDpc);
        if (dpc != 0 && g8(dpc + kDpcInserted) == 0) {
            const uint64_t now = uint64_t(clock::system_time());
            queue_dpc_locked(s, dpc, uint32_t(now), uint32_t(now >> 32));
        }
    }
}

void count_dpc_routine(uint32_t routine) {
    DpcStats& st = g_stats;
    if (!st.checked) {
        st.checked = true;
        st.enabled = std::getenv("ZR4_DPC_LOG") != nullptr;
    }
    if (!st.enabled) return;
    const uint64_t now = clock::mono_ns();
    if (!st.window_open) {
        st.window_open = true;
        st.window_start = now;
    }
    st.routines[routine] += 1;
    if (now - st.window_start < kStatsWindowNs) return;
    std::string text;
    char item[48];
    for (const auto& [address, count] : st.routines) {
        std::snprintf(item, sizeof item, " %llux%08x", static_cast<unsigned long long>(count), address);
        text += item;
    }
    for (uint32_t vector = 0; vector < 256; ++vector) {
        const uint64_t count = g_isr_counts[vector].exchange(0, std::memory_order_relaxed);
        if (count == 0) continue;
        std::snprintf(item, sizeof item, " isr%u=%llu", vector, static_cast<unsigned long long>(count));
        text += item;
    }
    log("dpc: routines run in 10 s:%s", text.c_str());
    st.routines.clear();
    st.window_start = now;
}

void dpc_thread_main(GuestThread* self) {
    GuestContext& ctx = *thread::context_of(self);
    set_irql(ctx, irql::kDispatchLevel);
    DpcState& s = ds();
    std::mutex& lock_ref = dispatcher_lock();
    for (;;) {
        {
            token::ReleasedScope released;
            token::note_blocking("the DPC thread waiting for work");
            std::unique_lock<std::mutex> lock(lock_ref);
            s.dpc_cv.wait(lock, [&] { return !s.dpcs.empty() || !s.expired.empty() || !s.interrupts.empty(); });
        }
        for (;;) {
            uint32_t vector;
            {
                std::lock_guard<std::mutex> lock(lock_ref);
                if (s.interrupts.empty()) break;
                vector = s.interrupts.front();
                s.interrupts.pop_front();
                update_work_pending(s);
            }
            // As on a guest thread, the return from the interrupt puts this thread's registers and flags
            // back (a CLI or STD of the routine does not reach the DPCs that follow).
            if (service_interrupt_here(ctx, vector)) set_irql(ctx, irql::kDispatchLevel);
        }
        for (;;) {
            uint32_t dpc, routine, context, argument1, argument2;
            {
                std::lock_guard<std::mutex> lock(lock_ref);
                process_expired_timers(s);
                if (s.dpcs.empty()) break;
                dpc = s.dpcs.front();
                s.dpcs.pop_front();
                update_work_pending(s);
                p8(dpc + kDpcInserted, 0);
                routine = g32(dpc + kDpcRoutine);
                context = g32(dpc + kDpcContext);
                argument1 = g32(dpc + kDpcArgument1);
                argument2 = g32(dpc + kDpcArgument2);
            }
            const uint32_t kpcr = ctx.fs_base;
            p32(kpcr + kDpcRoutineActive, 1);
            count_dpc_routine(routine);
            call_guest(ctx, routine, {dpc, context, argument1, argument2}, false);
            // A routine that lowered the level must not leave the DPCs after it (and the thread, which a
            // safepoint could then preempt inside them) below dispatch level, as after an interrupt routine.
            set_irql(ctx, irql::kDispatchLevel);
            p32(kpcr + kDpcRoutineActive, 0);
        }
    }
}

void timer_thread_main() {
    // The default 50 us slack of a sleeping thread would make every expiry that much late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    DpcState& s = ds();
    std::unique_lock<std::mutex> lock(dispatcher_lock());
    for (;;) {
        if (s.schedule.empty()) {
            s.timer_cv.wait(lock);
            continue;
        }
        const int64_t earliest = s.schedule.begin()->first;
        const int64_t now = now_ns();
        if (earliest > now) {
            s.timer_cv.wait_for(lock, std::chrono::nanoseconds(earliest - now));
            continue;
        }
        while (!s.schedule.empty() && s.schedule.begin()->first <= now) {
            s.expired.push_back(s.schedule.begin()->second);
            s.schedule.erase(s.schedule.begin());
        }
        update_work_pending(s);
        s.dpc_cv.notify_one();
    }
}

void start_workers() {
    start_dpc_thread();
    start_timer_thread();
}

}  // namespace

void start_dpc_thread() {
    std::call_once(g_dpc_once, [] {
        ThreadParams params;
        params.stack_size = kDpcThreadStack;
        params.host_routine = &dpc_thread_main;
        GuestThread* t = thread::create(params);
        if (t == nullptr) fatal(74, "no memory for the DPC thread");
        g_dpc_thread.store(t, std::memory_order_release);
    });
}

void start_timer_thread() {
    std::call_once(g_timer_once, [] { start_runtime_thread("timer", &timer_thread_main); });
}

void raise_interrupt(uint32_t vector) {
    start_workers();
    DpcState& s = ds();
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    if (std::find(s.interrupts.begin(), s.interrupts.end(), vector) != s.interrupts.end()) return;
    s.interrupts.push_back(vector);
    g_work_pending.store(true, std::memory_order_release);
    s.dpc_cv.notify_one();
}

bool service_interrupt_here(GuestContext& ctx, uint32_t vector) {
    // As an interrupt taken by the processor, the routine leaves the interrupted code's registers, flags
    // and instruction pointer as they were: the code it runs in the middle of (a game function an entry
    // hook stands in) goes on with them.
    uint32_t r[8];
    uint8_t flags[7];
    std::memcpy(r, ctx.r, sizeof r);
    std::memcpy(flags, &ctx.cf, sizeof flags);
    const uint32_t eflags = ctx.eflags, eip = ctx.eip;
    uint8_t level = 0;
    const bool serviced = service_interrupt(ctx, vector, &level);
    if (serviced) set_irql(ctx, level);
    std::memcpy(ctx.r, r, sizeof r);
    std::memcpy(&ctx.cf, flags, sizeof flags);
    ctx.eflags = eflags;
    token::mirror_interrupt_flag(eflags);  // a CLI or STI of the routine is undone with the flags
    ctx.eip = eip;
    return serviced;
}

void set_interrupt_prologue(uint32_t vector, void (*prologue)()) {
    g_prologues[vector & 0xFF].store(prologue, std::memory_order_release);
}

bool dpc_work_pending() { return g_work_pending.load(std::memory_order_acquire); }

bool cancel_timer(uint32_t timer) {
    DpcState& s = ds();
    auto armed = s.armed.find(timer);
    if (armed == s.armed.end()) return false;
    const uint64_t generation = armed->second.generation;
    for (auto it = s.schedule.begin(); it != s.schedule.end();) {
        if (it->second.timer == timer && it->second.generation == generation)
            it = s.schedule.erase(it);
        else
            ++it;
    }
    s.armed.erase(armed);
    return true;
}

void schedule_timer(uint32_t timer, int64_t due_ns, uint64_t generation) {
    DpcState& s = ds();
    s.armed[timer] = ArmedTimer{generation, due_ns};
    // A multimap inserts after the entries with an equal key, so ties keep their order.
    s.schedule.insert({due_ns, Expiry{timer, generation}});
    s.timer_cv.notify_one();
}

int64_t timer_due_ns(uint32_t timer) {
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    auto armed = ds().armed.find(timer);
    return armed == ds().armed.end() ? -1 : armed->second.due_ns;
}

bool set_timer(uint32_t timer, int64_t due, int32_t period_ms, uint32_t dpc) {
    start_workers();
    DpcState& s = ds();
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    const bool was = cancel_timer(timer);
    // In 128 bits: the guest may have moved its clock to either end of the i64 range.
    const __int128 wide = due < 0 ? -__int128(due) : __int128(due) - clock::system_time();
    p8(timer + kHeaderAbsolute, due >= 0 ? 1 : 0);
    p8(timer + kHeaderInserted, 1);
    pi32(timer + kHeaderSignalState, 0);
    const int64_t r = wide < 0 ? 0 : (wide > kMaxInterval100ns ? kMaxInterval100ns : int64_t(wide));
    const int64_t now = now_ns();
    p64(timer + kTimerDueTime, uint64_t(now / 100 + r));
    p32(timer + kTimerDpc, dpc);
    pi32(timer + kTimerPeriod, period_ms);
    const uint64_t generation = ++s.generation_counter;
    schedule_timer(timer, now + r * 100, generation);
    return was;
}

// ---- Exports ----
namespace {

uint64_t ke_initialize_dpc(GuestContext&, const KArgs& a) {
    const uint32_t dpc = a.arg(0);
    p8(dpc + kDpcType, uint8_t(kDpcObjectType));
    p8(dpc + 1, 0);
    p8(dpc + kDpcInserted, 0);
    p8(dpc + 3, 0);
    p32(dpc + kDpcRoutine, a.arg(1));
    p32(dpc + kDpcContext, a.arg(2));
    return 0;
}

uint64_t ke_insert_queue_dpc(GuestContext&, const KArgs& a) {
    start_workers();
    {
        std::lock_guard<std::mutex> lock(dispatcher_lock());
        if (!queue_dpc_locked(ds(), a.arg(0), a.arg(1), a.arg(2))) return 0;
    }
    token::ThreadState* st = token::current_state();
    if (st != nullptr && st->irql < irql::kDispatchLevel) st->yield_pending = 1;
    return 1;
}

uint64_t ke_remove_queue_dpc(GuestContext&, const KArgs& a) {
    const uint32_t dpc = a.arg(0);
    DpcState& s = ds();
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    if (g8(dpc + kDpcInserted) == 0) return 0;
    auto it = std::find(s.dpcs.begin(), s.dpcs.end(), dpc);
    if (it != s.dpcs.end()) s.dpcs.erase(it);
    update_work_pending(s);
    p8(dpc + kDpcInserted, 0);
    return 1;
}

uint64_t ke_initialize_timer_ex(GuestContext&, const KArgs& a) {
    const uint32_t timer = a.arg(0);
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    cancel_timer(timer);
    init_header(timer, uint8_t((a.arg(1) & 1) + kNotificationTimer), 10, 0);
    p64(timer + kTimerDueTime, 0);
    p32(timer + kTimerListEntry, 0);
    p32(timer + kTimerListEntry + 4, 0);
    p32(timer + kTimerDpc, 0);
    pi32(timer + kTimerPeriod, 0);
    return 0;
}

int64_t due_argument(const KArgs& a) { return int64_t(uint64_t(a.arg(1)) | (uint64_t(a.arg(2)) << 32)); }

uint64_t ke_set_timer(GuestContext&, const KArgs& a) { return set_timer(a.arg(0), due_argument(a), 0, a.arg(3)) ? 1 : 0; }

uint64_t ke_set_timer_ex(GuestContext&, const KArgs& a) {
    return set_timer(a.arg(0), due_argument(a), int32_t(a.arg(3)), a.arg(4)) ? 1 : 0;
}

uint64_t ke_cancel_timer(GuestContext&, const KArgs& a) {
    const uint32_t timer = a.arg(0);
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    const bool was = cancel_timer(timer);
    p8(timer + kHeaderInserted, 0);
    return was ? 1 : 0;
}

const bool g_exports_bound = [] {
    register_handler("KeInitializeDpc", &ke_initialize_dpc);
    register_handler("KeInsertQueueDpc", &ke_insert_queue_dpc);
    register_handler("KeRemoveQueueDpc", &ke_remove_queue_dpc);
    register_handler("KeInitializeTimerEx", &ke_initialize_timer_ex);
    register_handler("KeSetTimer", &ke_set_timer);
    register_handler("KeSetTimerEx", &ke_set_timer_ex);
    register_handler("KeCancelTimer", &ke_cancel_timer);
    irql::set_dpc_work_query(&dpc_work_pending);
    return true;
}();

}  // namespace
}  // namespace zr4rt::kernel
