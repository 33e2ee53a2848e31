// Bloom on the finished scene: copy it, pull out and soften its bright parts in six half-size levels
// down and five back up (16-bit float, one compute dispatch each), then draw one full-screen triangle
// that blends the glow over the scene from the copy, so the scene is never read while it is written.
#include "render/bloom.hpp"

#include <cstdlib>

#include "render/compute_pass.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::gpu::render {

namespace {

// The scene copy is made in this format. vkCmdCopyImage needs the scene image's format to be
// size-compatible with it. The shaders treat its contents as gamma-encoded and convert them with
// lin().
constexpr VkFormat kSceneFormat = VK_FORMAT_B8G8R8A8_UNORM;
// The chain levels are 16-bit float, so the glow summed in the up passes can go above 1. The
// shaders' storage binding is declared rgba16f to match.
constexpr VkFormat kLevelFormat = VK_FORMAT_R16G16B16A16_SFLOAT;

// Only one instance, b, exists. ready is set once set_up succeeds. failed, once set, stays set for
// the run. fresh marks chain images that were just made and are still in the undefined layout.
struct BloomState {
    // A copy of the context, kept so the helpers can reach the device and physical device without
    // a parameter. Its device is null until set_up runs.
    display::VulkanContext context_copy{};
    bool ready = false;
    bool failed = false;
    PFN_vkCmdPushDescriptorSetKHR push_descriptors = nullptr;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout compute_set = VK_NULL_HANDLE, graphics_set = VK_NULL_HANDLE;
    VkPipelineLayout compute_layout = VK_NULL_HANDLE, graphics_layout = VK_NULL_HANDLE;
    // All four pipelines must be non-null for set_up to report success.
    VkPipeline down_first = VK_NULL_HANDLE, down = VK_NULL_HANDLE, up = VK_NULL_HANDLE, composite = VK_NULL_HANDLE;
    BloomLevel copy;
    // d[i] is the scene halved i + 1 times, so d[0] is half size and d[5] is the smallest.
    BloomLevel d[6];
    // u[i] has the same size as d[i]. The smallest level has no u, because d[5] itself starts the
    // upward walk.
    BloomLevel u[5];
    // The scene size the chain was built for. It is 0 after destroy_chain, which forces a rebuild
    // on the next run.
    uint32_t width = 0, height = 0;
    bool fresh = false;
};

BloomState b;

VkDevice device() { return b.context_copy.device; }

// The level is reset to defaults afterwards, so a null image marks it as empty.
void destroy_level(BloomLevel& level) {
    destroy_image_parts(device(), level.view, level.image, level.memory);
    level = BloomLevel{};
}

// Zeroing the size together with nulling copy.image makes run_bloom rebuild the whole chain on its
// next call.
void destroy_chain() {
    destroy_level(b.copy);
    for (BloomLevel& l : b.d) destroy_level(l);
    for (BloomLevel& l : b.u) destroy_level(l);
    b.width = b.height = 0;
}

// The modules are destroyed whether or not the pipeline was made; a Vulkan pipeline does not need
// its modules after creation. With blending left disabled and alpha masked out, the shader's RGB
// replaces the scene's RGB.
VkPipeline composite_pipeline() {
    VkShaderModule vs = bloom_compile(bloom_pass_source("composite_vs"), VK_SHADER_STAGE_VERTEX_BIT, "composite_vs");
    VkShaderModule fs =
        bloom_compile(bloom_pass_source("composite_fs"), VK_SHADER_STAGE_FRAGMENT_BIT, "composite_fs");
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vs && fs) {
        VkPipelineColorBlendAttachmentState attachment{};
        attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT;
        pipeline = full_screen_pipeline(device(), vs, fs, b.graphics_layout, attachment);
    }
    if (vs) vkDestroyShaderModule(device(), vs, nullptr);
    if (fs) vkDestroyShaderModule(device(), fs, nullptr);
    return pipeline;
}

