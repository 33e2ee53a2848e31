// The walk over one texture bundle, apart from the disc so that it can be driven by bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zr4rt::gpu {

struct BundleDumpCounts {
    size_t bundles = 0;       // files with the bundle magic
    size_t textures = 0;      // texture resources found
    size_t written = 0;       // TGA files written
    size_t not_dumpable = 0;  // paletted, cube, linear, volume, small, cut short or undecodable
};

// Walks the bundle `file` (its whole `size` bytes; `path` as it is named on the disc), writes the line of
// every dumpable texture to `names` (when not null) and each new one as folder + "/<id>.tga".
void dump_texture_bundle(const std::string& path, const uint8_t* file, uint64_t size, const std::string& folder,
                         FILE* names, BundleDumpCounts& counts);

}  // namespace zr4rt::gpu
