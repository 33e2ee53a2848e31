// The least form of the post-processing chain while the library has none: never needed, so every frame
// is scaled by the presenter's blit. Weak: the chain's own definitions replace these at link time.
#include "zr4rt/post.hpp"

namespace zr4rt::gpu::render {

__attribute__((weak)) bool post_needed(uint32_t, uint32_t, uint32_t, uint32_t) { return false; }

__attribute__((weak)) VkImage post_process(const display::VulkanContext&, VkCommandBuffer, VkImage, VkImageView,
                                           uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return VK_NULL_HANDLE;
}

}  // namespace zr4rt::gpu::render
