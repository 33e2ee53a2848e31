// The flip method: closes the frame, picks the surface the player sees, captures and presents it, and
// writes the flip logs and the periodic statistics.
#include <chrono>
#include <cstdlib>
#include <string>

#include "render/ambient_occlusion.hpp"
#include "render/capture.hpp"
#include "render/shader_cache.hpp"
#include "render/surfaces.hpp"
#include "render/texture_binding.hpp"
#include "render/visibility.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/render.hpp"

namespace zr4rt::gpu::render {

namespace {

// Guest address of the word the delayed log prints as the CRTC start; it is read only when guest
// memory is mapped.
constexpr uint32_t kCrtcStart = 0xFD600800u;

// Process-wide flip state: lines left in the delayed log, that log's clock origin, and the ambient
// occlusion count at the last statistics line.
struct FlipStatics {
    int32_t log_budget = 40;
    bool origin_set = false;
    std::chrono::steady_clock::time_point origin;
    uint64_t ao_at_last_line = 0;
};
FlipStatics g_flip;

using ull = unsigned long long;

// Gives 0 when no image is bound, so the logs print 0 for "no surface".
uint32_t offset_of(ImageRecord* image) { return image ? surface_of(image)->offset : 0u; }

// Submits one command buffer alone.
void submit(VkCommandBuffer cmd, VkFence fence) { submit_frame_work(&cmd, 1, fence); }

void flip_logs(const uint32_t* m) {
    Renderer& r = renderer();
    if (const char* after = std::getenv("ZR4_GPU_FLIPLOG2")) {
        if (!g_flip.origin_set) g_flip.origin = std::chrono::steady_clock::now(), g_flip.origin_set = true;
        const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_flip.origin).count();
        // ZR4_GPU_FLIPLOG2 holds a delay in seconds from the first flip; after that delay up to 40
        // flips are logged, so a value of 5 logs from 5 s onward.
        if (g_flip.log_budget > 0 && since >= std::strtod(after, nullptr)) {
            --g_flip.log_budget;
            const uint32_t crtc = zr4_mem ? *reinterpret_cast<const volatile uint32_t*>(zr4_mem + kCrtcStart) : 0;
            zr4rt::log("gpu: flip %llu: last drawn 0x%08x, bound 0x%08x, CRTC start 0x%08x, shown %llu, dropped %llu, "
                       "draws %llu",
                       ull(r.frame), offset_of(r.bound_colour), m[0x0210 / 4], crtc, ull(display::frames()),
                       ull(display::dropped()), ull(r.draws));
        }
    }
    // Frames 0, 100 and so on through 1900 each list every colour surface by offset and width.
    if (std::getenv("ZR4_GPU_FLIPLOG") && r.frame <= 1999 && r.frame % 100 == 0) {
        std::string list;
        for (const auto& [offset, s] : r.colour_surfaces)
            list += " " + std::to_string(offset) + "(" + std::to_string(s.image.width) + ")";
        zr4rt::log("gpu: flip %llu: bound colour 0x%08x, last drawn 0x%08x; surfaces:%s", ull(r.frame), m[0x0210 / 4],
                   offset_of(r.bound_colour), list.c_str());
    }
}

// The surface last drawn to comes first; without one, the surface at the guest's bound colour
// offset, then the last one shown, so a frame with no draws shows the previous picture again.
SurfaceRecord* shown_surface(const uint32_t* m) {
    Renderer& r = renderer();
    SurfaceRecord* s = r.bound_colour ? surface_of(r.bound_colour) : nullptr;
    if (!s) {
        auto it = r.colour_surfaces.find(m[0x0210 / 4]);
        if (it == r.colour_surfaces.end()) it = r.colour_surfaces.find(r.last_shown);
        if (it != r.colour_surfaces.end()) s = &it->second;
    }
    if (s) r.last_shown = s->offset;
    return s;
}

void statistics(uint64_t frame_before) {
    // Receives the frame number from before the increment, so lines appear at frames 0, 600, 1200
    // and so on.
    if (frame_before % 600 != 0) return;
    Renderer& r = renderer();
    zr4rt::log("gpu: frame %llu: %llu draws (%llu skipped, %llu mid-frame flushes), %zu programs, %zu pixel shaders, "
               "%zu pipelines, %zu textures",
               ull(r.frame), ull(r.draws), ull(r.skipped_draws), ull(r.mid_frame_flushes), r.vertex_modules.size(),
               r.pixel_modules.size(), r.pipelines.size(), texture_cache().size());
    if (ao_available()) {
        const uint64_t runs = r.ao_runs;
        // The difference from the previous line gives the passes since that line.
        zr4rt::log("gpu: ambient occlusion in %llu of the last 600 frames", ull(runs - g_flip.ao_at_last_line));
        g_flip.ao_at_last_line = runs;
    }
    const VisibilityStats v = visibility_stats();
    if (v.requested)
        zr4rt::log("gpu: visibility tests: %llu, %llu resolved, %llu of them hidden (%s counts)", ull(v.requested),
                   ull(v.resolved), ull(v.hidden), r.context->occlusion_query_precise ? "pixel" : "any/none");
    if (v.waits) {
        zr4rt::log("gpu: waited %.2f ms per frame for visibility results (%llu frames)", v.wait_ms / double(v.waits),
                   ull(v.waits));
        // The wait totals are reset after each report, so each line averages only its own window.
        reset_visibility_waits();
    }
}

}  // namespace

