// Texture ids, in-game dumps, replacement packs and the disc texture dump.
//
// Every texture gets a 64-bit id from its bytes, its palette and its shape; the id names its files:
// data folder + "/dump/textures/<id>.tga" for dumps and data folder + "/override/textures/<id>.dds" for
// replacements, where <id> is 16 lower-case hexadecimal digits. The draw only asks and queues (under the
// GPU mutex, then the pack mutex); one detached worker thread reads and writes the files and never takes
// the GPU mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zr4rt/gpu_texture.hpp"
#include "zr4rt/reader.h"

namespace zr4rt::gpu {

// The four-lane multiply-xor hash of a byte range (see texture_ids.cpp for the exact recipe).
uint64_t texture_data_hash(const void* bytes, uint64_t length);
// Id of a texture: its data hash, its palette hash (0 without a palette) and the descriptor's format,
// width, height, levels and palette entries. The disc dump passes a palette hash of 0.
uint64_t texture_id(const TextureDesc& desc, uint64_t data_hash, uint64_t palette_hash);
// "%016llx".
std::string texture_id_text(uint64_t id);

// ZR4_TEXTURE_DUMP / ZR4_TEXTURE_PACKS (on unless exactly "0") or else the settings; decided once.
bool texture_dump_enabled();
bool texture_packs_enabled();
// Not linear, not a cube map, depth 1, no signed channels, at least 8 x 8.
bool texture_dumpable(const TextureDesc& desc);

// One queued dump: level 0 of a decoded texture (B8G8R8A8 texels, or DXT blocks for bc_kind 1..3).
struct DumpJob {
    uint64_t id = 0;
    uint32_t bc_kind = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bytes;
};

// Draw side. Offers a decoded texture (decode_texture's outputs) for dumping; copies level 0 and returns.
void queue_texture_dump(uint64_t id, const TextureDesc& desc, const std::vector<uint8_t>& texels,
                        const std::vector<uint64_t>& level_offsets);
// True when the replacement folder held a file for the id at the first use.
bool has_replacement_texture(uint64_t id);
// The loaded replacement, or null (packs off, no file, not loaded yet, failed, or filtered out by
// ZR4_TEXTURE_PACK_ONLY). The first call for an id asks the worker to load it. A returned record is never
// changed or freed, so it may be used after the call without any lock.
const ReplacementTexture* find_replacement_texture(uint64_t id);
// The worker thread's body; started (detached) by the first use. Never returns.
[[noreturn]] void texture_pack_worker();

// Disc texture dump: every dumpable texture of the disc's bundles ("XboxTextures" and "Textures", *.xpr)
// written to data folder + "/dump/textures" with an index "names.txt"; returns the number of files written.
size_t dump_disc_textures(Zr4Disc* disc);
// Listing context of collect_xpr_file.
struct XprListing {
    std::string folder;
    std::vector<std::string> paths;
};
// Directory-listing callback (Zr4DirCallback): adds folder + "/" + name for a file named "<something>.xpr"
// (any case). Always 0, so the listing goes on.
int collect_xpr_file(void* listing, const char* name, const Zr4DiscStat* stat);

}  // namespace zr4rt::gpu
