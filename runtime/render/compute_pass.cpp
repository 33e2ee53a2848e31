/*
 * Helpers shared by the post-processing passes. GLSL is compiled with shaderc into Vulkan shader
 * modules, then turned into push-descriptor set layouts, pipeline layouts, and compute or
 * full-screen graphics pipelines. Every creating helper returns VK_NULL_HANDLE (or false) on
 * failure, and the caller owns and destroys what it gets. When recording, a pass calls
 * begin_full_screen_rendering on a view in colour attachment layout, binds the pipeline, calls
 * push_image_descriptors, then draw_full_screen_and_end_rendering. image_barrier and
 * memory_barrier order the passes between them. No state is kept between calls.
 */
#include "render/compute_pass.hpp"

#include <shaderc/shaderc.h>

#include "zr4rt/gpu_shader_options.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt::gpu::render {

// Index 0 gives uv (0,0), index 1 gives (2,0) and index 2 gives (0,2). These map to positions
// (-1,-1), (3,-1) and (-1,3): one triangle that holds the whole [-1,1] square and is clipped to
// it. The draw therefore needs three vertices and no vertex buffer.
const char kFullScreenVertexSource[] =
    "#version 450\n"
    "void main() {\n"
    "    vec2 uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);\n"
    "    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

PFN_vkCmdPushDescriptorSetKHR push_descriptor_function(VkDevice device) {
    // Looked up through the device because it is an extension command. The result is null where
    // the device does not provide it, and it must be checked before it is called.
    return reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
}

VkSampler clamped_sampler(VkDevice device, VkFilter filter) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = info.minFilter = filter;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Pinning both LODs to 0 means only the base level is ever sampled. Clamping makes taps beyond
    // the border repeat the edge texel instead of wrapping.
    info.minLod = info.maxLod = 0.0f;
    VkSampler sampler = VK_NULL_HANDLE;
    if (vkCreateSampler(device, &info, nullptr, &sampler) != VK_SUCCESS) return VK_NULL_HANDLE;
    return sampler;
}

VkShaderModule compile_shader_module(VkDevice device, const std::string& text, VkShaderStageFlagBits stage,
                                     const std::string& name, const char* what) {
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t options = shaderc_compile_options_initialize();
    // Either object can fail on its own; whichever was made is released before returning.
    if (!compiler || !options) {
        if (options) shaderc_compile_options_release(options);
        if (compiler) shaderc_compiler_release(compiler);
        return VK_NULL_HANDLE;
    }
    set_shader_compile_options(options);
    // Only the vertex and fragment stages are told apart; any other stage is compiled as a compute
    // shader.
    const shaderc_shader_kind kind = stage == VK_SHADER_STAGE_VERTEX_BIT     ? shaderc_vertex_shader
                                     : stage == VK_SHADER_STAGE_FRAGMENT_BIT ? shaderc_fragment_shader
                                                                             : shaderc_compute_shader;
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(compiler, text.data(), text.size(), kind, name.c_str(), "main", options);
    VkShaderModule module = VK_NULL_HANDLE;
    if (shaderc_result_get_compilation_status(result) != shaderc_compilation_status_success) {
        log("gpu: %s pass %s does not compile: %s", what, name.c_str(), shaderc_result_get_error_message(result));
    } else {
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        // codeSize is in bytes, and the SPIR-V words are passed as 32-bit values.
        info.codeSize = shaderc_result_get_length(result);
        info.pCode = reinterpret_cast<const uint32_t*>(shaderc_result_get_bytes(result));
        if (vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS) module = VK_NULL_HANDLE;
    }
    // Released on both paths. The SPIR-V is not needed once vkCreateShaderModule has returned.
    shaderc_result_release(result);
    shaderc_compile_options_release(options);
    shaderc_compiler_release(compiler);
    return module;
}

VkDescriptorSetLayout push_set_layout(VkDevice device, const VkDescriptorType* types, uint32_t count,
                                      VkShaderStageFlags stage) {
    // Room for three bindings, so count must not exceed 3. Binding numbers equal positions in
    // `types`.
    VkDescriptorSetLayoutBinding bindings[3]{};
    for (uint32_t i = 0; i < count; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = types[i];
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = stage;
    }
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // With the push-descriptor flag, no pool or set allocation is needed. The descriptors are
    // written into the command buffer by push_image_descriptors, which uses set 0.
    info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    info.bindingCount = count;
    info.pBindings = bindings;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (vkCreateDescriptorSetLayout(device, &info, nullptr, &layout) != VK_SUCCESS) return VK_NULL_HANDLE;
    return layout;
}

VkPipelineLayout push_pipeline_layout(VkDevice device, VkDescriptorSetLayout set, VkShaderStageFlags stage,
                                      uint32_t push_size) {
    // A null set gives a null layout, so a failed set layout carries through to a failed pipeline
    // without another check here.
    if (!set) return VK_NULL_HANDLE;
    // A single range at offset 0 of push_size bytes, visible only to `stage`.
    VkPushConstantRange range{stage, 0, push_size};
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = 1;
    info.pSetLayouts = &set;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(device, &info, nullptr, &layout) != VK_SUCCESS) return VK_NULL_HANDLE;
    return layout;
}

