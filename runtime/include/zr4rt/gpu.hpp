// The graphics processor's push-buffer front end as the device registers and the vertical-blank thread
// reach it: kick-off on a PUT store, resume after a trap, the PUT poll of the hardware tick, and the
// counters of the periodic statistics.
#pragma once

#include <cstdint>

namespace zr4rt::gpu {

// A 4-byte guest store of `put` to the channel's DMA_PUT register: parse the push buffer up to it, then
// pace the frame. On the storing guest thread, token held.
void kick_off(uint32_t put);
// A store with bit 0 set to the FIFO access register: continue a stalled parse, then pace.
void resume_pusher();
// Every hardware tick: kicks off when DMA_PUT holds a value that no hooked store reported.
void poll_dma_put();
// Counters read by the vertical-blank thread (any thread, no lock).
uint64_t methods_seen();
uint64_t kickoffs();
// Parses begun (kick-offs, resumes after a trap and polled PUT moves alike). A parse runs on a token
// holder, so guest code runs only between two of them.
uint64_t parses();
uint64_t flips();
// The longest gap between two flips since the last call, in milliseconds; resets it.
double longest_flip_gap_ms();
// Logs the method counts (with ZR4_GPU_HIST set, every 300 vertical blanks).
void log_histogram();

}  // namespace zr4rt::gpu
