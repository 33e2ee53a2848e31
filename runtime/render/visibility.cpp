// Visibility reports. Every call runs on the parsing thread under the GPU mutex.
#include "render/visibility.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "render/renderer.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/render.hpp"

namespace zr4rt::gpu::render {

namespace {

// One guest report waiting for its count: the guest address to write and the query indices that
// were open in the drawing window when it was requested; their results are summed.
struct PendingReport {
    uint32_t address;
    std::vector<uint32_t> queries;
};

// State shared by get_report, finish_frame and resolve_visibility: get_report appends to
// `pending`, the flip sets `results_pending` through mark_visibility_results_pending, and
// resolve_visibility empties `pending` again.
struct Visibility {
    std::vector<PendingReport> pending;
    bool results_pending = false;
    VisibilityStats stats;
};

// Allocated once and never deleted, so no destructor runs at process exit.
Visibility& state() {
    static auto* v = new Visibility();
    return *v;
}

// Writes 4 bytes at 8 bytes past the report's address.
void write_value(uint32_t address, uint32_t value) {
    // Through the physical mirror: the game may have made its kernel view of the page read-only.
    const uint32_t at = mem::kRamMirror + (address - mem::kRamView) + 8;
    std::memcpy(zr4_mem + at, &value, 4);
}

}  // namespace

// With precise queries the count is scaled back to the game's resolution: scale 2 and 400 samples
// give 400 / 4 = 100 pixels. Without them, 5 samples give 0x4000.
uint32_t report_value(uint64_t samples, bool precise, float scale) {
    // Non-precise Vulkan occlusion queries only promise zero versus non-zero, so a fixed
    // provisional value stands in for any passing count.
    if (!precise) return samples ? kProvisionalReport : 0;
    const float square = scale * scale;
    const double pixels = double(samples) / double(square);
    return uint32_t(std::min(pixels, double(0x0FFFFFFF)));
}

void set_zpass_counting(bool on) { renderer().zpass_counting = on; }

void clear_report_value() { renderer().window_queries.clear(); }

// The environment switch is read once; while it is set, every report is refused. Otherwise the
// provisional value is written at once and the current window's query indices are copied, so later
// draws do not join this report.
bool get_report(uint32_t address) {
    static bool off = false;
    static std::once_flag once;
    std::call_once(once, [] { off = std::getenv("ZR4_GPU_NO_VISIBILITY") != nullptr; });
    if (off) return false;
    if (!init()) return false;
    Renderer& r = renderer();
    if (!r.query_pool) return false;
    write_value(address, kProvisionalReport);
    Visibility& v = state();
    v.pending.push_back({address, r.window_queries});
    ++v.stats.requested;
    return true;
}

// Query indices are handed out in order from next_query and reset each frame; once kQueryCount is
// reached, further draws go uncounted. The index is recorded in window_queries so the next
// get_report picks it up.
bool begin_visibility_query(VkCommandBuffer cmd) {
    Renderer& r = renderer();
    if (!r.zpass_counting || !r.query_pool || r.next_query >= kQueryCount) return false;
    const VkQueryControlFlags flags =
        r.context && r.context->occlusion_query_precise ? VK_QUERY_CONTROL_PRECISE_BIT : 0;
    vkCmdBeginQuery(cmd, r.query_pool, r.next_query, flags);
    r.window_queries.push_back(r.next_query);
    ++r.next_query;
    return true;
}

// Ends the last index recorded by begin_visibility_query, so it pairs with a begin that returned
// true.
void end_visibility_query(VkCommandBuffer cmd) {
    Renderer& r = renderer();
    vkCmdEndQuery(cmd, r.query_pool, r.window_queries.back());
}

bool mark_visibility_results_pending() {
    Visibility& v = state();
    v.results_pending = !v.pending.empty();
    return v.results_pending;
}

VisibilityStats visibility_stats() { return state().stats; }

void reset_visibility_waits() {
    state().stats.wait_ms = 0;
    state().stats.waits = 0;
}

// Does nothing unless the flip marked results and the frame is closed. Waits without timeout on
// the frame fence, adds the wait to the statistics, then resolves.
void finish_frame() {
    Renderer& r = renderer();
    Visibility& v = state();
    if (!r.context || !v.results_pending || r.frame_open) return;
    // Cleared before waiting, so a second call for the same frame neither waits nor resolves
    // again.
    v.results_pending = false;
    const auto start = std::chrono::steady_clock::now();
    vkWaitForFences(r.context->device, 1, &r.frame_fence, VK_TRUE, UINT64_MAX);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    v.stats.wait_ms += double(ns.count()) / 1000000.0;
    ++v.stats.waits;
    resolve_visibility();
}

// Without a pool or context the reports are dropped unwritten and keep their provisional value.
// The query indices restart at 0 for the next frame either way.
void resolve_visibility() {
    Renderer& r = renderer();
    Visibility& v = state();
    if (r.query_pool && r.context) {
        const bool precise = r.context->occlusion_query_precise;
        for (const PendingReport& report : v.pending) {
            uint64_t samples = 0;
            for (uint32_t q : report.queries) {
                uint64_t result = 0;
                // No wait flag: a result that is not yet available fails and adds nothing, which
                // is why finish_frame waits on the fence first.
                if (vkGetQueryPoolResults(r.context->device, r.query_pool, q, 1, sizeof result, &result, sizeof result,
                                          VK_QUERY_RESULT_64_BIT) == VK_SUCCESS)
                    samples += result;
            }
            const uint32_t value = report_value(samples, precise, r.scale);
            write_value(report.address, value);
            ++v.stats.resolved;
            if (!value) ++v.stats.hidden;
        }
    }
    v.pending.clear();
    r.window_queries.clear();
    r.next_query = 0;
}

}  // namespace zr4rt::gpu::render
