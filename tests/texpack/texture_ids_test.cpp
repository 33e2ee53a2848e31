// The texture data hash against its reference values and a byte-wise reading of its recipe, the texture
// id formula, the switches, and which textures the draw may dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "zr4rt/texture_pack.hpp"

namespace {

using namespace zr4rt::gpu;

// The recipe read byte by byte (little-endian words assembled by hand), independent of the host's order.
uint64_t reference_hash(const std::vector<uint8_t>& bytes) {
    uint64_t lane[4] = {bytes.size() ^ 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                        0x27D4EB2F165667C5ull};
    size_t at = 0;
    for (; at + 32 <= bytes.size(); at += 32)
        for (int k = 0; k < 4; ++k) {
            uint64_t q = 0;
            for (int b = 7; b >= 0; --b) q = q << 8 | bytes[at + 8 * k + b];
            lane[k] = (lane[k] ^ q) * 0xFF51AFD7ED558CCDull;
            lane[k] ^= lane[k] >> 32;
        }
    uint64_t h = lane[0] ^ (lane[1] * 3) ^ (lane[2] * 5) ^ (lane[3] * 7);
    for (; at < bytes.size(); ++at) h = (h ^ bytes[at]) * 0x100000001B3ull;
    return h;
}

TEST(TextureIds, DataHashVectors) {
    EXPECT_EQ(texture_data_hash(nullptr, 0), 0xAF4D1B3F837D0A46ull);
    EXPECT_EQ(texture_data_hash("abc", 3), 0x13FF08DF9B744AEBull);
    // 33 bytes: one block and one tail byte; each part must reach the hash.
    std::vector<uint8_t> bytes(33);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 11);
    const uint64_t h = texture_data_hash(bytes.data(), bytes.size());
    EXPECT_EQ(h, reference_hash(bytes));
    for (size_t flip : {size_t(0), size_t(15), size_t(31), size_t(32)}) {
        std::vector<uint8_t> changed = bytes;
        changed[flip] ^= 1;
        EXPECT_NE(texture_data_hash(changed.data(), changed.size()), h) << "byte " << flip;
    }
    for (size_t length : {size_t(31), size_t(64), size_t(100), size_t(1000)}) {
        std::vector<uint8_t> more(length);
        for (size_t i = 0; i < length; ++i) more[i] = uint8_t(i * 13 + length);
        EXPECT_EQ(texture_data_hash(more.data(), length), reference_hash(more)) << length;
    }
}

TEST(TextureIds, IdFormulaAndText) {
    TextureDesc desc;
    clear_texture_desc(desc);
    desc.address = 0x1234;  // not part of the id: the disc and the draw must agree
    desc.format = 0x0C;
    desc.width = 256;
    desc.height = 128;
    desc.levels = 8;
    desc.palette_entries = 0;
    // FNV-1a over the 20 little-endian bytes of format, width, height, levels, palette entries.
    const uint8_t shape[20] = {0x0C, 0, 0, 0, 0, 1, 0, 0, 0x80, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    uint64_t s = 0xCBF29CE484222325ull;
    for (uint8_t b : shape) s = (s ^ b) * 0x100000001B3ull;
    const uint64_t data = 0x0123456789ABCDEFull, palette = 0x1111;
    EXPECT_EQ(texture_id(desc, data, palette), data ^ (palette * 0xC2B2AE3D27D4EB4Full) ^ (s * 0x9E3779B97F4A7C15ull));
    TextureDesc other = desc;
    other.address = 0;
    other.bc_kind = 3;
    EXPECT_EQ(texture_id(other, data, palette), texture_id(desc, data, palette));
    for (uint32_t TextureDesc::*field : {&TextureDesc::format, &TextureDesc::width, &TextureDesc::height,
                                         &TextureDesc::levels, &TextureDesc::palette_entries}) {
        other = desc;
        other.*field += 1;
        EXPECT_NE(texture_id(other, data, palette), texture_id(desc, data, palette));
    }
    EXPECT_EQ(texture_id_text(0xABCull), "0000000000000abc");
    EXPECT_EQ(texture_id_text(0xFEDCBA9876543210ull), "fedcba9876543210");
}

TEST(TextureIds, OnlyPlainTexturesOfAtLeast8x8AreDumpable) {
    struct Case {
        const char* what;
        void (*change)(TextureDesc&);
        bool dumpable;
    } cases[] = {
        {"16x16 plain", [](TextureDesc&) {}, true},
        {"paletted", [](TextureDesc& d) { d.palette_entries = 256; }, true},
        {"signed", [](TextureDesc& d) { d.signed_mask = 2; }, false},
        {"cube", [](TextureDesc& d) { d.cube = 1; }, false},
        {"volume", [](TextureDesc& d) { d.depth = 4; }, false},
        {"linear", [](TextureDesc& d) { d.linear = 1; }, false},
        {"4x16", [](TextureDesc& d) { d.width = 4; }, false},
        {"16x4", [](TextureDesc& d) { d.height = 4; }, false},
        {"8x8", [](TextureDesc& d) { d.width = d.height = 8; }, true},
    };
    for (const Case& c : cases) {
        TextureDesc desc;
        clear_texture_desc(desc);
        desc.format = 0x06;
        desc.width = desc.height = 16;
        c.change(desc);
        EXPECT_EQ(texture_dumpable(desc), c.dumpable) << c.what;
    }
}

// Each switch is decided once per process: one value per test (gtest_discover_tests runs each alone).
struct SwitchCase {
    const char* value;  // null: unset
    bool on;
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << (c.value ? c.value : "(unset)"); }
class TextureSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(TextureSwitch, EnvironmentDecidesOverTheSettings) {
    // The settings file says the opposite of the defaults: dumping on, packs off.
    const std::string home = ::testing::TempDir() + "texpack-switch-" + std::to_string(getpid());
    std::filesystem::create_directories(home + "/zr4-native");
    std::ofstream(home + "/zr4-native/settings.toml") << "[graphics]\ntexture_dump = true\ntexture_packs = false\n";
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    if (GetParam().value) {
        setenv("ZR4_TEXTURE_DUMP", GetParam().value, 1);
        setenv("ZR4_TEXTURE_PACKS", GetParam().value, 1);
    } else {
        unsetenv("ZR4_TEXTURE_DUMP");
        unsetenv("ZR4_TEXTURE_PACKS");
    }
    EXPECT_EQ(texture_dump_enabled(), GetParam().value ? GetParam().on : true);
    EXPECT_EQ(texture_packs_enabled(), GetParam().value ? GetParam().on : false);
    // Cached: a later change of the variable is not seen.
    setenv("ZR4_TEXTURE_DUMP", "0", 1);
    EXPECT_EQ(texture_dump_enabled(), GetParam().value ? GetParam().on : true);
    std::filesystem::remove_all(home);
}

INSTANTIATE_TEST_SUITE_P(Values, TextureSwitch,
                         ::testing::Values(SwitchCase{nullptr, false}, SwitchCase{"0", false}, SwitchCase{"00", true},
                                           SwitchCase{"", true}, SwitchCase{"no", true}),
                         [](const auto& info) {
                             const char* v = info.param.value;
                             return std::string(!v ? "unset" : !*v ? "empty" : std::strcmp(v, "0") == 0 ? "zero"
                                                              : std::strcmp(v, "00") == 0 ? "two_zeros" : "text");
                         });

}  // namespace
