// Screen-space ambient occlusion: one compute pass turns the scene's depth into an occlusion term
// (twelve samples on a spiral around each pixel, against the normal rebuilt from the neighbours), and one
// full-screen triangle smooths it over pixels of similar depth and multiplies it into the scene colour.
//
// The projection arrives from a guest thread while the parsing thread reads it: it is kept in atomics
// behind a sequence counter, so a reader never sees the fields of two different reports.
#include "render/ambient_occlusion.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "render/compute_pass.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::gpu::render {

namespace {

// Push constants shared by the compute and fragment stages: proj holds tan_x, tan_y, near and 1 -
// near/far; sz holds width, height, the ao_mode bits and an unused slot; prm holds radius,
// strength, the 0.1 bias and an unused slot.
struct AoPush {
    float proj[4];
    int32_t sz[4];
    float prm[4];
};
// Both pipeline layouts declare sizeof(AoPush) as their push range, and the shader block P is
// three 16-byte vectors, so a change here must be made in the GLSL header too.
static_assert(sizeof(AoPush) == 48);

// The projection: writers serialise on the mutex, readers retry while the sequence is odd or moved.
struct Projection {
    // Writers hold this lock for the whole update, so only one of them moves the sequence at a
    // time.
    std::mutex writer;
    // Even while the fields are stable and odd while a write is in progress; near stays 0 until
    // the first accepted report, which ao_available and run_ambient_occlusion read as no
    // projection yet.
    std::atomic<uint32_t> sequence{0};
    std::atomic<float> tan_x{0}, tan_y{0}, near{0}, far{0};
};
Projection& projection() {
    static Projection* p = new Projection();  // never freed: guest threads may report during exit
    return *p;
}

// The single state behind every pass: ready once set_up has succeeded; failed stays true after a
// failed set_up so it is never retried; fresh marks an image just created whose layout is still
// undefined.
struct AoState {
    display::VulkanContext context_copy{};
    bool ready = false;
    bool failed = false;
    PFN_vkCmdPushDescriptorSetKHR push_descriptors = nullptr;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout compute_set = VK_NULL_HANDLE, graphics_set = VK_NULL_HANDLE;
    VkPipelineLayout compute_layout = VK_NULL_HANDLE, graphics_layout = VK_NULL_HANDLE;
    VkPipeline occlusion = VK_NULL_HANDLE, apply = VK_NULL_HANDLE, show = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;
    bool fresh = false;
};
AoState a;

VkDevice device() { return a.context_copy.device; }

// Read once: a value that is not a number gives 0; any nonzero value selects the show pipeline,
// which writes the term instead of multiplying it in.
int show_value() {
    static const int value = [] {
        const char* show = std::getenv("ZR4_SSAO_SHOW");
        return show ? int(std::strtol(show, nullptr, 10)) : 0;
    }();
    return value;
}

// Builds every object the two passes need and returns true only when all of them exist; the
// push-descriptor function must be present because no descriptor sets are allocated.
bool set_up(const display::VulkanContext& context) {
    a.context_copy = context;
    a.push_descriptors = push_descriptor_function(context.device);
    a.sampler = clamped_sampler(device(), VK_FILTER_NEAREST);
    const VkDescriptorType compute_types[2] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                               VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    const VkDescriptorType graphics_types[2] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    a.compute_set = push_set_layout(device(), compute_types, 2, VK_SHADER_STAGE_COMPUTE_BIT);
    a.graphics_set = push_set_layout(device(), graphics_types, 2, VK_SHADER_STAGE_FRAGMENT_BIT);
    a.compute_layout = push_pipeline_layout(device(), a.compute_set, VK_SHADER_STAGE_COMPUTE_BIT, sizeof(AoPush));
    a.graphics_layout = push_pipeline_layout(device(), a.graphics_set, VK_SHADER_STAGE_FRAGMENT_BIT, sizeof(AoPush));
    VkShaderModule ao = ao_compile(ao_pass_source("ao"), VK_SHADER_STAGE_COMPUTE_BIT, "ao");
    VkShaderModule vs = ao_compile(ao_pass_source("apply_vs"), VK_SHADER_STAGE_VERTEX_BIT, "apply_vs");
    VkShaderModule fs = ao_compile(ao_pass_source("apply_fs"), VK_SHADER_STAGE_FRAGMENT_BIT, "apply_fs");
    // A pipeline is built only from modules and layouts that exist, so a failed compile leaves its
    // handle null and the final check fails.
    if (ao && a.compute_layout) a.occlusion = compute_pipeline(device(), ao, a.compute_layout);
    if (vs && fs && a.graphics_layout) {
        a.apply = ao_graphics_pipeline(vs, fs, true);
        a.show = ao_graphics_pipeline(vs, fs, false);
    }
    // The modules are only needed while the pipelines are built, so they go on success and on
    // failure alike.
    for (VkShaderModule m : {ao, vs, fs})
        if (m) vkDestroyShaderModule(device(), m, nullptr);
    return a.push_descriptors && a.sampler && a.occlusion && a.apply && a.show;
}

// Zeroing the size makes the size check in run_ambient_occlusion create a new image on the next
// call.
void destroy_image() {
    destroy_image_parts(device(), a.view, a.image, a.memory);
    a.view = VK_NULL_HANDLE;
    a.image = VK_NULL_HANDLE;
    a.memory = VK_NULL_HANDLE;
    a.width = a.height = 0;
}

// Sampled for the smoothing pass and written as storage by the compute pass; only the red channel
// carries the term.
bool make_image(uint32_t width, uint32_t height) {
    if (!create_colour_image(device(), a.context_copy.physical_device, nullptr, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, width, height, a.image, a.memory,
                             a.view)) {
        destroy_image();
        return false;
    }
    a.width = width;
    a.height = height;
    // Tells the first barrier to transition from UNDEFINED instead of waiting on earlier reads.
    a.fresh = true;
    return true;
}

}  // namespace

