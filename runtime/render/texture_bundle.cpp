// One texture bundle (".xpr") of the disc texture dump: its entry table walked with every offset checked
// against the header and the file, each dumpable texture hashed, listed and written as a TGA.
#include <sys/stat.h>

#include <cstring>

#include "render/texture_bundle.hpp"
#include "zr4rt/texture_pack.hpp"

namespace zr4rt::gpu {

namespace {

constexpr uint32_t kResourceTexture = 4;

inline uint32_t u32_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

void dump_texture_bundle(const std::string& path, const uint8_t* file, uint64_t size, const std::string& folder,
                         FILE* names, BundleDumpCounts& counts) {
    if (size < 16 || std::memcmp(file, "XPR1", 4) != 0) return;
    ++counts.bundles;
    const uint64_t header = u32_at(file + 8);
    const uint32_t count = u32_at(file + 12);
    // The header size is outside data: one below the entry table's start or past the file's end would
    // send every later read outside the bundle. All sums below are 64-bit so no offset wraps.
    if (header < 16 || header > size) return;
    std::vector<uint8_t> texels;
    std::vector<uint64_t> offsets;
    std::vector<uint8_t> pixels;
    for (uint64_t i = 0; i < count; ++i) {
        if (24 + 8 * i > header) break;
        const uint64_t name_offset = u32_at(file + 16 + 8 * i);
        const uint64_t resource_offset = u32_at(file + 20 + 8 * i);
        if (12 + name_offset >= header || 32 + resource_offset > header) continue;
        const uint8_t* resource = file + 12 + resource_offset;
        if (((u32_at(resource) >> 16) & 7) != kResourceTexture) continue;
        ++counts.textures;

        const uint8_t* name_start = file + 12 + name_offset;
        const size_t name_room = size_t(header - 12 - name_offset);
        const void* zero = std::memchr(name_start, 0, name_room);
        const std::string name(reinterpret_cast<const char*>(name_start),
                               zero ? static_cast<const uint8_t*>(zero) - name_start : name_room);

        TextureDesc desc;
        const uint64_t data_offset = u32_at(resource + 4);
        if (!parse_texture_format(u32_at(resource + 12), desc) || desc.cube || desc.width < 8 || desc.height < 8 ||
            desc.palette_entries != 0) {
            ++counts.not_dumpable;
            continue;
        }
        const uint64_t bytes = texture_byte_size(desc);
        if (header + data_offset + bytes > size) {
            ++counts.not_dumpable;
            continue;
        }
        const uint8_t* data = file + header + data_offset;
        const uint64_t id = texture_id(desc, texture_data_hash(data, bytes), 0);
        const std::string id_text = texture_id_text(id);
        if (names != nullptr)
            std::fprintf(names, "%s %s:%s %ux%u 0x%02x\n", id_text.c_str(), path.c_str(), name.c_str(), desc.width,
                         desc.height, desc.format);

        const std::string target = folder + "/" + id_text + ".tga";
        struct stat st;
        if (::stat(target.c_str(), &st) == 0) continue;
        if (!decode_texture(desc, data, nullptr, texels, offsets)) {
            ++counts.not_dumpable;
            continue;
        }
        const uint8_t* level0 = texels.data();
        if (desc.bc_kind >= 1 && desc.bc_kind <= 3) {
            pixels.assign(uint64_t(desc.width) * desc.height * 4, 0);
            decode_dxt(desc.bc_kind, texels.data(), desc.width, desc.height, pixels.data());
            level0 = pixels.data();
        }
        if (write_tga(target, desc.width, desc.height, level0)) ++counts.written;
    }
}

}  // namespace zr4rt::gpu
