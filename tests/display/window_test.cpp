// The display for real: a window on a private Xvfb, the Vulkan device on lavapipe with the validation
// layer on (the test's environment; any validation message fails it), frames presented and read back
// from a root-window screenshot, window events pushed through the window system's own queue.
#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "display/state.hpp"
#include "test_files.hpp"
#include "xvfb.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

// The input and audio entries the display calls, counted. They take the place of the library's own
// (interposed: this executable exports them).
std::atomic<int> g_input_inits{0}, g_audio_opens{0}, g_pumps{0}, g_refreshes{0};
std::atomic<int64_t> g_longest_refresh_gap_ns{0}, g_last_refresh_ns{0};
std::atomic<bool> g_marker_pumped{false};  // the test's own marker event (SDL_USEREVENT) reached input
namespace zr4rt::input {
void init() { ++g_input_inits; }
void pump(const SDL_Event& e) {
    ++g_pumps;
    if (e.type == SDL_USEREVENT) g_marker_pumped = true;
}
void refresh() {
    const int64_t now = zr4rt::display::steady_ns();
    const int64_t last = g_last_refresh_ns.exchange(now);
    if (last != 0 && now - last > g_longest_refresh_gap_ns.load()) g_longest_refresh_gap_ns.store(now - last);
    ++g_refreshes;
}
}  // namespace zr4rt::input
namespace zr4rt::hw::apu {
void open_output() { ++g_audio_opens; }
}  // namespace zr4rt::hw::apu

