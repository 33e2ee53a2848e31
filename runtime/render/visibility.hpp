// Visibility reports: the guest's pixel counts as Vulkan occlusion queries. A report first receives a
// provisional value; the count is written once the frame that drew it has finished on the GPU.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace zr4rt::gpu::render {

inline constexpr uint32_t kProvisionalReport = 0x4000;

// The value a report receives for `samples` passing samples: with precise queries the pixel count at the
// game's resolution (samples / scale², at most 0x0FFFFFFF); otherwise 0x4000 when any sample passed, else 0.
uint32_t report_value(uint64_t samples, bool precise, float scale);

// For the draw: begins an occlusion query around the next draw on `cmd` when pixels are being counted and
// a query of this frame is left; true when one began (end it with end_visibility_query after the draw).
bool begin_visibility_query(VkCommandBuffer cmd);
void end_visibility_query(VkCommandBuffer cmd);

// For the flip, after it submitted the frame: marks the frame's reports as waiting for that submission, so
// that finish_frame waits for it and resolves them. True when there were reports to mark.
bool mark_visibility_results_pending();

// Statistics for the flip's log lines.
struct VisibilityStats {
    uint64_t requested = 0, resolved = 0, hidden = 0;
    double wait_ms = 0;
    uint64_t waits = 0;
};
VisibilityStats visibility_stats();
// Starts the wait accumulators afresh (after the flip's statistics line).
void reset_visibility_waits();

}  // namespace zr4rt::gpu::render