void set_game_projection(float tan_x, float tan_y, float near, float far) {
    // Negated comparisons also refuse NaN; far must exceed near so that 1 - near/far lies strictly
    // between 0 and 1.
    if (!(tan_x > 0.0f) || !(tan_y > 0.0f) || !(near > 0.0f) || !(far > near)) return;
    Projection& p = projection();
    std::lock_guard<std::mutex> lock(p.writer);
    // Logged once, on the first accepted report, because near is 0 only until then; tan_x 1.0
    // prints as 90.0 degrees.
    if (p.near.load(std::memory_order_relaxed) == 0.0f) {
        constexpr double kDegrees = 180.0 / 3.14159265358979323846;
        log("gpu: ambient occlusion: the game's projection: %.1f x %.1f degrees, near %g, far %g",
            2.0 * std::atan(double(tan_x)) * kDegrees, 2.0 * std::atan(double(tan_y)) * kDegrees, double(near),
            double(far));
    }
    // The odd value is stored first and the release fence keeps it ahead of the field stores, so a
    // reader that sees any new field also sees a changed sequence.
    const uint32_t s = p.sequence.load(std::memory_order_relaxed);
    p.sequence.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    p.tan_x.store(tan_x, std::memory_order_relaxed);
    p.tan_y.store(tan_y, std::memory_order_relaxed);
    p.near.store(near, std::memory_order_relaxed);
    p.far.store(far, std::memory_order_relaxed);
    // The release store of the next even value publishes all four fields together.
    p.sequence.store(s + 2, std::memory_order_release);
}

GameProjection game_projection() {
    Projection& p = projection();
    const auto read = [&p] {
        return GameProjection{p.tan_x.load(std::memory_order_relaxed), p.tan_y.load(std::memory_order_relaxed),
                              p.near.load(std::memory_order_relaxed), p.far.load(std::memory_order_relaxed)};
    };
    // A game reporting its projection in a tight loop could keep every optimistic read torn; after a few
    // tries take the writers' lock, so the draw never waits on the game for long.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // An odd value means a write is under way; that attempt is spent and the loop reads again.
        const uint32_t before = p.sequence.load(std::memory_order_acquire);
        if (before & 1u) continue;
        const GameProjection g = read();
        // Keeps the field loads ahead of the second sequence load; an unchanged value proves no
        // writer touched the fields in between.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (p.sequence.load(std::memory_order_relaxed) == before) return g;
    }
    std::lock_guard<std::mutex> lock(p.writer);
    return read();
}

// Bit 1 when ZR4_SSAO_SPLIT starts with '1' (the smoothing shader leaves the left half
// unoccluded), bit 2 when ZR4_SSAO_SHOW is 1, bit 4 when it is 2 (depth debug colours); split with
// show 2 gives 5.
int ao_mode() {
    static const int mode = [] {
        const char* split = std::getenv("ZR4_SSAO_SPLIT");
        const int show = show_value();
        return (split && split[0] == '1' ? 1 : 0) + (show == 1 ? 2 : 0) + (show == 2 ? 4 : 0);
    }();
    return mode;
}

// The same conditions run_ambient_occlusion tests, without setting anything up.
bool ao_available() { return settings().ssao && !a.failed && game_projection().near > 0.0f; }

