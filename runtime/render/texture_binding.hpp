// Texture binding for draws: the four stages' images from guest memory, through a texture cache keyed by
// the hash of the 48-byte descriptor. A cached texture's bytes are hashed at most once per frame, and with
// guest RAM write tracking only when one of their pages was written; changed bytes decode and upload it
// again, and the image it replaces waits in `retired` until commands recorded earlier in the frame can no
// longer read it.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "render/renderer.hpp"
#include "zr4rt/gpu_shadow.hpp"
#include "zr4rt/gpu_texture.hpp"
#include "zr4rt/texture_pack.hpp"


namespace zr4rt::gpu::render {

struct TextureEntry {
    ImageRecord image;                  // empty when none
    uint64_t data_hash = 0;             // of the bytes the image was made from
    uint64_t hashed_frame = ~uint64_t(0);  // frame of the last hash; all ones when new
    uint64_t pack_id = 0;
    bool replaced = false;
    bool replacement_pending = false;
    uint32_t rebuilds = 0;              // times the bytes changed under an existing image
    uint64_t bytes_hash = 0;            // hash of the guest bytes as last read,
    uint64_t bytes_generation = 0;      // at this write-tracking generation (0: unknown, read them again)
};

// Bytes of cached textures read and hashed, and hashes kept because no page of the bytes was written.
struct TextureHashCounts {
    uint64_t hashes = 0;
    uint64_t bytes = 0;
    uint64_t kept = 0;
};
TextureHashCounts& texture_hash_counts();

// What one stage hands the draw.
struct StageTexture {
    ImageRecord* image = nullptr;
    uint32_t kind = 0;  // 0 none, 1 2D, 2 linear 2D, 3 cube, 4 3D
    uint32_t width = 0;
    uint32_t height = 0;
    float scale_x = 1.0f;
    float scale_y = 1.0f;
    uint32_t signed_mask = 0;
    uint64_t pack_id = 0;
};

// The cache key: FNV-1a-64 over the 48 descriptor bytes.
uint64_t texture_cache_key(const TextureDesc& desc);
// Sampler kind of a decoded stage: cube, then 3D (depth 2 or more), then linear, else 2D.
uint32_t texture_sampler_kind(const TextureDesc& desc);
// Whether `bytes` bytes at the physical address in `address` (bits 28-31 ignored) lie inside guest RAM;
// only the RAM is backed behind the physical view, so anything reaching past it must not be read.
bool guest_bytes_in_ram(uint32_t address, uint64_t bytes);
// Hash of a paletted texture's palette bytes; 0 without a palette or when it is not all in RAM.
uint64_t texture_palette_hash(const TextureDesc& desc);
// Coordinate scale for sampling a surface image that may be larger than the part in use: per axis the
// smaller of 1 and scale x texture size / image size.
float surface_sample_scale(float scale, uint32_t texture_size, uint32_t image_size);

// Serves a stage from a colour surface at guest address `surface_address` whose image is `surface`: ends
// open rendering, then samples the surface itself, or, when it is the bound colour target or the target
// of the draw (`draw_target`), a copy made just now (and asks the next render-target binding to begin
// rendering again). `out` already holds the stage's texture size and kind; false leaves the stage without
// an image.
bool bind_surface_source(uint32_t surface_address, ImageRecord& surface, StageTexture& out, bool draw_target = false);

// Once per frame, before the first texture's bytes are looked at: gathers the guest RAM writes made since
// the last frame.
void collect_texture_writes(uint64_t frame);
// Hash of the `size` guest bytes at physical `address` that `entry` was made from: the entry's last hash,
// without reading the bytes, when no page of them was written since; else read and hashed.
uint64_t texture_bytes_hash(TextureEntry& entry, uint32_t address, uint64_t size);

// The run's texture cache (entries live for the whole run; their images are replaced, never removed).
std::unordered_map<uint64_t, TextureEntry>& texture_cache();

// Binds stage `stage` (0..3) into `out` (reset first): from a colour surface at the texture's address,
// else from guest memory through the cache, with replacement packs and dumps when they are on.
void bind_stage_texture(const MethodShadow& shadow, uint32_t stage, StageTexture& out);
// All four stages; a stage without an image ends with kind 0.
void bind_textures(const MethodShadow& shadow, StageTexture out[4]);

}  // namespace zr4rt::gpu::render