// Some drivers report a 0 x 0 surface while the window is minimised; lavapipe on X11 never does, so the
// test takes the place of the surface query (interposed like the entries above) and can report that.
std::atomic<bool> g_surface_minimised{false};
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceCapabilitiesKHR(
    VkPhysicalDevice device, VkSurfaceKHR surface, VkSurfaceCapabilitiesKHR* capabilities) {
    static const auto real = reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(
        dlsym(RTLD_NEXT, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR"));
    const VkResult result = real(device, surface, capabilities);
    if (g_surface_minimised.load()) capabilities->currentExtent = {0, 0};
    return result;
}

// A swapchain creation that runs out of host memory, for real: the driver is handed allocation callbacks
// that refuse every request, so the driver and the validation layer see a genuinely failed creation.
std::atomic<bool> g_swapchain_out_of_memory{false};
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkCreateSwapchainKHR(VkDevice device, const VkSwapchainCreateInfoKHR* info,
                                                               const VkAllocationCallbacks* allocator,
                                                               VkSwapchainKHR* swapchain) {
    static const auto real =
        reinterpret_cast<PFN_vkCreateSwapchainKHR>(dlsym(RTLD_NEXT, "vkCreateSwapchainKHR"));
    if (!g_swapchain_out_of_memory.load()) return real(device, info, allocator, swapchain);
    VkAllocationCallbacks refuse{};
    refuse.pfnAllocation = [](void*, size_t, size_t, VkSystemAllocationScope) -> void* { return nullptr; };
    refuse.pfnReallocation = [](void*, void*, size_t, size_t, VkSystemAllocationScope) -> void* { return nullptr; };
    refuse.pfnFree = [](void*, void*) {};
    return real(device, info, &refuse, swapchain);
}

// A queue that refuses submissions, as a driver out of host memory may: the call fails and, as Vulkan
// promises for a failed submission, nothing of it runs, no semaphore is waited on or signalled and its
// fence is not signalled. The next g_refused_submits submissions carrying command buffers are refused.
// The semaphores signalled and not yet waited on are followed (only the test thread presents): a present
// waiting on one that nothing signals would block the queue for good, so it is counted and not made, and
// an acquisition into one still signalled is counted.
std::atomic<int> g_refused_submits{0};
std::set<VkSemaphore> g_signalled;
int g_presents_on_unsignalled = 0, g_acquires_into_signalled = 0;
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits,
                                                        VkFence fence) {
    static const auto real = reinterpret_cast<PFN_vkQueueSubmit>(dlsym(RTLD_NEXT, "vkQueueSubmit"));
    const bool carries_commands = count != 0 && submits[0].commandBufferCount != 0;
    if (carries_commands && g_refused_submits.load() > 0) {
        g_refused_submits.fetch_sub(1);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const VkResult result = real(queue, count, submits, fence);
    for (uint32_t i = 0; result == VK_SUCCESS && i < count; ++i) {
        for (uint32_t w = 0; w < submits[i].waitSemaphoreCount; ++w) g_signalled.erase(submits[i].pWaitSemaphores[w]);
        for (uint32_t g = 0; g < submits[i].signalSemaphoreCount; ++g)
            g_signalled.insert(submits[i].pSignalSemaphores[g]);
    }
    return result;
}
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* info) {
    static const auto real = reinterpret_cast<PFN_vkQueuePresentKHR>(dlsym(RTLD_NEXT, "vkQueuePresentKHR"));
    bool unsignalled = false;
    for (uint32_t w = 0; w < info->waitSemaphoreCount; ++w)
        if (g_signalled.erase(info->pWaitSemaphores[w]) == 0) unsignalled = true;
    if (unsignalled) {
        ++g_presents_on_unsignalled;
        return VK_ERROR_OUT_OF_DATE_KHR;
    }
    return real(queue, info);
}
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkAcquireNextImageKHR(VkDevice device, VkSwapchainKHR swapchain,
                                                                uint64_t timeout, VkSemaphore semaphore,
                                                                VkFence fence, uint32_t* index) {
    static const auto real = reinterpret_cast<PFN_vkAcquireNextImageKHR>(dlsym(RTLD_NEXT, "vkAcquireNextImageKHR"));
    if (semaphore != VK_NULL_HANDLE && g_signalled.count(semaphore) != 0) ++g_acquires_into_signalled;
    const VkResult result = real(device, swapchain, timeout, semaphore, fence, index);
    if (semaphore != VK_NULL_HANDLE && (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR))
        g_signalled.insert(semaphore);
    return result;
}
extern "C" VKAPI_ATTR void VKAPI_CALL vkDestroySemaphore(VkDevice device, VkSemaphore semaphore,
                                                         const VkAllocationCallbacks* allocator) {
    static const auto real = reinterpret_cast<PFN_vkDestroySemaphore>(dlsym(RTLD_NEXT, "vkDestroySemaphore"));
    g_signalled.erase(semaphore);
    real(device, semaphore, allocator);
}

namespace {

namespace display = zr4rt::display;
using zr4test::read_text;

constexpr uint8_t kRed = 200, kGreen = 100, kBlue = 50;

// A 640x480 frame filled with one colour, recorded and handed to present the way the renderer's flip does.
struct Frame {
    VkDevice device = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    uint32_t width, height;

    Frame(const display::VulkanContext& ctx, uint32_t w, uint32_t h) : device(ctx.device), width(w), height(h) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {w, h, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        vkCreateImage(device, &info, nullptr, &image);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device, image, &req);
        VkPhysicalDeviceMemoryProperties props;
        vkGetPhysicalDeviceMemoryProperties(ctx.physical_device, &props);
        uint32_t type = 0;
        while (!((req.memoryTypeBits >> type) & 1) ||
               !(props.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT))
            ++type;
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = type;
        vkAllocateMemory(device, &alloc, nullptr, &memory);
        vkBindImageMemory(device, image, memory, 0);
        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool_info.queueFamilyIndex = ctx.queue_family;
        vkCreateCommandPool(device, &pool_info, nullptr, &pool);
        VkCommandBufferAllocateInfo buffer{};
        buffer.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        buffer.commandPool = pool;
        buffer.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        buffer.commandBufferCount = 1;
        vkAllocateCommandBuffers(device, &buffer, &cmd);
        VkFenceCreateInfo fence_info{};
        fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        vkCreateFence(device, &fence_info, nullptr, &fence);
    }

    void barrier(VkImageLayout from, VkImageLayout to, VkAccessFlags src, VkAccessFlags dst) {
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.srcAccessMask = src;
        b.dstAccessMask = dst;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &b);
    }

    // Records the frame's own work and presents; then waits for the fence, which every path signals.
    bool show(VkResult* fence_result = nullptr) {
        const bool shown = present();
        const VkResult waited = vkWaitForFences(device, 1, &fence, VK_TRUE, 5000000000ull);
        if (fence_result != nullptr) *fence_result = waited;
        vkResetFences(device, 1, &fence);
        return shown;
    }

    // Records the frame's own work and hands it to present.
    bool present() {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkResetCommandBuffer(cmd, 0);
        vkBeginCommandBuffer(cmd, &begin);
        barrier(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
        VkClearColorValue colour{};
        colour.float32[0] = kRed / 255.0f;
        colour.float32[1] = kGreen / 255.0f;
        colour.float32[2] = kBlue / 255.0f;
        colour.float32[3] = 1.0f;
        const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &whole);
        barrier(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_ACCESS_TRANSFER_READ_BIT);
        return display::present(cmd, image, VK_NULL_HANDLE, width, height, width, height, fence);
    }
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        zr4test::use_lavapipe_with_validation();
        setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);  // no settings.toml: the defaults
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(dir_ / "run.log", error)) << error;
    }
    std::string log_text() { return read_text(dir_ / "run.log"); }
    bool open(bool hidden = false) { return display::init("Vantorr", 1920, 1080, hidden); }

    // Polls the screen (presentation may finish after the fence) until the row matches or 5 s pass.
    static bool row_matches(int y, const std::vector<std::pair<int, bool>>& columns, std::string* seen) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const std::vector<uint8_t> row = zr4test::root_row(y, 1920);
            bool all = row.size() == 1920 * 3;
            seen->clear();
            for (auto [x, coloured] : columns) {
                if (!all) break;
                const uint8_t* p = &row[size_t(x) * 3];
                const bool is_colour = std::abs(p[0] - kRed) <= 2 && std::abs(p[1] - kGreen) <= 2 &&
                                       std::abs(p[2] - kBlue) <= 2;
                const bool is_black = p[0] == 0 && p[1] == 0 && p[2] == 0;
                *seen += " x" + std::to_string(x) + "=" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
                         std::to_string(p[2]);
                if (coloured ? !is_colour : !is_black) all = false;
            }
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    zr4test::Xvfb xvfb_;
    zr4test::ScratchDir dir_;
};

