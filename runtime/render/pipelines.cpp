// Graphics pipelines by key: created once per key per run through the pipeline cache, and the key of
// every pipeline created during play appended to "pipelines.list" for the next start.
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "render/renderer.hpp"
#include "render/shader_cache.hpp"

namespace zr4rt::gpu::render {

namespace {

// The key behind every id in the record's `pipelines`, and the pipelines of keys whose id another key
// already holds: ids are 64-bit hashes, and two keys that collide must not share a pipeline.
struct KeyBook {
    // Each id this file has put into the renderer's pipelines map, with the key that produced it.
    // An id the map holds but this book lacks is accepted by find for any key.
    std::unordered_map<uint64_t, PipelineKey> keys;
    // Pipelines of keys whose id was already taken by a different key, searched linearly by full
    // key comparison. Failed creations are kept here too, as null handles.
    std::vector<std::pair<PipelineKey, VkPipeline>> collided;
};

// Allocated once on first use and not deleted in this file. When the renderer's map is empty but
// the book still holds keys, the map has been reset. The book is then replaced, so old keys cannot
// claim ids of the new record.
KeyBook& book() {
    static KeyBook* b = new KeyBook;
    // A reset record (a fresh start in one process) starts a fresh book.
    if (renderer().pipelines.empty() && !b->keys.empty()) *b = KeyBook{};
    return *b;
}

// Compares all 96 bytes, the reserved word included. The key has no padding, so equal bytes mean
// equal state.
bool same(const PipelineKey& a, const PipelineKey& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Where the pipeline of this key is (or would be) kept: the record's map, or the collision list.
VkPipeline* find(const PipelineKey& key, bool& id_taken) {
    Renderer& r = renderer();
    KeyBook& b = book();
    // The id is the FNV-1a-64 of the key bytes, so two distinct keys can share it.
    const uint64_t id = pipeline_id(key);
    id_taken = false;
    auto it = r.pipelines.find(id);
    // A pipeline under this id belongs to this key when the book has no key for the id or holds
    // this exact key. Otherwise id_taken stays true and the search moves on to the collision list.
    if (it != r.pipelines.end()) {
        id_taken = true;
        auto k = b.keys.find(id);
        if (k == b.keys.end() || same(k->second, key)) return &it->second;
    }
    // The returned pointer addresses an element of the map or the vector, so callers read it
    // before anything is added to either.
    for (auto& [k, pipeline] : b.collided)
        if (same(k, key)) return &pipeline;
    return nullptr;
}

VkPipeline create(const PipelineKey& key, VkShaderModule vertex, VkShaderModule fragment) {
    Renderer& r = renderer();
    // A topology other than 0, 1 or 3 (possible in keys read back from pipelines.list) or a
    // missing shader module gives a null handle without calling Vulkan.
    if (!key_topology_valid(key.topology) || !vertex || !fragment) return VK_NULL_HANDLE;
    const PipelineState s = describe_pipeline(key, r.depth_format);

    VkPipelineShaderStageCreateInfo stages[2] = {};
    stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;
    stages[1].pName = "main";

    // The vertex record: sixteen vec4 attributes, 256 bytes per vertex.
    VkVertexInputBindingDescription binding{0, 256, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attributes[16];
    // Location a reads 16 bytes at offset 16 * a: location 3 at byte 48, location 15 at byte 240.
    // The sixteen attributes therefore fill the 256-byte stride exactly.
    for (uint32_t a = 0; a < 16; ++a) attributes[a] = {a, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 * a};
    VkPipelineVertexInputStateCreateInfo input{};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    input.vertexBindingDescriptionCount = 1;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = 16;
    input.pVertexAttributeDescriptions = attributes;

    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = s.topology;

    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Counts only; the viewport and scissor themselves come from the dynamic states below.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;

    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.depthClampEnable = r.context->depth_clamp;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = s.cull_mode;
    raster.frontFace = s.front_face;
    raster.depthBiasEnable = s.depth_bias;
    raster.lineWidth = 1.0f;

    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &s.blend;

    // These seven are set on the command buffer at each draw, so they stay out of the key and one
    // pipeline serves every value of them. The count of 7 given below must follow this array.
    const VkDynamicState dynamic_states[7] = {
        VK_DYNAMIC_STATE_VIEWPORT,           VK_DYNAMIC_STATE_SCISSOR,           VK_DYNAMIC_STATE_BLEND_CONSTANTS,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE,  VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_DEPTH_BIAS};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 7;
    dynamic.pDynamicStates = dynamic_states;

    const VkFormat colour_format = VK_FORMAT_B8G8R8A8_UNORM;
    // Chained through pNext, this makes the pipeline target dynamic rendering with no render pass.
    // The attachment formats must match the images bound when drawing.
    VkPipelineRenderingCreateInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &colour_format;
    rendering.depthAttachmentFormat = s.depth_attachment;
    rendering.stencilAttachmentFormat = s.stencil_attachment;

    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &s.depth_stencil;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = r.pipeline_layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Creation goes through the renderer's pipeline cache; any failure gives a null handle.
    if (vkCreateGraphicsPipelines(r.context->device, r.pipeline_cache, 1, &info, nullptr, &pipeline) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pipeline;
}

}  // namespace

// Only looks up; never creates or records anything.
bool has_pipeline(const PipelineKey& key) {
    bool id_taken = false;
    return find(key, id_taken) != nullptr;
}

VkPipeline get_pipeline(const PipelineKey& key, VkShaderModule vertex, VkShaderModule fragment) {
    Renderer& r = renderer();
    bool id_taken = false;
    // A hit may be a null handle stored by an earlier failed creation, so a key that failed once
    // is not tried again.
    if (VkPipeline* known = find(key, id_taken)) return *known;
    // Without a device context nothing is created or recorded.
    if (!r.context) return VK_NULL_HANDLE;
    const VkPipeline pipeline = create(key, vertex, fragment);
    // Recording happens before the failure check, so a failed key is remembered too. When another
    // key owns the id, this key goes to the collision list instead of displacing it.
    if (id_taken) {
        book().collided.emplace_back(key, pipeline);
    } else {
        const uint64_t id = pipeline_id(key);
        book().keys[id] = key;
        r.pipelines[id] = pipeline;
    }
    if (!pipeline) return VK_NULL_HANDLE;
    // With a shader directory set, the cache is marked as changed. The key's 96 raw bytes are
    // appended to pipelines.list only outside replay, so keys loaded from the list are not written
    // again.
    if (!r.shader_dir.empty()) {
        r.cache_dirty = true;
        if (!r.replaying && !r.source_dir.empty()) write_file_atomic(r.source_dir + "/pipelines.list", &key, sizeof key, true);
    }
    return pipeline;
}

}  // namespace zr4rt::gpu::render
