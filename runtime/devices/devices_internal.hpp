// Inside the device-register unit: the pieces of the vertical-blank thread and of the AC97 DMA thread
// that can be driven one step at a time, with a clock and counters supplied by the caller. The threads
// run exactly these steps with the real clock.
#pragma once

#include <cstdint>

namespace zr4rt::hw::detail {

// The period of one vertical blank at a display rate: 1e9 / hz for 58..62 Hz, else 60 Hz.
int64_t blank_period_ns(double hz);
// The PMC interrupt summary computed from the unit status and enable registers (nothing is written).
uint32_t pmc_summary();

// What one pass of the vertical-blank loop reads and calls.
struct BlankSources {
    int64_t (*now_ns)();            // steady clock
    void (*sleep_ns)(int64_t ns);   // a relative sleep
    double (*refresh_hz)();
    uint64_t (*kickoffs)();
    uint64_t (*methods_seen)();
    uint64_t (*flips)();
    uint64_t (*dropped)();
    double (*longest_flip_gap_ms)();
    void (*log_wait_state)();
    void (*raise_interrupt)(uint32_t vector);
};
BlankSources real_blank_sources();

// The vertical-blank thread's loop, one blank per step().
class BlankLoop {
public:
    explicit BlankLoop(const BlankSources& sources);
    // Sleeps until the next deadline and counts one vertical blank with all its periodic work.
    void step();
    uint64_t count() const { return n_; }
    uint64_t raised() const { return raised_; }
    int64_t deadline() const { return deadline_; }

private:
    BlankSources src_;
    int64_t deadline_ = 0;
    uint64_t n_ = 0;
    uint64_t raised_ = 0;
    uint64_t histogram_[4] = {};
    uint64_t last_flips_ = 0;
    uint64_t last_dropped_ = 0;
    uint64_t last_methods_ = 0;
    uint32_t stall_count_ = 0;
};

// Empties the DSP mailbox table.
void clear_dsp_mailboxes();

}  // namespace zr4rt::hw::detail

namespace zr4rt::hw::ac97::detail {

// Channel registers and the global status.
inline constexpr uint32_t kChannelBase = 0xFEC00100u;
inline constexpr uint32_t kGlobalStatus = 0xFEC00130u;
inline constexpr uint32_t kBdbar = 0x00, kCiv = 0x04, kLvi = 0x05, kSr = 0x06, kPicb = 0x08, kPiv = 0x0A, kCr = 0x0B;

// The reset of init, without starting the DMA thread.
void reset();
// The steady clock the register store reads for a channel start (tests supply their own; null: real).
void set_clock(int64_t (*now_ns)());
// One wake of the DMA thread at `now`; true when it raised vector 54.
bool dma_pass(int64_t now);

}  // namespace zr4rt::hw::ac97::detail
