// Bloom: a soft glow around the bright parts of the finished 3D scene, computed in a chain of half-size
// 16-bit float levels and blended over the scene colour surface.
#pragma once

#include <cstdint>
#include <string>
#include <vulkan/vulkan_core.h>

#include "zr4rt/display.hpp"

namespace zr4rt::gpu::render {

// One image of the chain, fields in this order.
struct BloomLevel {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The 32-byte push block of every bloom shader.
struct BloomPush {
    int32_t sz[4] = {};
    float f[4] = {};
};
static_assert(sizeof(BloomPush) == 32);

// The bloom setting is on and bloom has not failed.
bool bloom_available();

// Runs bloom on the scene (colour-attachment layout, left in it) at width x height; false when it did not
// run. On the parsing thread, under the GPU mutex.
bool run_bloom(const display::VulkanContext& context, VkCommandBuffer cmd, VkImage scene, VkImageView scene_view,
               uint32_t width, uint32_t height);

void bloom_dispatch(VkCommandBuffer cmd, VkPipeline pipeline, const BloomLevel& source, VkImageLayout source_layout,
                    const BloomLevel& destination, const BloomPush& push, const BloomLevel* here);
VkPipeline bloom_compute_pipeline(const std::string& name);
VkShaderModule bloom_compile(const std::string& text, VkShaderStageFlagBits stage, const std::string& name);
bool bloom_image(BloomLevel& level, VkFormat format, VkImageUsageFlags usage, uint32_t width, uint32_t height);
// What makes the chain's images: bloom_image unless a test puts another function in (null restores it), to
// see what bloom does when an image cannot be made.
using BloomImageFunction = bool (*)(BloomLevel& level, VkFormat format, VkImageUsageFlags usage, uint32_t width,
                                    uint32_t height);
void set_bloom_image_function(BloomImageFunction function);
std::string bloom_pass_source(const std::string& name);

// Level k (1..6) of a width x height scene: the size halved k times, each side at least 1.
void bloom_level_size(uint32_t width, uint32_t height, int k, uint32_t* level_width, uint32_t* level_height);
// f = (threshold, threshold / 2, strength * 1.6 / 6, mode); mode 1 split, + 2 glow alone.
void bloom_factors(float threshold, float strength, int mode, float f[4]);
// The mode from ZR4_BLOOM_SPLIT and ZR4_BLOOM_SHOW (each on when it begins with "1"), read once.
int bloom_mode();

}  // namespace zr4rt::gpu::render
