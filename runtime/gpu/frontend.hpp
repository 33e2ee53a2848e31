// Inside the push-buffer front end: the parser's pieces that kick-off and resume share, the flip
// statistics, and frame pacing as a loop step that can be driven with a clock and counters supplied by
// the caller (the real pacing runs exactly this step with the real ones).
#pragma once

#include <atomic>
#include <cstdint>

#include "zr4rt/gpu.hpp"
#include "zr4rt/gpu_shadow.hpp"

namespace zr4rt::gpu {

// The static initialisers of the GPU mutex and of the method shadow (zero-filled, attributes (0, 0, 0, 1)).
void init_mutex();
void init_method_shadow();
// The parser: walks the push buffer from `get` to `put`. GPU mutex held.
void run_pusher();
// Stores one 3D-class method into the shadow and runs its action. GPU mutex held.
void shadow_method(uint32_t method, uint32_t data);
// Counts a flip (counter, longest gap) and arms frame pacing.
void note_flip();
// After every kick-off and resume, GPU mutex released: waits for the frame's turn after a flip, then
// finishes the frame.
void pace_frame();
// The renderer's frame finish under the GPU mutex.
void finish_frame_locked();

// Guest registers of the push-buffer channel and of PGRAPH that the parser reads or writes.
inline constexpr uint32_t kUserDmaPut = 0xFD800040u;
inline constexpr uint32_t kUserDmaGet = 0xFD800044u;
inline constexpr uint32_t kUserRef = 0xFD800048u;
inline constexpr uint32_t kCache1DmaPut = 0xFD003240u;
inline constexpr uint32_t kCache1DmaGet = 0xFD003244u;
inline constexpr uint32_t kPgraphStatus = 0xFD400100u;
inline constexpr uint32_t kPgraphNotifySource = 0xFD400108u;
inline constexpr uint32_t kPgraphEnableReg = 0xFD400140u;
inline constexpr uint32_t kPgraphTrappedAddress = 0xFD400704u;
inline constexpr uint32_t kPgraphTrappedData = 0xFD400708u;
inline constexpr uint32_t kPgraphSemaphore = 0xFD400B10u;
// The game's pointer to its record whose word at +0x30 is the base of its semaphore memory.
inline constexpr uint32_t kGameSemaphoreRecord = 0x00393888u;

inline constexpr uint32_t kRunawayCommands = 0x1000000u;
// Each list of one begin/end block holds at most this many entries: a push buffer that loops inside a
// block until the runaway limit must not take the host's memory with it.
inline constexpr size_t kBlockListLimit = size_t(1) << 22;

namespace detail {

// Returns the parser, the shadow cursors, the counters and the log limits to their state at load, and
// zero-fills the shadow as at load (attributes (0, 0, 0, 1)).
void reset_front_end();
// The pusher's parse position and whether a trap stalled it.
uint32_t pusher_get();
bool pusher_stalled();
bool flip_pending();
// Consumes the pending flip (one atomic exchange), so each flip is paced once.
bool take_flip();

// What one pacing step reads and calls.
struct PaceSources {
    int64_t (*now_ns)();                    // steady clock
    void (*sleep_until_ns)(int64_t when);   // token already released by the caller
    uint64_t (*vblanks)();
    void (*wait_vblank)(uint64_t seen);
    bool (*take_flip)();                    // consumes the pending flip
    void (*finish_frame)();                 // under the GPU mutex
};
PaceSources real_pace_sources();

// The pacing state of one pacer; the process's pace_frame uses one of these with the real sources.
class Pacer {
public:
    explicit Pacer(const PaceSources& sources) : src_(sources) {}
    // One pace_frame with the given frame-rate limit; true when a flip was paced (frame finished).
    bool pace(int32_t limit);
    uint64_t paced_frames() const { return paced_frames_.load(std::memory_order_relaxed); }
    int64_t deadline() const { return deadline_.load(std::memory_order_relaxed); }

private:
    void count_frame(double waited_ms, int32_t limit, bool vblank_mode);

    PaceSources src_;
    std::atomic<uint64_t> last_vblank_{0};
    std::atomic<int64_t> deadline_{0};
    std::atomic<uint64_t> paced_frames_{0};
    std::atomic<uint64_t> wait_us_{0};  // microseconds waited since the last statistics line
};

}  // namespace detail
}  // namespace zr4rt::gpu
