// The post-processing chain inside the presenter: anti-aliasing at the render size, one scaling pass
// to the window size and a sharpening pass, each a compute pass from the previous image into an RGBA8
// image of its own. Descriptors are pushed, so a pass costs one bind, one push, one dispatch and two
// barriers. Everything runs on the presenting thread under the GPU and display mutexes.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "render/compute_pass.hpp"
#include "render/post_chain.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/post.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::gpu::render {

namespace {

// All chain state lives in the single global g. context is null until set-up succeeds and then
// points at context_copy. unavailable is set by a failed set-up and makes every entry return early
// for the rest of the run.
struct PostState {
    const display::VulkanContext* context = nullptr;
    display::VulkanContext context_copy{};
    bool unavailable = false;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    PFN_vkCmdPushDescriptorSetKHR push_descriptors = nullptr;
    // Compiled pipelines by pass name, built on first use and kept. Failed names are remembered,
    // so a pass that did not compile is not rebuilt every frame.
    std::map<std::string, VkPipeline>* pipelines = nullptr;
    std::set<std::string>* failed = nullptr;
    VkPhysicalDeviceMemoryProperties memory{};
    // Intermediate images reused across frames; each is recreated only when the size asked of it
    // changes. edges_image and weights_image serve SMAA only.
    PostImage aa_image, scale_image, sharpen_image, edges_image, weights_image;
    // The description last logged, so the chain is logged again only when its sequence of pass
    // names changes.
    std::string* last_description = nullptr;
    bool failure_logged = false;
    int smaa_split = -1;  // -1 not read yet
    uint64_t idle_waits = 0;
    PostSourceFunction source = nullptr;
};

PostState g;

// Float bit pattern as a u32; 1.0f gives 0x3F800000. This is how float constants travel in the u32
// lanes of PostConstants.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

VkDevice device() { return g.context_copy.device; }

// Destroys the Vulkan parts and resets the record, so width and height become 0 and fresh is true
// again.
void clear_image(PostImage& img) {
    destroy_image_parts(device(), img.view, img.image, img.memory);
    img = PostImage{};
}

// Compiles the pass text, taken from the replacement source function when one is set, and builds
// the compute pipeline. It then destroys the module, which the finished pipeline no longer needs.
// A compile failure gives a null handle.
VkPipeline build_pipeline(const std::string& name) {
    const std::string text = g.source ? g.source(name) : post_pass_source(name);
    VkShaderModule module =
        compile_shader_module(device(), text, VK_SHADER_STAGE_COMPUTE_BIT, name, "post-processing");
    if (!module) return VK_NULL_HANDLE;
    const VkPipeline pipeline = compute_pipeline(device(), module, g.pipeline_layout);
    vkDestroyShaderModule(device(), module, nullptr);
    return pipeline;
}

// Logs only once, because unavailable makes later set-up calls return before reaching here.
void fail_setup() {
    log("gpu: post-processing unavailable; the frame is scaled with a plain blit");
    g.unavailable = true;
    g.context = nullptr;
}

}  // namespace

// The map, set and string are created on the heap and held by pointer; post_setup calls this when
// they are missing.
void init_post_globals() {
    g.pipelines = new std::map<std::string, VkPipeline>();
    g.failed = new std::set<std::string>();
    g.last_description = new std::string();
}

void post_destroy_globals() {
    delete g.pipelines;
    delete g.failed;
    delete g.last_description;
    g.pipelines = nullptr;
    g.failed = nullptr;
    g.last_description = nullptr;
}

void set_post_source_function(PostSourceFunction function) { g.source = function; }

uint64_t post_idle_waits() { return g.idle_waits; }

PostChoices post_choices_from_settings() {
    const RuntimeSettings& s = settings();
    return PostChoices{s.aa_mode, s.upscaler_mode, s.sharpening};
}

// Returns true at once when already ready and false when unavailable. The steps run in order:
// push-descriptor entry point, set layout, pipeline layout with a 96-byte push range, then the
// linear clamped sampler. context is assigned last, so a partial set-up never counts as ready.
bool post_setup(const display::VulkanContext& context) {
    if (g.unavailable) return false;
    if (g.context) return true;
    if (!g.pipelines) init_post_globals();
    g.context_copy = context;
    vkGetPhysicalDeviceMemoryProperties(context.physical_device, &g.memory);
    g.push_descriptors = push_descriptor_function(context.device);
    if (!g.push_descriptors) {
        fail_setup();
        return false;
    }
    // Binding 0 is the sampled source, 1 the storage target, and 2 a second sampled input that
    // only the SMAA blend uses.
    const VkDescriptorType types[3] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                       VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    g.set_layout = push_set_layout(context.device, types, 3, VK_SHADER_STAGE_COMPUTE_BIT);
    if (!g.set_layout) {
        fail_setup();
        return false;
    }
    g.pipeline_layout =
        push_pipeline_layout(context.device, g.set_layout, VK_SHADER_STAGE_COMPUTE_BIT, sizeof(PostConstants));
    if (!g.pipeline_layout) {
        fail_setup();
        return false;
    }
    g.sampler = clamped_sampler(context.device, VK_FILTER_LINEAR);
    if (!g.sampler) {
        fail_setup();
        return false;
    }
    g.context = &g.context_copy;
    return true;
}