// The compute set binds a sampled source, a storage destination and, for the up passes only, a
// sampled same-size level. The graphics set binds the scene copy and the glow. Both layouts carry
// the 32-byte BloomPush.
bool set_up(const display::VulkanContext& context) {
    b.context_copy = context;
    b.push_descriptors = push_descriptor_function(context.device);
    b.sampler = clamped_sampler(context.device, VK_FILTER_LINEAR);
    const VkDescriptorType compute_types[3] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                               VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                               VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    const VkDescriptorType graphics_types[2] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    b.compute_set = push_set_layout(device(), compute_types, 3, VK_SHADER_STAGE_COMPUTE_BIT);
    b.graphics_set = push_set_layout(device(), graphics_types, 2, VK_SHADER_STAGE_FRAGMENT_BIT);
    b.compute_layout = push_pipeline_layout(device(), b.compute_set, VK_SHADER_STAGE_COMPUTE_BIT, sizeof(BloomPush));
    b.graphics_layout = push_pipeline_layout(device(), b.graphics_set, VK_SHADER_STAGE_FRAGMENT_BIT, sizeof(BloomPush));
    // The compute pipelines are built only when the layout exists, because bloom_compute_pipeline
    // uses b.compute_layout.
    if (b.compute_layout) {
        b.down_first = bloom_compute_pipeline("down_first");
        b.down = bloom_compute_pipeline("down");
        b.up = bloom_compute_pipeline("up");
    }
    if (b.graphics_layout) b.composite = composite_pipeline();
    return b.push_descriptors && b.sampler && b.down_first && b.down && b.up && b.composite;
}

// A chain image that cannot be made leaves no usable chain: bloom is off for the run.
BloomImageFunction g_make_image = &bloom_image;

// Frees every image made so far, including a partly built chain. failed then makes run_bloom and
// bloom_available return false for the rest of the run.
void chain_failed() {
    destroy_chain();
    b.failed = true;
    log("gpu: bloom unavailable: a bloom image could not be created; bloom is off for this run");
}

}  // namespace

// Odd sides round down, and a side never drops below 1. For example, 1920x1080 gives 960x540,
// 480x270, 240x135, 120x67, 60x33 and 30x16 for k = 1 to 6.
void bloom_level_size(uint32_t width, uint32_t height, int k, uint32_t* level_width, uint32_t* level_height) {
    for (int i = 0; i < k; ++i) {
        width = width / 2 ? width / 2 : 1;
        height = height / 2 ? height / 2 : 1;
    }
    *level_width = width;
    *level_height = height;
}

// f[1] is the soft knee width used by down_first. Example: threshold 1.0, strength 0.6 and mode 0
// give (1.0, 0.5, 0.16, 0).
void bloom_factors(float threshold, float strength, int mode, float f[4]) {
    f[0] = threshold;
    f[1] = threshold * 0.5f;
    f[2] = strength * 1.6f / 6.0f;
    f[3] = float(mode);
}

// The static lambda runs on the first call only. Only the first character of each variable is
// checked. Example: ZR4_BLOOM_SPLIT=1 and ZR4_BLOOM_SHOW=10 give 1 + 2 = 3.
int bloom_mode() {
    static const int mode = [] {
        const char* split = std::getenv("ZR4_BLOOM_SPLIT");
        const char* show = std::getenv("ZR4_BLOOM_SHOW");
        return (split && split[0] == '1' ? 1 : 0) + (show && show[0] == '1' ? 2 : 0);
    }();
    return mode;
}

// Frame size is not checked here, so run_bloom can still return false for frames under 64 on a
// side.
bool bloom_available() { return settings().bloom && !b.failed; }

