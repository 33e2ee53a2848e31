// The game window and presentation: start-up, the main thread's event loop, the frame hand-over from
// the renderer, and the small presentation state other units consult. Without a window the run is
// headless: the game executes, nothing is drawn or presented.
#pragma once

#include <cstdint>
#include <string>
#include <vulkan/vulkan_core.h>

namespace zr4rt::display {

// The device the display owns and lends to the renderer and post-processing.
struct VulkanContext {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    bool depth_clamp = false;
    bool texture_compression_bc = false;
    bool occlusion_query_precise = false;
    bool sampler_anisotropy = false;
};

// Creates the window, the device and the swapchain; false (after one "display: ...; running headless"
// log line) when the run goes on without them. Once, on the main thread, before anything else here.
bool init(const std::string& title, uint32_t width, uint32_t height, bool hidden);
bool headless();
// The shared context while a display is up, else null.
const VulkanContext* vulkan();

// The main thread's loop: returns as soon as done() is true (tested before the first pass and after
// each). Closing the window ends the process with status 0.
bool run_events(bool (*done)());

// Submits one batch on `queue`, once more after the queue is idle if it is refused. A refused submission
// (the driver out of memory) runs nothing, waits on and signals no semaphore and leaves its fence
// unsignalled, so the same batch may be made again once the queue has finished, and released, everything
// before it. False (after one log line) when it was refused twice: the batch is lost, and the caller still
// owes its fence a signal. The display's and the renderer's submissions both go through it.
bool submit_or_retry(VkQueue queue, const VkSubmitInfo& submit, VkFence fence);

// Hands a finished frame to the window. Ends and submits cmd exactly once on every path, with fence.
bool present(VkCommandBuffer cmd, VkImage image, VkImageView view, uint32_t content_width, uint32_t content_height,
             uint32_t image_width, uint32_t image_height, VkFence fence);
// present and present_clear calls so far; frames not shown because no swapchain image was free.
uint64_t frames();
uint64_t dropped();
// The monitor's refresh rate, 0 while the display reports none. Read without a lock.
double refresh_hz();
// The swapchain extent (0 x 0 before the first swapchain), read under the display mutex.
void window_size(uint32_t* width, uint32_t* height);
// Takes the next swapchain image without waiting; false (and a rebuild scheduled on an error) when none.
bool acquire_image(uint32_t* index);
// Shows one frame filled with an X8R8G8B8 colour through the display's own command buffer.
void present_clear(uint32_t colour);

// Width over height for the game's view, within [4/3, 32/9].
double view_aspect();
void note_movie_opened(bool open);
void note_movie_decoded();
void set_game_size(uint32_t width, uint32_t height);
void game_size(uint32_t* width, uint32_t* height);

}  // namespace zr4rt::display
