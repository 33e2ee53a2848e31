// A shader cache as earlier runs leave it, made from translator input: vertex sources (programs of MOV
// slots), pixel sources (172-byte keys) and a "pipelines.list" of distinct keys over them.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "render/shader_cache.hpp"
#include "zr4rt/gpu_pixel.hpp"
#include "zr4rt/gpu_vsh.hpp"

namespace zr4test {

inline bool write_bytes(const std::string& path, const void* bytes, size_t n, const char* mode = "wb") {
    FILE* f = std::fopen(path.c_str(), mode);
    if (!f) return false;
    const bool ok = std::fwrite(bytes, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

inline size_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A program store whose first `slots` slots move v0 to the position; the last has the end flag.
inline std::vector<uint32_t> mov_program(uint32_t slots) {
    std::vector<uint32_t> words(zr4rt::gpu::kVertexProgramWords, 0);
    for (uint32_t s = 0; s < slots; ++s) {
        words[4 * s + 1] = 0x00200000;
        words[4 * s + 3] = 0x0F500000 | (s + 1 == slots ? 1u : 0u);
    }
    return words;
}

inline zr4rt::gpu::PixelShaderKey pixel_key(uint8_t variant) {
    zr4rt::gpu::PixelShaderKey key{};
    key.bytes[zr4rt::gpu::kKeySignedMask] = variant;
    return key;
}

inline std::string hex_name(char kind, uint64_t key, const char* suffix) {
    char name[40];
    std::snprintf(name, sizeof name, "/%c%016llx.%s", kind, static_cast<unsigned long long>(key), suffix);
    return name;
}

struct SeededCache {
    std::string source_dir;
    std::vector<zr4rt::gpu::render::PipelineKey> keys;
    std::vector<uint64_t> vertex_keys;
    std::vector<uint64_t> pixel_hashes;
};

// `records` distinct keys over `programs` vertex programs (1 to `programs` slots) and `pixels` pixel keys
// (at most 256), written under the cache home.
inline SeededCache seed_shader_cache(const std::string& home, size_t records, uint32_t programs = 4,
                                     uint32_t pixels = 10) {
    using namespace zr4rt::gpu::render;
    SeededCache c;
    c.source_dir = home + "/" + source_folder_name();
    ::mkdir(home.c_str(), 0755);
    ::mkdir(c.source_dir.c_str(), 0755);
    for (uint32_t slots = 1; slots <= programs; ++slots) {
        const std::vector<uint32_t> program = mov_program(slots);
        const uint64_t key = vertex_program_key(program.data(), 0);
        c.vertex_keys.push_back(key);
        write_bytes(c.source_dir + hex_name('v', key, "src"), program.data(), slots * 16);
    }
    for (uint32_t v = 0; v < pixels; ++v) {
        const zr4rt::gpu::PixelShaderKey key = pixel_key(uint8_t(v));
        const uint64_t hash = zr4rt::gpu::hash_pixel_shader_key(key);
        c.pixel_hashes.push_back(hash);
        write_bytes(c.source_dir + hex_name('p', hash, "src"), key.bytes, sizeof key.bytes);
    }
    static const uint32_t topologies[3] = {0, 1, 3};
    for (size_t i = 0; i < records; ++i) {
        PipelineKey k{};
        k.vertex_key = c.vertex_keys[i % programs];
        k.pixel_hash = c.pixel_hashes[(i / programs) % pixels];
        k.topology = topologies[i % 3];
        k.has_depth = (i / 40) % 2;  // keeps keys distinct past 40 records
        k.depth_test = i % 2;
        k.colour_mask = 0x01010101;
        k.blend_enable = (i / 7) % 2;
        k.blend_source = 0x0302;
        k.blend_dest = 0x0303;
        k.cull_enable = i % 2;
        k.cull_face = 0x0405;
        k.reserved = uint32_t(i / 80);
        c.keys.push_back(k);
    }
    write_bytes(c.source_dir + "/pipelines.list", c.keys.data(), c.keys.size() * sizeof(PipelineKey));
    return c;
}

}  // namespace zr4test
