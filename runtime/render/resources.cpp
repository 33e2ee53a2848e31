// Images and host buffers of the renderer, the one layout barrier, texture uploads through the frame's
// staging buffer and the mid-frame flush that empties it.
#include <cstring>

#include "render/renderer.hpp"

namespace zr4rt::gpu::render {

namespace {

// The lowest-index memory type the requirements allow that has all of `wanted`; UINT32_MAX when none.
uint32_t memory_type(const VkPhysicalDeviceMemoryProperties& props, uint32_t allowed, VkMemoryPropertyFlags wanted) {
    // Scans the types in index order: bit i of `allowed` (the requirements' memoryTypeBits) must
    // be set, and the type's flags must hold every wanted bit. For example, with allowed = 0b0110,
    // where type 1 lacks the flag and type 2 has it, the result is 2.
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
        if ((allowed & (1u << i)) && (props.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    return UINT32_MAX;
}

// Counts the mip levels down to 1x1 by halving until 1. For example, 1000 goes through 500, 250,
// 125, 62, 31, 15, 7, 3 and 1, which gives 10 levels; 0 or 1 gives 1.
uint32_t full_chain(uint32_t largest) {
    uint32_t levels = 1;
    while (largest > 1) largest >>= 1, ++levels;
    return levels;
}

// Within what the device accepts for such an image, so that Vulkan never sees an invalid size.
bool within_limits(const VkPhysicalDeviceLimits& limits, uint32_t width, uint32_t height, uint32_t levels, bool cube,
                   uint32_t extent_depth) {
    // A zero size or level count is refused; an extent_depth of 1 marks a 2D image.
    if (width == 0 || height == 0 || extent_depth == 0 || levels == 0) return false;
    const bool volume = extent_depth >= 2;
    if (volume && cube) return false;
    // The limit depends on the kind of image: 3D for a volume, cube for a cube, otherwise 2D.
    const uint32_t most = volume ? limits.maxImageDimension3D
                          : cube ? limits.maxImageDimensionCube
                                 : limits.maxImageDimension2D;
    if (width > most || height > most || (volume && extent_depth > most)) return false;
    // Cube faces must be square, and a cube needs six array layers.
    if (cube && width != height) return false;
    if ((cube ? 6u : 1u) > limits.maxImageArrayLayers) return false;
    uint32_t largest = width > height ? width : height;
    if (volume && extent_depth > largest) largest = extent_depth;
    // More levels than the full chain are refused. For example, 256x64 allows at most 9.
    return levels <= full_chain(largest);
}

}  // namespace

// The record's description is written before any check, so it holds the requested size even when
// creation fails. Its layout starts as undefined, so the first transition_image discards the
// contents. The image gets optimal tiling, device-local memory and one view over all its levels
// and layers.
bool create_image(ImageRecord& record, uint32_t format, uint32_t width, uint32_t height, uint32_t levels, bool cube,
                  uint32_t usage, bool depth, uint32_t extent_depth) {
    Renderer& r = renderer();
    record.format = format;
    record.width = width;
    record.height = height;
    record.levels = levels;
    record.layers = cube ? 6 : 1;
    record.depth = depth;
    record.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Returns before any Vulkan call when there is no context or the size is refused.
    if (!r.context || !within_limits(r.limits, width, height, levels, cube, extent_depth)) return false;
    VkDevice dev = r.context->device;
    const bool volume = extent_depth >= 2;

    VkImageCreateInfo info{};

    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    info.imageType = volume ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    info.format = VkFormat(format);
    info.extent = {width, height, volume ? extent_depth : 1};
    info.mipLevels = levels;
    info.arrayLayers = record.layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(dev, &info, nullptr, &record.image) != VK_SUCCESS) {
        record.image = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(dev, record.image, &req);
    const uint32_t type = memory_type(r.memory_properties, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    // A missing memory type short-circuits before allocating. A failure in any of the three steps
    // goes to free_image, which destroys the non-null handles and resets the record.
    if (type == UINT32_MAX || vkAllocateMemory(dev, &alloc, nullptr, &record.memory) != VK_SUCCESS ||
        vkBindImageMemory(dev, record.image, record.memory, 0) != VK_SUCCESS) {
        free_image(record);
        return false;
    }
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = record.image;
    view.viewType = cube ? VK_IMAGE_VIEW_TYPE_CUBE : volume ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_2D;
    view.format = VkFormat(format);
    // Depth images are viewed as depth alone so that they can be sampled.
    view.subresourceRange = {VkImageAspectFlags(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0,
                             levels, 0, record.layers};
    // The view handle is cleared before free_image, so only the image and memory are destroyed.
    if (vkCreateImageView(dev, &view, nullptr, &record.view) != VK_SUCCESS) {
        record.view = VK_NULL_HANDLE;
        free_image(record);
        return false;
    }
    return true;
}

// Views go before the image, and the image before its memory. Without a context nothing is
// destroyed, but the record is still reset. attachment_view is not made in create_image, but it is
// destroyed here too.
void free_image(ImageRecord& record) {
    Renderer& r = renderer();
    if (r.context) {
        VkDevice dev = r.context->device;
        if (record.view) vkDestroyImageView(dev, record.view, nullptr);
        if (record.attachment_view) vkDestroyImageView(dev, record.attachment_view, nullptr);
        if (record.image) vkDestroyImage(dev, record.image, nullptr);
        if (record.memory) vkFreeMemory(dev, record.memory, nullptr);
    }
    // After the reset, a second call does nothing and the record can be passed to create_image
    // again.
    record = ImageRecord{};
}

// The buffer lives in host-visible, coherent memory mapped in full for its lifetime, so writes
// through `mapped` reach the device without a flush. `used` starts at 0 for callers that fill it
// from the front.
bool create_buffer(BufferRecord& record, uint64_t size, uint32_t usage) {
    Renderer& r = renderer();
    if (!r.context) return false;
    VkDevice dev = r.context->device;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(dev, &info, nullptr, &record.buffer) != VK_SUCCESS) {
        record.buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(dev, record.buffer, &req);
    const uint32_t type = memory_type(r.memory_properties, req.memoryTypeBits,
                                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    void* mapped = nullptr;
    // A buffer that cannot be mapped is of no use to its callers: a failure like the others.
    if (type == UINT32_MAX || vkAllocateMemory(dev, &alloc, nullptr, &record.memory) != VK_SUCCESS ||
        vkBindBufferMemory(dev, record.buffer, record.memory, 0) != VK_SUCCESS ||
        vkMapMemory(dev, record.memory, 0, size, 0, &mapped) != VK_SUCCESS) {
        vkDestroyBuffer(dev, record.buffer, nullptr);
        if (record.memory) vkFreeMemory(dev, record.memory, nullptr);
        // The reset leaves mapped null and size and used zero, so a failed record cannot be
        // written through.
        record = BufferRecord{};
        return false;
    }
    record.mapped = static_cast<uint8_t*>(mapped);
    record.size = size;
    record.used = 0;
    return true;
}

// Records one barrier from the record's tracked layout to `layout`, over all levels and layers. It
// returns the old layout so callers can go back to it; an equal layout records nothing. The
// tracked layout changes at recording time, so it matches the image only if every layout change
// goes through here in command order.
uint32_t transition_image(VkCommandBuffer cmd, ImageRecord& record, uint32_t layout) {
    const uint32_t before = record.layout;
    if (before == layout) return before;
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // Broad access masks and all-commands stages order this barrier against any earlier work,
    // whatever it was.
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.oldLayout = VkImageLayout(before);
    barrier.newLayout = VkImageLayout(layout);
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = record.image;
    barrier.subresourceRange = {
        VkImageAspectFlags(record.depth ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                                        : VK_IMAGE_ASPECT_COLOR_BIT),
        0, record.levels, 0, record.layers};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &barrier);
    // Updated while recording, before the GPU runs the barrier.
    record.layout = layout;
    return before;
}

// Checks the regions, reserves staging space (flushing mid-frame if needed), creates the image,
// copies the bytes in, then records on the upload commands a transition to transfer-dst, the
// copies and a transition to shader-read. It needs an open frame. bc_kind 0 is uncompressed BGRA8;
// 1 to 3 are BC1 to BC3.
bool upload_texture(ImageRecord& record, uint32_t bc_kind, uint32_t width, uint32_t height, uint32_t levels,
                    const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& level_offsets, bool cube,
                    uint32_t extent_depth) {
    Renderer& r = renderer();
    if (!r.context || !r.frame_open || bc_kind > 3) return false;
    // Compressed kinds also need the device's BC support.
    if (bc_kind != 0 && !r.context->texture_compression_bc) return false;
    if (levels == 0) levels = 1;
    if (extent_depth == 0) extent_depth = 1;

    // Every region must lie inside the bytes handed over, else the copy would read past them.
    const uint32_t faces = cube ? 6 : 1;
    // The offsets are face-major, with index = face * levels + level. Extra offsets are ignored,
    // and with fewer some subresources receive no copy.
    const size_t regions = std::min<size_t>(level_offsets.size(), size_t(faces) * levels);
    for (size_t i = 0; i < regions; ++i) {
        const uint32_t level = uint32_t(i % levels);
        const uint64_t w = std::max(1u, width >> level), h = std::max(1u, height >> level),
                       d = std::max(1u, extent_depth >> level);
        const uint64_t block = bc_kind == 1 ? 8 : 16;
        // For example, a 64x32 BC1 texture at level 2 is 16x8 texels, which is 4*2 blocks of 8
        // bytes, or 64 bytes; uncompressed data takes 4 bytes per texel.
        const uint64_t need = (bc_kind ? ((w + 3) / 4) * ((h + 3) / 4) * block : w * h * 4) * d;
        // The remainder is compared rather than the sum offset + need, so a huge offset cannot
        // wrap around.
        if (level_offsets[i] > bytes.size() || bytes.size() - level_offsets[i] < need) return false;
    }

    const uint64_t count = bytes.size();
    // Rounds up to 16 bytes: a used count of 37 gives offset 48.
    uint64_t offset = (r.staging.used + 15) & ~uint64_t(15);
    if (offset + count > r.staging.size) {
        // A texture too large for even an empty staging buffer (with 16 bytes of margin) is
        // refused without a flush.
        if (count + 16 > r.staging.size) {
            log_once("texture staging buffer full this frame");
            return false;
        }
        // The flush submits this frame's work so far and waits for it, which empties the staging
        // buffer.
        flush_mid_frame();
        // After the flush, used is 0, so the offset is normally 0; the check is kept anyway.
        offset = (r.staging.used + 15) & ~uint64_t(15);
        if (offset + count > r.staging.size) {
            log_once("texture staging buffer full this frame");
            return false;
        }
    }
    r.staging.used = offset + count;

    // Indexed by bc_kind, which is checked above to be at most 3.
    static constexpr uint32_t kBcFormats[4] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_BC1_RGBA_UNORM_BLOCK,
                                               VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC3_UNORM_BLOCK};
    // Transfer-source too: a texture can be copied out again (read back and checked, captured).
    if (!create_image(record, kBcFormats[bc_kind], width, height, levels, cube,
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                      false, extent_depth))
        return false;
    if (count) std::memcpy(r.staging.mapped + offset, bytes.data(), count);
    // The new image is in the undefined layout, so this barrier discards its contents before the
    // copies.
    transition_image(r.upload_commands, record, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);

    std::vector<VkBufferImageCopy> copies;
    copies.reserve(regions);
    for (size_t i = 0; i < regions; ++i) {
        // For example, with levels = 3, region 4 is face 1, level 1.
        const uint32_t face = uint32_t(i / levels), level = uint32_t(i % levels);
        VkBufferImageCopy c{};
        // The offsets are relative to `bytes`, so they are shifted by where those bytes landed in
        // staging.
        c.bufferOffset = offset + level_offsets[i];
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, face, 1};
        // Each mip extent halves per level, never below 1. A zero row length and image height in
        // the copy mean tightly packed data.
        c.imageExtent = {std::max(1u, width >> level), std::max(1u, height >> level),
                         std::max(1u, extent_depth >> level)};
        copies.push_back(c);
    }
    // With no regions the image still goes to shader-read, holding no uploaded data.
    if (!copies.empty())
        vkCmdCopyBufferToImage(r.upload_commands, r.staging.buffer, record.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               uint32_t(copies.size()), copies.data());
    transition_image(r.upload_commands, record, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return true;
}

// Returns whether the batch was submitted, retries included.
bool submit_frame_work(const VkCommandBuffer* buffers, uint32_t count, VkFence fence) {
    Renderer& r = renderer();
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = count;
    submit.pCommandBuffers = buffers;
    const VkQueue queue = r.context->queue;
    // Lost uploads and layout changes would leave the records wrong for the rest of the run, so a refused
    // submission is made again.
    if (display::submit_or_retry(queue, submit, fence)) return true;
    // Every wait for the fence would otherwise block for good: an empty batch signals it.
    if (fence != VK_NULL_HANDLE) vkQueueSubmit(queue, 0, nullptr, fence);
    return false;
}

// Ends the open rendering and both command buffers, submits uploads before draws in one batch and
// waits on the frame fence. It then rewinds the staging buffer and vertex ring and reopens both
// command buffers. rendering_open is cleared, so drawing needs a new rendering begun.
void flush_mid_frame() {
    Renderer& r = renderer();
    if (!r.frame_open || !r.context) return;
    if (r.rendering_open) {
        vkCmdEndRendering(r.draw_commands);
        r.rendering_open = false;
    }
    vkEndCommandBuffer(r.upload_commands);
    vkEndCommandBuffer(r.draw_commands);
    // Uploads come first so their copies and barriers precede the draws that sample the textures.
    const VkCommandBuffer both[2] = {r.upload_commands, r.draw_commands};
    VkDevice dev = r.context->device;
    submit_frame_work(both, 2, r.frame_fence);
    // The wait ends the GPU's reads of staging and vertex data before they are overwritten. A
    // failed submission has still signalled the fence, so the wait returns.
    vkWaitForFences(dev, 1, &r.frame_fence, VK_TRUE, UINT64_MAX);
    vkResetFences(dev, 1, &r.frame_fence);
    r.staging.used = 0;
    r.vertex_ring.used = 0;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    // Each buffer is reset before it is begun again, for one-time submission as before.
    vkResetCommandBuffer(r.draw_commands, 0);
    vkResetCommandBuffer(r.upload_commands, 0);
    vkBeginCommandBuffer(r.draw_commands, &begin);
    vkBeginCommandBuffer(r.upload_commands, &begin);
    // Counts the flushes for the caller's statistics.
    ++r.mid_frame_flushes;
}

}  // namespace zr4rt::gpu::render