TEST_F(WindowTest, StartsOnLavapipeWithTheWindowDeviceAndSwapchain) {
    ASSERT_TRUE(open()) << log_text();
    const display::VulkanContext* ctx = display::vulkan();
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(display::headless());
    EXPECT_NE(ctx->device, VK_NULL_HANDLE);
    EXPECT_NE(ctx->queue, VK_NULL_HANDLE);
    uint32_t w = 0, h = 0;
    display::window_size(&w, &h);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1080u);
    const std::string log = log_text();
    EXPECT_NE(log.find("display: Vulkan device llvmpipe"), std::string::npos) << log;
    EXPECT_NE(log.find("display: swapchain 1920x1080, "), std::string::npos) << log;
    EXPECT_NE(log.find("display: window mode windowed"), std::string::npos) << log;
    EXPECT_EQ(g_input_inits.load(), 1);
    EXPECT_EQ(g_audio_opens.load(), 1);
    EXPECT_FALSE(display::state().present_wait_enabled) << "lavapipe offers no present wait";
}

TEST_F(WindowTest, HiddenWindowStartsNoInputNoAudioNoWindowMode) {
    ASSERT_TRUE(open(true)) << log_text();
    EXPECT_NE(display::vulkan(), nullptr);
    EXPECT_EQ(display::refresh_hz(), 0.0);
    EXPECT_EQ(g_input_inits.load(), 0);
    EXPECT_EQ(g_audio_opens.load(), 0);
    const std::string log = log_text();
    EXPECT_EQ(log.find("window mode"), std::string::npos) << log;
    EXPECT_EQ(log.find("monitor refresh"), std::string::npos) << log;
}

TEST_F(WindowTest, FrameIsFittedWithBarsLeftAndRight) {
    setenv("ZR4_ASPECT", "4:3", 1);  // a 4:3 view: the default "auto" would widen it to the window
    ASSERT_TRUE(open()) << log_text();
    Frame frame(*display::vulkan(), 640, 480);
    ASSERT_TRUE(frame.show());
    std::string seen;
    EXPECT_TRUE(row_matches(540, {{0, false}, {239, false}, {240, true}, {960, true}, {1679, true}, {1680, false},
                                  {1919, false}},
                            &seen))
        << seen;
    EXPECT_EQ(display::frames(), 1u);
    EXPECT_EQ(display::dropped(), 0u);
}