// lin turns stored depth into view distance: with proj.z = near and proj.w = 1 - near/far, depth 0
// gives near and depth 1 gives near / (near/far) = far; the floor and the cap keep the far plane
// from dividing by zero.
std::string ao_pass_source(const std::string& name) {
    if (name == "apply_vs")
        return kFullScreenVertexSource;
    std::string text = R"(#version 450
layout(push_constant) uniform P {
    vec4 proj;
    ivec4 sz;
    vec4 prm;
} pc;
float lin(float d) { return min(pc.proj.z / max(1.0 - d * pc.proj.w, 1e-7), 1e7); }
)";
    // Groups of 8 x 8 match the dispatch's (width + 7) / 8 rounding; invocations past the edge
    // return, depth of 0.99999 or more counts as background with no occlusion, and the normal uses
    // the neighbour with the smaller depth jump on each axis so it does not bend across
    // silhouettes.
    if (name == "ao") {
        text += R"(
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform sampler2D depth_tex;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D occlusion;
float depth(ivec2 q) { return texelFetch(depth_tex, clamp(q, ivec2(0), pc.sz.xy - 1), 0).r; }
vec3 position(ivec2 q) {
    float z = lin(depth(q));
    vec2 ndc = (vec2(q) + 0.5) / vec2(pc.sz.xy) * 2.0 - 1.0;
    return vec3(ndc * pc.proj.xy * z, z);
}
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= pc.sz.x || p.y >= pc.sz.y) return;
    float d = depth(p);
    if (d >= 0.99999) {
        imageStore(occlusion, p, vec4(1.0, 0.0, 0.0, 1.0));
        return;
    }
    vec3 c = position(p);
    vec3 l = position(p - ivec2(1, 0)), r = position(p + ivec2(1, 0));
    vec3 u = position(p - ivec2(0, 1)), b = position(p + ivec2(0, 1));
    vec3 dx = abs(r.z - c.z) < abs(c.z - l.z) ? r - c : c - l;
    vec3 dy = abs(b.z - c.z) < abs(c.z - u.z) ? b - c : c - u;
    vec3 n = normalize(cross(dx, dy));
    if (dot(n, c) > 0.0) n = -n;
    float rpx = min(pc.prm.x / c.z * (0.5 * float(pc.sz.x) / pc.proj.x), 0.12 * float(pc.sz.y));
    if (rpx < 1.5) {
        imageStore(occlusion, p, vec4(1.0, 0.0, 0.0, 1.0));
        return;
    }
    float turn = 6.2831853 * fract(52.9829189 * fract(dot(vec2(p), vec2(0.06711056, 0.00583715))));
    float sum = 0.0;
    for (int i = 0; i < 12; ++i) {
        float t = (float(i) + 0.5) / 12.0;
        float angle = float(i) * 2.3999632 + turn;
        ivec2 q = ivec2(round(vec2(p) + vec2(cos(angle), sin(angle)) * max(1.0, rpx * t)));
        vec3 v = position(q) - c;
        float fade = clamp(2.0 - length(v) / pc.prm.x, 0.0, 1.0);
        sum += fade * max(0.0, dot(v, n) / sqrt(dot(v, v) + 1e-6) - pc.prm.z);
    }
    imageStore(occlusion, p, vec4(clamp(1.0 - pc.prm.y * sum / (12.0 * (1.0 - pc.prm.z)), 0.0, 1.0), 0.0, 0.0, 1.0));
}
)";
        // The compute source ends here; any other name gets the smoothing fragment shader.
        return text;
    }
    // A 5 x 5 depth-aware blur: a neighbour's weight falls to 0 once its distance differs by 2% of
    // the centre's, so at centre 10 a neighbour at 10.1 weighs 0.5; the centre always weighs 1, so
    // wsum is never 0.
    text += R"(
layout(set = 0, binding = 0) uniform sampler2D occlusion;
layout(set = 0, binding = 1) uniform sampler2D depth_tex;
layout(location = 0) out vec4 colour;
float depth(ivec2 q) { return texelFetch(depth_tex, clamp(q, ivec2(0), pc.sz.xy - 1), 0).r; }
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    float dc = depth(p);
    float a = 1.0;
    if (dc < 0.99999) {
        float zc = lin(dc);
        float sum = 0.0, wsum = 0.0;
        for (int j = -2; j <= 2; ++j)
            for (int i = -2; i <= 2; ++i) {
                ivec2 q = clamp(p + ivec2(i, j), ivec2(0), pc.sz.xy - 1);
                float w = max(0.0, 1.0 - abs(lin(depth(q)) - zc) / (0.02 * zc));
                sum += texelFetch(occlusion, q, 0).r * w;
                wsum += w;
            }
        a = sum / wsum;
    }
    if ((pc.sz.z & 1) != 0 && p.x < pc.sz.x / 2) a = 1.0;
    colour = vec4(a, a, a, 1.0);
    if ((pc.sz.z & 4) != 0) colour = vec4(fract(lin(dc) / 256.0), dc < 0.99999 ? 0.0 : 1.0, dc, 1.0);
}
)";
    return text;
}