VkPipeline compute_pipeline(VkDevice device, VkShaderModule module, VkPipelineLayout layout) {
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // No pipeline cache is used, so each call compiles the pipeline afresh.
    if (vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pipeline;
}

VkPipeline full_screen_pipeline(VkDevice device, VkShaderModule vertex, VkShaderModule fragment,
                                 VkPipelineLayout layout, const VkPipelineColorBlendAttachmentState& attachment) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;
    // Left empty because positions come from gl_VertexIndex in kFullScreenVertexSource.
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Counts without pointers: the viewport and scissor values are supplied at record time through
    // the dynamic state below.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendStateCreateInfo blend_state{};
    blend_state.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend_state.attachmentCount = 1;
    // Blending is entirely the caller's attachment state, for example additive blending onto the
    // loaded contents.
    blend_state.pAttachments = &attachment;
    const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    // Must match the format of the view that begin_full_screen_rendering renders into.
    const VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
    VkPipelineRenderingCreateInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // Dynamic rendering: the attachment format is chained here, and no render pass is given.
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend_state;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pipeline;
}

void push_image_descriptors(PFN_vkCmdPushDescriptorSetKHR push, VkCommandBuffer cmd, VkPipelineBindPoint bind_point,
                            VkPipelineLayout layout, const VkDescriptorImageInfo* images,
                            const VkDescriptorType* types, uint32_t count) {
    // Same three-binding limit as push_set_layout. dstSet stays null because push descriptors have
    // no set object.
    VkWriteDescriptorSet writes[3]{};
    for (uint32_t i = 0; i < count; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = types[i];
        writes[i].pImageInfo = &images[i];
    }
    push(cmd, bind_point, layout, 0, count, writes);
}

void begin_full_screen_rendering(VkCommandBuffer cmd, VkImageView view, uint32_t width, uint32_t height) {
    VkRenderingAttachmentInfo attachment{};
    attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    attachment.imageView = view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // LOAD keeps what the attachment already holds, so a blended pass adds onto the earlier
    // contents. The view must already be in colour attachment layout.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {width, height}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    vkCmdBeginRendering(cmd, &rendering);
    const VkViewport viewport{0, 0, float(width), float(height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {width, height}};
    // Required at record time because full_screen_pipeline declares the viewport and scissor
    // dynamic.
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
}

void memory_barrier(VkCommandBuffer cmd, VkAccessFlags src, VkAccessFlags dst, VkPipelineStageFlags src_stage,
                    VkPipelineStageFlags dst_stage) {
    VkMemoryBarrier m{};
    m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    m.srcAccessMask = src;
    m.dstAccessMask = dst;
    // A global barrier on all memory, with no image or buffer named.
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 1, &m, 0, nullptr, 0, nullptr);
}

void draw_full_screen_and_end_rendering(VkCommandBuffer cmd) {
    // Three vertices and one instance: the triangle of kFullScreenVertexSource.
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    // Covers only later attachment reads and writes. A pass that samples the result in a shader
    // needs its own image_barrier.
    memory_barrier(cmd, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
}

void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                   VkAccessFlags dst, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier m{};
    m.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    m.srcAccessMask = src;
    m.dstAccessMask = dst;
    m.oldLayout = from;
    m.newLayout = to;
    m.srcQueueFamilyIndex = m.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    m.image = image;
    // Level 0 and layer 0 only, matching images from create_colour_image. Queue ownership is left
    // unchanged.
    m.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &m);
}

bool create_colour_image(VkDevice device, VkPhysicalDevice physical, const VkPhysicalDeviceMemoryProperties* known,
                         VkFormat format, VkImageUsageFlags usage, uint32_t width, uint32_t height, VkImage& image,
                         VkDeviceMemory& memory, VkImageView& view) {
    // Cleared first so that every early return leaves null handles.
    image = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    view = VK_NULL_HANDLE;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &info, nullptr, &image) != VK_SUCCESS) {
        image = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image, &req);
    VkPhysicalDeviceMemoryProperties queried;
    // Queried only when the caller has not passed the properties in.
    if (!known) {
        vkGetPhysicalDeviceMemoryProperties(physical, &queried);
        known = &queried;
    }
    const VkPhysicalDeviceMemoryProperties& props = *known;
    uint32_t type = 0;
    // Picks the first type that the image allows and that is device-local. For memoryTypeBits
    // 0b0110, where type 1 is host-only and type 2 is device-local, it picks 2. With no match,
    // type ends at memoryTypeCount and nothing is allocated.
    while (type < props.memoryTypeCount &&
           (!((req.memoryTypeBits >> type) & 1u) ||
            !(props.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)))
        ++type;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    bool ok = type < props.memoryTypeCount && vkAllocateMemory(device, &alloc, nullptr, &memory) == VK_SUCCESS;
    if (!ok) memory = VK_NULL_HANDLE;
    // Each later step runs only if every earlier one succeeded.
    ok = ok && vkBindImageMemory(device, image, memory, 0) == VK_SUCCESS;
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (ok && vkCreateImageView(device, &view_info, nullptr, &view) != VK_SUCCESS) {
        view = VK_NULL_HANDLE;
        ok = false;
    }
    if (!ok) {
        // destroy_image_parts skips null handles, so a partial set is released correctly.
        destroy_image_parts(device, view, image, memory);
        image = VK_NULL_HANDLE;
        memory = VK_NULL_HANDLE;
        view = VK_NULL_HANDLE;
    }
    return ok;
}

void destroy_image_parts(VkDevice device, VkImageView view, VkImage image, VkDeviceMemory memory) {
    // The view is destroyed before the image it refers to, and the image before the memory bound
    // to it.
    if (view) vkDestroyImageView(device, view, nullptr);
    if (image) vkDestroyImage(device, image, nullptr);
    if (memory) vkFreeMemory(device, memory, nullptr);
}

}  // namespace zr4rt::gpu::render
