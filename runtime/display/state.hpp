// The display's process-wide state and the calls its files share. Private to the display.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zr4rt/display.hpp"

struct SDL_Window;

namespace zr4rt::display {

struct State {
    std::mutex display_mutex;  // presentation; taken after the GPU mutex, before the swapchain mutex
    SDL_Window* window = nullptr;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
    VkColorSpaceKHR colour_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    VkExtent2D extent{0, 0};
    std::vector<VkImage> images;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;  // present_clear's own
    VkSemaphore acquire_semaphore = VK_NULL_HANDLE;
    VkFence acquire_fence = VK_NULL_HANDLE;  // acquire_image's: it has no submission to wait on a semaphore
    std::vector<VkSemaphore> present_semaphores;  // one per swapchain image
    uint32_t stranded_images = 0;  // acquired from the current swapchain and never presented (refused frames)
    VkFence display_fence = VK_NULL_HANDLE;
    std::atomic<bool> active{false};
    std::atomic<bool> rebuild_needed{false};
    std::atomic<bool> movie_open{false};
    std::atomic<int64_t> last_movie_frame{0};
    VulkanContext context;
    bool present_wait_enabled = false;
    std::mutex swapchain_mutex;  // swapchain creation and present waits
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint32_t> view_width{0};
    std::atomic<uint32_t> view_height{0};
    std::atomic<uint64_t> last_present_id{0};
    std::atomic<double> refresh{0.0};
    std::atomic<uint32_t> game_width{640};
    std::atomic<uint32_t> game_height{480};
};

// Lives until the process ends: threads that present or wait may outlive every static destructor.
State& state();

int64_t steady_ns();

// Reads the refresh rate of the window's display and logs it when it changed.
void update_refresh_rate();

// Builds (or rebuilds) the swapchain for the surface's current size; false leaves the current one.
bool build_swapchain();

// "fullscreen" (exclusive, desktop mode), "borderless" or anything else (windowed); logs the mode.
void apply_window_mode(const std::string& mode);

// Runs on its own detached thread when present id and present wait are both enabled.
void present_wait_loop();

}  // namespace zr4rt::display
