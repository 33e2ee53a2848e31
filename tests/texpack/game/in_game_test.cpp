// Texture packs in a running game: a guest program built from C, recompiled and run by zr4-run in a
// private Xvfb on lavapipe (validation layer on), draws a quad with a swizzled guest texture every frame
// and the renderer's frame captures are the oracle. Without a pack the quad shows the guest's texels; with
// dumping on, the texture lands in dump/textures under the id the product's own functions give its bytes;
// with a DDS of that id in override/textures (32-bit or DXT1), a later frame shows the DDS's texels instead
// and the pack log names the replaced texture.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../display/xvfb.hpp"
#include "../texpack_files.hpp"
#include "test_files.hpp"
#include "textured_quad.h"
#include "zr4rt/gpu_shadow.hpp"
#include "zr4rt/gpu_texture.hpp"
#include "zr4rt/texture_pack.hpp"
#include "zr4test/guest_game.hpp"
#include "zr4test/ppm.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zr4rt::gpu;

// The replacements: 16 x 16 texels in 4 x 4 blocks of one colour each, so a block covers the same 80 x 60
// pixels as a 2 x 2 block of the guest's texture, and both pictures differ from the guest's. The 32-bit one
// has 16 colours of its own; the DXT1 one keeps to colours whose channels are all 0 or full, which every
// decoder turns into the same bytes.
constexpr uint32_t kDdsSize = 16;
constexpr uint32_t kDdsColours[16] = {
    0xFF102030u, 0xFF405060u, 0xFF708090u, 0xFFA0B0C0u, 0xFFD0E0F0u, 0xFF0F1E2Du, 0xFF3C4B5Au, 0xFF697887u,
    0xFF96A5B4u, 0xFFC3D2E1u, 0xFFF00F0Fu, 0xFF0FF00Fu, 0xFF0F0FF0u, 0xFF777733u, 0xFF337777u, 0xFF773377u,
};
uint32_t dds_texel(uint32_t x, uint32_t y) { return kDdsColours[4 * (y / 4) + x / 4]; }
// Block (bx, by): colour code (bx + 2 by + 1) mod 8, bit 2 red, bit 1 green, bit 0 blue.
uint32_t dxt1_code(uint32_t bx, uint32_t by) { return (bx + 2 * by + 1) % 8; }
uint32_t dxt1_texel(uint32_t x, uint32_t y) {
    const uint32_t c = dxt1_code(x / 4, y / 4);
    return 0xFF000000u | (c & 4 ? 0xFF0000u : 0) | (c & 2 ? 0xFF00u : 0) | (c & 1 ? 0xFFu : 0);
}

// The guest texture's bytes as they lie in guest memory (texel order from the product's swizzle).
std::vector<uint8_t> guest_texture_bytes() {
    std::vector<uint8_t> bytes(QUAD_TEXTURE_SIZE * QUAD_TEXTURE_SIZE * 4);
    for (uint32_t y = 0; y < QUAD_TEXTURE_SIZE; ++y)
        for (uint32_t x = 0; x < QUAD_TEXTURE_SIZE; ++x) {
            const uint32_t argb = quad_guest_texel(x, y);
            std::memcpy(&bytes[swizzle_index_2d(x, y, QUAD_TEXTURE_SIZE, QUAD_TEXTURE_SIZE) * 4], &argb, 4);
        }
    return bytes;
}

// The id a draw gives stage 0 as the guest sets it up.
uint64_t guest_texture_id() {
    auto shadow = std::make_unique<MethodShadow>();
    shadow->method_data[0x1B00 / 4] = QUAD_TEXTURE_PHYS;
    shadow->method_data[0x1B04 / 4] = QUAD_TEXTURE_FORMAT_WORD;
    shadow->method_data[0x1B08 / 4] = QUAD_STAGE_ADDRESS;
    shadow->method_data[0x1B0C / 4] = QUAD_STAGE_CONTROL0;
    shadow->method_data[0x1B14 / 4] = QUAD_STAGE_FILTER;
    TextureDesc desc;
    EXPECT_TRUE(decode_texture_stage(*shadow, 0, desc));
    EXPECT_TRUE(texture_dumpable(desc));
    const std::vector<uint8_t> bytes = guest_texture_bytes();
    EXPECT_EQ(texture_byte_size(desc), bytes.size());
    return texture_id(desc, texture_data_hash(bytes.data(), bytes.size()), 0);
}

