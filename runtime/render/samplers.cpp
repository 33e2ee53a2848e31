// The sampler cache of the draw: one Vulkan sampler per sampler key, made with the player's overrides.
#include "render/draw_state.hpp"
#include "render/renderer.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::gpu::render {

namespace {

VkSampler g_default = VK_NULL_HANDLE;

// Made once, before any keyed sampler: the stand-in for a sampler that cannot be made.
VkSampler default_sampler(VkDevice device) {
    static bool tried = false;
    if (!tried) {
        tried = true;
        VkSamplerCreateInfo info = sampler_info(sampler_key(1, 0x00010101u, 2u << 16 | 2u << 24), SamplerOverrides{});
        if (vkCreateSampler(device, &info, nullptr, &g_default) != VK_SUCCESS) {
            g_default = VK_NULL_HANDLE;
            log_once("cannot create the default sampler");
        }
    }
    return g_default;
}

}  // namespace

VkSampler get_sampler(uint32_t key) {
    Renderer& r = renderer();
    if (!r.context) return VK_NULL_HANDLE;
    const VkDevice device = r.context->device;
    const VkSampler fallback = default_sampler(device);
    const auto found = r.samplers.find(key);
    if (found != r.samplers.end()) return found->second ? found->second : fallback;

    const RuntimeSettings& s = settings();
    SamplerOverrides overrides{s.texture_filter_mode, s.lod_bias, r.max_anisotropy};
    VkSamplerCreateInfo info = sampler_info(key, overrides);
    VkSampler sampler = VK_NULL_HANDLE;
    if (vkCreateSampler(device, &info, nullptr, &sampler) != VK_SUCCESS) {
        sampler = VK_NULL_HANDLE;
        log_once("cannot create a sampler; using the default one");
    }
    r.samplers.emplace(key, sampler);
    return sampler ? sampler : fallback;
}

}  // namespace zr4rt::gpu::render
