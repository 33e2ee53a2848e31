// The post-processing chain's inner steps: the images it writes, the push block of its passes, and
// the steps the presenter's two entries (zr4rt/post.hpp) are made of.
#pragma once

#include <cstdint>
#include <string>
#include <vulkan/vulkan_core.h>

#include "zr4rt/display.hpp"

namespace zr4rt::gpu::render {

// One intermediate image of the chain (RGBA8, sampled and storage, device-local).
struct PostImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
    bool fresh = true;  // created and not yet written: contents and layout undefined
};

// The 96-byte push block every pass sees; float constants travel as bit patterns in the u32 lanes.
struct PostConstants {
    uint32_t c0[4] = {}, c1[4] = {}, c2[4] = {}, c3[4] = {};
    int32_t sz[4] = {};
    float inv[4] = {};
};
static_assert(sizeof(PostConstants) == 96);

// The running state of one chain run.
struct PostStepState {
    bool ok = true;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    uint32_t width = 0, height = 0;              // the picture
    uint32_t image_width = 0, image_height = 0;  // the current image's allocated size
    std::string description;
    VkImage result = VK_NULL_HANDLE;
};

// The player's choices the chain follows: aa (0 off, 1 fxaa, 2 smaa), upscaler (0 bilinear, 1 nearest,
// 2 integer, 3 bicubic, 4 lanczos, 5 fsr1) and the sharpening amount in [0, 1].
struct PostChoices {
    int32_t aa = 0;
    int32_t upscaler = 0;
    float sharpening = 0.0f;
};
PostChoices post_choices_from_settings();

bool post_needed_with(const PostChoices& choices, uint32_t source_width, uint32_t source_height,
                      uint32_t target_width, uint32_t target_height);
VkImage post_process_with(const PostChoices& choices, const display::VulkanContext& context, VkCommandBuffer cmd,
                          VkImage image, VkImageView view, uint32_t source_width, uint32_t source_height,
                          uint32_t image_width, uint32_t image_height, uint32_t target_width,
                          uint32_t target_height);

// Set-up on first use (true when the chain is ready; a failure makes it unavailable for the run).
bool post_setup(const display::VulkanContext& context);

void post_step(PostStepState& state, const std::string& name, PostImage& target, uint32_t width, uint32_t height,
               const PostConstants& constants);
bool post_image_ensure(PostImage& img, uint32_t width, uint32_t height);
bool run_post_pass(VkCommandBuffer cmd, const std::string& name, VkImageView source, VkImageLayout source_layout,
                   uint32_t source_width, uint32_t source_height, uint32_t source_image_width,
                   uint32_t source_image_height, PostImage& target, const PostConstants& constants,
                   VkImageView extra);

// The complete GLSL text of a pass; names without a program of their own get the bilinear one.
std::string post_pass_source(const std::string& name);

// Where run_post_pass takes a pass's text from: post_pass_source unless replaced (a check of the
// fallback path swaps in a program that cannot compile).
using PostSourceFunction = std::string (*)(const std::string& name);
void set_post_source_function(PostSourceFunction function);

// Device-idle waits so far for replacing an intermediate image of another size.
uint64_t post_idle_waits();

// Constants of the scaling and sharpening passes.
PostConstants easu_constants(float view_width, float view_height, float image_width, float image_height,
                             float out_width, float out_height);
PostConstants rcas_constants(float sharpening);
// Float to 16-bit half by truncating the mantissa: below the half range a signed zero, above it infinity.
uint16_t half_truncated(float value);

// The state's lifetime: zeroed at load, map and set nodes released at exit (Vulkan objects are kept).
void init_post_globals();
void post_destroy_globals();

}  // namespace zr4rt::gpu::render