// The header's push block (ivec4 sz, vec4 f) matches BloomPush's 32 bytes. lin() turns
// gamma-encoded colour into linear colour with a 2.2 power.
std::string bloom_pass_source(const std::string& name) {
    if (name == "composite_vs")
        return kFullScreenVertexSource;
    std::string text = R"(#version 450
layout(push_constant) uniform P {
    ivec4 sz;
    vec4 f;
} pc;
vec3 lin(vec3 c) { return pow(max(c, vec3(0.0)), vec3(2.2)); }
)";
    // The composite fragment shader fetches the scene copy at the pixel and samples the half-size
    // glow bilinearly at the pixel centre. The glow is scaled by f.z and clamped to 0..1. The
    // screen blend c + g - c*g stays at or below 1; for example, c 0.5 and g 0.4 give 0.7. Modes 1
    // and 3 drop the glow on the left half, and modes 2 and 3 show the glow alone.
    if (name == "composite_fs") {
        text += R"(
layout(set = 0, binding = 0) uniform sampler2D scene;
layout(set = 0, binding = 1) uniform sampler2D glow;
layout(location = 0) out vec4 colour;
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec3 c = lin(texelFetch(scene, p, 0).rgb);
    vec3 g = clamp(textureLod(glow, (vec2(p) + 0.5) / vec2(pc.sz.xy), 0.0).rgb * pc.f.z, 0.0, 1.0);
    if ((pc.f.w == 1.0 || pc.f.w == 3.0) && p.x < pc.sz.x / 2) g = vec3(0.0);
    vec3 r = pc.f.w >= 2.0 ? g : c + g - c * g;
    colour = vec4(pow(r, vec3(1.0 / 2.2)), 1.0);
}
)";
        return text;
    }
    // Threads outside the destination size return. uv is the destination pixel centre in
    // normalised coordinates, which covers the same area of the source. sz.xy holds the
    // destination size and sz.zw the source size.
    text += R"(
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D dst;
vec3 tap(vec2 uv) { return textureLod(src, uv, 0.0).rgb; }
void pass(ivec2 p, vec2 uv);
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= pc.sz.x || p.y >= pc.sz.y) return;
    pass(p, (vec2(p) + 0.5) / vec2(pc.sz.xy));
}
)";
    // Soft-knee threshold on the brightest linear channel b. Example with T = 1, k = 0.5 and b =
    // 1.2: soft = 0.7² / 2 ≈ 0.245, which beats b - T = 0.2, so the colour is scaled by 0.245 /
    // 1.2 ≈ 0.2. Each tap is weighted by 1 / (1 + luminance) and the sum is divided by the
    // weights, so single very bright pixels count less.
    if (name == "down_first") {
        text += R"(
vec3 bright(vec3 c, out float w) {
    c = lin(c);
    float b = max(c.r, max(c.g, c.b));
    float k = pc.f.y;
    float soft = clamp(b - pc.f.x + k, 0.0, 2.0 * k);
    soft = soft * soft / (4.0 * k + 1e-5);
    c *= max(soft, b - pc.f.x) / max(b, 1e-5);
    w = 1.0 / (1.0 + dot(c, vec3(0.2126, 0.7152, 0.0722)));
    return c * w;
}
void pass(ivec2 p, vec2 uv) {
    vec2 t = 1.0 / vec2(pc.sz.zw);
    float w0, w1, w2, w3, w4;
    vec3 s = 4.0 * bright(tap(uv), w0);
    s += bright(tap(uv + vec2(-t.x, -t.y)), w1);
    s += bright(tap(uv + vec2(t.x, -t.y)), w2);
    s += bright(tap(uv + vec2(-t.x, t.y)), w3);
    s += bright(tap(uv + vec2(t.x, t.y)), w4);
    imageStore(dst, p, vec4(s / (4.0 * w0 + w1 + w2 + w3 + w4), 1.0));
}
)";
    } else if (name == "up") {
        // A tent filter. h is half a source texel. Four axis taps one texel out have weight 1 and
        // four diagonal taps half a texel out have weight 2, totalling 12. The same-size down
        // level is then added, so glow from every level accumulates.
        text += R"(
layout(set = 0, binding = 2) uniform sampler2D here;
void pass(ivec2 p, vec2 uv) {
    vec2 h = 0.5 / vec2(pc.sz.zw);
    vec3 s = tap(uv + vec2(2.0 * h.x, 0.0)) + tap(uv - vec2(2.0 * h.x, 0.0)) + tap(uv + vec2(0.0, 2.0 * h.y)) +
             tap(uv - vec2(0.0, 2.0 * h.y));
    s += 2.0 * (tap(uv + vec2(h.x, h.y)) + tap(uv + vec2(-h.x, h.y)) + tap(uv + vec2(h.x, -h.y)) +
                tap(uv + vec2(-h.x, -h.y)));
    imageStore(dst, p, vec4(s / 12.0 + texelFetch(here, p, 0).rgb, 1.0));
}
)";
    } else {
        // The centre has weight 4 and four diagonal taps one source texel out have weight 1,
        // divided by 8. Any name not matched above, including "down", gets this shader.
        text += R"(
void pass(ivec2 p, vec2 uv) {
    vec2 t = 1.0 / vec2(pc.sz.zw);
    vec3 s = 4.0 * tap(uv) + tap(uv + vec2(-t.x, -t.y)) + tap(uv + vec2(t.x, -t.y)) + tap(uv + vec2(-t.x, t.y)) +
             tap(uv + vec2(t.x, t.y));
    imageStore(dst, p, vec4(s / 8.0, 1.0));
}
)";
    }
    return text;
}