std::vector<uint8_t> replacement_dds_32() {
    std::vector<uint8_t> file = texpack_test::make_dds("", kDdsSize, kDdsSize, 0);
    for (uint32_t y = 0; y < kDdsSize; ++y)
        for (uint32_t x = 0; x < kDdsSize; ++x) {
            const uint32_t argb = dds_texel(x, y);  // little-endian: bytes blue, green, red, alpha
            std::memcpy(&file[128 + (size_t(y) * kDdsSize + x) * 4], &argb, 4);
        }
    return file;
}

// Each 8-byte block: both end colours the block's R5G6B5 colour, every index 0.
std::vector<uint8_t> replacement_dds_dxt1() {
    std::vector<uint8_t> file = texpack_test::make_dds("DXT1", kDdsSize, kDdsSize, 0);
    for (uint32_t by = 0; by < kDdsSize / 4; ++by)
        for (uint32_t bx = 0; bx < kDdsSize / 4; ++bx) {
            const uint32_t c = dxt1_code(bx, by);
            const uint32_t rgb565 = (c & 4 ? 0xF800u : 0) | (c & 2 ? 0x07E0u : 0) | (c & 1 ? 0x001Fu : 0);
            const size_t block = 128 + (size_t(by) * (kDdsSize / 4) + bx) * 8;
            texpack_test::put32(file, block, rgb565 | rgb565 << 16);
            texpack_test::put32(file, block + 4, 0);
        }
    return file;
}

using Ppm = zr4test::Picture;
using zr4test::read_ppm;

// Compares a captured frame with the scene: the quad's pixels sample a size x size texture (nearest, the
// quad's 320 x 240 pixels spanning it), every other pixel is the clear colour. "" when it matches.
template <class Texel>
std::string compare_frame(const Ppm& p, uint32_t size, Texel texel) {
    if (p.width != QUAD_SURFACE_WIDTH || p.height != QUAD_SURFACE_HEIGHT)
        return "frame is " + std::to_string(p.width) + "x" + std::to_string(p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const bool inside = x >= QUAD_X0 && x < QUAD_X1 && y >= QUAD_Y0 && y < QUAD_Y1;
            const uint32_t want = (inside ? texel((x - QUAD_X0) * size / (QUAD_X1 - QUAD_X0),
                                                  (y - QUAD_Y0) * size / (QUAD_Y1 - QUAD_Y0))
                                          : QUAD_CLEAR_ARGB) & 0xFFFFFF;
            const uint32_t got = p.at(x, y);
            if (got != want) {
                char b[96];
                std::snprintf(b, sizeof b, "(%u,%u) is %06x, not %06x", x, y, got, want);
                return b;
            }
        }
    return "";
}
std::string shows_guest_texture(const Ppm& p) { return compare_frame(p, QUAD_TEXTURE_SIZE, quad_guest_texel); }

// Frames 0, 4, 8, ... and the last one are captured.
std::vector<uint32_t> captured_frames() {
    std::vector<uint32_t> frames;
    for (uint32_t f = 0; f + 1 < QUAD_FRAMES; f += 4) frames.push_back(f);
    frames.push_back(QUAD_FRAMES - 1);
    return frames;
}

// One private X server for the process; zr4-run inherits DISPLAY and the lavapipe settings.
zr4test::Xvfb& xvfb() {
    static zr4test::Xvfb* server = [] {
        auto* s = new zr4test::Xvfb("1280x1024x24");
        zr4test::use_lavapipe_with_validation();
        std::atexit([] { xvfb().stop(); });
        return s;
    }();
    return *server;
}

