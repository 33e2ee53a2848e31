// The push-buffer front end's entries as the device unit calls them, for the dispatcher's ThreadSanitizer
// build (which links the device sources alone): no push buffer is parsed and nothing is counted.
#include "zr4rt/gpu.hpp"

namespace zr4rt::gpu {

void kick_off(uint32_t) {}
void resume_pusher() {}
void poll_dma_put() {}
uint64_t methods_seen() { return 0; }
uint64_t kickoffs() { return 0; }
uint64_t flips() { return 0; }
double longest_flip_gap_ms() { return 0.0; }
void log_histogram() {}

}  // namespace zr4rt::gpu
