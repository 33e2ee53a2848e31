// Surfaces by offset, render-target binding and the clear method.
#include "render/surfaces.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "zr4rt/log.hpp"
#include "zr4rt/render.hpp"

namespace zr4rt::gpu::render {

// surface_of turns an ImageRecord pointer back into its SurfaceRecord; that cast needs a
// standard-layout record whose image is the first member, and the assert checks the layout half.
static_assert(std::is_standard_layout_v<SurfaceRecord>, "surface_of needs the image record at offset 0");

namespace {

// Method byte offsets divided by 4 index the word array of the method shadow, e.g. 0x0210 / 4 =
// 132.
constexpr uint32_t kSurfaceClip = 0x0200 / 4;
constexpr uint32_t kSurfaceClipV = 0x0204 / 4;
constexpr uint32_t kSurfaceFormat = 0x0208 / 4;
constexpr uint32_t kColourOffset = 0x0210 / 4;
constexpr uint32_t kDepthOffset = 0x0214 / 4;
constexpr uint32_t kDepthClearValue = 0x1D8C / 4;
constexpr uint32_t kColourClearValue = 0x1D90 / 4;
constexpr uint32_t kClearRectH = 0x1D98 / 4;
constexpr uint32_t kClearRectV = 0x1D9C / 4;

uint32_t scaled(uint32_t size, float scale) {
    const long v = std::lroundf(float(size) * scale);
    return v < 1 ? 1u : uint32_t(v);
}

// Depth surfaces are both the depth and the stencil attachment, which needs a view of both aspects.
bool make_attachment_view(ImageRecord& image) {
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = image.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VkFormat(image.format);
    view.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(renderer().context->device, &view, nullptr, &image.attachment_view) == VK_SUCCESS)
        return true;
    // A failed view leaves a null handle, so the record never keeps a view that does not exist.
    image.attachment_view = VK_NULL_HANDLE;
    return false;
}

}  // namespace

void end_rendering() {
    Renderer& r = renderer();
    // Ending with nothing open does nothing, so callers can end rendering before copies or
    // rebinding without checking first.
    if (!r.rendering_open) return;
    vkCmdEndRendering(r.draw_commands);
    r.rendering_open = false;
}

DrawSurface draw_surface(const uint32_t* m) {
    DrawSurface s;
    // Each clip size is the sum of the register's two 16-bit halves, e.g. 0x02800010 gives 16 +
    // 640 = 656.
    s.clip_width = (m[kSurfaceClip] & 0xFFFF) + (m[kSurfaceClip] >> 16);
    s.clip_height = (m[kSurfaceClipV] & 0xFFFF) + (m[kSurfaceClipV] >> 16);
    // Any nonzero anti-aliasing mode doubles the width, and only mode 2 also doubles the height:
    // 640x480 becomes 1280x480 in mode 1 and 1280x960 in mode 2.
    const uint32_t aa = (m[kSurfaceFormat] >> 12) & 0xF;
    s.width = aa != 0 ? s.clip_width * 2 : s.clip_width;
    s.height = aa == 2 ? s.clip_height * 2 : s.clip_height;
    // Depth format 1 is taken as a 16-bit depth range; every other value is taken as 24-bit.
    s.depth_max = ((m[kSurfaceFormat] >> 4) & 0xF) == 1 ? 65535.0f : 16777215.0f;
    return s;
}

