// Reading textures from guest memory where only the RAM is backed: anything reaching past it is refused
// before a byte is read (a read there would fault and end the run).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zr4rt/gpu_texture.hpp"
#include "zr4rt/mem.hpp"

using namespace zr4rt::gpu;

namespace {

constexpr uint32_t kRam = 1 << 20;  // a small RAM: the physical view ends at 1 MiB

TextureDesc swizzled(uint32_t address, uint32_t format, uint32_t w, uint32_t h, uint32_t d = 1) {
    TextureDesc t;
    clear_texture_desc(t);
    t.address = address, t.format = format, t.width = w, t.height = h, t.depth = d, t.swizzled = 1;
    return t;
}

bool read(const TextureDesc& t) {
    std::vector<uint8_t> texels;
    std::vector<uint64_t> offsets;
    return read_texture(t, texels, offsets);
}

}  // namespace

TEST(TextureMemory, OnlyRamIsRead) {
    zr4rt::mem::init(kRam);
    ASSERT_EQ(zr4rt::mem::ram_size(), kRam);
    uint8_t* phys = zr4_mem + zr4rt::mem::kRamView;
    for (uint32_t i = 0; i < 64; ++i) phys[kRam - 4096 + i] = uint8_t(i);

    struct Case { const char* name; TextureDesc desc; bool ok; };
    TextureDesc linear_short_pitch = swizzled(kRam - 256, 0x12, 64, 16);
    linear_short_pitch.swizzled = 0, linear_short_pitch.linear = 1, linear_short_pitch.pitch = 4;  // rows overlap
    TextureDesc linear_fits = linear_short_pitch;
    linear_fits.address = kRam - 512;
    TextureDesc paletted = swizzled(kRam - 4096, 0x0B, 16, 16);
    paletted.palette_entries = 256;
    paletted.palette_address = kRam - 1024;
    TextureDesc palette_past_ram = paletted;
    palette_past_ram.palette_address = kRam - 512;
    TextureDesc palette_in_window = paletted;
    palette_in_window.palette_address = 0x07FFFF00;
    const Case cases[] = {
        {"last 4096 bytes", swizzled(kRam - 4096, 0x06, 32, 32), true},
        {"kernel view address", swizzled(0x80000000 | (kRam - 4096), 0x06, 32, 32), true},
        {"8192 bytes over the end", swizzled(kRam - 4096, 0x06, 64, 32), false},
        {"between RAM and 128 MiB", swizzled(0x04000000, 0x06, 4, 4), false},
        {"past 128 MiB", swizzled(0x07FFF000, 0x06, 64, 32), false},
        {"volume of 2^34 bytes", swizzled(0, 0x06, 4096, 4096, 256), false},
        {"linear, pitch below the row, last row past RAM", linear_short_pitch, false},
        {"linear, pitch below the row, inside RAM", linear_fits, true},
        {"palette inside RAM", paletted, true},
        {"palette past RAM", palette_past_ram, false},
        {"palette past RAM, inside 128 MiB", palette_in_window, false},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.desc), c.ok) << c.name;

    // What is read is the texture at its physical address.
    std::vector<uint8_t> texels;
    std::vector<uint64_t> offsets;
    ASSERT_TRUE(read_texture(swizzled(0x80000000 | (kRam - 4096), 0x06, 4, 4), texels, offsets));
    EXPECT_EQ(std::vector<uint8_t>(texels.begin() + 4, texels.begin() + 8), (std::vector<uint8_t>{4, 5, 6, 7}));
}

// The texture unit reads by physical address: texels and a palette on pages whose kernel view the game made
// no-access are read as before.
TEST(TextureMemory, PagesTheGameMadeNoAccessInItsKernelViewAreRead) {
    zr4rt::mem::init(kRam);
    uint8_t* phys = zr4_mem + zr4rt::mem::kRamView;
    for (uint32_t i = 0; i < 64; ++i) phys[0x20000 + i] = uint8_t(i + 1);
    for (uint32_t i = 0; i < 1024; ++i) phys[0x21000 + i] = uint8_t(i);
    TextureDesc paletted = swizzled(0x20000, 0x0B, 4, 4);
    paletted.palette_entries = 256;
    paletted.palette_address = 0x21000;
    zr4rt::mem::map(zr4rt::mem::kRamView + 0x20000, 0x20000, 8192, zr4rt::mem::kProtNone);
    std::vector<uint8_t> texels, indexed;
    std::vector<uint64_t> offsets;
    const bool direct = read_texture(swizzled(0x20000, 0x06, 4, 4), texels, offsets);
    const bool via_palette = read_texture(paletted, indexed, offsets);
    zr4rt::mem::map(zr4rt::mem::kRamView + 0x20000, 0x20000, 8192, zr4rt::mem::kProtReadWrite);
    ASSERT_TRUE(direct);
    EXPECT_EQ(std::vector<uint8_t>(texels.begin() + 4, texels.begin() + 8), (std::vector<uint8_t>{5, 6, 7, 8}));
    EXPECT_TRUE(via_palette);
}
