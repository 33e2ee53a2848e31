/*
 * Lists the machine's Vulkan devices once, in the constructor, and the results never change after
 * that. It opens the system loader with dlopen, reaches vkCreateInstance through
 * vkGetInstanceProcAddr, creates a throw-away instance and asks it for its physical devices. Each
 * device's properties become one map through deviceMap, which uses deviceType and maxMsaa. A
 * failing step sets error_ and returns, and the loader is closed on every path once it has been
 * opened.
 */
#include "GpuInfo.h"

#include <QVariantMap>

#include <dlfcn.h>
#include <vulkan/vulkan_core.h>

#include <cstring>
#include <vector>

namespace {

// Any type this switch does not name, including future enum values, falls to "other".
QString deviceType(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return QStringLiteral("integrated");
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return QStringLiteral("discrete");
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return QStringLiteral("virtual");
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return QStringLiteral("cpu");
    default: return QStringLiteral("other");
    }
}

// A level counts only if both colour and depth attachments support it. Each VK_SAMPLE_COUNT_N_BIT
// equals N, so for colour 0x1F and depth 0x0F the common mask is 0x0F and the result is 8.
int maxMsaa(const VkPhysicalDeviceLimits& limits) {
    const VkSampleCountFlags both = limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts;
    for (int samples : {16, 8, 4, 2})
        if (both & VkSampleCountFlags(samples)) return samples;
    return 1;
}

QVariantMap deviceMap(const VkPhysicalDeviceProperties& properties) {
    // The name field need not hold a NUL: it is read up to its end at most.
    const size_t nameLength = strnlen(properties.deviceName, sizeof properties.deviceName);
    // Vulkan's packed layout puts major in bits 22 and up, minor in bits 12 to 21 and patch in the
    // low 12 bits. So 0x4030FF gives "1.3.255", and 0x401000 is exactly 1.1.0.
    const uint32_t version = properties.apiVersion;
    return {
        {QStringLiteral("name"), QString::fromUtf8(properties.deviceName, qsizetype(nameLength))},
        {QStringLiteral("type"), deviceType(properties.deviceType)},
        {QStringLiteral("apiVersion"),
         QStringLiteral("%1.%2.%3").arg((version >> 22) & 0x7Fu).arg((version >> 12) & 0x3FFu).arg(version & 0xFFFu)},
        {QStringLiteral("maxMsaa"), maxMsaa(properties.limits)},
        {QStringLiteral("vulkan11"), version >= 0x401000u},
    };
}

}  // namespace

GpuInfo::GpuInfo(QObject* parent) : QObject(parent) {
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!loader) {
        error_ = tr("Vulkan is not installed (libvulkan.so.1 not found).");
        return;
    }
    const auto getProc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    // Only global commands may be looked up with a null instance, so vkCreateInstance is fetched
    // that way.
    const auto createInstance =
        getProc ? reinterpret_cast<PFN_vkCreateInstance>(getProc(VK_NULL_HANDLE, "vkCreateInstance")) : nullptr;
    if (!createInstance) {
        error_ = tr("The Vulkan loader is unusable.");
        dlclose(loader);
        return;
    }
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "zr4-launcher";
    application.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    VkInstance instance = VK_NULL_HANDLE;
    // A driver may report success without giving a handle, so both results are checked before the
    // instance is used.
    if (createInstance(&info, nullptr, &instance) != VK_SUCCESS || instance == VK_NULL_HANDLE) {
        error_ = tr("No Vulkan driver could be started.");
        dlclose(loader);
        return;
    }
    // Instance-level commands must be fetched through the new instance rather than with a null
    // one.
    const auto enumerate =
        reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(getProc(instance, "vkEnumeratePhysicalDevices"));
    const auto properties =
        reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(getProc(instance, "vkGetPhysicalDeviceProperties"));
    const auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(getProc(instance, "vkDestroyInstance"));
    if (enumerate && properties) {
        uint32_t count = 0;
        if (enumerate(instance, &count, nullptr) == VK_SUCCESS && count > 0) {
            std::vector<VkPhysicalDevice> devices(count);
            // VK_INCOMPLETE still fills what it returns; the count then says how many that is.
            const VkResult result = enumerate(instance, &count, devices.data());
            if (result == VK_SUCCESS || result == VK_INCOMPLETE) {
                // Both bounds are checked so a count larger than the vector can never index past
                // it.
                for (uint32_t i = 0; i < count && i < devices.size(); ++i) {
                    VkPhysicalDeviceProperties props{};
                    properties(devices[i], &props);
                    gpus_.append(deviceMap(props));
                }
            }
        }
    }
    // Failing lookups and a zero device count also end up here, with this message.
    if (gpus_.isEmpty()) error_ = tr("No Vulkan GPU was found.");
    // The instance is destroyed before dlclose, because its destroy function lives in the loader
    // library.
    if (destroy) destroy(instance, nullptr);
    dlclose(loader);
}
