// The vertical-blank thread: ticks at the display's refresh rate, counts blanks, wakes frame pacing,
// raises the GPU's vertical-blank interrupt, and writes the periodic statistics and the GPU stall
// watchdog. It never takes the execution token.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "devices/devices_internal.hpp"
#include "sched/token.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/gpu.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/host_thread.hpp"

namespace zr4rt::hw {

namespace {

// Built when the library loads and never destroyed: the detached thread uses them until the process
// is gone, after static destructors would have run.
std::mutex& g_vblank_mutex = *new std::mutex;
std::condition_variable& g_vblank_cv = *new std::condition_variable;
std::atomic<uint64_t> g_vblanks{0};
std::atomic<bool> g_wait_dump{false};

inline uint32_t* word(uint32_t address) { return reinterpret_cast<uint32_t*>(zr4_mem + address); }
inline uint32_t load(uint32_t address) { return __atomic_load_n(word(address), __ATOMIC_RELAXED); }

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_relative(int64_t ns) {
    timespec request{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    timespec remaining{};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
}

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// The game's own counter lives in its data; an executable that does not map that page (any other
// program) shows 0 rather than faulting the thread. It is read through the mirror of physical memory,
// as the game may have taken access away from its own mapping of the page.
uint32_t game_vblank_counter() {
    const uint32_t phys = mem::translate(kGameVblankCounter);
    if (phys == mem::kNoPage || uint64_t(phys) + 4 > mem::ram_size()) return 0;
    return load(mem::kRamMirror + phys);
}

}  // namespace

int64_t detail::blank_period_ns(double hz) {
    if (hz >= 58.0 && hz <= 62.0) return static_cast<int64_t>(1e9 / hz);
    return 16666666;
}

detail::BlankSources detail::real_blank_sources() {
    return BlankSources{&steady_ns,          &sleep_relative,          &display::refresh_hz,
                        &gpu::kickoffs,      &gpu::methods_seen,       &gpu::flips,
                        &display::dropped,   &gpu::longest_flip_gap_ms, &kernel::log_wait_state,
                        &kernel::raise_interrupt};
}

detail::BlankLoop::BlankLoop(const BlankSources& sources) : src_(sources) { deadline_ = src_.now_ns(); }

void detail::BlankLoop::step() {
    static const bool gpu_hist = env_set("ZR4_GPU_HIST");
    static const bool apu_scan = env_set("ZR4_APU_SCAN");

    deadline_ += blank_period_ns(src_.refresh_hz());
    int64_t now = src_.now_ns();
    if (deadline_ > now) {
        src_.sleep_ns(deadline_ - now);
        now = src_.now_ns();
    }
    // Held up for long (a stopped process, a loaded machine): start afresh rather than firing a burst of
    // catch-up blanks.
    if (now - deadline_ > 100000000) deadline_ = now;

    {
        std::lock_guard<std::mutex> lock(g_vblank_mutex);
        g_vblanks.fetch_add(1, std::memory_order_release);
    }
    g_vblank_cv.notify_all();
    ++n_;

    if (n_ % 300 == 0)
        log("stats: %llu vblanks, %llu GPU kick-offs, %llu methods; D3D's vblank count %u",
            static_cast<unsigned long long>(raised_), static_cast<unsigned long long>(src_.kickoffs()),
            static_cast<unsigned long long>(src_.methods_seen()), game_vblank_counter());

    const uint64_t flips = src_.flips();
    const uint64_t new_flips = flips - last_flips_;
    ++histogram_[new_flips < 3 ? new_flips : 3];
    last_flips_ = flips;

    if (n_ % 600 == 0) {
        const uint64_t dropped = src_.dropped();
        log("display: vblanks with 0/1/2/3+ flips: %llu/%llu/%llu/%llu, %llu frames dropped, longest gap %.1f ms",
            static_cast<unsigned long long>(histogram_[0]), static_cast<unsigned long long>(histogram_[1]),
            static_cast<unsigned long long>(histogram_[2]), static_cast<unsigned long long>(histogram_[3]),
            static_cast<unsigned long long>(dropped - last_dropped_), src_.longest_flip_gap_ms());
        last_dropped_ = dropped;
        for (uint64_t& h : histogram_) h = 0;
    }

    if (n_ % 300 == 0) token::log_hold_times();

    if (g_wait_dump.exchange(false)) src_.log_wait_state();

    if (n_ % 300 == 0) {
        const uint64_t methods = src_.methods_seen();
        if (n_ < 3601 || methods - last_methods_ >= 50000) {
            stall_count_ = 0;
        } else if (++stall_count_ == 2) {
            log("hw: the GPU got almost no work for 10 s: logging thread state");
            src_.log_wait_state();
        }
        last_methods_ = methods;
        if (gpu_hist) gpu::log_histogram();
        log_apu_stats();
    }

    if (n_ == 600 && apu_scan) {
        for (uint32_t a = 0xFE800000u; a <= 0xFE87FFFCu; a += 4) {
            const uint32_t v = load(a);
            if (v != 0) log("apu: [0x%08x] = 0x%08x", a, v);
        }
    }

    if ((load(kPcrtcEnable) & 1u) && (load(kPmcEnable) & 1u)) {
        // The unit bit first, then the master bit: a summary recomputed in between then sees the unit bit.
        __atomic_fetch_or(word(kPcrtcInterrupt), 1u, __ATOMIC_ACQ_REL);
        __atomic_fetch_or(word(kPmcInterrupt), 1u << 24, __ATOMIC_ACQ_REL);
        src_.raise_interrupt(kernel::kVectorGpu);
        if (++raised_ == 1) log("hw: first vblank interrupt raised");
    }
}

void start_vblank_thread() {
    start_runtime_thread("vertical-blank", [] {
        detail::BlankLoop loop(detail::real_blank_sources());
        for (;;) loop.step();
    });
}

uint64_t vblanks() { return g_vblanks.load(std::memory_order_acquire); }

void wait_vblank(uint64_t seen) {
    token::note_blocking("waiting for a vertical blank");
    std::unique_lock<std::mutex> lock(g_vblank_mutex);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (g_vblanks.load(std::memory_order_acquire) <= seen) {
        if (g_vblank_cv.wait_until(lock, limit) == std::cv_status::timeout) break;
    }
}

void request_wait_dump() { g_wait_dump.store(true); }

}  // namespace zr4rt::hw
