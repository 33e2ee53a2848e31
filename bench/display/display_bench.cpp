// Presentation and event-loop costs on a private Xvfb with lavapipe (no validation layer: it would
// dominate): the CPU time of present() per frame and the frames dropped over 600 frames of a 640x480
// picture into a 1280x960 window, and how long input refresh waits while mouse events stream at
// ~5 kHz. Run by hand:  bench_display [frames]
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "display/state.hpp"
#include "xvfb.hpp"
#include "zr4rt/display.hpp"

// Shared between the refresh stub and main. The last refresh time starts at 0, meaning no refresh
// yet, and gaps are recorded only while measuring is set.
std::atomic<int64_t> g_last_refresh{0};
std::vector<int64_t> g_gaps;
std::atomic<bool> g_measuring{false};
namespace zr4rt::input {
void init() {}
void pump(const SDL_Event&) {}
void refresh() {
    const int64_t now = zr4rt::display::steady_ns();
    // exchange stores the new time and returns the previous one in one step, so each call pairs
    // with exactly the call before it.
    const int64_t last = g_last_refresh.exchange(now);
    if (g_measuring.load() && last != 0) g_gaps.push_back(now - last);
}
}  // namespace zr4rt::input
namespace zr4rt::hw::apu {
void open_output() {}
}  // namespace zr4rt::hw::apu

namespace {

namespace display = zr4rt::display;

int64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes a copy, sorts it and picks index p*size clamped to the last element. For 500 values, p =
// 0.99 gives index 495, and p = 1.0 gives 500, clamped to 499, the maximum. An empty input gives
// 0.
double percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]);
}

// Ends run_events once 500 refresh gaps have been collected.
bool done_after_stream() { return g_gaps.size() >= 500; }

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
    zr4test::Xvfb xvfb("1920x1080x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "bench_display: Xvfb did not start\n");
        return 1;
    }
    // Forces the lavapipe driver, and clears ZR4_HEADLESS so display::init opens a real window on
    // the Xvfb server.
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    unsetenv("ZR4_HEADLESS");
    if (!display::init("Vantorr", 1280, 960, false)) {
        std::fprintf(stderr, "bench_display: no display\n");
        return 1;
    }
    const display::VulkanContext& ctx = *display::vulkan();

    VkImageCreateInfo info{};

    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {640, 480, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage image;
    vkCreateImage(ctx.device, &info, nullptr, &image);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(ctx.device, image, &req);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    // Picks the lowest-numbered memory type the image allows; the Vulkan spec guarantees
    // memoryTypeBits has at least one bit set.
    alloc.memoryTypeIndex = uint32_t(__builtin_ctz(req.memoryTypeBits));
    VkDeviceMemory memory;
    vkAllocateMemory(ctx.device, &alloc, nullptr, &memory);
    vkBindImageMemory(ctx.device, image, memory, 0);
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // This flag is required for the vkResetCommandBuffer call made before each frame's recording.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = ctx.queue_family;
    VkCommandPool pool;
    vkCreateCommandPool(ctx.device, &pool_info, nullptr, &pool);
    VkCommandBufferAllocateInfo buffer{};
    buffer.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    buffer.commandPool = pool;
    buffer.commandBufferCount = 1;
    VkCommandBuffer cmd;
    vkAllocateCommandBuffers(ctx.device, &buffer, &cmd);
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence;
    vkCreateFence(ctx.device, &fence_info, nullptr, &fence);

    std::vector<int64_t> cpu;
    const int64_t wall_start = display::steady_ns();
    // Each frame moves the image to transfer-destination layout, clears it to a red level that
    // cycles with i (i % 256 / 255), and moves it to transfer-source layout. Only present itself
    // is timed.
    for (int i = 0; i < frames; ++i) {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkResetCommandBuffer(cmd, 0);
        vkBeginCommandBuffer(cmd, &begin);
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // An UNDEFINED old layout lets the driver discard the old contents, which the clear
        // overwrites anyway.
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &b);
        VkClearColorValue colour{};
        colour.float32[0] = float(i % 256) / 255.0f;
        colour.float32[3] = 1.0f;
        vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &b.subresourceRange);
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &b);
        // Thread CPU time leaves out waiting and preemption, so the figure is present's own work
        // on this thread.
        const int64_t t0 = thread_cpu_ns();
        display::present(cmd, image, VK_NULL_HANDLE, 640, 480, 640, 480, fence);
        cpu.push_back(thread_cpu_ns() - t0);
        // Waiting on the fence before the next frame keeps the command buffer from being reset
        // while still in use. Resetting the fence unsignals it for the next present.
        vkWaitForFences(ctx.device, 1, &fence, VK_TRUE, UINT64_MAX);
        vkResetFences(ctx.device, 1, &fence);
    }
    const double wall_ms = double(display::steady_ns() - wall_start) / 1e6;
    std::printf("present: %d frames in %.0f ms, CPU per present median %.1f us, p99 %.1f us, dropped %llu\n", frames,
                wall_ms, percentile(cpu, 0.5) / 1e3, percentile(cpu, 0.99) / 1e3,
                static_cast<unsigned long long>(display::dropped()));

    std::atomic<bool> stop{false};
    // Pushes one relative motion event every 200 microseconds, about 5 kHz, until stop is set.
    std::thread mouse([&] {
        while (!stop.load()) {
            SDL_Event e{};
            e.type = SDL_MOUSEMOTION;
            e.motion.xrel = 1;
            SDL_PushEvent(&e);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The head start lets the event stream get going before gaps are recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_measuring.store(true);
    // Runs the display's event loop on this thread until done_after_stream reports 500 gaps.
    display::run_events(&done_after_stream);
    stop.store(true);
    mouse.join();
    std::printf("refresh while mouse events stream: %zu gaps, median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                g_gaps.size(), percentile(g_gaps, 0.5) / 1e6, percentile(g_gaps, 0.99) / 1e6,
                percentile(g_gaps, 1.0) / 1e6);
    // _exit does not flush stdio buffers, so the results are flushed first.
    std::fflush(stdout);
    xvfb.stop();
    _exit(0);  // device threads of the driver are still running; nothing is torn down under them
}
