// Time and floating-point state exports: the millisecond tick the guest reads straight from memory, the
// performance counter, the system time and its setter, the busy-wait and the sleep, and the save and
// restore of the floating-point state inside a kernel call.
//
// Sleeping gives up the execution token so other guest threads run. Busy-waiting keeps it, but honours
// preemption through safepoints. Clock reads and busy-waits request a deferred yield when the DPC
// thread has work, so a guest that polls the clock lets pending DPCs in at its next safepoint.
#include <immintrin.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "sched/clock.hpp"
#include "sched/token.hpp"
#include "zr4rt/context.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/host_thread.hpp"

namespace zr4rt {
namespace {

constexpr uint32_t kTimeIncrement = 10000;  // one tick in 100 ns units
constexpr uint64_t kNsPerMs = 1000000;
constexpr uint32_t kStatusUserApc = 0xC0;
// The largest interval in 100 ns units whose length in ns still fits an i64.
constexpr int64_t kMaxInterval100ns = INT64_MAX / 100;  // 92,233,720,368,547,758
// Absolute times above this lie beyond the largest CLOCK_REALTIME target an i64 of ns can name.
constexpr int64_t kLatestAbsolute = clock::kEpoch1601To1970 + kMaxInterval100ns;  // 208,678,456,368,547,758

int64_t read_i64(uint32_t address) {
    int64_t v;
    std::memcpy(&v, zr4_mem + address, 8);
    return v;
}
void write_i64(uint32_t address, int64_t v) { std::memcpy(zr4_mem + address, &v, 8); }
uint32_t read_u32(uint32_t address) {
    uint32_t v;
    std::memcpy(&v, zr4_mem + address, 4);
    return v;
}
void write_u32(uint32_t address, uint32_t v) { std::memcpy(zr4_mem + address, &v, 4); }

// ---- the tick -------------------------------------------------------------------------------------

// Where the placed KeTickCount lives on the host; the tick thread stores into it without the token.
std::atomic<uint32_t*> g_tick_count{nullptr};
std::once_flag g_tick_thread_once;

uint32_t ms_since_load() { return uint32_t(clock::mono_ns() / kNsPerMs); }

void store_tick(uint32_t* at, uint32_t value) {
    // The guest reads the count at any time, so it must only ever see whole values.
    __atomic_store_n(at, value, __ATOMIC_RELAXED);
}

[[noreturn]] void tick_thread() {
    pthread_setname_np(pthread_self(), "zr4-tick");
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t next_ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    for (;;) {
        // Absolute deadlines: a late wake-up delays one tick, never the ones after it.
        next_ns += int64_t(kNsPerMs);
        const int64_t target = next_ns < 0 ? 0 : next_ns;
        const timespec at{time_t(target / 1000000000), long(target % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        // Recomputed from the clock every time, so the count never drifts from it.
        store_tick(g_tick_count.load(std::memory_order_acquire), ms_since_load());
    }
}

void init_tick_count(uint8_t* host, uint32_t, uint32_t) {
    auto* at = reinterpret_cast<uint32_t*>(host);
    store_tick(at, ms_since_load());
    g_tick_count.store(at, std::memory_order_release);
    std::call_once(g_tick_thread_once, [] { start_runtime_thread("tick", tick_thread); });
}

void init_time_increment(uint8_t* host, uint32_t, uint32_t) { std::memcpy(host, &kTimeIncrement, 4); }

// ---- clock reads ---------------------------------------------------------------------------------

// Lets the DPC thread in at the caller's next safepoint when it has work and the caller may be
// interrupted.
void request_yield_for_dpcs() {
    token::ThreadState* state = token::current_state();
    if (state != nullptr && state->irql < 2 && kernel::dpc_work_pending()) state->yield_pending = 1;
}

uint64_t ke_query_performance_counter(GuestContext&, const KArgs&) {
    request_yield_for_dpcs();
    return clock::tsc();
}

uint64_t ke_query_performance_frequency(GuestContext&, const KArgs&) { return clock::kGuestCpuHz; }

uint64_t ke_query_system_time(GuestContext&, const KArgs& args) {
    write_i64(args.arg(0), clock::system_time());
    request_yield_for_dpcs();
    return 0;
}

uint64_t nt_set_system_time(GuestContext&, const KArgs& args) {
    const uint32_t new_time = args.arg(0), old_time = args.arg(1);
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    const int64_t host_time = clock::system_time_from(real.tv_sec, real.tv_nsec, 0);
    const int64_t offset = clock::system_time_offset();
    // The new time is taken before the old one is stored: the game may pass one variable for both.
    const int64_t wanted = new_time != 0 ? read_i64(new_time) : 0;
    if (old_time != 0) write_i64(old_time, clock::system_time_from(real.tv_sec, real.tv_nsec, offset));
    if (new_time != 0) {
        // The difference is taken from the unclamped current time in 128 bits and the offset saturates:
        // a far-off time pins the clock at the end of the range instead of wrapping it round.
        const __int128 delta = __int128(wanted) - (__int128(host_time) + offset);
        clock::add_system_time_offset(delta);
    }
    return 0;
}

// ---- busy-wait and sleep -------------------------------------------------------------------------

uint64_t ke_stall_execution_processor(GuestContext& ctx, const KArgs& args) {
    const uint64_t deadline = clock::mono_ns() + uint64_t(args.arg(0)) * 1000;
    while (clock::mono_ns() < deadline) {
        if (ctx.preempt != 0) token::safepoint(&ctx);
        _mm_pause();
    }
    request_yield_for_dpcs();
    return 0;
}

// Sleeps until the absolute target on the clock with the token released, resuming after signals.
void sleep_until(clockid_t clock_id, int64_t target_ns) {
    const timespec at{time_t(target_ns / 1000000000), long(target_ns % 1000000000)};
    token::ReleasedScope released;
    token::note_blocking("KeDelayExecutionThread");
    while (clock_nanosleep(clock_id, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

uint64_t ke_delay_execution_thread(GuestContext& ctx, const KArgs& args) {
    const uint8_t wait_mode = uint8_t(args.arg(0));
    const bool alertable = uint8_t(args.arg(1)) != 0;
    const int64_t interval = read_i64(args.arg(2));

    if (alertable && wait_mode == 1) {
        // User APCs end this sleep: the wait core runs them and reports 0xC0.
        if (kernel::wait_for_objects(ctx, nullptr, 0, false, true, 1, &interval) == kStatusUserApc) return kStatusUserApc;
        if (interval == 0) token::yield();
        return 0;
    }
    if (interval == 0) {
        token::yield();
        return 0;
    }
    if (interval > 0) {
        const __int128 d = __int128(interval) - clock::system_time_offset();
        if (d <= clock::kEpoch1601To1970) return 0;  // the Unix epoch or before: already past
        const int64_t target = d > kLatestAbsolute ? INT64_MAX : int64_t(d - clock::kEpoch1601To1970) * 100;
        sleep_until(CLOCK_REALTIME, target);
        return 0;
    }
    // Relative: -interval (the most negative interval included) capped so its ns fit an i64.
    const uint64_t magnitude = uint64_t(0) - uint64_t(interval);
    const int64_t v = magnitude > uint64_t(kMaxInterval100ns) ? kMaxInterval100ns : int64_t(magnitude);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const __int128 target = __int128(now.tv_sec) * 1000000000 + now.tv_nsec + __int128(v) * 100;
    sleep_until(CLOCK_MONOTONIC, target > INT64_MAX ? INT64_MAX : target < 0 ? 0 : int64_t(target));
    return 0;
}

// ---- floating-point state ------------------------------------------------------------------------

// The save area's fields.
constexpr uint32_t kControlWord = 0, kStatusWord = 4, kErrorOffset = 8, kErrorSelector = 12, kDataOffset = 16;
constexpr uint32_t kDataSelector = 20, kCr0NpxState = 24, kSpare1 = 28;

kernel::CallFrame& frame_or_stop() {
    kernel::CallFrame* frame = kernel::current_frame();
    if (frame == nullptr) fatal(77, "KeSave/RestoreFloatingPointState outside a kernel call");
    return *frame;
}

uint16_t env_word(const kernel::CallFrame& f, uint32_t at) {
    uint16_t v;
    std::memcpy(&v, f.env + at, 2);
    return v;
}
void set_env_word(kernel::CallFrame& f, uint32_t at, uint16_t v) { std::memcpy(f.env + at, &v, 2); }

uint64_t ke_save_floating_point_state(GuestContext& ctx, const KArgs& args) {
    kernel::CallFrame& f = frame_or_stop();
    const uint32_t save = args.arg(0);
    const uint16_t control = f.env_saved ? env_word(f, 0) : f.fcw;
    const uint16_t status = f.env_saved ? env_word(f, 4) : f.fsw;
    const uint32_t s = (status & 0xFFu) | (ctx.fsw & 0x47FFu);
    write_u32(save + kControlWord, control);
    write_u32(save + kStatusWord, s | ((s & 0x80u) << 8) | ((ctx.x87_top & 7u) << 11));
    write_u32(save + kErrorOffset, 0);
    write_u32(save + kErrorSelector, 0);
    write_u32(save + kDataOffset, 0);
    write_u32(save + kDataSelector, 0);
    write_u32(save + kCr0NpxState, ctx.x87_valid & 0xFFu);
    write_u32(save + kSpare1, f.mxcsr);
    return 0;
}

uint64_t ke_restore_floating_point_state(GuestContext& ctx, const KArgs& args) {
    kernel::CallFrame& f = frame_or_stop();
    const uint32_t save = args.arg(0);
    // Precision control 1 is reserved and the interrupt-enable bits do not exist on this unit: the word
    // keeps only the fields the guest may set, and bit 6 reads as one as the hardware's does.
    const uint16_t control = uint16_t((read_u32(save + kControlWord) & 0x1F3Fu) | 0x40u);
    ctx.fcw = control;
    f.fcw = control;
    if (f.env_saved) set_env_word(f, 0, control);
    const uint32_t status = read_u32(save + kStatusWord);
    ctx.fsw = uint16_t(status);
    ctx.x87_top = (status >> 11) & 7u;
    // The frame's status word goes back to the guest when the call returns: pending exceptions are
    // dropped so restoring never raises one.
    const uint16_t frame_status = f.env_saved ? env_word(f, 4) : f.fsw;
    f.fsw = uint16_t(frame_status & 0xFF00u);
    if (f.env_saved) set_env_word(f, 4, uint16_t(frame_status & 0xFF00u));
    ctx.x87_valid = uint16_t(read_u32(save + kCr0NpxState) & 0xFFu);
    const uint32_t mxcsr = read_u32(save + kSpare1) & 0xFFFFu;
    ctx.mxcsr = mxcsr;
    f.mxcsr = mxcsr;
    return 0;
}

const bool g_time_bound = [] {
    kernel::register_kdata("KeTickCount", 0, &init_tick_count);
    kernel::register_kdata("KeTimeIncrement", 0, &init_time_increment);
    kernel::register_handler("KeQueryPerformanceCounter", &ke_query_performance_counter);
    kernel::register_handler("KeQueryPerformanceFrequency", &ke_query_performance_frequency);
    kernel::register_handler("KeQuerySystemTime", &ke_query_system_time);
    kernel::register_handler("NtSetSystemTime", &nt_set_system_time);
    kernel::register_handler("KeStallExecutionProcessor", &ke_stall_execution_processor);
    kernel::register_handler("KeDelayExecutionThread", &ke_delay_execution_thread);
    return true;
}();

const bool g_fp_state_bound = [] {
    kernel::register_handler("KeSaveFloatingPointState", &ke_save_floating_point_state);
    kernel::register_handler("KeRestoreFloatingPointState", &ke_restore_floating_point_state);
    return true;
}();

}  // namespace
}  // namespace zr4rt
