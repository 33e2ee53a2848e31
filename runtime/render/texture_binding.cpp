// Texture binding for draws from guest memory. The descriptor and the texture bytes are guest data: the
// bytes are hashed and decoded only when they lie wholly in guest RAM.
#include "render/texture_binding.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "render/pipeline_key.hpp"
#include "zr4rt/gpu.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/texture_pack.hpp"

namespace zr4rt::gpu::render {

namespace {

// Through the physical mirror: the game may have made its kernel view of a texture page no-access.
const uint8_t* guest_physical(uint32_t address) { return zr4_mem + mem::kRamMirror + (address & 0x0FFFFFFFu); }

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

uint64_t g_collected_frame = ~uint64_t(0), g_collected_parse = ~uint64_t(0);
uint64_t g_write_generation = 0;

void retire(Renderer& r, ImageRecord& image) {
    if (image.image != VK_NULL_HANDLE) r.retired[r.frame & 1].push_back(image);
    image = ImageRecord{};
}

// A loaded replacement into an empty image record: 2D, one layer, its own kind, size and levels.
bool upload_replacement(ImageRecord& image, const ReplacementTexture& replacement) {
    const Renderer& r = renderer();
    if (replacement.kind != 0 && !(r.context && r.context->texture_compression_bc)) return false;
    return upload_texture(image, replacement.kind, replacement.width, replacement.height, replacement.levels,
                          replacement.bytes, replacement.level_offsets, false, 1);
}

void use_entry(TextureEntry& entry, StageTexture& out) {
    out.image = &entry.image;
    if (entry.replaced) out.pack_id = entry.pack_id;
}

// ZR4_TEXTURE_PACK_LOG: each replaced texture once per alpha-test and blend setting it is drawn with.
void log_pack_use(const MethodShadow& shadow, const StageTexture stages[4]) {
    static bool on = false;
    static std::once_flag once;
    std::call_once(once, [] { on = std::getenv("ZR4_TEXTURE_PACK_LOG") != nullptr; });
    if (!on) return;
    static auto* seen = new std::unordered_set<uint64_t>();
    for (uint32_t s = 0; s < 4; ++s) {
        if (!stages[s].pack_id) continue;
        const uint64_t blend = shadow.method(0x0304) ? shadow.method(0x0348) & 0xFFFF : 0;
        const uint64_t alpha = shadow.method(0x0300) ? (shadow.method(0x0340) & 0xFF) + 1 : 0;
        const uint64_t key = stages[s].pack_id ^ (blend << 36) ^ (alpha << 52);
        if (!seen->insert(key).second) continue;
        log("texpack: %s on stage %u: alpha test %u func 0x%x ref %u, blend %u (0x%x, 0x%x), combiners 0x%x, "
            "stage program 0x%x",
            texture_id_text(stages[s].pack_id).c_str(), s, shadow.method(0x0300), shadow.method(0x033C),
            shadow.method(0x0340) & 0xFF, shadow.method(0x0304), shadow.method(0x0344), shadow.method(0x0348),
            shadow.method(0x1E60), shadow.method(0x1E70));
    }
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

// Writes are gathered again in every parse that looks at a texture, not once a frame: the game may write a
// texture between two kick-offs of one frame and draw it first in the second, and writes made after a
// gathering are not seen until the next one. No guest code runs during a parse, so one gathering there
// sees every write the parse's draws may depend on (a gathering costs tens of microseconds, too much for
// every draw).
void collect_texture_writes(uint64_t frame) {
    const uint64_t parse = parses();
    if (frame == g_collected_frame && parse == g_collected_parse) return;
    g_collected_frame = frame;
    g_collected_parse = parse;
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

bool bind_surface_source(uint32_t surface_address, ImageRecord& surface, StageTexture& out, bool draw_target) {
    Renderer& r = renderer();
    out.scale_x = surface_sample_scale(r.scale, out.width, surface.width);
    out.scale_y = surface_sample_scale(r.scale, out.height, surface.height);
    if (r.rendering_open) {
        vkCmdEndRendering(r.draw_commands);
        r.rendering_open = false;
    }
    if (&surface != r.bound_colour && !draw_target) {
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
    // Render to texture: a colour surface the game drew is sampled from its two-dimensional image (a cube
    // map or a volume at the same address is a guest-memory texture: the shader samples it as such).
    if (!desc.cube && desc.depth < 2) {
        const auto surface = r.colour_surfaces.find(desc.address);
        if (surface != r.colour_surfaces.end() && surface->second.image.image != VK_NULL_HANDLE) {
            // The draw's own target counts as bound even before the draw binds it: sampling it in place would
            // leave it in the attachment layout.
            const bool own_target = desc.address == shadow.method(0x0210);
            bind_surface_source(desc.address, surface->second.image, out, own_target);
            return;
        }
    }
    if (desc.bc_kind && !(r.context && r.context->texture_compression_bc)) {
        log_once("DXT textures need BC texture support on the GPU");
        return;
    }
    out.signed_mask = desc.signed_mask;
    TextureEntry& entry = texture_cache()[texture_cache_key(desc)];

    // Within a frame the bytes are hashed once: later draws use the image as it is.
    if (entry.hashed_frame == r.frame && entry.image.image != VK_NULL_HANDLE) {
        use_entry(entry, out);
        return;
    }
    const uint64_t size = texture_byte_size(desc);
    if (!guest_bytes_in_ram(desc.address, size)) return;
    collect_texture_writes(r.frame);
    // New colours at the same palette address change the picture (and the texture id) as much as new
    // texel bytes do, so the palette counts in the hash that decides whether the image is still current.
    const uint64_t bytes_hash = texture_bytes_hash(entry, desc.address, size);
    const uint64_t palette_hash = texture_palette_hash(desc);
    const uint64_t hash = bytes_hash ^ palette_hash * 0xC2B2AE3D27D4EB4Full;
    entry.hashed_frame = r.frame;

    if (entry.image.image != VK_NULL_HANDLE && entry.data_hash == hash) {
        // Unchanged bytes: a replacement that was still loading (or failed to upload) is tried again.
        if (entry.replacement_pending) {
            if (const ReplacementTexture* replacement = find_replacement_texture(entry.pack_id)) {
                ImageRecord fresh;
                if (upload_replacement(fresh, *replacement)) {
                    retire(r, entry.image);
                    entry.image = fresh;
                    entry.replaced = true;
                    entry.replacement_pending = false;
                }
            }
        }
        use_entry(entry, out);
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
        if (stats.made % 500 == 0) {
            log("gpu: textures made: %llu, %.1f Mtexels (top level), %llu of 512x512 or more",
                (unsigned long long)stats.made, stats.texels / 1e6, (unsigned long long)stats.large);
            // The hashing's own counts on a line of their own, so the line above keeps its fixed form.
            log("gpu: texture hashes: %llu of %.1f MiB, %llu kept with unwritten pages",
                (unsigned long long)texture_hash_counts().hashes, texture_hash_counts().bytes / 1048576.0,
                (unsigned long long)texture_hash_counts().kept);
        }
    }
    entry.data_hash = hash;

    if (texture_dumpable(desc) && (texture_packs_enabled() || texture_dump_enabled())) {
        entry.pack_id = texture_id(desc, bytes_hash, palette_hash);
        // A texture rewritten every frame reaches the dump queue at most twice.
        if (entry.rebuilds < 2) queue_texture_dump(entry.pack_id, desc, texels, offsets);
        if (const ReplacementTexture* replacement = find_replacement_texture(entry.pack_id)) {
            if (upload_replacement(entry.image, *replacement)) {
                entry.replaced = true;
                use_entry(entry, out);
                return;
            }
            entry.image = ImageRecord{};
            entry.replacement_pending = true;
        } else {
            entry.replacement_pending = has_replacement_texture(entry.pack_id);
        }
    }

    if (!upload_texture(entry.image, desc.bc_kind, desc.width, desc.height, desc.levels, texels, offsets, desc.cube != 0,
                        desc.depth)) {
        entry.image = ImageRecord{};
        return;
    }
    use_entry(entry, out);
}

void bind_textures(const MethodShadow& shadow, StageTexture out[4]) {
    for (uint32_t s = 0; s < 4; ++s) bind_stage_texture(shadow, s, out[s]);
    log_pack_use(shadow, out);
    for (uint32_t s = 0; s < 4; ++s)
        if (!out[s].image) out[s].kind = 0;
}

}  // namespace zr4rt::gpu::render