TEST_F(WindowTest, IntegerUpscalerDoublesIntoTheMiddle) {
    setenv("ZR4_UPSCALER", "integer", 1);  // read with the settings, once per process
    ASSERT_TRUE(open()) << log_text();
    Frame frame(*display::vulkan(), 640, 480);
    ASSERT_TRUE(frame.show());
    std::string seen;
    EXPECT_TRUE(row_matches(540, {{319, false}, {320, true}, {1599, true}, {1600, false}}, &seen)) << seen;
    EXPECT_TRUE(row_matches(59, {{960, false}}, &seen)) << seen;
    EXPECT_TRUE(row_matches(60, {{960, true}}, &seen)) << seen;
    EXPECT_TRUE(row_matches(1019, {{960, true}}, &seen)) << seen;
    EXPECT_TRUE(row_matches(1020, {{960, false}}, &seen)) << seen;
}

TEST_F(WindowTest, PresentClearFillsTheWindow) {
    ASSERT_TRUE(open()) << log_text();
    display::present_clear((uint32_t(kRed) << 16) | (uint32_t(kGreen) << 8) | kBlue);
    vkDeviceWaitIdle(display::vulkan()->device);
    std::string seen;
    EXPECT_TRUE(row_matches(0, {{0, true}, {960, true}, {1919, true}}, &seen)) << seen;
    EXPECT_TRUE(row_matches(1079, {{0, true}, {1919, true}}, &seen)) << seen;
    EXPECT_EQ(display::frames(), 1u);
}

bool g_rebuild_seen = false;
bool rebuild_requested() {
    static const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    g_rebuild_seen = display::state().rebuild_needed.load();
    return g_rebuild_seen || std::chrono::steady_clock::now() > until;
}

TEST_F(WindowTest, ResizeRebuildsTheSwapchainAtTheNextPresent) {
    ASSERT_TRUE(open()) << log_text();
    Frame frame(*display::vulkan(), 640, 480);
    ASSERT_TRUE(frame.show());
    const std::string resized =
        zr4test::command_output("xdotool search --name '^Vantorr$' windowsize %@ 800 600 2>&1; echo done");
    ASSERT_NE(resized.find("done"), std::string::npos);
    display::run_events(&rebuild_requested);
    ASSERT_TRUE(g_rebuild_seen) << "no size change event within 5 s";
    ASSERT_TRUE(frame.show());
    uint32_t w = 0, h = 0;
    display::window_size(&w, &h);
    EXPECT_EQ(w, 800u);
    EXPECT_EQ(h, 600u);
    EXPECT_NE(log_text().find("display: swapchain 800x600, "), std::string::npos) << log_text();
    EXPECT_FALSE(display::state().rebuild_needed.load());
}

