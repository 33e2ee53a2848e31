// Texture binding for draws from guest memory. The descriptor and the texture bytes are guest data: the
// bytes are hashed and decoded only when they lie wholly in guest RAM.
#include "render/texture_binding.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "render/pipeline_key.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/texture_pack.hpp"

namespace zr4rt::gpu::render {

namespace {

const uint8_t* guest_physical(uint32_t address) { return zr4_mem + mem::kRamView + (address & 0x0FFFFFFFu); }

struct TexStats {
    bool on = false;
    uint64_t made = 0, large = 0;
    double texels = 0;
};

TexStats& tex_stats() {
    static TexStats stats;
    static std::once_flag once;
    std::call_once(once, [] { stats.on = std::getenv("ZR4_GPU_TEX_STATS") != nullptr; });
    return stats;
}

uint64_t g_collected_frame = ~uint64_t(0);
uint32_t g_write_generation = 0;

void retire(Renderer& r, ImageRecord& image) {
    if (image.image != VK_NULL_HANDLE) r.retired[r.frame & 1].push_back(image);
    image = ImageRecord{};
}

}  // namespace

uint64_t texture_cache_key(const TextureDesc& desc) { return fnv1a64(&desc, sizeof desc); }

uint32_t texture_sampler_kind(const TextureDesc& desc) {
    if (desc.cube) return 3;
    if (desc.depth >= 2) return 4;
    if (desc.linear) return 2;
    return 1;
}

bool guest_bytes_in_ram(uint32_t address, uint64_t bytes) {
    return zr4_mem && uint64_t(address & 0x0FFFFFFFu) + bytes <= mem::ram_size();
}

uint64_t texture_palette_hash(const TextureDesc& desc) {
    const uint64_t bytes = 4 * uint64_t(desc.palette_entries);
    if (!desc.palette_entries || !guest_bytes_in_ram(desc.palette_address, bytes)) return 0;
    return texture_data_hash(guest_physical(desc.palette_address), bytes);
}

float surface_sample_scale(float scale, uint32_t texture_size, uint32_t image_size) {
    if (!image_size) return 1.0f;
    return std::min(1.0f, scale * float(texture_size) / float(image_size));
}

TextureHashCounts& texture_hash_counts() {
    static TextureHashCounts counts;
    return counts;
}

void collect_texture_writes(uint64_t frame) {
    if (frame == g_collected_frame) return;
    g_collected_frame = frame;
    g_write_generation = mem::collect_writes();
}

uint64_t texture_bytes_hash(TextureEntry& entry, uint32_t address, uint64_t size) {
    TextureHashCounts& counts = texture_hash_counts();
    if (!mem::written_since(address & 0x0FFFFFFFu, size, entry.bytes_generation)) {
        ++counts.kept;
        return entry.bytes_hash;
    }
    ++counts.hashes;
    counts.bytes += size;
    entry.bytes_hash = texture_data_hash(guest_physical(address), size);
    entry.bytes_generation = g_write_generation;
    mem::watch_writes(address & 0x0FFFFFFFu, size);
    return entry.bytes_hash;
}

std::unordered_map<uint64_t, TextureEntry>& texture_cache() {
    static auto* cache = new std::unordered_map<uint64_t, TextureEntry>();
    return *cache;
}

bool bind_surface_source(uint32_t surface_address, ImageRecord& surface, StageTexture& out) {
    Renderer& r = renderer();
    out.scale_x = surface_sample_scale(r.scale, out.width, surface.width);
    out.scale_y = surface_sample_scale(r.scale, out.height, surface.height);
    if (r.rendering_open) {
        vkCmdEndRendering(r.draw_commands);
        r.rendering_open = false;
    }
    if (&surface != r.bound_colour) {
        transition_image(r.draw_commands, surface, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        out.image = &surface;
        return true;
    }
    // The draw samples what it renders into: it reads a copy taken before the draw. Transfer-source too, so
    // the copy can be read back like any texture.
    ImageRecord& copy = r.feedback_copies[surface_address];
    if (copy.image != VK_NULL_HANDLE && (copy.width != surface.width || copy.height != surface.height)) retire(r, copy);
    if (copy.image == VK_NULL_HANDLE &&
        !create_image(copy, VK_FORMAT_B8G8R8A8_UNORM, surface.width, surface.height, 1, false,
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                      false, 1)) {
        r.feedback_copies.erase(surface_address);
        return false;
    }
    transition_image(r.draw_commands, surface, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    transition_image(r.draw_commands, copy, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {surface.width, surface.height, 1};
    vkCmdCopyImage(r.draw_commands, surface.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    transition_image(r.draw_commands, copy, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    r.restart_rendering = true;
    out.image = &copy;
    return true;
}

void bind_stage_texture(const MethodShadow& shadow, uint32_t stage, StageTexture& out) {
    out = StageTexture{};
    TextureDesc desc;
    if (!decode_texture_stage(shadow, stage, desc)) return;
    out.width = desc.width, out.height = desc.height;
    out.kind = texture_sampler_kind(desc);

    Renderer& r = renderer();
    if (desc.bc_kind && !(r.context && r.context->texture_compression_bc)) {
        log_once("DXT textures need BC texture support on the GPU");
        return;
    }
    out.signed_mask = desc.signed_mask;
    TextureEntry& entry = texture_cache()[texture_cache_key(desc)];

    // Within a frame the bytes are hashed once: later draws use the image as it is.
    if (entry.hashed_frame == r.frame && entry.image.image != VK_NULL_HANDLE) {
        out.image = &entry.image;
        return;
    }
    const uint64_t size = texture_byte_size(desc);
    if (!guest_bytes_in_ram(desc.address, size)) return;
    collect_texture_writes(r.frame);
    const uint64_t hash = texture_bytes_hash(entry, desc.address, size);
    entry.hashed_frame = r.frame;

    if (entry.image.image != VK_NULL_HANDLE && entry.data_hash == hash) {
        out.image = &entry.image;
        return;
    }

    const bool had_image = entry.image.image != VK_NULL_HANDLE;
    if (had_image) ++entry.rebuilds;
    std::vector<uint8_t> texels;
    std::vector<uint64_t> offsets;
    // A failed decode leaves this draw's stage empty; the entry keeps its image and hash for later draws.
    if (!read_texture(desc, texels, offsets)) return;
    retire(r, entry.image);
    entry.replaced = entry.replacement_pending = false;

    TexStats& stats = tex_stats();
    if (stats.on) {
        ++stats.made;
        stats.texels += double(desc.width) * desc.height;
        if (uint64_t(desc.width) * desc.height >= 262144) ++stats.large;
        if (stats.made % 500 == 0)
            log("gpu: textures made: %llu, %.1f Mtexels (top level), %llu of 512x512 or more; %llu hashes of "
                "%.1f MiB, %llu kept with unwritten pages",
                (unsigned long long)stats.made, stats.texels / 1e6, (unsigned long long)stats.large,
                (unsigned long long)texture_hash_counts().hashes, texture_hash_counts().bytes / 1048576.0,
                (unsigned long long)texture_hash_counts().kept);
    }
    entry.data_hash = hash;

    if (!upload_texture(entry.image, desc.bc_kind, desc.width, desc.height, desc.levels, texels, offsets, desc.cube != 0,
                        desc.depth)) {
        entry.image = ImageRecord{};
        return;
    }
    out.image = &entry.image;
}

void bind_textures(const MethodShadow& shadow, StageTexture out[4]) {
    for (uint32_t s = 0; s < 4; ++s) {
        bind_stage_texture(shadow, s, out[s]);
        if (!out[s].image) out[s].kind = 0;
    }
}

}  // namespace zr4rt::gpu::render
