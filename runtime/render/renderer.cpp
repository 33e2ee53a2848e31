// The renderer record, its lazy Vulkan set-up on the display's device, the frame opening and the small
// logging services of the draw path.
#include "render/renderer.hpp"
#include "render/shader_cache.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::gpu::render {

namespace {

// Null until init_record runs; renderer() dereferences it without a check, so every caller relies
// on g_record_init having built it during static initialisation.
Renderer* g_record = nullptr;

// A static object whose constructor builds the record when this unit's static initialisers run,
// before any call to renderer().
struct RecordInit {
    RecordInit() { init_record(); }
} g_record_init;

// Initialisation stops here: the renderer never renders in this run.
bool give_up(Renderer& r, const char* what) {
    zr4rt::log("gpu: cannot %s; not rendering", what);
    // Setting unavailable and clearing context makes init's first check return false on every
    // later call, so set-up is never retried; handles already created stay in the record
    // undestroyed.
    r.unavailable = true;
    r.context = nullptr;
    return false;
}

}  // namespace

Renderer& renderer() { return *g_record; }

void init_record() {
    // A later call resets the existing record in place rather than reallocating, so references
    // obtained from renderer() stay valid.
    if (!g_record) g_record = new Renderer;  // lives until the process ends
    else *g_record = Renderer{};
}

float scale_for_window_height(uint32_t height) {
    // E.g. 720 gives 1.5, rounded to 2; 600 gives 1.25, so 1; 200 gives 0, raised to 1; 5000 gives
    // 10, lowered to 8.
    const double s = std::round(double(height) / 480.0);  // half away from zero
    return float(s < 1 ? 1 : s > 8 ? 8 : s);
}

bool init() {
    Renderer& r = renderer();
    // Repeat calls do nothing: true once set up, false once set-up has failed or been refused.
    if (r.context || r.unavailable) return r.context != nullptr;
    const display::VulkanContext* ctx = display::vulkan();
    // Without a display Vulkan context the renderer is marked unavailable silently, with no log
    // line.
    if (!ctx) {
        r.unavailable = true;
        return false;
    }
    r.context = ctx;
    VkDevice dev = ctx->device;
    vkGetPhysicalDeviceMemoryProperties(ctx->physical_device, &r.memory_properties);
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(ctx->physical_device, &props);
    r.limits = props.limits;

    const RuntimeSettings& s = settings();
    r.scale = s.internal_scale;
    // An internal scale setting of 0 means the scale is derived from the window height instead.
    if (r.scale == 0) {
        uint32_t w = 0, h = 0;
        display::window_size(&w, &h);
        r.scale = scale_for_window_height(h);
    }
    // The setting is capped by the device limit; 1.0 turns anisotropy off when the device lacks
    // the feature.
    r.max_anisotropy = ctx->sampler_anisotropy ? std::min(props.limits.maxSamplerAnisotropy, s.anisotropy) : 1.0f;
    // At least 16 bytes: a device reporting 4 gets 16, one reporting 256 keeps 256.
    r.uniform_alignment = std::max<uint64_t>(props.limits.minUniformBufferOffsetAlignment, 16);

    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(ctx->physical_device, VkFormat(kDepthD32S8), &fp);
    // D32S8 is preferred; the fallback D24S8 is taken without checking its own attachment support.
    if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)) r.depth_format = kDepthD24S8;
    vkGetPhysicalDeviceFormatProperties(ctx->physical_device, VkFormat(r.depth_format), &fp);
    // The query above reuses fp for the chosen format; sampling is only enabled when ambient
    // occlusion is also requested.
    r.depth_sampleable = s.ssao && (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT);
    if (s.ssao && !r.depth_sampleable) zr4rt::log("gpu: ambient occlusion unavailable: depth buffers can't be sampled");

    // vkGetDeviceProcAddr returns null when the device does not expose this command.
    r.push_descriptor =
        reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(vkGetDeviceProcAddr(dev, "vkCmdPushDescriptorSetKHR"));

    VkCommandPoolCreateInfo pool_info{};

    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Needed because begin_frame resets each command buffer individually with
    // vkResetCommandBuffer.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = ctx->queue_family;
    if (vkCreateCommandPool(dev, &pool_info, nullptr, &r.command_pool) != VK_SUCCESS)
        return give_up(r, "create the renderer's command pool");
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = r.command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 2;
    VkCommandBuffer buffers[2] = {};
    if (vkAllocateCommandBuffers(dev, &alloc, buffers) != VK_SUCCESS)
        return give_up(r, "allocate the renderer's command buffers");
    r.draw_commands = buffers[0];
    r.upload_commands = buffers[1];
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Created signalled so the first begin_frame's wait returns at once.
    fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (vkCreateFence(dev, &fence_info, nullptr, &r.frame_fence) != VK_SUCCESS)
        return give_up(r, "create the renderer's frame fence");

    // The vertex ring also carries index and uniform data; each buffer is kRendererBufferBytes.
    if (!create_buffer(r.vertex_ring, kRendererBufferBytes,
                       VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                           VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT) ||
        !create_buffer(r.staging, kRendererBufferBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT))
        return give_up(r, "allocate the renderer's buffers");

    VkDescriptorSetLayoutBinding bindings[6] = {};
    for (uint32_t i = 0; i < 6; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorCount = 1;
        // Bindings 0 and 1 are uniform buffers, 0 for the vertex stage and 1 for the fragment
        // stage; bindings 2 to 5 are fragment-stage combined image samplers.
        bindings[i].descriptorType = i < 2 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        bindings[i].stageFlags = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // With this flag descriptor sets are pushed through push_descriptor rather than allocated from
    // a pool.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = 6;
    set_info.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(dev, &set_info, nullptr, &r.set_layout) != VK_SUCCESS)
        return give_up(r, "create the renderer's descriptor-set layout");
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &r.set_layout;
    if (vkCreatePipelineLayout(dev, &layout_info, nullptr, &r.pipeline_layout) != VK_SUCCESS)
        return give_up(r, "create the renderer's pipeline layout");

    r.compiler = shaderc_compiler_initialize();
    r.compile_options = shaderc_compile_options_initialize();
    if (!r.compiler || !r.compile_options) return give_up(r, "start the shader compiler");
    shaderc_compile_options_set_target_env(r.compile_options, shaderc_target_env_vulkan, 0x403000);
    shaderc_compile_options_set_optimization_level(r.compile_options, shaderc_optimization_level_performance);

    // A 1x1 placeholder; its contents are cleared to opaque black by the first begin_frame.
    if (!create_image(r.dummy_texture, VK_FORMAT_B8G8R8A8_UNORM, 1, 1, 1, false,
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                      false, 1))
        return give_up(r, "create the renderer's placeholder texture");

    zr4rt::log("gpu: renderer ready (internal resolution x%.2g, depth %s)", double(r.scale),
               r.depth_format == kDepthD32S8 ? "D32S8" : "D24S8");

    VkQueryPoolCreateInfo query_info{};

    query_info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    query_info.queryType = VK_QUERY_TYPE_OCCLUSION;
    query_info.queryCount = kQueryCount;
    // A failed query pool is not fatal: the handle stays null and begin_frame skips the reset.
    if (vkCreateQueryPool(dev, &query_info, nullptr, &r.query_pool) != VK_SUCCESS) r.query_pool = VK_NULL_HANDLE;

    // Reached only after every resource above exists; any earlier failure skips both opening and
    // replay.
    open_shader_cache(props);
    replay_shader_cache();
    return true;
}