class TexturePackGame : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new zr4test::ScratchDir;
        game_ = new zr4test::GuestGame(scratch_->path());
        built_ = false;
        game_->build({.iso = QUAD_ISO, .xbe = QUAD_XBE, .name = "textured quad"});
        built_ = !::testing::Test::HasFatalFailure();
    }
    static void TearDownTestSuite() {
        delete game_;
        delete scratch_;
    }
    void SetUp() override {
        ASSERT_TRUE(built_) << "the guest program did not build";
        ASSERT_TRUE(xvfb().ok()) << "Xvfb did not start";
        fresh_folders();
    }
    // An empty data folder and frame folder for the next run.
    void fresh_folders() {
        std::error_code ignored;
        fs::remove_all(game_->dir() / "data", ignored);
        fs::remove_all(game_->dir() / "frames", ignored);
        fs::create_directories(game_->dir() / "data");
        fs::create_directories(game_->dir() / "frames");
    }

    // zr4-run with a window, the renderer at scale 1 without the scene effects, and the cheapest
    // presentation (lavapipe with synchronisation validation pays for every pass), capturing the listed
    // frames; `env` adds the texture switches. Fails on any validation-layer message.
    void play(const std::vector<std::string>& env) {
        std::string frames;
        for (uint32_t f : captured_frames()) frames += (frames.empty() ? "" : ",") + std::to_string(f);
        std::vector<std::string> full{"ZR4_HEADLESS=0",
                                      "XDG_CONFIG_HOME=" + game_->path("config"),
                                      "XDG_CACHE_HOME=" + game_->path("cache"),
                                      "ZR4_RES_SCALE=1",
                                      "ZR4_SSAO=0",
                                      "ZR4_BLOOM=0",
                                      "ZR4_AA=off",
                                      "ZR4_UPSCALER=nearest",
                                      "ZR4_SHARPEN=0",
                                      "ZR4_FPS_LIMIT=60",
                                      "ZR4_DUMP_FRAMES=" + frames,
                                      "ZR4_DUMP_DIR=" + game_->path("frames")};
        full.insert(full.end(), env.begin(), env.end());
        const zr4test::Outcome o = game_->play(QUAD_ISO, full);
        const std::string& log = game_->log();
        EXPECT_EQ(o.exit_code, 0) << o.err << log;
        EXPECT_TRUE(game_->logged("gpu: renderer ready")) << log;
        EXPECT_TRUE(game_->logged("DbgPrint: quad: frames " + std::to_string(QUAD_FRAMES) + "\n")) << log;
        for (const char* bad : {"Validation Error", "Validation Warning", "VUID-", "SYNC-HAZARD"}) {
            EXPECT_EQ(o.out.find(bad), std::string::npos) << bad << "\n" << o.out;
            EXPECT_EQ(o.err.find(bad), std::string::npos) << bad << "\n" << o.err;
            EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
        }
    }
    Ppm frame(uint32_t n) const { return read_ppm(game_->path("frames/frame-" + std::to_string(n) + ".ppm")); }
    fs::path dump_folder() const { return game_->dir() / "data" / "dump" / "textures"; }
    fs::path override_folder() const { return game_->dir() / "data" / "override" / "textures"; }

    static zr4test::ScratchDir* scratch_;
    static zr4test::GuestGame* game_;
    static bool built_;
};
zr4test::ScratchDir* TexturePackGame::scratch_ = nullptr;
zr4test::GuestGame* TexturePackGame::game_ = nullptr;
bool TexturePackGame::built_ = false;

