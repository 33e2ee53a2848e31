// Texture ids and the switches of dumping and replacement packs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zr4rt/settings.hpp"
#include "zr4rt/texture_pack.hpp"

namespace zr4rt::gpu {

namespace {

constexpr uint64_t kMix = 0xFF51AFD7ED558CCDull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);  // the host is little-endian, like the stored words
    return v;
}

inline void fnv_u32(uint64_t& h, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        h ^= (v >> (8 * i)) & 0xFF;
        h *= kFnvPrime;
    }
}

// The variable, when set, decides (on unless exactly "0"); otherwise the settings do. Settings are read
// only when needed: reading them loads settings.toml.
bool switch_from_env(const char* name, bool RuntimeSettings::*field) {
    const char* value = std::getenv(name);
    if (value == nullptr) return settings().*field;
    return std::strcmp(value, "0") != 0;
}

}  // namespace

uint64_t texture_data_hash(const void* bytes, uint64_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint64_t lane0 = length ^ 0x9E3779B97F4A7C15ull, lane1 = 0xC2B2AE3D27D4EB4Full,
             lane2 = 0x165667B19E3779F9ull, lane3 = 0x27D4EB2F165667C5ull;
    const uint64_t blocks = length / 32;
    // Four independent lanes keep four multiplies in flight per block.
    for (uint64_t b = 0; b < blocks; ++b, p += 32) {
        lane0 = (lane0 ^ load64(p)) * kMix;
        lane1 = (lane1 ^ load64(p + 8)) * kMix;
        lane2 = (lane2 ^ load64(p + 16)) * kMix;
        lane3 = (lane3 ^ load64(p + 24)) * kMix;
        lane0 ^= lane0 >> 32;
        lane1 ^= lane1 >> 32;
        lane2 ^= lane2 >> 32;
        lane3 ^= lane3 >> 32;
    }
    uint64_t h = lane0 ^ (lane1 * 3) ^ (lane2 * 5) ^ (lane3 * 7);
    for (uint64_t i = 0; i < length % 32; ++i) h = (h ^ p[i]) * kFnvPrime;
    return h;
}

uint64_t texture_id(const TextureDesc& desc, uint64_t data_hash, uint64_t palette_hash) {
    uint64_t s = 0xCBF29CE484222325ull;
    fnv_u32(s, desc.format);
    fnv_u32(s, desc.width);
    fnv_u32(s, desc.height);
    fnv_u32(s, desc.levels);
    fnv_u32(s, desc.palette_entries);
    return data_hash ^ (palette_hash * 0xC2B2AE3D27D4EB4Full) ^ (s * 0x9E3779B97F4A7C15ull);
}

std::string texture_id_text(uint64_t id) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
    return text;
}

bool texture_dump_enabled() {
    static const bool on = switch_from_env("ZR4_TEXTURE_DUMP", &RuntimeSettings::texture_dump);
    return on;
}

bool texture_packs_enabled() {
    static const bool on = switch_from_env("ZR4_TEXTURE_PACKS", &RuntimeSettings::texture_packs);
    return on;
}

bool texture_dumpable(const TextureDesc& desc) {
    return !desc.linear && !desc.cube && desc.depth == 1 && desc.signed_mask == 0 && desc.width >= 8 &&
           desc.height >= 8;
}

}  // namespace zr4rt::gpu
