// Screen-space ambient occlusion of the finished scene: an occlusion term per pixel from the depth
// surface and the game's projection, smoothed along equal depths and multiplied into the scene colour.
#pragma once

#include <cstdint>
#include <string>
#include <vulkan/vulkan_core.h>

#include "zr4rt/display.hpp"
#include "zr4rt/projection.hpp"

namespace zr4rt::gpu::render {

struct GameProjection {
    float tan_x = 0, tan_y = 0, near = 0, far = 0;
};
// The last accepted report, all four from the same report (all 0 before the first).
GameProjection game_projection();

// The ssao setting is on, ambient occlusion has not failed, and a projection was reported.
bool ao_available();

// Runs the occlusion pass and blends it into the scene colour (colour-attachment layout); the depth view
// is read in the read-only depth layout. False when it did not run.
bool run_ambient_occlusion(const display::VulkanContext& context, VkCommandBuffer cmd, VkImageView depth_view,
                           VkImageView colour_view, uint32_t width, uint32_t height);

std::string ao_pass_source(const std::string& name);
VkShaderModule ao_compile(const std::string& text, VkShaderStageFlagBits stage, const std::string& name);
VkPipeline ao_graphics_pipeline(VkShaderModule vertex, VkShaderModule fragment, bool blend);

// 1 split (ZR4_SSAO_SPLIT begins with "1"), + 2 when ZR4_SSAO_SHOW is 1, + 4 when it is 2; read once.
int ao_mode();

}  // namespace zr4rt::gpu::render
