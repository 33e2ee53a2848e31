/* A stand-in for the Vulkan loader, loaded by the GPU listing as libvulkan.so.1 in a child process.
 * Built twice: as it is, and with FAKE_VK_NO_GIPA (no vkGetInstanceProcAddr at all). FAKE_VK picks:
 *   table (default)  three devices: integrated 1.3.250 (colour 1-8, depth 1-4 samples), discrete 1.0.7
 *                    (1-64 samples), device type 7 with a 256-byte name and no NUL (1 sample)
 *   unresolvable     vkEnumeratePhysicalDevices cannot be looked up
 *   nocreate         vkCreateInstance cannot be looked up */
#include <stdlib.h>
#include <string.h>
#include <vulkan/vulkan_core.h>

#ifndef FAKE_VK_NO_GIPA

static int mode_is(const char* mode) {
    const char* value = getenv("FAKE_VK");
    return value && strcmp(value, mode) == 0;
}

static VkInstance the_instance = (VkInstance)0x1000;

static VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* a,
                                                      VkInstance* out) {
    (void)a;
    /* The listing asks for 1.1 with no layers and no extensions. */
    if (!info || !info->pApplicationInfo || info->pApplicationInfo->apiVersion != VK_MAKE_API_VERSION(0, 1, 1, 0) ||
        info->enabledLayerCount || info->enabledExtensionCount)
        return VK_ERROR_INITIALIZATION_FAILED;
    *out = the_instance;
    return VK_SUCCESS;
}

static VKAPI_ATTR VkResult VKAPI_CALL enumerate(VkInstance instance, uint32_t* count, VkPhysicalDevice* devices) {
    if (instance != the_instance) return VK_ERROR_INITIALIZATION_FAILED;
    if (!devices) {
        *count = 3;
        return VK_SUCCESS;
    }
    uint32_t n = *count < 3 ? *count : 3;
    for (uint32_t i = 0; i < n; ++i) devices[i] = (VkPhysicalDevice)(uintptr_t)(0x2000 + i);
    *count = n;
    return n < 3 ? VK_INCOMPLETE : VK_SUCCESS;
}

static VKAPI_ATTR void VKAPI_CALL properties(VkPhysicalDevice device, VkPhysicalDeviceProperties* p) {
    memset(p, 0, sizeof *p);
    switch ((uintptr_t)device) {
    case 0x2000:
        strcpy(p->deviceName, "Fake Integrated");
        p->deviceType = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
        p->apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 250);
        p->limits.framebufferColorSampleCounts = 0x0F;
        p->limits.framebufferDepthSampleCounts = 0x07;
        break;
    case 0x2001:
        strcpy(p->deviceName, "Fake Discrete");
        p->deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
        p->apiVersion = VK_MAKE_API_VERSION(0, 1, 0, 7);
        p->limits.framebufferColorSampleCounts = 0x7F;
        p->limits.framebufferDepthSampleCounts = 0x7F;
        break;
    default:
        memset(p->deviceName, 'N', sizeof p->deviceName);
        p->deviceType = (VkPhysicalDeviceType)7;
        p->apiVersion = VK_MAKE_API_VERSION(0, 1, 2, 4095);
        p->limits.framebufferColorSampleCounts = 0x01;
        p->limits.framebufferDepthSampleCounts = 0x0E;
        break;
    }
}

static VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance instance, const VkAllocationCallbacks* a) {
    (void)a;
    (void)instance;
}

__attribute__((visibility("default"))) VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
vkGetInstanceProcAddr(VkInstance instance, const char* name) {
    if (!instance) {
        if (strcmp(name, "vkCreateInstance") == 0 && !mode_is("nocreate")) return (PFN_vkVoidFunction)create_instance;
        return NULL;
    }
    if (strcmp(name, "vkEnumeratePhysicalDevices") == 0 && !mode_is("unresolvable")) return (PFN_vkVoidFunction)enumerate;
    if (strcmp(name, "vkGetPhysicalDeviceProperties") == 0) return (PFN_vkVoidFunction)properties;
    if (strcmp(name, "vkDestroyInstance") == 0) return (PFN_vkVoidFunction)destroy_instance;
    return NULL;
}
#else
/* A library that is not a Vulkan loader at all. */
__attribute__((visibility("default"))) int fake_vk_nothing_here;
#endif
