// Vulkan plumbing shared by the post-processing units (ambient occlusion, bloom, the post chain): shader
// modules compiled in process from GLSL, push-descriptor set and pipeline layouts, compute pipelines,
// barriers and the images they read and write. Internal to the renderer.
#pragma once

#include <cstdint>
#include <string>
#include <vulkan/vulkan_core.h>

namespace zr4rt::gpu::render {

// GLSL of a vertex shader that makes one triangle covering the screen from the vertex index alone.
extern const char kFullScreenVertexSource[];

// The device's vkCmdPushDescriptorSetKHR, or null where the device lacks it.
PFN_vkCmdPushDescriptorSetKHR push_descriptor_function(VkDevice device);

// A single-level sampler clamped to the edge with `filter` both ways; VK_NULL_HANDLE on failure.
VkSampler clamped_sampler(VkDevice device, VkFilter filter);

// Compiles `text` for `stage` (vertex, fragment, otherwise compute) and makes a module of it. A compile
// error is logged as "gpu: <what> pass <name> does not compile: <error>". VK_NULL_HANDLE on any failure.
VkShaderModule compile_shader_module(VkDevice device, const std::string& text, VkShaderStageFlagBits stage,
                                     const std::string& name, const char* what);

// A push-descriptor set layout with one descriptor of types[i] at binding i (count at most 3).
VkDescriptorSetLayout push_set_layout(VkDevice device, const VkDescriptorType* types, uint32_t count,
                                      VkShaderStageFlags stage);

// A pipeline layout of one set and `push_size` bytes of push constants; VK_NULL_HANDLE when `set` is.
VkPipelineLayout push_pipeline_layout(VkDevice device, VkDescriptorSetLayout set, VkShaderStageFlags stage,
                                      uint32_t push_size);

// A compute pipeline running `module`'s "main"; the module stays the caller's.
VkPipeline compute_pipeline(VkDevice device, VkShaderModule module, VkPipelineLayout layout);

// A graphics pipeline drawing one full-screen triangle without vertex buffers into one B8G8R8A8 colour
// attachment (dynamic rendering), with viewport and scissor dynamic.
VkPipeline full_screen_pipeline(VkDevice device, VkShaderModule vertex, VkShaderModule fragment,
                                VkPipelineLayout layout, const VkPipelineColorBlendAttachmentState& attachment);

// Pushes `count` image descriptors (at most 3): images[i] at binding i, as types[i].
void push_image_descriptors(PFN_vkCmdPushDescriptorSetKHR push, VkCommandBuffer cmd, VkPipelineBindPoint bind_point,
                            VkPipelineLayout layout, const VkDescriptorImageInfo* images,
                            const VkDescriptorType* types, uint32_t count);

// Begins rendering into `view` (colour attachment layout, contents loaded and kept) over width x height,
// with the viewport and scissor covering it.
void begin_full_screen_rendering(VkCommandBuffer cmd, VkImageView view, uint32_t width, uint32_t height);

// Draws the full-screen triangle, ends the rendering and orders its colour writes before later ones.
void draw_full_screen_and_end_rendering(VkCommandBuffer cmd);

void memory_barrier(VkCommandBuffer cmd, VkAccessFlags src, VkAccessFlags dst, VkPipelineStageFlags src_stage,
                    VkPipelineStageFlags dst_stage);

// A layout change (or plain barrier) on the one colour level and layer of `image`.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                   VkAccessFlags dst, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage);

// Makes a 2D colour image of one level and layer in device-local memory, and a view of all of it. The
// memory types come from `known` when given, otherwise from `physical` once the image's needs are known.
// On failure whatever was made is destroyed again and the three handles are VK_NULL_HANDLE.
bool create_colour_image(VkDevice device, VkPhysicalDevice physical, const VkPhysicalDeviceMemoryProperties* known,
                         VkFormat format, VkImageUsageFlags usage, uint32_t width, uint32_t height, VkImage& image,
                         VkDeviceMemory& memory, VkImageView& view);

// Destroys whichever of the three exist: the view first, then the image, then its memory.
void destroy_image_parts(VkDevice device, VkImageView view, VkImage image, VkDeviceMemory memory);

}  // namespace zr4rt::gpu::render
