// Loaded into zr4-run with LD_PRELOAD: a device that refuses every memory allocation of 64 MiB or more, as
// one without room for the renderer's two 128 MiB buffers would. Smaller allocations go to the driver.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <vulkan/vulkan_core.h>

VKAPI_ATTR VkResult VKAPI_CALL vkAllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                                const VkAllocationCallbacks* allocator, VkDeviceMemory* memory) {
    static PFN_vkAllocateMemory next;
    if (!next) next = (PFN_vkAllocateMemory)dlsym(RTLD_NEXT, "vkAllocateMemory");
    if (info->allocationSize >= (64u << 20)) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return next(device, info, allocator, memory);
}