TEST_F(WindowTest, NoFreeImageDropsTheFrameAndStillSignalsTheFence) {
    ASSERT_TRUE(open()) << log_text();
    Frame frame(*display::vulkan(), 640, 480);
    uint32_t index = 0;
    int held = 0;
    while (held < 16 && display::acquire_image(&index)) ++held;
    ASSERT_GE(held, 1);
    ASSERT_LT(held, 16);
    VkResult fence = VK_NOT_READY;
    EXPECT_FALSE(frame.show(&fence));
    EXPECT_EQ(fence, VK_SUCCESS) << "the caller's fence is signalled on the dropped path";
    EXPECT_EQ(display::frames(), 1u);
    EXPECT_EQ(display::dropped(), 1u);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(WindowTest, LostWindowFailsTheRebuildAndStillSignalsTheFence) {
    ASSERT_TRUE(open()) << log_text();
    Frame frame(*display::vulkan(), 640, 480);
    ASSERT_TRUE(frame.show());
    const std::string gone =
        zr4test::command_output("xdotool search --name '^Vantorr$' windowclose 2>&1; echo done");
    ASSERT_NE(gone.find("done"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    VkResult fence = VK_NOT_READY;
    // The first frame finds no image to take (dropped, rebuild asked); the next cannot rebuild.
    EXPECT_FALSE(frame.show(&fence));
    EXPECT_EQ(fence, VK_SUCCESS);
    fence = VK_NOT_READY;
    EXPECT_FALSE(frame.show(&fence));
    EXPECT_EQ(fence, VK_SUCCESS);
    EXPECT_EQ(display::frames(), 3u);
    EXPECT_EQ(display::dropped(), 1u) << "a failed rebuild is not a dropped frame";
    EXPECT_FALSE(display::state().rebuild_needed.load()) << "only the next size change or failed acquisition asks again";
    EXPECT_EQ(count(log_text(), "display: swapchain "), 1u) << log_text();
}

// Minimised, the rebuild fails and the old swapchain stays; restored at the same size the window system
// reports no size change, so the old swapchain is used again and the frame must fill it as before.
TEST_F(WindowTest, RestoredWindowShowsFramesAgainWithoutARebuild) {
    setenv("ZR4_ASPECT", "4:3", 1);
    ASSERT_TRUE(open()) << log_text();
    Frame frame(*display::vulkan(), 640, 480);
    ASSERT_TRUE(frame.show());
    g_surface_minimised = true;
    display::state().rebuild_needed.store(true);  // what the event loop does on a size change
    VkResult fence = VK_NOT_READY;
    EXPECT_FALSE(frame.show(&fence));
    EXPECT_EQ(fence, VK_SUCCESS);
    g_surface_minimised = false;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(frame.show()) << "frame " << i << " after the restore";
    uint32_t w = 0, h = 0;
    display::window_size(&w, &h);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1080u);
    std::string seen;
    EXPECT_TRUE(row_matches(540, {{239, false}, {240, true}, {960, true}, {1679, true}, {1680, false}}, &seen))
        << seen;
    EXPECT_EQ(count(log_text(), "display: swapchain "), 1u) << log_text();
}

// Vulkan retires the old swapchain even when the creation of its successor fails: no image may be taken
// from it again and it cannot be handed over as the old one. The frames after such a failure are dropped
// until a rebuild succeeds, and then shown again.
TEST_F(WindowTest, FailedSwapchainCreationLeavesNoRetiredSwapchainInUse) {
    ASSERT_TRUE(open()) << log_text();
    Frame frame(*display::vulkan(), 640, 480);
    ASSERT_TRUE(frame.show());
    g_swapchain_out_of_memory = true;
    display::state().rebuild_needed.store(true);  // what the event loop does on a size change
    VkResult fence = VK_NOT_READY;
    EXPECT_FALSE(frame.show(&fence)) << "the rebuild fails";
    EXPECT_EQ(fence, VK_SUCCESS);
    g_swapchain_out_of_memory = false;
    fence = VK_NOT_READY;
    EXPECT_FALSE(frame.show(&fence)) << "no image can be taken from the retired swapchain";
    EXPECT_EQ(fence, VK_SUCCESS);
    EXPECT_EQ(display::dropped(), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(frame.show()) << "frame " << i << " after the failure";
    EXPECT_EQ(count(log_text(), "display: swapchain 1920x1080, "), 2u) << log_text();
    EXPECT_FALSE(display::state().rebuild_needed.load());
}

// A submission the queue refuses (out of memory) is made again once the queue is idle; refused twice, the
// frame is not presented but the caller's fence is still signalled and the acquired image's semaphore
// waited on, so neither the caller nor the next frames wait for ever or use a semaphore left signalled.
TEST_F(WindowTest, RefusedSubmissionIsMadeAgainOrStillSignalsTheFence) {
    setenv("ZR4_ASPECT", "4:3", 1);
    ASSERT_TRUE(open()) << log_text();
    const VkQueue queue = display::vulkan()->queue;
    Frame frame(*display::vulkan(), 640, 480);
    ASSERT_TRUE(frame.show());
    struct Case {
        const char* name;
        bool minimised;     // the frame goes the way that does not present (a failed rebuild)
        int refusals;       // of each frame's submission
        int frames;         // frames in a row refused that way (more than the swapchain's images)
        bool shown;
        uint64_t dropped;   // per frame
    } cases[] = {
        {"presented, refused once", false, 1, 1, true, 0},
        {"presented, refused twice", false, 2, 1, false, 1},
        {"presented, refused twice, frame after frame", false, 2, 6, false, 1},
        {"not presented, refused once", true, 1, 1, false, 0},
        {"not presented, refused twice", true, 2, 1, false, 0},
    };
    size_t lost = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.frames; ++i) {
            const uint64_t dropped = display::dropped();
            if (c.minimised) {
                g_surface_minimised = true;
                display::state().rebuild_needed.store(true);  // what the event loop does on a size change
            }
            g_refused_submits = c.refusals;
            EXPECT_EQ(frame.present(), c.shown);
            EXPECT_EQ(g_refused_submits.exchange(0), 0) << "fewer submissions than refusals";
            g_surface_minimised = false;
            // Once the queue has run everything submitted, the fence is signalled or never will be.
            vkQueueWaitIdle(queue);
            EXPECT_EQ(vkGetFenceStatus(frame.device, frame.fence), VK_SUCCESS) << "frame " << i;
            vkResetFences(frame.device, 1, &frame.fence);
            EXPECT_EQ(display::dropped(), dropped + c.dropped);
            if (c.refusals > 1) ++lost;
        }
        // The frames after it are shown as usual.
        for (int i = 0; i < 3; ++i) {
            VkResult fence = VK_NOT_READY;
            EXPECT_TRUE(frame.show(&fence)) << "frame " << i << " after";
            EXPECT_EQ(fence, VK_SUCCESS);
        }
    }
    EXPECT_EQ(g_presents_on_unsignalled, 0) << "a present waited on a semaphore nothing signals";
    EXPECT_EQ(g_acquires_into_signalled, 0) << "an image was acquired into a semaphore left signalled";
    std::string seen;
    EXPECT_TRUE(row_matches(540, {{239, false}, {240, true}, {1679, true}, {1680, false}}, &seen)) << seen;
    EXPECT_EQ(count(log_text(), "display: the queue refused the frame"), lost) << log_text();
}

// A frame whose commands are lost keeps its acquired image until a rebuild retires the swapchain. While
// the window is minimised those rebuilds fail; the window restored at its old size reports no size change,
// so nothing else asks for one, and the frames after it must still find images to show.
TEST_F(WindowTest, FramesLostWhileMinimisedDoNotUseUpTheImages) {
    ASSERT_TRUE(open()) << log_text();
    const VkQueue queue = display::vulkan()->queue;
    Frame frame(*display::vulkan(), 640, 480);
    ASSERT_TRUE(frame.show());
    g_surface_minimised = true;
    display::state().rebuild_needed.store(true);  // what the event loop does on a size change
    // Each frame either fails the rebuild the previous refusal asked for, or acquires and is refused twice.
    for (int i = 0; i < 12; ++i) {
        g_refused_submits = 2;
        EXPECT_FALSE(frame.present()) << "frame " << i << " while minimised";
        g_refused_submits = 0;
        vkQueueWaitIdle(queue);
        EXPECT_EQ(vkGetFenceStatus(frame.device, frame.fence), VK_SUCCESS) << "frame " << i;
        vkResetFences(frame.device, 1, &frame.fence);
    }
    g_surface_minimised = false;  // restored at the same size: no size change event
    int shown = 0;
    for (int i = 0; i < 5; ++i) shown += frame.show() ? 1 : 0;
    EXPECT_GE(shown, 3) << "frames after the restore are still dropped";
    EXPECT_EQ(g_presents_on_unsignalled, 0);
    EXPECT_EQ(g_acquires_into_signalled, 0);
}

// Runs the event loop until every event pushed so far has been handled: a marker pushed last comes out of
// the queue after them, however many window-system events (a busy machine lets more in) come between.
// Gives up after 10 s, which fails the test.
void run_pushed_events() {
    g_marker_pumped = false;
    SDL_Event marker{};
    marker.type = SDL_USEREVENT;
    ASSERT_EQ(SDL_PushEvent(&marker), 1) << SDL_GetError();
    static std::chrono::steady_clock::time_point deadline;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    display::run_events([] { return g_marker_pumped.load() || std::chrono::steady_clock::now() > deadline; });
    ASSERT_TRUE(g_marker_pumped.load()) << "the pushed events were not handled within 10 s";
}

void push_key(SDL_Keycode key, bool repeat, Uint16 mod) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.sym = key;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    e.key.keysym.mod = mod;
    SDL_PushEvent(&e);
}