ImageRecord* get_surface(SurfaceMap& map, uint32_t offset, uint32_t width, uint32_t height, bool depth) {
    Renderer& r = renderer();
    const uint32_t sw = scaled(width, r.scale), sh = scaled(height, r.scale);
    // operator[] creates an empty record for a new offset; the failure path below erases it again.
    SurfaceRecord& s = map[offset];
    if (s.image.image && s.image.width >= sw && s.image.height >= sh) {
        s.scaled_width = sw;
        s.scaled_height = sh;
        return &s.image;
    }
    // Images only grow, to the larger size in each axis: an image of 1280x720 asked for 960x1080
    // becomes 1280x1080.
    const uint32_t w = std::max(s.image.width, sw), h = std::max(s.image.height, sh);
    // The binding pointers hold the record's address, which does not change when its image is
    // replaced, so a bound surface stays bound to the new image.
    const bool bound = &s.image == r.bound_colour || &s.image == r.bound_depth;
    if (s.image.image) {
        // The old image goes to the retired list for the current frame's parity instead of being
        // freed here.
        r.retired[r.frame & 1].push_back(s.image);
        // The open rendering draws into the retired image; the next binding must start over on the new one.
        if (bound) r.restart_rendering = true;
    }
    s.image = ImageRecord{};
    s.offset = offset;
    s.logical_width = std::max(width, s.logical_width);
    s.logical_height = std::max(height, s.logical_height);
    s.scaled_width = sw;
    s.scaled_height = sh;
    // Depth is made sampleable only when the device allows it. Colour surfaces are transfer
    // sources so that bind_surface_source can copy them.
    const uint32_t usage =
        depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | (r.depth_sampleable ? VK_IMAGE_USAGE_SAMPLED_BIT : 0u)
              : VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (create_image(s.image, depth ? r.depth_format : uint32_t(VK_FORMAT_B8G8R8A8_UNORM), w, h, 1, false, usage,
                     depth, 1) &&
        (!depth || make_attachment_view(s.image))) {
        zr4rt::log("gpu: %s surface at 0x%08x, %ux%u (%ux%u rendered)", depth ? "depth" : "colour", offset,
                   s.logical_width, s.logical_height, w, h);
        return &s.image;
    }
    free_image(s.image);
    // The record goes; a rendering that still names it must not outlive it (the flip would read it).
    if (bound) {
        end_rendering();
        r.bound_colour = nullptr;
        r.bound_depth = nullptr;
    }
    // After the erase, no pointer into this record may be used, which is why the bindings were
    // cleared first.
    map.erase(offset);
    return nullptr;
}