VkShaderModule bloom_compile(const std::string& text, VkShaderStageFlagBits stage, const std::string& name) {
    return compile_shader_module(device(), text, stage, name, "bloom");
}

// A compile failure returns null, which makes set_up fail. The module is not needed once the
// pipeline exists.
VkPipeline bloom_compute_pipeline(const std::string& name) {
    VkShaderModule module = bloom_compile(bloom_pass_source(name), VK_SHADER_STAGE_COMPUTE_BIT, name);
    if (!module) return VK_NULL_HANDLE;
    const VkPipeline pipeline = compute_pipeline(device(), module, b.compute_layout);
    vkDestroyShaderModule(device(), module, nullptr);
    return pipeline;
}

// The level is reset first so that a failure leaves it empty. The size is recorded only on
// success, and bloom_dispatch uses it for push constants and group counts.
bool bloom_image(BloomLevel& level, VkFormat format, VkImageUsageFlags usage, uint32_t width, uint32_t height) {
    level = BloomLevel{};
    if (!create_colour_image(device(), b.context_copy.physical_device, nullptr, format, usage, width, height,
                             level.image, level.memory, level.view)) {
        destroy_level(level);
        return false;
    }
    level.width = width;
    level.height = height;
    return true;
}

// Descriptors are pushed straight into the command buffer with no pool. Only two are pushed when
// here is null.
void bloom_dispatch(VkCommandBuffer cmd, VkPipeline pipeline, const BloomLevel& source, VkImageLayout source_layout,
                    const BloomLevel& destination, const BloomPush& push, const BloomLevel* here) {
    VkDescriptorImageInfo images[3] = {{b.sampler, source.view, source_layout},
                                       {VK_NULL_HANDLE, destination.view, VK_IMAGE_LAYOUT_GENERAL},
                                       {b.sampler, here ? here->view : VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL}};
    const VkDescriptorType types[3] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                       VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    push_image_descriptors(b.push_descriptors, cmd, VK_PIPELINE_BIND_POINT_COMPUTE, b.compute_layout, images, types,
                           here ? 3 : 2);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    // f is shared by every pass; sz is filled per dispatch from the two images.
    BloomPush block = push;
    block.sz[0] = int32_t(destination.width);
    block.sz[1] = int32_t(destination.height);
    block.sz[2] = int32_t(source.width);
    block.sz[3] = int32_t(source.height);
    vkCmdPushConstants(cmd, b.compute_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof block, &block);
    // 8x8 groups, rounded up: a 30x16 level takes 4x2 groups.
    vkCmdDispatch(cmd, (destination.width + 7) / 8, (destination.height + 7) / 8, 1);
    // Makes this pass's writes visible to the next compute pass or to the composite fragment
    // shader.
    memory_barrier(cmd, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
}

// Null restores bloom_image.
void set_bloom_image_function(BloomImageFunction function) { g_make_image = function ? function : &bloom_image; }

bool run_bloom(const display::VulkanContext& context, VkCommandBuffer cmd, VkImage scene, VkImageView scene_view,
               uint32_t width, uint32_t height) {
    // Nothing is touched on these early returns.
    if (width < 64 || height < 64 || !settings().bloom || b.failed) return false;
    if (!b.ready) {
        if (!set_up(context)) {
            log("gpu: bloom unavailable");
            b.failed = true;
            return false;
        }
        b.ready = true;
    }
    // The chain is rebuilt when it does not exist or the scene size changed. The wait keeps
    // earlier frames' commands from using the images being destroyed.
    if (!b.copy.image || b.width != width || b.height != height) {
        if (b.copy.image) {
            vkDeviceWaitIdle(device());
            destroy_chain();
        }
        if (!g_make_image(b.copy, kSceneFormat, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, width,
                         height)) {
            chain_failed();
            return false;
        }
        // For 1920x1080, d[5] is 30x16 and u[4] is 60x33.
        for (int k = 1; k <= 6; ++k) {
            uint32_t w, h;
            bloom_level_size(width, height, k, &w, &h);
            const VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
            if (!g_make_image(b.d[k - 1], kLevelFormat, usage, w, h) ||
                (k <= 5 && !g_make_image(b.u[k - 1], kLevelFormat, usage, w, h))) {
                chain_failed();
                return false;
            }
        }
        b.width = width;
        b.height = height;
        b.fresh = true;
    }
    BloomPush push;
    bloom_factors(settings().bloom_threshold, settings().bloom_strength, bloom_mode(), push.f);

    // The scene becomes a copy source. The copy's old contents are discarded (UNDEFINED) because
    // the copy overwrites all of it, after the previous frame's shader reads of it.
    image_barrier(cmd, scene, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    image_barrier(cmd, b.copy.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                  VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {width, height, 1};
    vkCmdCopyImage(cmd, scene, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, b.copy.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    image_barrier(cmd, b.copy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // The scene returns to attachment layout for the composite draw.
    image_barrier(cmd, scene, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                  VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);

    // New images go from undefined to GENERAL once. Otherwise, last frame's reads must finish
    // before this frame's writes.
    if (b.fresh) {
        for (BloomLevel* set : {b.d, b.u})
            for (int i = 0; i < (set == b.d ? 6 : 5); ++i)
                image_barrier(cmd, set[i].image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0,
                              VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        b.fresh = false;
    } else {
        memory_barrier(cmd, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    }

    // Down: copy → d[0] … d[5]. Up: u[4] = blur(d[5]) + d[4], then u[k-1] = blur(u[k]) + d[k-1],
    // ending at u[0].
    bloom_dispatch(cmd, b.down_first, b.copy, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, b.d[0], push, nullptr);
    for (int k = 1; k < 6; ++k) bloom_dispatch(cmd, b.down, b.d[k - 1], VK_IMAGE_LAYOUT_GENERAL, b.d[k], push, nullptr);
    bloom_dispatch(cmd, b.up, b.d[5], VK_IMAGE_LAYOUT_GENERAL, b.u[4], push, &b.d[4]);
    for (int k = 4; k >= 1; --k)
        bloom_dispatch(cmd, b.up, b.u[k], VK_IMAGE_LAYOUT_GENERAL, b.u[k - 1], push, &b.d[k - 1]);

    // The draw writes the scene while reading only the copy and u[0].
    begin_full_screen_rendering(cmd, scene_view, width, height);
    VkDescriptorImageInfo images[2] = {{b.sampler, b.copy.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                       {b.sampler, b.u[0].view, VK_IMAGE_LAYOUT_GENERAL}};
    const VkDescriptorType graphics_types[2] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    push_image_descriptors(b.push_descriptors, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, b.graphics_layout, images,
                           graphics_types, 2);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, b.composite);
    // sz.xy becomes the full size; sz.zw stay 0 and are unused by the composite shader.
    BloomPush composite = push;
    composite.sz[0] = int32_t(width);
    composite.sz[1] = int32_t(height);
    vkCmdPushConstants(cmd, b.graphics_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof composite, &composite);
    // The scene is left in colour-attachment layout.
    draw_full_screen_and_end_rendering(cmd);
    return true;
}

}  // namespace zr4rt::gpu::render
