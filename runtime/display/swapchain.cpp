// The swapchain and the hand-over of finished frames to the window: every frame is fitted into the
// window (optionally through the post-processing chain), copied into an acquired swapchain image and
// presented in the same submission as the frame's own work. Nothing here ever blocks the game thread
// on the window: a frame without a free image is dropped and counted.
#include <thread>
#include <time.h>

#include "display/choices.hpp"
#include "display/sdl_layer.hpp"
#include "display/state.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/post.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::display {
namespace {

constexpr uint64_t kPresentWaitTimeoutNs = 20000000;
constexpr int32_t kUpscalerNearest = 1;
constexpr int32_t kUpscalerInteger = 2;

void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                   VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Ends the caller's buffer and submits it with its fence but without touching the window, so the caller
// can wait on the fence on every path.
void submit_without_present(State& s, VkCommandBuffer cmd, VkFence fence) {
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // Lost work must not leave the caller waiting for good: an empty batch signals the fence.
    if (!submit_or_retry(s.queue, submit, fence)) vkQueueSubmit(s.queue, 0, nullptr, fence);
}

// False when the queue refused the frame: nothing was presented.
bool submit_and_present(State& s, VkCommandBuffer cmd, VkFence fence, uint32_t index, bool with_present_id) {
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &s.acquire_semaphore;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &s.present_semaphores[index];
    if (!submit_or_retry(s.queue, submit, fence)) {
        // Nothing signals the present semaphore and the image was never made presentable, so there is no
        // present. An empty batch still consumes the acquisition's signal (the next acquisition needs the
        // semaphore unsignalled) and signals the fence the caller waits on. The image stays acquired and
        // cannot be given back; a rebuild before the next frame retires the swapchain holding it, so
        // refusals in a row cannot use up every image. That rebuild fails while the window is minimised:
        // the count of held images makes a later acquisition that finds none free ask for it again.
        submit.commandBufferCount = 0;
        submit.signalSemaphoreCount = 0;
        vkQueueSubmit(s.queue, 1, &submit, fence);
        s.rebuild_needed.store(true);
        ++s.stranded_images;
        return false;
    }

    VkPresentInfoKHR present{};

    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &s.present_semaphores[index];
    present.swapchainCount = 1;
    present.pSwapchains = &s.swapchain;
    present.pImageIndices = &index;
    const uint64_t id = s.last_present_id.load() + 1;
    VkPresentIdKHR present_id{};
    present_id.sType = VK_STRUCTURE_TYPE_PRESENT_ID_KHR;
    if (with_present_id) {
        present_id.swapchainCount = 1;
        present_id.pPresentIds = &id;
        present.pNext = &present_id;
    }
    const VkResult result = vkQueuePresentKHR(s.queue, &present);
    if (with_present_id && (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR)) s.last_present_id.store(id);
    if (result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR) s.rebuild_needed.store(true);
    return true;
}

bool acquire(State& s, uint32_t* index, VkSemaphore semaphore, VkFence fence) {
    // No swapchain since a failed creation took the old one with it: as good as an acquisition that failed.
    if (s.swapchain == VK_NULL_HANDLE) {
        s.rebuild_needed.store(true);
        return false;
    }
    const VkResult result = vkAcquireNextImageKHR(s.device, s.swapchain, 0, semaphore, fence, index);
    // No free image while refused frames still hold some: only a new swapchain gives them back (the
    // rebuild their refusal asked for can have failed, for example while the window was minimised).
    const bool none_free = result == VK_NOT_READY || result == VK_TIMEOUT;
    if (result < 0 || (none_free && s.stranded_images != 0)) s.rebuild_needed.store(true);
    return result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR;
}

}  // namespace

bool submit_or_retry(VkQueue queue, const VkSubmitInfo& submit, VkFence fence) {
    if (vkQueueSubmit(queue, 1, &submit, fence) == VK_SUCCESS) return true;
    vkQueueWaitIdle(queue);
    if (vkQueueSubmit(queue, 1, &submit, fence) == VK_SUCCESS) return true;
    log("display: the queue refused the frame's commands; they are lost");
    return false;
}

