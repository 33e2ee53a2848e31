/*
 * Sets up one process-wide Vulkan harness on the display's device, made on the first get(): a
 * command pool, one resettable command buffer and one fence. Every helper records into that single
 * buffer through begin() and ends with submit_and_wait(), so GPU work runs strictly one submission
 * at a time, and nothing may begin a new recording while another is still open. upload and
 * upload_depth copy host data through a host-visible staging buffer into a device-local image, and
 * read copies an image back the same way. pass and chain run the renderer's post-processing on a
 * Source and read back its target, and destroy waits for the device before freeing a Source.
 */
#include "gpu.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "test_files.hpp"
#include "xvfb.hpp"

namespace posttest {

namespace {

// Records one layout transition on the colour aspect of mip 0, layer 0; with both queue families
// ignored it moves no ownership, only layout and memory visibility.
void barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
             VkAccessFlags dst, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

}  // namespace

// The lambda runs once, on the first call, so only that caller's why can receive the specific
// reason. A failure is cached as nullptr and every later call fails without retrying.
Gpu* Gpu::get(std::string* why) {
    static Gpu* gpu = [why]() -> Gpu* {
        // Static so the directory outlives the lambda, since XDG_CONFIG_HOME keeps pointing at it
        // for the whole process.
        static zr4test::ScratchDir config;
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);  // no settings.toml: the defaults
        // Static so the X server stays up for every later test in the process; a local would stop
        // it when the lambda returns.
        static zr4test::Xvfb xvfb("1920x1440x24");
        if (!xvfb.ok()) {
            if (why) *why = "Xvfb did not start";
            return nullptr;
        }
        // ctest's environment asks for the validation layer; its synchronisation checks are asked for here,
        // since a discovered test keeps only the first of several variables (the benchmark asks for neither).
        if (std::getenv("VK_INSTANCE_LAYERS"))
            setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
        // Either a failed init or a missing Vulkan context leaves the harness unusable, and both
        // report the same reason.
        if (!zr4rt::display::init("post", 640, 480, true) || !zr4rt::display::vulkan()) {
            if (why) *why = "no Vulkan device";
            return nullptr;
        }
        // The harness is built only after display set-up succeeds, so context_ is never null in a
        // returned Gpu.
        auto* g = new Gpu();
        g->context_ = zr4rt::display::vulkan();
        VkCommandPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Needed because begin() resets cmd_ on its own instead of resetting the whole pool.
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = g->context_->queue_family;
        vkCreateCommandPool(g->context_->device, &pool, nullptr, &g->pool_);
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = g->pool_;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        vkAllocateCommandBuffers(g->context_->device, &alloc, &g->cmd_);
        // Created unsignalled; submit_and_wait resets it before every submit, so its state between
        // calls does not matter.
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        vkCreateFence(g->context_->device, &fence, nullptr, &g->fence_);
        return g;
    }();
    // Later callers learn only that set-up failed, and only when they passed an empty string; a
    // reason they already hold is kept.
    if (!gpu && why && why->empty()) *why = "set-up failed earlier";
    return gpu;
}

// Picks the lowest index allowed by bits whose flags include every requested flag. For example,
// with bits 0b0110, only types 1 and 2 are checked. It returns 0 when nothing matches.
uint32_t Gpu::memory_type(uint32_t bits, VkMemoryPropertyFlags flags) const {
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(context_->physical_device, &props);
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
        if (((bits >> i) & 1) && (props.memoryTypes[i].propertyFlags & flags) == flags) return i;
    return 0;
}

// Host-visible and coherent memory lets callers map and memcpy without flushing or invalidating.
void Gpu::buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer* buffer, VkDeviceMemory* memory) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    vkCreateBuffer(context_->device, &info, nullptr, buffer);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(context_->device, *buffer, &req);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    vkAllocateMemory(context_->device, &alloc, nullptr, memory);
    vkBindBufferMemory(context_->device, *buffer, *memory, 0);
}

// Resets and reopens the one shared buffer, so anything recorded but not submitted is lost.
// One-time submit matches submit_and_wait's single use.
VkCommandBuffer Gpu::begin() {
    vkResetCommandBuffer(cmd_, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd_, &begin);
    return cmd_;
}

