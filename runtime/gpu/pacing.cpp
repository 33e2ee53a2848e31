// Frame pacing: after a parse that flipped, the parsing thread waits for the next vertical blank (a
// limit of exactly 60) or for the deadline of the configured frame rate, with the execution token given
// up so the game's other threads run meanwhile, and then lets the renderer finish the frame.
//
// Two guest threads may pace at once (one waits with the token released while another flips), so the
// pacing state is atomic: each deadline-mode frame claims its slot with one compare-and-swap before it
// sleeps, and no lock is held across a wait.
#include <algorithm>
#include <cerrno>
#include <ctime>

#include "gpu/frontend.hpp"
#include "sched/token.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::gpu {
namespace detail {
namespace {

int64_t steady_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until(int64_t when) {
    token::note_blocking("pacing the frame rate");
    const timespec ts{time_t(when / 1000000000), long(when % 1000000000)};
    // An absolute sleep resumed after a signal sleeps exactly the remaining time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The renderer's frame finish runs on every way out of a pacing that consumed a flip.
struct FinishAfter {
    void (*finish)();
    ~FinishAfter() { finish(); }
};

}  // namespace

PaceSources real_pace_sources() {
    return PaceSources{steady_now_ns, sleep_until, hw::vblanks, hw::wait_vblank, take_flip, finish_frame_locked};
}

bool Pacer::pace(int32_t limit) {
    if (!src_.take_flip()) return false;
    FinishAfter finish{src_.finish_frame};
    if (limit <= 0) return true;
    if (limit == 60) {
        double waited_ms = 0.0;
        const uint64_t last = last_vblank_.load(std::memory_order_relaxed);
        if (src_.vblanks() <= last) {
            const int64_t t0 = src_.now_ns();
            {
                token::ReleasedScope released;
                src_.wait_vblank(last);
                // Read before the token is taken back: waiting for the token is not waiting for the blank.
                waited_ms = double(src_.now_ns() - t0) / 1e6;
            }
        }
        // Another thread may have paced a frame on a later blank between this read and the store; the
        // count only grows, so keep the later one, else the next flip would pass without waiting.
        const uint64_t now_seen = src_.vblanks();
        uint64_t stored = last_vblank_.load(std::memory_order_relaxed);
        while (stored < now_seen && !last_vblank_.compare_exchange_weak(stored, now_seen, std::memory_order_relaxed)) {
        }
        count_frame(waited_ms, limit, true);
        return true;
    }
    const int64_t period = 1000000000 / limit;
    const int64_t now = src_.now_ns();
    // A deadline of 0 (the first use of this mode) counts as late, which gives exactly the start the
    // schedule needs: no sleep, next deadline now + period.
    int64_t deadline = deadline_.load(std::memory_order_relaxed);
    int64_t base = 0;
    bool sleep = false;
    for (;;) {
        if (deadline > now + 4 * period) {
            base = now;  // far off (the clock or the limit changed): restart the schedule
            sleep = false;
        } else if (deadline <= now) {
            base = deadline;  // late: no sleep and no catching up
            sleep = false;
        } else {
            base = deadline;
            sleep = true;
        }
        if (deadline_.compare_exchange_weak(deadline, std::max(base, now) + period)) break;
    }
    double waited_ms = 0.0;
    if (sleep) {
        token::ReleasedScope released;
        src_.sleep_until_ns(deadline);
        waited_ms = double(deadline - now) / 1e6;
    }
    count_frame(waited_ms, limit, false);
    return true;
}

void Pacer::count_frame(double waited_ms, int32_t limit, bool vblank_mode) {
    wait_us_.fetch_add(uint64_t(waited_ms * 1000.0 + 0.5), std::memory_order_relaxed);
    const uint64_t frames = paced_frames_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (frames % 600 != 0) return;
    const double per_frame = double(wait_us_.exchange(0)) / 1000.0 / 600.0;
    if (vblank_mode)
        log("gpu: frame pacing: waited %.2f ms per frame for the vblank", per_frame);
    else
        log("gpu: frame pacing: slept %.2f ms per frame for the %d fps limit", per_frame, limit);
}

}  // namespace detail

void pace_frame() {
    // A thread running a host routine (the DPC thread) must not wait for frames: the flip stays pending
    // for the next parse on an ordinary guest thread.
    const token::ThreadState* st = token::current_state();
    if (st != nullptr && st->start_address == token::kHostRoutineLabel) return;
    static detail::Pacer pacer(detail::real_pace_sources());
    pacer.pace(settings().fps_limit);
}

}  // namespace zr4rt::gpu