// Anti-aliasing or any positive sharpening always needs the chain. Otherwise only a size change
// with upscaler 3, 4 or 5 does; 1280x720 to 1920x1080 with upscaler 0 returns false.
bool post_needed_with(const PostChoices& c, uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th) {
    if (g.unavailable) return false;
    if (c.aa != 0 || c.sharpening > 0.0f) return true;
    return (sw != tw || sh != th) && (c.upscaler == 3 || c.upscaler == 4 || c.upscaler == 5);
}

bool post_needed(uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th) {
    return post_needed_with(post_choices_from_settings(), sw, sh, tw, th);
}

// Reuses an image of the same size. On a size change it first waits for the whole device to go
// idle, because frames in flight may still read the old image, and counts that wait. A failed
// creation leaves the record cleared. A new image is marked fresh, so its first pass moves it out
// of UNDEFINED.
bool post_image_ensure(PostImage& img, uint32_t width, uint32_t height) {
    if (img.image && img.width == width && img.height == height) return true;
    if (img.image) {
        ++g.idle_waits;
        vkDeviceWaitIdle(device());
        clear_image(img);
    }
    if (!create_colour_image(device(), VK_NULL_HANDLE, &g.memory, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                             width, height, img.image, img.memory, img.view)) {
        clear_image(img);
        return false;
    }
    img.width = width;
    img.height = height;
    img.fresh = true;
    return true;
}