// The fence is reset here because the previous wait left it signalled. The unbounded wait means
// every helper returns only after the GPU has finished.
void Gpu::submit_and_wait() {
    vkEndCommandBuffer(cmd_);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd_;
    vkResetFences(context_->device, 1, &fence_);
    vkQueueSubmit(context_->queue, 1, &submit, fence_);
    vkWaitForFences(context_->device, 1, &fence_, VK_TRUE, UINT64_MAX);
}

// A device-local 2D image of s's size with one level, and its view.
void Gpu::make_image(Source& s, VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect) {
    VkDevice dev = context_->device;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {s.width, s.height, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    vkCreateImage(dev, &info, nullptr, &s.image);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(dev, s.image, &req);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    // Device-local memory means the host never maps this image; data reaches it only through the
    // staging copies below.
    alloc.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    vkAllocateMemory(dev, &alloc, nullptr, &s.memory);
    vkBindImageMemory(dev, s.image, s.memory, 0);
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = s.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {aspect, 0, 1, 0, 1};
    vkCreateImageView(dev, &view, nullptr, &s.view);
}

// The picture lands in the image's top-left corner, and every other pixel gets fill, or zero when
// fill is null. For example, a 4x4 picture in an 8x8 image gives pixel (5,2) the fill colour. The
// image always allows transfer both ways and sampling, plus extra_usage.
Source Gpu::upload(const Picture& picture, uint32_t width, uint32_t height, VkImageLayout layout,
                   const uint8_t fill[4], VkFormat format, VkImageUsageFlags extra_usage) {
    Source s;
    s.width = width;
    s.height = height;
    VkDevice dev = context_->device;
    make_image(s, format,
               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                   extra_usage,
               VK_IMAGE_ASPECT_COLOR_BIT);

    // The whole image: the fill colour, the picture in its top-left corner.
    std::vector<uint8_t> bytes(size_t(width) * height * 4, 0);
    // Copying pixel by pixel lets the picture be smaller than the image. Pixels outside the
    // picture are never read from it.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* d = &bytes[(size_t(y) * width + x) * 4];
            if (x < picture.width && y < picture.height) std::memcpy(d, picture.at(x, y), 4);
            else if (fill) std::memcpy(d, fill, 4);
        }
    VkBuffer staging;
    VkDeviceMemory staging_memory;
    buffer(bytes.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &staging, &staging_memory);
    void* mapped;
    vkMapMemory(dev, staging_memory, 0, bytes.size(), 0, &mapped);
    std::memcpy(mapped, bytes.data(), bytes.size());
    vkUnmapMemory(dev, staging_memory);
    VkCommandBuffer cmd = begin();
    // Starting from UNDEFINED discards old contents, which is harmless because the copy writes
    // every pixel.
    barrier(cmd, s.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cmd, staging, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // Hands the image over in the caller's layout. Broad memory access at all stages covers
    // whatever use comes next, since that use is unknown here.
    barrier(cmd, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    // The staging buffer can be freed only after this wait, because the copy reads it on the GPU.
    submit_and_wait();
    vkDestroyBuffer(dev, staging, nullptr);
    vkFreeMemory(dev, staging_memory, nullptr);
    return s;
}

// Copies depth.size() floats, so the vector must hold width*height values for the copy to match
// the image extent. The image ends in the depth read-only layout, ready for sampling.
Source Gpu::upload_depth(const std::vector<float>& depth, uint32_t width, uint32_t height) {
    Source s;
    s.width = width;
    s.height = height;
    VkDevice dev = context_->device;
    make_image(s, VK_FORMAT_D32_SFLOAT,
               VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
               VK_IMAGE_ASPECT_DEPTH_BIT);
    VkBuffer staging;
    VkDeviceMemory staging_memory;
    const size_t bytes = depth.size() * sizeof(float);
    buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &staging, &staging_memory);
    void* mapped;
    vkMapMemory(dev, staging_memory, 0, bytes, 0, &mapped);
    std::memcpy(mapped, depth.data(), bytes);
    vkUnmapMemory(dev, staging_memory);
    VkCommandBuffer cmd = begin();
    // Written out in full because the barrier helper fixes the colour aspect, and a depth image
    // needs the depth aspect.
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = s.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cmd, staging, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    submit_and_wait();
    vkDestroyBuffer(dev, staging, nullptr);
    vkFreeMemory(dev, staging_memory, nullptr);
    return s;
}

// Waiting for the whole device first means no submitted work still uses the image. Resetting s
// leaves null handles, so a stale Source cannot name freed objects.
void Gpu::destroy(Source& s) {
    vkDeviceWaitIdle(context_->device);
    vkDestroyImageView(context_->device, s.view, nullptr);
    vkDestroyImage(context_->device, s.image, nullptr);
    vkFreeMemory(context_->device, s.memory, nullptr);
    s = Source{};
}

// Returns width*height RGBA bytes. An image in the colour-attachment layout is moved to
// transfer-source and back, so the caller finds it in the layout it gave. Any other layout is
// copied from as it stands.
Picture Gpu::read(VkImage image, VkImageLayout layout, uint32_t width, uint32_t height) {
    Picture out(width, height);
    VkBuffer buf;
    VkDeviceMemory mem;
    buffer(out.rgba.size(), VK_BUFFER_USAGE_TRANSFER_DST_BIT, &buf, &mem);
    VkCommandBuffer cmd = begin();
    const bool attachment = layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    if (attachment) {
        barrier(cmd, image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT);
        layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    }
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, image, layout, buf, 1, &copy);
    if (attachment)
        barrier(cmd, image, layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    // The copy must finish before the buffer is mapped, or the bytes read would be stale.
    submit_and_wait();
    void* mapped;
    vkMapMemory(context_->device, mem, 0, out.rgba.size(), 0, &mapped);
    std::memcpy(out.rgba.data(), mapped, out.rgba.size());
    vkUnmapMemory(context_->device, mem);
    vkDestroyBuffer(context_->device, buf, nullptr);
    vkFreeMemory(context_->device, mem, nullptr);
    return out;
}

// Returns an empty Picture when set-up fails, when the target cannot be made, or when the pass
// reports failure. The target image lives only for this call.
Picture Gpu::pass(const std::string& name, const Source& source, uint32_t picture_width, uint32_t picture_height,
                  uint32_t target_width, uint32_t target_height, const zr4rt::gpu::render::PostConstants& constants,
                  const Source* extra) {
    using namespace zr4rt::gpu::render;
    Picture none;
    if (!post_setup(*context_)) return none;
    PostImage target;
    if (!post_image_ensure(target, target_width, target_height)) return none;
    VkCommandBuffer cmd = begin();
    // The extra input is held in GENERAL only while the pass runs, then returned to
    // shader-read-only, so the caller's Source keeps its layout.
    if (extra)
        barrier(cmd, extra->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    const bool ok = run_post_pass(cmd, name, source.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, picture_width,
                                  picture_height, source.width, source.height, target, constants,
                                  extra ? extra->view : VK_NULL_HANDLE);
    if (extra)
        barrier(cmd, extra->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    submit_and_wait();
    // The pass leaves its target in GENERAL, which read copies from without any transition.
    Picture out = ok ? read(target.image, VK_IMAGE_LAYOUT_GENERAL, target_width, target_height) : none;
    // Waits for the device because read's submission must be finished before the target's image
    // and memory are freed.
    vkDeviceWaitIdle(context_->device);
    vkDestroyImageView(context_->device, target.view, nullptr);
    vkDestroyImage(context_->device, target.image, nullptr);
    vkFreeMemory(context_->device, target.memory, nullptr);
    return out;
}

// post_process_with returns a null image when it records no chain, for example for zero sizes or a
// pass that fails to compile. That case returns false. The result is read back in GENERAL, and
// only when out is given.
bool Gpu::chain(const zr4rt::gpu::render::PostChoices& choices, const Source& frame, uint32_t source_width,
                uint32_t source_height, uint32_t target_width, uint32_t target_height, Picture* out) {
    VkCommandBuffer cmd = begin();
    VkImage result = zr4rt::gpu::render::post_process_with(choices, *context_, cmd, frame.image, frame.view,
                                                           source_width, source_height, frame.width, frame.height,
                                                           target_width, target_height);
    submit_and_wait();
    if (!result) return false;
    if (out) *out = read(result, VK_IMAGE_LAYOUT_GENERAL, target_width, target_height);
    return true;
}

}  // namespace posttest
