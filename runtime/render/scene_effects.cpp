// The draw's side of the scene effects: every draw goes through the scene tracker; on the frame's trigger
// the open rendering ends, ambient occlusion and bloom run on the scene's colour surface at its scaled size,
// and the draw that triggered is then recorded on freshly bound targets, so the game's overlays land on
// top of the effects.
#include "render/ambient_occlusion.hpp"
#include "render/bloom.hpp"
#include "render/scene_tracking.hpp"
#include "render/surfaces.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt::gpu::render {

namespace {

constexpr uint32_t kDepthTest = 0x030C / 4, kDepthFunction = 0x0354 / 4, kDepthWrite = 0x035C / 4;
constexpr uint32_t kBlend = 0x0304 / 4;

using ull = unsigned long long;

SurfaceRecord* find_surface(SurfaceMap& map, uint32_t offset) {
    auto it = map.find(offset);
    return it == map.end() || !it->second.image.image ? nullptr : &it->second;
}

// The triggering draw has bound its textures already, and the game's usual way to finish a frame is to lay
// the scene onto the screen as a texture: that draw must see the effects. A scene sampled in place goes back
// to the layout the draw bound it in. A scene sampled while it was still the bound target was read through
// its feedback copy, taken before the effects: the copy is taken again.
void refresh_sampled_scene(SurfaceRecord& scene, uint32_t sampled_as) {
    Renderer& r = renderer();
    ImageRecord& image = scene.image;
    auto copy = r.feedback_copies.find(scene.offset);
    if (copy != r.feedback_copies.end() && copy->second.image && copy->second.width == image.width &&
        copy->second.height == image.height) {
        transition_image(r.draw_commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        transition_image(r.draw_commands, copy->second, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageCopy region{};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.extent = {image.width, image.height, 1};
        vkCmdCopyImage(r.draw_commands, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy->second.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        transition_image(r.draw_commands, copy->second, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
    if (sampled_as == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
        transition_image(r.draw_commands, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

}  // namespace

bool track_scene(const uint32_t* m, const DrawSurface& surface, uint64_t program, uint32_t vertices) {
    Renderer& r = renderer();
    SceneTracker& t = r.scene;
    const SurfaceRecord* colour = r.bound_colour ? surface_of(r.bound_colour) : nullptr;
    const SurfaceRecord* depth = r.bound_depth ? surface_of(r.bound_depth) : nullptr;
    SceneDraw d;
    d.clip_width = surface.clip_width;
    d.clip_height = surface.clip_height;
    if (colour) {
        d.colour_offset = colour->offset;
        d.colour_width = colour->scaled_width;
        d.colour_height = colour->scaled_height;
    }
    if (depth) {
        d.depth_offset = depth->offset;
        d.depth_width = depth->scaled_width;
        d.depth_height = depth->scaled_height;
    }
    scene_note_draw(t, m, d);
    if (is_drawlog_frame())
        zr4rt::log("gpu: drawlog: draw colour 0x%08x depth 0x%08x %ux%u ztest %u func 0x%x zwrite %u blend %u, program "
                   "%016llx, %u vertices, scene draws %u",
                   colour ? colour->offset : 0u, depth ? depth->offset : 0u, surface.clip_width, surface.clip_height,
                   m[kDepthTest], m[kDepthFunction], m[kDepthWrite], m[kBlend], ull(program), vertices, t.draws);
    if (!scene_completes(t, m, d)) return false;

    const bool ao = r.depth_sampleable && ao_available();
    const bool bloom = bloom_available();
    if (!ao && !bloom) return false;
    // One attempt per frame, whatever happens from here on.
    t.effects_done = true;

    SurfaceRecord* scene_depth = find_surface(r.depth_surfaces, t.depth_offset);
    SurfaceRecord* scene_colour = find_surface(r.colour_surfaces, t.colour_offset);
    if (!scene_depth || !scene_colour || !r.context) return false;

    end_rendering();
    const uint32_t sampled_as = scene_colour->image.layout;
    transition_image(r.draw_commands, scene_colour->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    if (ao) {
        transition_image(r.draw_commands, scene_depth->image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL);
        if (run_ambient_occlusion(*r.context, r.draw_commands, scene_depth->image.view, scene_colour->image.view,
                                  t.width, t.height) &&
            ++r.ao_runs == 1)
            zr4rt::log("gpu: ambient occlusion on the scene at 0x%08x (%ux%u), after %u scene draws", t.colour_offset,
                       t.width, t.height, t.draws);
    }
    if (bloom && run_bloom(*r.context, r.draw_commands, scene_colour->image.image, scene_colour->image.view, t.width,
                           t.height) &&
        ++r.bloom_runs == 1)
        zr4rt::log("gpu: bloom on the scene at 0x%08x (%ux%u)", t.colour_offset, t.width, t.height);
    refresh_sampled_scene(*scene_colour, sampled_as);
    r.restart_rendering = true;
    return true;
}

}  // namespace zr4rt::gpu::render