bool build_swapchain() {
    State& s = state();
    VkSurfaceCapabilitiesKHR caps;
    // A surface whose window is gone reports no capabilities; building on them would read garbage.
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(s.physical_device, s.surface, &caps) != VK_SUCCESS) return false;
    uint32_t count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(s.physical_device, s.surface, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(s.physical_device, s.surface, &count, formats.data());
    formats.resize(count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(s.physical_device, s.surface, &count, nullptr);
    std::vector<VkPresentModeKHR> modes(count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(s.physical_device, s.surface, &count, modes.data());
    modes.resize(count);

    std::vector<SurfaceFormat> listed;
    for (const VkSurfaceFormatKHR& f : formats) listed.push_back({uint32_t(f.format), uint32_t(f.colorSpace)});
    const SurfaceFormat format = choose_surface_format(listed);
    s.format = VkFormat(format.format);
    s.colour_space = VkColorSpaceKHR(format.colour_space);

    int pixel_width = 0, pixel_height = 0;
    if (caps.currentExtent.width == 0xFFFFFFFFu) sdl::drawable_size(s.window, &pixel_width, &pixel_height);
    uint32_t width = 0, height = 0;
    choose_extent(caps.currentExtent.width, caps.currentExtent.height, pixel_width, pixel_height, &width, &height);
    // Minimised: the current swapchain stays, and so does the extent its images were made with; frames
    // go on being fitted to those images, and a window restored to its old size shows them again.
    if (width == 0 || height == 0) return false;
    s.view_width.store(width);
    s.view_height.store(height);

    const uint32_t images = swapchain_image_count(caps.minImageCount, caps.maxImageCount);
    std::vector<uint32_t> offered(modes.begin(), modes.end());
    const auto mode = VkPresentModeKHR(choose_present_mode(settings().vsync, offered));

    VkSwapchainCreateInfoKHR info{};

    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = s.surface;
    info.minImageCount = images;
    info.imageFormat = s.format;
    info.imageColorSpace = s.colour_space;
    info.imageExtent = {width, height};
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = mode;
    info.clipped = VK_TRUE;
    info.oldSwapchain = s.swapchain;

    std::lock_guard<std::mutex> lock(s.swapchain_mutex);
    VkSwapchainKHR created = VK_NULL_HANDLE;
    if (vkCreateSwapchainKHR(s.device, &info, nullptr, &created) != VK_SUCCESS) {
        // A failed creation still retires the old swapchain: no image may be taken from it again and it
        // cannot be handed over as the old one, so it goes now and the next present builds afresh.
        if (s.swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(s.device, s.swapchain, nullptr);
        s.swapchain = VK_NULL_HANDLE;
        s.stranded_images = 0;
        return false;
    }
    if (s.swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(s.device, s.swapchain, nullptr);
    s.swapchain = created;
    s.stranded_images = 0;
    s.extent = {width, height};
    vkGetSwapchainImagesKHR(s.device, s.swapchain, &count, nullptr);
    s.images.resize(count);
    vkGetSwapchainImagesKHR(s.device, s.swapchain, &count, s.images.data());
    for (VkSemaphore semaphore : s.present_semaphores) vkDestroySemaphore(s.device, semaphore, nullptr);
    s.present_semaphores.assign(count, VK_NULL_HANDLE);
    VkSemaphoreCreateInfo semaphore{};
    semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    for (VkSemaphore& each : s.present_semaphores) vkCreateSemaphore(s.device, &semaphore, nullptr, &each);
    log("display: swapchain %ux%u, %u images", width, height, count);
    return true;
}

bool present(VkCommandBuffer cmd, VkImage image, VkImageView view, uint32_t content_width, uint32_t content_height,
             uint32_t image_width, uint32_t image_height, VkFence fence) {
    State& s = state();
    s.frames.fetch_add(1);
    if (!s.active.load()) return false;  // no device: nobody can have recorded a frame for it
    std::lock_guard<std::mutex> lock(s.display_mutex);
    if (s.rebuild_needed.exchange(false)) {
        vkDeviceWaitIdle(s.device);
        if (!build_swapchain()) {
            submit_without_present(s, cmd, fence);
            return false;
        }
    }
    uint32_t index = 0;
    if (!acquire(s, &index, s.acquire_semaphore, VK_NULL_HANDLE)) {
        s.dropped.fetch_add(1);
        submit_without_present(s, cmd, fence);
        return false;
    }
    const VkImage target = s.images[index];
    image_barrier(cmd, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkClearColorValue black{};
    const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &whole);
    image_barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);

    const RuntimeSettings& settings_now = settings();
    FitInputs fit;
    fit.window_width = s.extent.width;
    fit.window_height = s.extent.height;
    fit.content_width = content_width;
    fit.content_height = content_height;
    fit.aspect = settings_now.aspect;
    fit.view_aspect = view_aspect();
    fit.game_width = s.game_width.load();
    fit.game_height = s.game_height.load();
    fit.upscaler = settings_now.upscaler_mode;
    const Destination dst = fit_destination(fit);

    VkImage source = image;
    VkImageLayout source_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    uint32_t source_width = content_width, source_height = content_height;
    if (view != VK_NULL_HANDLE && settings_now.upscaler_mode != kUpscalerInteger &&
        gpu::render::post_needed(content_width, content_height, dst.width, dst.height)) {
        const VkImage processed = gpu::render::post_process(s.context, cmd, image, view, content_width, content_height,
                                                            image_width, image_height, dst.width, dst.height);
        if (processed != VK_NULL_HANDLE) {
            source = processed;
            source_layout = VK_IMAGE_LAYOUT_GENERAL;
            source_width = dst.width;
            source_height = dst.height;
        }
    }

    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {int32_t(source_width), int32_t(source_height), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[0] = {int32_t(dst.x0), int32_t(dst.y0), 0};
    blit.dstOffsets[1] = {int32_t(dst.x0 + dst.width), int32_t(dst.y0 + dst.height), 1};
    const bool same_size = source_width == dst.width && source_height == dst.height;
    const bool nearest = settings_now.upscaler_mode == kUpscalerNearest ||
                         settings_now.upscaler_mode == kUpscalerInteger || same_size;
    if (dst.width != 0 && dst.height != 0 && source_width != 0 && source_height != 0)
        vkCmdBlitImage(cmd, source, source_layout, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                       nearest ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
    image_barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                  VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    vkEndCommandBuffer(cmd);
    if (!submit_and_present(s, cmd, fence, index, s.present_wait_enabled)) {
        s.dropped.fetch_add(1);
        return false;
    }
    return true;
}

void present_clear(uint32_t colour) {
    State& s = state();
    s.frames.fetch_add(1);
    if (!s.active.load()) return;
    std::lock_guard<std::mutex> lock(s.display_mutex);
    if (s.rebuild_needed.exchange(false)) {
        vkDeviceWaitIdle(s.device);
        if (!build_swapchain()) return;
    }
    vkWaitForFences(s.device, 1, &s.display_fence, VK_TRUE, UINT64_MAX);
    uint32_t index = 0;
    if (!acquire(s, &index, s.acquire_semaphore, VK_NULL_HANDLE)) return;
    vkResetFences(s.device, 1, &s.display_fence);
    VkCommandBuffer cmd = s.command_buffer;
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    const VkImage target = s.images[index];
    image_barrier(cmd, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue value{};
    value.float32[0] = float((colour >> 16) & 0xFF) / 255.0f;
    value.float32[1] = float((colour >> 8) & 0xFF) / 255.0f;
    value.float32[2] = float(colour & 0xFF) / 255.0f;
    value.float32[3] = 1.0f;
    const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &whole);
    image_barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                  VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    vkEndCommandBuffer(cmd);
    submit_and_present(s, cmd, s.display_fence, index, false);
}

bool acquire_image(uint32_t* index) {
    State& s = state();
    if (!s.active.load()) return false;
    // Acquired through a fence, not the presenter's semaphore: nothing would ever wait on that signal.
    if (!acquire(s, index, VK_NULL_HANDLE, s.acquire_fence)) return false;
    vkWaitForFences(s.device, 1, &s.acquire_fence, VK_TRUE, UINT64_MAX);
    vkResetFences(s.device, 1, &s.acquire_fence);
    return true;
}

void window_size(uint32_t* width, uint32_t* height) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.display_mutex);
    *width = s.extent.width;
    *height = s.extent.height;
}

uint64_t frames() { return state().frames.load(); }
uint64_t dropped() { return state().dropped.load(); }
double refresh_hz() { return state().refresh.load(); }

void present_wait_loop() {
    State& s = state();
    auto wait_for_present = reinterpret_cast<PFN_vkWaitForPresentKHR>(vkGetDeviceProcAddr(s.device, "vkWaitForPresentKHR"));
    if (wait_for_present == nullptr) return;
    struct Waiter {
        State& s;
        PFN_vkWaitForPresentKHR wait;
    } waiter{s, wait_for_present};
    PresentWaitOps ops{};
    ops.user = &waiter;
    ops.running = [](void*) { return true; };
    ops.last_present_id = [](void* u) { return static_cast<Waiter*>(u)->s.last_present_id.load(); };
    ops.sleep_1ms = [](void*) {
        timespec left{0, 1000000};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) != 0) {
        }
    };
    ops.wait = [](void* u, uint64_t id) {
        auto* w = static_cast<Waiter*>(u);
        std::lock_guard<std::mutex> lock(w->s.swapchain_mutex);
        if (w->s.swapchain == VK_NULL_HANDLE) return PresentWaitResult::failed;
        const VkResult result = w->wait(w->s.device, w->s.swapchain, id, kPresentWaitTimeoutNs);
        if (result == VK_TIMEOUT) return PresentWaitResult::timed_out;
        return result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR ? PresentWaitResult::completed
                                                                   : PresentWaitResult::failed;
    };
    ops.now_ns = [](void*) { return steady_ns(); };
    ops.refresh_hz = [](void* u) { return static_cast<Waiter*>(u)->s.refresh.load(); };
    ops.report = [](void*, const std::string& line) { log("%s", line.c_str()); };
    PresentWaitState counters;
    present_wait_run(ops, counters);
}

}  // namespace zr4rt::display