bool run_post_pass(VkCommandBuffer cmd, const std::string& name, VkImageView source, VkImageLayout source_layout,
                   uint32_t source_width, uint32_t source_height, uint32_t source_image_width,
                   uint32_t source_image_height, PostImage& target, const PostConstants& constants,
                   VkImageView extra) {
    // Needs a completed set-up. The pipeline comes from the map or is built once; a failed build
    // is recorded so it is not tried again.
    if (!g.context) return false;
    VkPipeline pipeline = VK_NULL_HANDLE;
    auto found = g.pipelines->find(name);
    if (found != g.pipelines->end()) {
        pipeline = found->second;
    } else {
        if (g.failed->count(name)) return false;
        pipeline = build_pipeline(name);
        if (!pipeline) {
            g.failed->insert(name);
            return false;
        }
        (*g.pipelines)[name] = pipeline;
    }
    // A fresh target moves from UNDEFINED, dropping its contents. A used one first waits for
    // earlier readers, shader sampling or a transfer, before it is overwritten.
    if (target.fresh) {
        image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0,
                      VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        target.fresh = false;
    } else {
        image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                      VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    VkDescriptorImageInfo images[3]{};
    images[0] = {g.sampler, source, source_layout};
    images[1] = {VK_NULL_HANDLE, target.view, VK_IMAGE_LAYOUT_GENERAL};
    images[2] = {g.sampler, extra, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorType types[3] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                       VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    // Without an extra view only two descriptors are pushed, and images[2] is ignored.
    push_image_descriptors(g.push_descriptors, cmd, VK_PIPELINE_BIND_POINT_COMPUTE, g.pipeline_layout, images, types,
                           extra ? 3 : 2);
    PostConstants block = constants;
    // sz carries the picture sizes, source in xy and target in zw. inv is the reciprocal of the
    // source's allocated size, which can be larger than the picture. For a 1280x720 picture in a
    // 1920x1080 image, sz.xy is 1280, 720 and inv is 1/1920, 1/1080.
    block.sz[0] = int32_t(source_width);
    block.sz[1] = int32_t(source_height);
    block.sz[2] = int32_t(target.width);
    block.sz[3] = int32_t(target.height);
    block.inv[0] = 1.0f / float(source_image_width);
    block.inv[1] = 1.0f / float(source_image_height);
    vkCmdPushConstants(cmd, g.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof block, &block);
    // One 8x8 group per block, rounded up: 1920x1080 needs 240x135 groups and 1921 wide needs 241
    // across. The extra invocations leave through outside().
    vkCmdDispatch(cmd, (target.width + 7) / 8, (target.height + 7) / 8, 1);
    // Makes the writes visible to the next pass's sampling and to a transfer read of the final
    // image.
    image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_WRITE_BIT,
                  VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT);
    return true;
}

// Does nothing once a step has failed. On success the target becomes the source of the next step,
// with its view and GENERAL layout. Its picture and allocated sizes are both the target size,
// since intermediate images are allocated exactly.
void post_step(PostStepState& state, const std::string& name, PostImage& target, uint32_t width, uint32_t height,
               const PostConstants& constants) {
    if (!state.ok) return;
    if (!post_image_ensure(target, width, height) ||
        !run_post_pass(state.cmd, name, state.view, state.layout, state.width, state.height, state.image_width,
                       state.image_height, target, constants, VK_NULL_HANDLE)) {
        state.ok = false;
        return;
    }
    state.description += " " + name;
    state.view = target.view;
    state.layout = VK_IMAGE_LAYOUT_GENERAL;
    state.width = state.image_width = width;
    state.height = state.image_height = height;
    state.result = target.image;
}

// Rebiases the exponent from 127 to 15 and keeps the top 10 mantissa bits. For 0.25f (0x3E800000)
// the exponent is -2, stored as 13, giving 0x3400. Exponents below -14, including those halves
// could hold as subnormals, give a signed zero. Exponents above 15, infinity and NaN inputs
// included, give infinity.
uint16_t half_truncated(float value) {
    const uint32_t u = bits(value);
    const uint16_t sign = uint16_t((u >> 16) & 0x8000u);
    const int exponent = int((u >> 23) & 0xFFu) - 127;
    if (exponent < -14) return sign;
    if (exponent > 15) return uint16_t(sign | 0x7C00u);
    return uint16_t(sign | uint32_t(exponent + 15) << 10 | ((u >> 13) & 0x3FFu));
}

// c0 maps an output pixel to a source position: scale is view / out and the offset 0.5 * scale -
// 0.5, the same as source_pos's pixel-centre mapping. For 1280 to 1920 the scale is 0.6667 and the
// offset -0.1667. c1.xy holds the reciprocal of the allocated image size, for normalised texel
// addresses.
PostConstants easu_constants(float vw, float vh, float iw, float ih, float ow, float oh) {
    PostConstants k;
    const float c0[4] = {vw / ow, vh / oh, 0.5f * vw / ow - 0.5f, 0.5f * vh / oh - 0.5f};
    const float c1[4] = {1.0f / iw, 1.0f / ih, 1.0f / iw, -1.0f / ih};
    const float c2[4] = {-1.0f / iw, 2.0f / ih, 1.0f / iw, 2.0f / ih};
    const float c3[4] = {0.0f, 4.0f / ih, 0.0f, 0.0f};
    for (int i = 0; i < 4; ++i) {
        k.c0[i] = bits(c0[i]);
        k.c1[i] = bits(c1[i]);
        k.c2[i] = bits(c2[i]);
        k.c3[i] = bits(c3[i]);
    }
    return k;
}

// sharpness = 2^(-2(1 - s)): 1 at s = 1, 0.5 at s = 0.5, 0.25 at s = 0. c0.x carries it as float
// bits and c0.y carries its half packed twice; at s = 0.5 that is 0x38003800.
PostConstants rcas_constants(float sharpening) {
    PostConstants k;
    const float sharpness = std::exp2(-2.0f * (1.0f - sharpening));
    const uint32_t half = half_truncated(sharpness);
    k.c0[0] = bits(sharpness);
    k.c0[1] = half | half << 16;
    return k;
}

VkImage post_process_with(const PostChoices& choices, const display::VulkanContext& context, VkCommandBuffer cmd,
                          VkImage image, VkImageView view, uint32_t source_width, uint32_t source_height,
                          uint32_t image_width, uint32_t image_height, uint32_t target_width,
                          uint32_t target_height) {
    // A zero size or an unavailable chain returns a null handle before any command is recorded.
    if (!target_width || !target_height || !source_width || !source_height || g.unavailable) return VK_NULL_HANDLE;
    if (!post_setup(context)) return VK_NULL_HANDLE;

    // The source image arrives in TRANSFER_SRC_OPTIMAL and is moved back to it after the passes,
    // whatever they did, so it can still be read by a transfer afterwards.
    image_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    PostStepState st;
    st.cmd = cmd;
    st.view = view;
    st.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    st.width = source_width;
    st.height = source_height;
    st.image_width = image_width;
    st.image_height = image_height;

    const PostConstants zero{};
    if (choices.aa == 1) {
        post_step(st, "fxaa", g.aa_image, st.width, st.height, zero);
    } else if (choices.aa == 2) {
        // ZR4_SMAA_SPLIT is read once per run; only a value starting with '1' turns the split on.
        if (g.smaa_split < 0) {
            const char* split = std::getenv("ZR4_SMAA_SPLIT");
            g.smaa_split = split && split[0] == '1';
        }
        // SMAA runs its three passes here rather than through post_step, because the blend samples
        // the chain's input image again, with the weights as its extra input. The edges image is
        // allocated exactly, so the weights pass gets w and h as both picture and image size.
        const uint32_t w = st.width, h = st.height;
        if (!post_image_ensure(g.edges_image, w, h) || !post_image_ensure(g.weights_image, w, h) ||
            !post_image_ensure(g.aa_image, w, h)) {
            st.ok = false;
        } else if (!run_post_pass(cmd, "smaa_edges", st.view, st.layout, w, h, st.image_width, st.image_height,
                                  g.edges_image, zero, VK_NULL_HANDLE) ||
                   !run_post_pass(cmd, "smaa_weights", g.edges_image.view, VK_IMAGE_LAYOUT_GENERAL, w, h, w, h,
                                  g.weights_image, zero, VK_NULL_HANDLE)) {
            st.ok = false;
        } else {
            PostConstants blend;
            // Split mode leaves the left half of the picture unblended, for comparison.
            blend.c0[0] = g.smaa_split ? 1u : 0u;
            st.ok = run_post_pass(cmd, "smaa_blend", st.view, st.layout, w, h, st.image_width, st.image_height,
                                  g.aa_image, blend, g.weights_image.view);
            if (st.ok) {
                st.description += " smaa";
                st.view = g.aa_image.view;
                st.layout = VK_IMAGE_LAYOUT_GENERAL;
                st.image_width = w;
                st.image_height = h;
                st.result = g.aa_image.image;
            }
        }
    }

    if (st.ok && (st.width != target_width || st.height != target_height)) {
        // Only an upscale with neither side shrinking can use the chosen filter. Any shrink on
        // either side, and upscalers 0, 1 and 2, use bilinear. 1280x720 to 1920x1080 with upscaler
        // 5 runs easu; 1920x1080 to 1280x720 runs bilinear.
        const bool up = st.width <= target_width && st.height <= target_height;
        const char* name = "bilinear";
        if (up && choices.upscaler == 5) name = "easu";
        else if (up && choices.upscaler == 4) name = "lanczos";
        else if (up && choices.upscaler == 3) name = "bicubic";
        const PostConstants k = std::strcmp(name, "easu") == 0
                                    ? easu_constants(float(st.width), float(st.height), float(st.image_width),
                                                     float(st.image_height), float(target_width),
                                                     float(target_height))
                                    : zero;
        post_step(st, name, g.scale_image, target_width, target_height, k);
    }

    // Sharpening runs at the final size, after scaling.
    if (st.ok && choices.sharpening > 0.0f)
        post_step(st, "rcas", g.sharpen_image, st.width, st.height, rcas_constants(choices.sharpening));

    image_barrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);

    // An image is returned only when at least one pass ran and the picture has reached the target
    // size. With no passes chosen and equal sizes, st.result stays null, and the call returns a
    // null handle without logging a failure.
    if (st.ok && st.result && st.width == target_width && st.height == target_height) {
        if (st.description != *g.last_description) {
            *g.last_description = st.description;
            log("gpu: post-processing %ux%u -> %ux%u:%s", source_width, source_height, target_width, target_height,
                st.description.c_str());
        }
        return st.result;
    }
    // Logged once per run; later failures return silently.
    if (!st.ok && !g.failure_logged) {
        log("gpu: a post-processing pass failed; the frame is scaled with a plain blit");
        g.failure_logged = true;
    }
    return VK_NULL_HANDLE;
}

VkImage post_process(const display::VulkanContext& context, VkCommandBuffer cmd, VkImage image, VkImageView view,
                     uint32_t source_width, uint32_t source_height, uint32_t image_width, uint32_t image_height,
                     uint32_t target_width, uint32_t target_height) {
    // Reads the choices from the current settings at every call.
    return post_process_with(post_choices_from_settings(), context, cmd, image, view, source_width, source_height,
                             image_width, image_height, target_width, target_height);
}

}  // namespace zr4rt::gpu::render
