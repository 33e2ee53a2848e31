// The least form of the push-buffer front end, until its unit exists. Every definition is weak: the front
// end's own definitions replace them at link time. Without it no push buffer is parsed, so no method, flip
// or kick-off is counted; the guest's stores to the registers stay plain memory.
#include "zr4rt/gpu.hpp"

namespace zr4rt::gpu {

__attribute__((weak)) void kick_off(uint32_t) {}
__attribute__((weak)) void resume_pusher() {}
__attribute__((weak)) void poll_dma_put() {}
__attribute__((weak)) uint64_t methods_seen() { return 0; }
__attribute__((weak)) uint64_t kickoffs() { return 0; }
__attribute__((weak)) uint64_t flips() { return 0; }
__attribute__((weak)) double longest_flip_gap_ms() { return 0.0; }
__attribute__((weak)) void log_histogram() {}

}  // namespace zr4rt::gpu