bool bind_render_targets(const uint32_t* m, const DrawSurface& surface) {
    Renderer& r = renderer();
    if (surface.width == 0 || surface.width > kMaxSurfaceSize || surface.height == 0 ||
        surface.height > kMaxSurfaceSize)
        return false;
    ImageRecord* colour = get_surface(r.colour_surfaces, m[kColourOffset], surface.width, surface.height, false);
    ImageRecord* depth = nullptr;
    // A depth surface is used only when both its offset and the depth format field are nonzero.
    if (m[kDepthOffset] != 0 && ((m[kSurfaceFormat] >> 4) & 0xF) != 0)
        depth = get_surface(r.depth_surfaces, m[kDepthOffset], surface.width, surface.height, true);
    // If the colour surface cannot be made, nothing is drawn, even when a depth surface exists.
    if (!colour) return false;
    if (r.rendering_open) {
        // The open rendering is kept only when both attachments match and no image under them was
        // replaced or copied.
        if (colour == r.bound_colour && depth == r.bound_depth && !r.restart_rendering) return true;
        end_rendering();
    }
    r.restart_rendering = false;
    r.bound_colour = colour;
    r.bound_depth = depth;
    // Layout transitions cannot be recorded inside a rendering, so they come after the end and
    // before the begin.
    transition_image(r.draw_commands, *colour, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    if (depth) transition_image(r.draw_commands, *depth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);

    VkRenderingAttachmentInfo colour_att{};
    colour_att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    colour_att.imageView = colour->view;
    colour_att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // LOAD and STORE keep each surface's contents from one binding to the next.
    colour_att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    colour_att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingAttachmentInfo depth_att{};
    if (depth) {
        depth_att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        depth_att.imageView = depth->attachment_view;
        depth_att.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        depth_att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        depth_att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    VkRenderingInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    // Every attachment must cover the render area: a colour image grown by an earlier, larger request can
    // be larger than the depth image, which only holds this request's size.
    info.renderArea = {{0, 0},
                       {depth ? std::min(colour->width, depth->width) : colour->width,
                        depth ? std::min(colour->height, depth->height) : colour->height}};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &colour_att;
    info.pDepthAttachment = depth ? &depth_att : nullptr;
    // One attachment serves as both depth and stencil, because its view covers both aspects.
    info.pStencilAttachment = depth ? &depth_att : nullptr;
    vkCmdBeginRendering(r.draw_commands, &info);
    r.rendering_open = true;
    return true;
}

void clear(const uint32_t* m, uint32_t mask) {
    if (!init()) return;
    begin_frame();
    Renderer& r = renderer();
    const DrawSurface surface = draw_surface(m);
    if (!bind_render_targets(m, surface)) return;

    VkClearAttachment clears[2] = {};
    uint32_t count = 0;
    // Mask bits 4 to 7 ask for colour.
    if (mask & 0xF0) {
        // Every channel is cleared: the game's channel bits are not honoured one by one.
        const uint32_t v = m[kColourClearValue];
        VkClearAttachment& c = clears[count++];
        c.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        c.colorAttachment = 0;
        // The clear value is packed as ARGB: 0xFF336699 gives red 0.2, green 0.4, blue 0.6 and
        // alpha 1.0.
        c.clearValue.color.float32[0] = float((v >> 16) & 0xFF) / 255.0f;
        c.clearValue.color.float32[1] = float((v >> 8) & 0xFF) / 255.0f;
        c.clearValue.color.float32[2] = float(v & 0xFF) / 255.0f;
        c.clearValue.color.float32[3] = float(v >> 24) / 255.0f;
    }
    SurfaceRecord* colour = surface_of(r.bound_colour);
    if (is_drawlog_frame())
        zr4rt::log("gpu: drawlog: clear 0x%x colour 0x%08x depth 0x%08x", mask, colour->offset,
                   r.bound_depth ? surface_of(r.bound_depth)->offset : 0u);
    // A fresh depth buffer on the scene's depth surface starts the scene over.
    if ((mask & 1) && r.bound_depth) scene_depth_cleared(r.scene, surface_of(r.bound_depth)->offset);
    // Bit 0 selects depth and bit 1 selects stencil; either one needs a bound depth surface.
    if ((mask & 3) && r.bound_depth) {
        const uint32_t v = m[kDepthClearValue];
        VkClearAttachment& c = clears[count++];
        c.aspectMask = ((mask & 1) ? VK_IMAGE_ASPECT_DEPTH_BIT : 0u) | ((mask & 2) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0u);
        // With 16-bit depth, the low 16 bits are the depth and stencil is 0. Otherwise, 0xFFFFFF05
        // gives depth 1.0 and stencil 5.
        if (((m[kSurfaceFormat] >> 4) & 0xF) == 1) {
            c.clearValue.depthStencil = {float(v & 0xFFFF) / 65535.0f, 0};
        } else {
            c.clearValue.depthStencil = {float(v >> 8) / 16777215.0f, v & 0xFF};
        }
    }
    if (count == 0) return;
    const float scale = r.scale;
    // Each register holds a start in its low half and an inclusive end in its high half, hence the
    // +1. For example, 0x027F0000 at scale 2 gives x0 0 and x1 1280.
    const uint32_t h = m[kClearRectH], vv = m[kClearRectV];
    const uint32_t x0 = uint32_t(float(h & 0xFFFF) * scale), y0 = uint32_t(float(vv & 0xFFFF) * scale);
    uint32_t x1 = uint32_t(float((h >> 16) + 1) * scale), y1 = uint32_t(float((vv >> 16) + 1) * scale);
    // The rectangle is clamped to the colour surface's current scaled size, which may be smaller
    // than its image.
    x1 = std::min(x1, colour->scaled_width);
    y1 = std::min(y1, colour->scaled_height);
    if (x0 >= x1 || y0 >= y1) return;
    // A clear that covers the whole clip area is widened to the full scaled surface.
    if (x0 == 0 && y0 == 0 && x1 >= uint32_t(float(surface.clip_width) * scale) &&
        y1 >= uint32_t(float(surface.clip_height) * scale)) {
        // Rounding of the scaled size must not leave an uncleared edge.
        x1 = colour->scaled_width;
        y1 = colour->scaled_height;
    }
    VkClearRect rect{};
    rect.rect = {{int32_t(x0), int32_t(y0)}, {x1 - x0, y1 - y0}};
    rect.baseArrayLayer = 0;
    rect.layerCount = 1;
    vkCmdClearAttachments(r.draw_commands, count, clears, 1, &rect);
}

}  // namespace zr4rt::gpu::render