void begin_frame() {
    Renderer& r = renderer();
    // Does nothing while a frame is open or when the renderer never initialised.
    if (r.frame_open || !r.context) return;
    VkDevice dev = r.context->device;
    // Waits for the previous submission, then unsignals the fence so the next submission can
    // signal it again.
    vkWaitForFences(dev, 1, &r.frame_fence, VK_TRUE, UINT64_MAX);
    vkResetFences(dev, 1, &r.frame_fence);
    // Images are retired into the list chosen by the frame counter's low bit and freed here only
    // after the fence wait, when the GPU no longer uses them.
    std::vector<ImageRecord>& old = r.retired[r.frame & 1];
    for (ImageRecord& image : old) free_image(image);
    old.clear();
    // Both buffers are handed out again from offset zero, as the previous frame's work has
    // completed.
    r.vertex_ring.used = 0;
    r.staging.used = 0;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkResetCommandBuffer(r.draw_commands, 0);
    vkResetCommandBuffer(r.upload_commands, 0);
    vkBeginCommandBuffer(r.draw_commands, &begin);
    vkBeginCommandBuffer(r.upload_commands, &begin);
    // Runs after the fence wait so the previous frame's query results are complete; the reset
    // below goes into upload_commands, which is submitted ahead of the draws that use the queries.
    resolve_visibility();
    if (r.query_pool) vkCmdResetQueryPool(r.upload_commands, r.query_pool, 0, kQueryCount);
    // True only on the first open frame; the transitions below move the layout off UNDEFINED.
    if (r.dummy_texture.layout == VK_IMAGE_LAYOUT_UNDEFINED) {
        transition_image(r.upload_commands, r.dummy_texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(r.upload_commands, r.dummy_texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1,
                             &range);
        transition_image(r.upload_commands, r.dummy_texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
    r.frame_open = true;
}

float internal_scale() { return renderer().scale; }

bool is_drawlog_frame() {
    // The variable is read once, on the first call; unset gives -1, which matches no frame, and
    // non-numeric text parses as 0.
    static const long long wanted = [] {
        const char* v = std::getenv("ZR4_GPU_DRAWLOG");
        return v ? std::strtoll(v, nullptr, 10) : -1LL;
    }();
    return wanted >= 0 && uint64_t(wanted) == renderer().frame;
}

void log_once(const char* text) {
    // Texts are compared by content, so identical strings from different callers log once; the set
    // is never freed.
    static std::set<std::string>* seen = new std::set<std::string>;
    if (seen->insert(text).second) zr4rt::log("gpu: %s", text);
}

void skip_draw(const char* reason) {
    static std::map<std::string, uint64_t>* counts = new std::map<std::string, uint64_t>;
    ++renderer().skipped_draws;
    // n & (n - 1) is 0 only for powers of two, so each reason logs at 1, 2, 4, ..., 4096 (13 lines
    // at most), while skipped_draws counts every skip.
    const uint64_t n = ++(*counts)[reason];
    if (n <= 4096 && (n & (n - 1)) == 0)
        zr4rt::log("gpu: draw skipped (%s), %llu so far", reason, static_cast<unsigned long long>(n));
}

}  // namespace zr4rt::gpu::render