struct KeyStep {
    SDL_Keycode key;
    bool repeat;
    Uint16 mod;
    const char* logged;  // null: no toggle
};

// Pushes each key through the window system's queue, runs the event loop until it has drained them, and
// checks which window mode (if any) the key logged.
void press_keys(const std::vector<KeyStep>& steps, const std::string& log_path) {
    for (const KeyStep& step : steps) {
        const std::string before = read_text(log_path);
        const int pumps = g_pumps.load();
        push_key(step.key, step.repeat, step.mod);
        run_pushed_events();
        const std::string added = read_text(log_path).substr(before.size());
        EXPECT_GE(g_pumps.load(), pumps + 1) << "every event goes to input first";
        if (step.logged == nullptr)
            EXPECT_EQ(added.find("window mode"), std::string::npos) << step.key << " " << step.repeat << added;
        else
            EXPECT_EQ(count(added, std::string("display: window mode ") + step.logged + "\n"), 1u)
                << step.key << " " << step.mod << added;
    }
}

TEST_F(WindowTest, FullscreenToggleKeys) {
    ASSERT_TRUE(open()) << log_text();
    press_keys({
                   {SDLK_F11, true, 0, nullptr},  // auto-repeat
                   {SDLK_F11, false, 0, "borderless"},
                   {SDLK_RETURN, false, 0, nullptr},  // Return without Alt
                   {SDLK_RETURN, false, KMOD_RALT, "windowed"},
                   {SDLK_RETURN, false, KMOD_LALT, "borderless"},
                   {SDLK_RETURN, true, KMOD_LALT, nullptr},
                   {SDLK_KP_ENTER, false, KMOD_LALT, nullptr},
                   {SDLK_F11, false, 0, "windowed"},
               },
               dir_ / "run.log");
}

