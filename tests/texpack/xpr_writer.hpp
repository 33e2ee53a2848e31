// Texture bundles (".xpr") for the disc-dump tests, the fuzz seeds and the benchmark: the entry table,
// the names and the 20-byte resource headers inside the header, the texture data after it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace texpack_test {

// The format word of a two-dimensional (dimensions 2) or volume (3) texture.
inline uint32_t format_word(uint32_t format, uint32_t log_w, uint32_t log_h, uint32_t levels, bool cube = false,
                            uint32_t dimensions = 2) {
    return (cube ? 1u << 2 : 0) | dimensions << 4 | format << 8 | (levels & 0xF) << 16 | log_w << 20 | log_h << 24;
}

struct XprResource {
    std::string name;
    uint32_t format_word = 0;
    std::vector<uint8_t> data;   // stored at the data area's next offset
    uint32_t type = 4;           // 4: texture
};

// header_size_delta moves the stored header size (e.g. past the file's end) without moving anything.
inline std::vector<uint8_t> build_xpr(const std::vector<XprResource>& resources, int64_t header_size_delta = 0) {
    const size_t n = resources.size();
    size_t names_at = 16 + 8 * n + 20 * n, names_size = 0;
    for (const XprResource& r : resources) names_size += r.name.size() + 1;
    const size_t header = (names_at + names_size + 15) & ~size_t(15);
    std::vector<uint8_t> out(header, 0);
    auto put = [&](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    std::memcpy(out.data(), "XPR1", 4);
    put(8, uint32_t(int64_t(header) + header_size_delta));
    put(12, uint32_t(n));
    size_t name_at = names_at, data_offset = 0;
    for (size_t i = 0; i < n; ++i) {
        const XprResource& r = resources[i];
        const size_t resource_at = 16 + 8 * n + 20 * i;
        put(16 + 8 * i, uint32_t(name_at - 12));
        put(20 + 8 * i, uint32_t(resource_at - 12));
        put(resource_at, r.type << 16 | 1);
        put(resource_at + 4, uint32_t(data_offset));
        put(resource_at + 12, r.format_word);
        std::memcpy(out.data() + name_at, r.name.c_str(), r.name.size() + 1);
        name_at += r.name.size() + 1;
        data_offset += r.data.size();
    }
    for (const XprResource& r : resources) out.insert(out.end(), r.data.begin(), r.data.end());
    put(4, uint32_t(out.size()));
    return out;
}

}  // namespace texpack_test
