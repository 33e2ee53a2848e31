// The display's start-up: the window, the Vulkan instance and device the whole runtime borrows, the
// first swapchain, and (for a visible window) the monitor rate, window mode, input and audio output.
// Any failing step leaves the run headless: the game runs on, nothing is drawn.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "display/choices.hpp"
#include "display/neighbours.hpp"
#include "display/sdl_layer.hpp"
#include "display/state.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::display {

// Allocated on first call and never freed, so threads that present or wait can still reach it
// while static destructors run; initialising the function-local static is thread-safe in C++11.
State& state() {
    static State* s = new State;
    return *s;
}

// Monotonic nanoseconds. Only differences between two readings mean anything, as in the event
// loop's refresh timing and the movie-frame notes.
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// exchange stores the new rate and returns the old one, so only a change is logged. For example,
// the start value 0.0 followed by 60 logs "60.000 Hz", and a later 60 logs nothing. A display that
// stops reporting, giving 0, is logged once as well.
void update_refresh_rate() {
    State& s = state();
    const double hz = sdl::refresh_hz(s.window);
    if (s.refresh.exchange(hz) != hz) log("display: monitor refresh %.3f Hz", hz);
}

namespace {

// Tears down only the window. active is never set on these paths, so headless() stays true and
// vulkan() returns null. It returns false so that each step can end with `return fail(...)`.
bool fail(const char* reason) {
    log("display: %s; running headless", reason);
    State& s = state();
    if (s.window != nullptr) {
        sdl::destroy_window(s.window);
        s.window = nullptr;
    }
    return false;
}

// Asks for the 1.3 API with exactly the window-system extensions SDL reported and no layers. Any
// error comes back as a null handle, which init checks.
VkInstance create_instance(const std::vector<const char*>& extensions) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Vantorr (zr4-native)";
    app.applicationVersion = 0;
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = uint32_t(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return VK_NULL_HANDLE;
    return instance;
}

// Reads each device's type and which of its families draw and present to the window, then chooses.
bool choose_physical_device(State& s) {
    // Two-call enumeration: the first call gets the count, the second fills the vector.
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(s.instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(s.instance, &count, devices.data());
    // Trims the vector to the count the second call actually wrote.
    devices.resize(count);
    std::vector<DeviceFamilies> described;
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(device, &properties);
        DeviceFamilies d;
        d.discrete = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
        uint32_t family_count = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(device, &family_count, nullptr);
        std::vector<VkQueueFamilyProperties> families(family_count);
        vkGetPhysicalDeviceQueueFamilyProperties(device, &family_count, families.data());
        for (uint32_t f = 0; f < family_count; ++f) {
            VkBool32 presents = VK_FALSE;
            // A failed support query counts as "cannot present", so that family cannot be the
            // candidate.
            if (vkGetPhysicalDeviceSurfaceSupportKHR(device, f, s.surface, &presents) != VK_SUCCESS) presents = VK_FALSE;
            const bool graphics = (families[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
            d.families.push_back({graphics, presents == VK_TRUE});
            if (graphics && presents) break;  // later families are never the candidate
        }
        described.push_back(std::move(d));
    }
    // described was filled in the same order as devices, so choice->device indexes devices
    // directly and choice->family is a family index within that device.
    const auto choice = choose_device(described);
    if (!choice) return false;
    s.physical_device = devices[choice->device];
    s.queue_family = choice->family;
    // Read again only to log the chosen device's name.
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(s.physical_device, &properties);
    log("display: Vulkan device %s", properties.deviceName);
    return true;
}

// Callback for want_present_wait, which gets the device as the void* user value (VkPhysicalDevice
// is a pointer handle). It chains present id, then present wait, into one Features2 query and is
// true only when both are supported.
bool present_wait_features(void* user) {
    auto device = static_cast<VkPhysicalDevice>(user);
    VkPhysicalDevicePresentWaitFeaturesKHR wait{};
    wait.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR;
    VkPhysicalDevicePresentIdFeaturesKHR id{};
    id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR;
    id.pNext = &wait;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &id;
    vkGetPhysicalDeviceFeatures2(device, &features);
    return id.presentId == VK_TRUE && wait.presentWait == VK_TRUE;
}

bool create_device(State& s) {
    uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(s.physical_device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> listed(count);
    vkEnumerateDeviceExtensionProperties(s.physical_device, nullptr, &count, listed.data());
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) names.emplace_back(listed[i].extensionName);
    // This one answer both adds the two extensions and chains the two feature structs below, so
    // the extension list and the feature chain always agree.
    s.present_wait_enabled = want_present_wait(names, &present_wait_features, s.physical_device);

    // The swapchain and push descriptors are required outright: a device without them fails here.
    std::vector<const char*> extensions{VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
    if (s.present_wait_enabled) {
        extensions.push_back(VK_KHR_PRESENT_ID_EXTENSION_NAME);
        extensions.push_back(VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
    }

    // Each optional core feature is enabled exactly when the device supports it, and the same
    // answer is published in the context. Renderers must check those flags, because asking for an
    // unsupported feature would make vkCreateDevice fail.
    VkPhysicalDeviceFeatures supported;
    vkGetPhysicalDeviceFeatures(s.physical_device, &supported);
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.features.depthClamp = supported.depthClamp;
    features.features.fillModeNonSolid = supported.fillModeNonSolid;
    features.features.samplerAnisotropy = supported.samplerAnisotropy;
    features.features.textureCompressionBC = supported.textureCompressionBC;
    features.features.occlusionQueryPrecise = supported.occlusionQueryPrecise;
    s.context.depth_clamp = supported.depthClamp == VK_TRUE;
    s.context.texture_compression_bc = supported.textureCompressionBC == VK_TRUE;
    s.context.occlusion_query_precise = supported.occlusionQueryPrecise == VK_TRUE;
    s.context.sampler_anisotropy = supported.samplerAnisotropy == VK_TRUE;

    // Dynamic rendering is requested unconditionally, so a device lacking it fails creation and
    // the run goes headless.
    VkPhysicalDeviceVulkan13Features v13{};

    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    v13.dynamicRendering = VK_TRUE;
    // Mandatory in Vulkan 1.3; shaders compiled for 1.3 may declare their workgroup size by id.
    v13.maintenance4 = VK_TRUE;
    // The chain is features → v13, extended to → present_id → present_wait only when present wait
    // is enabled; otherwise it ends at v13.
    features.pNext = &v13;
    VkPhysicalDevicePresentIdFeaturesKHR present_id{};
    present_id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR;
    VkPhysicalDevicePresentWaitFeaturesKHR present_wait{};
    present_wait.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR;
    if (s.present_wait_enabled) {
        present_id.presentId = VK_TRUE;
        present_wait.presentWait = VK_TRUE;
        v13.pNext = &present_id;
        present_id.pNext = &present_wait;
    }

    // One queue at priority 1.0, from the family chosen because it both draws and presents. All
    // submissions and presents go through it.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = s.queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.pNext = &features;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = uint32_t(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    // The handle is reset on failure so no half-created value remains in State.
    if (vkCreateDevice(s.physical_device, &info, nullptr, &s.device) != VK_SUCCESS) {
        s.device = VK_NULL_HANDLE;
        return false;
    }
    // The context is filled only after the device exists. vulkan() hands it out only once init has
    // set active.
    vkGetDeviceQueue(s.device, s.queue_family, 0, &s.queue);
    s.context.instance = s.instance;
    s.context.physical_device = s.physical_device;
    s.context.device = s.device;
    s.context.queue = s.queue;
    s.context.queue_family = s.queue_family;
    return true;
}

// Any failure returns false at once; init then logs it and runs headless.
bool create_display_objects(State& s) {
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // The reset bit lets present_clear reset its single command buffer before every use.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = s.queue_family;
    if (vkCreateCommandPool(s.device, &pool, nullptr, &s.command_pool) != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo buffer{};
    buffer.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    buffer.commandPool = s.command_pool;
    buffer.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(s.device, &buffer, &s.command_buffer) != VK_SUCCESS) return false;
    VkSemaphoreCreateInfo semaphore{};
    semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    if (vkCreateSemaphore(s.device, &semaphore, nullptr, &s.acquire_semaphore) != VK_SUCCESS) return false;
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Created unsignalled: acquire_image waits on it right after each acquisition and resets it.
    if (vkCreateFence(s.device, &fence, nullptr, &s.acquire_fence) != VK_SUCCESS) return false;
    // Created signalled, so present_clear's first wait on display_fence returns immediately.
    fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    return vkCreateFence(s.device, &fence, nullptr, &s.display_fence) == VK_SUCCESS;
}

}  // namespace

// Steps run in dependency order: environment checks, SDL video, window, icon, instance, surface,
// device, display objects, swapchain, then the optional present-wait thread. Each failure returns
// through fail. A hidden window stops after active is set, skipping refresh rate, window mode,
// input and audio.
bool init(const std::string& title, uint32_t width, uint32_t height, bool hidden) {
    State& s = state();
    // getenv gives null when the variable is unset; headless_requested decides from that value.
    if (headless_requested(std::getenv("ZR4_HEADLESS"))) return fail("ZR4_HEADLESS is set");
    // With neither X11 nor Wayland named in the environment no window can open, so this gives up
    // early with a clear reason.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return fail("no display");
    sdl::set_app_metadata("Vantorr", "zr4-native");
    if (!sdl::init_video()) return fail(sdl::error().c_str());
    s.window = sdl::create_window(title, width, height, hidden);
    if (s.window == nullptr) return fail(sdl::error().c_str());
    // The result is ignored: a missing icon is not a reason to run headless.
    sdl::set_icon_from_bmp(s.window, config().data_dir + "/art/icon.bmp");

    const std::vector<const char*> extensions = sdl::vulkan_instance_extensions(s.window);
    // vulkan_instance_extensions returns an empty list when SDL's query fails.
    if (extensions.empty()) return fail("no Vulkan instance extensions for this window system");
    s.instance = create_instance(extensions);
    if (s.instance == VK_NULL_HANDLE) return fail("vkCreateInstance failed");
    s.surface = sdl::create_surface(s.window, s.instance);
    if (s.surface == VK_NULL_HANDLE) return fail("cannot create a Vulkan surface");
    if (!choose_physical_device(s)) return fail("no Vulkan GPU can present to the window");
    if (!create_device(s)) return fail("vkCreateDevice failed");
    // The display's own pool and sync objects; without them present_clear could not run.
    if (!create_display_objects(s)) return fail("cannot create the display's command pool and sync objects");
    // Also false when the surface reports a zero extent, so a window with no drawable area at
    // start leaves the run headless.
    if (!build_swapchain()) return fail("cannot create the swapchain");
    if (s.present_wait_enabled) {
        // Present wait only refines pacing: without its thread frames are presented as without the extension.
        try {
            // Detached and never joined. It only reaches State, which is never freed. std::thread
            // throws system_error when no thread can be started.
            std::thread(present_wait_loop).detach();
        } catch (const std::system_error& e) {
            s.present_wait_enabled = false;
            log("display: no present-wait thread (%s); presenting without it", e.what());
        }
    }
    // Set only after every object exists. present, vulkan() and headless() read it, so other
    // threads never see a half-built device.
    s.active.store(true);
    if (hidden) return true;

    update_refresh_rate();
    apply_window_mode(settings().window_mode);
    input::init();
    // The weak default in neighbours_default.cpp does nothing.
    hw::apu::open_output();
    return true;
}

// True until init succeeds, and for the whole run if init failed.
bool headless() { return !state().active.load(); }

const VulkanContext* vulkan() {
    State& s = state();
    return s.active.load() ? &s.context : nullptr;
}

// Matching is exact and case-sensitive: "" or "Fullscreen" give windowed. The logged name follows
// the mode chosen, not the input.
void apply_window_mode(const std::string& mode) {
    State& s = state();
    const char* logged = "windowed";
    sdl::WindowMode chosen = sdl::WindowMode::windowed;
    if (mode == "fullscreen") {
        chosen = sdl::WindowMode::exclusive;
        logged = "fullscreen";
    } else if (mode == "borderless") {
        chosen = sdl::WindowMode::borderless;
        logged = "borderless";
    }
    sdl::set_window_mode(s.window, chosen);
    log("display: window mode %s", logged);
}

}  // namespace zr4rt::display