TEST_F(WindowTest, ToggleLeavesExclusiveFullscreenForWindowedThenBorderless) {
    setenv("ZR4_WINDOW_MODE", "fullscreen", 1);
    ASSERT_TRUE(open()) << log_text();
    EXPECT_NE(log_text().find("display: window mode fullscreen\n"), std::string::npos) << log_text();
    press_keys({{SDLK_F11, false, 0, "windowed"}, {SDLK_F11, false, 0, "borderless"}}, dir_ / "run.log");
}

void push_window_event(SDL_EventType type, Uint8 window_event) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_WINDOWEVENT) e.window.event = window_event;
    if (type == SDL_MOUSEBUTTONDOWN) {
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = SDL_PRESSED;
    }
    SDL_PushEvent(&e);
}

TEST_F(WindowTest, MouseIsCapturedOnClickAndFocusAndReleasedOnFocusLoss) {
    ASSERT_TRUE(open()) << log_text();
    struct Step {
        SDL_EventType type;
        Uint8 window_event;
        bool relative;
    } steps[] = {
        {SDL_MOUSEBUTTONDOWN, 0, true},
        {SDL_WINDOWEVENT, SDL_WINDOWEVENT_FOCUS_LOST, false},
        {SDL_WINDOWEVENT, SDL_WINDOWEVENT_FOCUS_GAINED, true},
        {SDL_WINDOWEVENT, SDL_WINDOWEVENT_FOCUS_LOST, false},
    };
    for (const Step& step : steps) {
        push_window_event(step.type, step.window_event);
        run_pushed_events();
        EXPECT_EQ(SDL_GetRelativeMouseMode() == SDL_TRUE, step.relative) << step.type << " " << int(step.window_event);
    }
}

// Events streaming faster than the 4 ms wait (a 1000 Hz mouse and more) must not starve the gamepad
// refresh and the end-of-game test.
std::atomic<bool> g_streaming{false};
std::atomic<bool> g_stream_over{false};
std::atomic<int> g_refreshes_while_streaming{0};
bool enough_refreshes_or_stream_over() {
    if (g_streaming.load() && !g_stream_over.load()) g_refreshes_while_streaming.store(g_refreshes.load());
    return g_refreshes_while_streaming.load() >= 25 || g_stream_over.load();
}

TEST_F(WindowTest, RefreshKeepsRunningWhileEventsStream) {
    ASSERT_TRUE(open()) << log_text();
    std::atomic<bool> stop{false};
    std::thread mouse([&] {
        // A stream of motion events far faster than the 4 ms wait, for at most 3 s.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!stop.load() && std::chrono::steady_clock::now() < until) {
            SDL_Event e{};
            e.type = SDL_MOUSEMOTION;
            e.motion.xrel = 1;
            SDL_PushEvent(&e);
            g_streaming.store(true);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        g_stream_over.store(true);
    });
    while (!g_streaming.load()) std::this_thread::yield();
    g_refreshes.store(0);
    g_last_refresh_ns.store(0);
    g_longest_refresh_gap_ns.store(0);
    const int pumps_before = g_pumps.load();
    display::run_events(&enough_refreshes_or_stream_over);
    stop.store(true);
    mouse.join();
    EXPECT_GE(g_refreshes_while_streaming.load(), 25) << "input refresh and the end test starve while events stream";
    EXPECT_GT(g_pumps.load() - pumps_before, 25) << "the stream was being drained";
    EXPECT_LT(g_longest_refresh_gap_ns.load(), 1000000000) << "no refresh starved (generous: the machine is shared)";
}

}  // namespace