// Without a pack every captured frame shows the guest's texels; with dumping on, one TGA appears, named by
// the id texture_id gives the guest's bytes, holding those texels.
TEST_F(TexturePackGame, GuestTextureIsDrawnAndDumpedUnderItsId) {
    play({"ZR4_TEXTURE_PACKS=1", "ZR4_TEXTURE_DUMP=1"});
    for (uint32_t f : captured_frames()) {
        const Ppm p = frame(f);
        ASSERT_FALSE(p.rgb.empty()) << "frame " << f << " not captured\n" << game_->log();
        EXPECT_EQ(shows_guest_texture(p), "") << "frame " << f;
    }
    EXPECT_TRUE(game_->logged("texpack: dumping textures to " + dump_folder().string() + " (0 there already)"))
        << game_->log();
    EXPECT_FALSE(game_->logged("replacement textures in")) << game_->log();

    std::vector<std::string> dumped;
    for (const auto& entry : fs::directory_iterator(dump_folder())) dumped.push_back(entry.path().filename());
    const std::string name = texture_id_text(guest_texture_id()) + ".tga";
    ASSERT_EQ(dumped, std::vector<std::string>{name});
    const std::vector<uint8_t> pixels =
        texpack_test::tga_pixels((dump_folder() / name).string(), QUAD_TEXTURE_SIZE, QUAD_TEXTURE_SIZE);
    ASSERT_EQ(pixels.size(), size_t(QUAD_TEXTURE_SIZE) * QUAD_TEXTURE_SIZE * 4) << "not a TGA of the texture";
    for (uint32_t y = 0; y < QUAD_TEXTURE_SIZE; ++y)
        for (uint32_t x = 0; x < QUAD_TEXTURE_SIZE; ++x) {
            uint32_t bgra;
            std::memcpy(&bgra, &pixels[(size_t(y) * QUAD_TEXTURE_SIZE + x) * 4], 4);
            EXPECT_EQ(bgra, quad_guest_texel(x, y)) << x << "," << y;
        }
}

// A DDS named by the id replaces the texture: the first frame still shows the guest's texels (the file is
// loaded beside the game), a later one the DDS's, and once replaced the texture stays replaced. Both kinds
// of replacement: 32-bit texels and DXT1 blocks (uploaded as block-compressed).
TEST_F(TexturePackGame, ReplacementShowsInALaterFrame) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        uint32_t (*texel)(uint32_t, uint32_t);
    };
    const Case cases[] = {{"32-bit", replacement_dds_32(), dds_texel}, {"DXT1", replacement_dds_dxt1(), dxt1_texel}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_folders();
        fs::create_directories(override_folder());
        texpack_test::write_file((override_folder() / (texture_id_text(guest_texture_id()) + ".dds")).string(), c.file);
        play({"ZR4_TEXTURE_PACKS=1", "ZR4_TEXTURE_DUMP=0", "ZR4_TEXTURE_PACK_LOG=1"});
        const std::string& log = game_->log();
        EXPECT_TRUE(game_->logged("texpack: 1 replacement textures in " + override_folder().string())) << log;
        EXPECT_TRUE(game_->logged("texpack: 1 replacements loaded")) << log;
        // The pack log names the replaced texture once: every frame draws it with the same state.
        const std::string used = "texpack: " + texture_id_text(guest_texture_id()) +
                                 " on stage 0: alpha test 0 func 0x0 ref 0, blend 0 (0x0, 0x0), combiners 0x0, "
                                 "stage program 0x1\n";
        const size_t first = log.find(used);
        EXPECT_NE(first, std::string::npos) << log;
        if (first != std::string::npos) EXPECT_EQ(log.find(used, first + 1), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(dump_folder()));

        const std::vector<uint32_t> frames = captured_frames();
        bool replaced = false;
        for (uint32_t f : frames) {
            const Ppm p = frame(f);
            ASSERT_FALSE(p.rgb.empty()) << "frame " << f << " not captured\n" << log;
            const std::string as_guest = shows_guest_texture(p), as_dds = compare_frame(p, kDdsSize, c.texel);
            if (f == frames.front()) EXPECT_EQ(as_guest, "") << "frame " << f;
            if (f == frames.back()) EXPECT_EQ(as_dds, "") << "frame " << f;
            if (replaced) EXPECT_EQ(as_dds, "") << "frame " << f << " went back to the guest's texels";
            EXPECT_TRUE(as_guest.empty() || as_dds.empty()) << "frame " << f << ": " << as_guest << "; " << as_dds;
            if (!replaced && as_dds.empty()) RecordProperty(std::string("first_replaced_frame_") + c.name, int(f));
            replaced = replaced || as_dds.empty();
        }
    }
}

}  // namespace