VkShaderModule ao_compile(const std::string& text, VkShaderStageFlagBits stage, const std::string& name) {
    return compile_shader_module(device(), text, stage, name, "ambient occlusion");
}

// Alpha is left out of the write mask in both pipelines; with blending the result is scene x 0 +
// scene x term, without it the grey term replaces the scene colour.
VkPipeline ao_graphics_pipeline(VkShaderModule vertex, VkShaderModule fragment, bool blend) {
    VkPipelineColorBlendAttachmentState attachment{};
    attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT;
    if (blend) {
        // A multiply: the scene colour times the occlusion term; alpha stays the scene's.
        attachment.blendEnable = VK_TRUE;
        attachment.srcColorBlendFactor = VK_BLEND_FACTOR_ZERO;
        attachment.dstColorBlendFactor = VK_BLEND_FACTOR_SRC_COLOR;
        attachment.colorBlendOp = VK_BLEND_OP_ADD;
        attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    return full_screen_pipeline(device(), vertex, fragment, a.graphics_layout, attachment);
}

bool run_ambient_occlusion(const display::VulkanContext& context, VkCommandBuffer cmd, VkImageView depth_view,
                           VkImageView colour_view, uint32_t width, uint32_t height) {
    const GameProjection proj = game_projection();
    // No commands are recorded when the effect is off, has failed, the size is zero or no
    // projection has been reported yet.
    if (!settings().ssao || a.failed || !width || !height || !(proj.near > 0.0f)) return false;
    if (!a.ready) {
        // Set before set_up so that a failure stays recorded and later frames skip setup without
        // retrying it.
        a.failed = true;
        if (!set_up(context)) {
            log("gpu: ambient occlusion unavailable");
            return false;
        }
        a.failed = false;
        a.ready = true;
    }
    if (!a.image || a.width != width || a.height != height) {
        if (a.image) {
            // The old image may still be in use by command buffers already submitted, so the
            // device must go idle before it is destroyed.
            vkDeviceWaitIdle(device());
            destroy_image();
        }
        if (!make_image(width, height)) return false;
    }
    AoPush push{{proj.tan_x, proj.tan_y, proj.near, 1.0f - proj.near / proj.far},
                {int32_t(width), int32_t(height), ao_mode(), 0},
                {settings().ssao_radius, settings().ssao_strength, 0.1f, 0.0f}};

    // A fresh image has nothing to wait for; otherwise the compute write must wait until the
    // previous frame's fragment reads of the image are done.
    if (a.fresh)
        image_barrier(cmd, a.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0, VK_ACCESS_SHADER_WRITE_BIT,
                      VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    else
        image_barrier(cmd, a.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_READ_BIT,
                      VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    a.fresh = false;

    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, a.occlusion);
    VkDescriptorImageInfo compute_images[2] = {{a.sampler, depth_view, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL},
                                               {VK_NULL_HANDLE, a.view, VK_IMAGE_LAYOUT_GENERAL}};
    const VkDescriptorType compute_types[2] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                               VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    push_image_descriptors(a.push_descriptors, cmd, VK_PIPELINE_BIND_POINT_COMPUTE, a.compute_layout, compute_images,
                           compute_types, 2);
    vkCmdPushConstants(cmd, a.compute_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
    vkCmdDispatch(cmd, (width + 7) / 8, (height + 7) / 8, 1);

    // Makes the compute writes visible to the smoothing pass's fragment sampling.
    image_barrier(cmd, a.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_WRITE_BIT,
                  VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // Earlier colour writes to the scene must finish before the blend reads and rewrites them.
    memory_barrier(cmd, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);

    begin_full_screen_rendering(cmd, colour_view, width, height);
    // The depth view is bound in DEPTH_STENCIL_READ_ONLY_OPTIMAL, in both passes, so the caller
    // must hand it over in that layout.
    VkDescriptorImageInfo images[2] = {{a.sampler, a.view, VK_IMAGE_LAYOUT_GENERAL},
                                       {a.sampler, depth_view, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL}};
    const VkDescriptorType graphics_types[2] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    push_image_descriptors(a.push_descriptors, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, a.graphics_layout, images,
                           graphics_types, 2);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, show_value() != 0 ? a.show : a.apply);
    vkCmdPushConstants(cmd, a.graphics_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
    draw_full_screen_and_end_rendering(cmd);
    return true;
}

}  // namespace zr4rt::gpu::render