void flip(const uint32_t* m) {
    if (!init()) return;
    begin_frame();
    Renderer& r = renderer();
    // The pipeline cache is saved once every 600 frames, 300 frames apart from the statistics
    // lines.
    if (r.frame % 600 == 300) save_pipeline_cache();
    // The rendering ends and the upload commands are submitted ahead of the draw commands, so the
    // uploads recorded this frame go to the queue first.
    end_rendering();
    vkEndCommandBuffer(r.upload_commands);
    submit(r.upload_commands, VK_NULL_HANDLE);
    flip_logs(m);

    SurfaceRecord* shown = shown_surface(m);
    // Even with nothing to show, the draw commands are ended and submitted with the frame fence,
    // so each flip submits against that fence.
    if (!shown || !shown->image.image) {
        vkEndCommandBuffer(r.draw_commands);
        submit(r.draw_commands, r.frame_fence);
    } else {
        // Taken from the same clip words as draw_surface_size, without the anti-aliasing doubling;
        // a zero size leaves the display's setting as it was.
        const uint32_t gw = (m[0x0200 / 4] & 0xFFFF) + (m[0x0200 / 4] >> 16);
        const uint32_t gh = (m[0x0204 / 4] & 0xFFFF) + (m[0x0204 / 4] >> 16);
        if (gw != 0 && gh != 0) display::set_game_size(gw, gh);
        ImageRecord& image = shown->image;
        // The image becomes a transfer source before both the capture copy and present read it.
        transition_image(r.draw_commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        capture_copy(image, shown->scaled_width, shown->scaled_height, r.frame);
        display::present(r.draw_commands, image.image, image.view, shown->scaled_width, shown->scaled_height,
                         image.width, image.height, r.frame_fence);
        capture_complete(r.frame);
    }

    // The frame's visibility reports now wait for this submission; finish_frame resolves them. The counting
    // window stays open: only a restart or a resolution closes it, so a report made before the next frame's
    // first draw still counts this frame's draws since the restart (the next frame's opening resolves it).
    mark_visibility_results_pending();
    r.frame_open = false;
    scene_end_frame(r.scene);
    // Clearing the bound targets means a frame with no draws falls back to the guest's offset in
    // shown_surface.
    r.bound_colour = nullptr;
    r.bound_depth = nullptr;
    const uint64_t before = r.frame++;
    statistics(before);
}

}  // namespace zr4rt::gpu::render
