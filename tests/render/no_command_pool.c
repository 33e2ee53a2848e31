// Loaded into zr4-run with LD_PRELOAD: a device that is created but then refuses every command pool, as one
// out of host memory right after its creation would.
#include <vulkan/vulkan_core.h>

VKAPI_ATTR VkResult VKAPI_CALL vkCreateCommandPool(VkDevice device, const VkCommandPoolCreateInfo* info,
                                                   const VkAllocationCallbacks* allocator, VkCommandPool* pool) {
    (void)device;
    (void)info;
    (void)allocator;
    (void)pool;
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
