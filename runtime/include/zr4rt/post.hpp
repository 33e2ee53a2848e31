// The post-processing chain as the presenter calls it: anti-aliasing, scaling and sharpening passes
// that turn the frame into a picture of the destination size before it is copied into the window.
#pragma once

#include <cstdint>
#include <vulkan/vulkan_core.h>

#include "zr4rt/display.hpp"

namespace zr4rt::gpu::render {

// True when the chain has work for a source_width x source_height frame shown at target size.
bool post_needed(uint32_t source_width, uint32_t source_height, uint32_t target_width, uint32_t target_height);

// Records the chain into cmd. `image` is in the transfer-source layout with its picture at (0, 0) to the
// source size. A non-null result is exactly target-sized, in the general layout, ready to be copied from;
// null leaves the frame to a plain blit. Either way `image` is back in the transfer-source layout.
VkImage post_process(const display::VulkanContext& context, VkCommandBuffer cmd, VkImage image, VkImageView view,
                     uint32_t source_width, uint32_t source_height, uint32_t image_width, uint32_t image_height,
                     uint32_t target_width, uint32_t target_height);

}  // namespace zr4rt::gpu::render
