// The draw side's queue and lookups with the real worker thread, in a temporary data folder: dumps,
// replacements, the folder scan's file names, ZR4_TEXTURE_PACK_ONLY and the log cadences. The state and
// the switches live once per process, so each test runs alone (gtest_discover_tests); the same tests also
// run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "texpack_files.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/texture_pack.hpp"

namespace {

using namespace zr4rt::gpu;
using namespace texpack_test;
namespace fs = std::filesystem;

class TexturePack : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("zr4-texpack-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "override/textures");
        zr4rt::config().data_dir = root_.string();
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(log_path(), error)) << error;
        setenv("ZR4_TEXTURE_DUMP", "1", 1);
        setenv("ZR4_TEXTURE_PACKS", "1", 1);
    }
    void TearDown() override {
        zr4rt::log_close();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string log_path() const { return (root_ / "run.log").string(); }
    std::string dumped(uint64_t id) const { return (root_ / "dump/textures" / (texture_id_text(id) + ".tga")).string(); }
    std::string override_path(const std::string& name) const { return (root_ / "override/textures" / name).string(); }

    // An 8 x 8 A8R8G8B8 texture decoded with a second level: texels and offsets as the decoder gives them.
    static void plain_texture(uint8_t seed, TextureDesc& desc, std::vector<uint8_t>& texels,
                              std::vector<uint64_t>& offsets) {
        clear_texture_desc(desc);
        desc.format = 0x06;
        desc.width = desc.height = 8;
        desc.levels = 2;
        texels.resize(8 * 8 * 4 + 4 * 4 * 4);
        for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i * 7 + seed);
        offsets = {0, 8 * 8 * 4};
    }

    fs::path root_;
};

TEST_F(TexturePack, DumpsEachTextureOnceAndKeepsFilesThatExist) {
    TextureDesc a, c, d;
    std::vector<uint8_t> ta, tc, td;
    std::vector<uint64_t> oa, oc, od;
    plain_texture(1, a, ta, oa);
    plain_texture(3, c, tc, oc);
    plain_texture(4, d, td, od);
    // An 8 x 8 DXT1 texture with its 4 x 4 level: four blocks of level 0, then one.
    TextureDesc b;
    clear_texture_desc(b);
    b.format = 0x0C;
    b.bc_kind = 1;
    b.width = b.height = 8;
    b.levels = 2;
    std::vector<uint8_t> tb(5 * 8);
    for (size_t i = 0; i < tb.size(); ++i) tb[i] = uint8_t(i * 29 + 5);
    const std::vector<uint64_t> ob{0, 32};

    fs::create_directories(root_ / "dump/textures");
    write_file(dumped(0xC), {'k', 'e', 'e', 'p'});
    write_file((root_ / "dump/textures/0x0000000000000d.tga").string(), {'x'});  // names no id

    queue_texture_dump(0xE, a, ta, {});  // nothing decoded: not offered, so not remembered either
    queue_texture_dump(0xA, a, ta, oa);
    queue_texture_dump(0xB, b, tb, ob);
    queue_texture_dump(0xC, c, tc, oc);
    queue_texture_dump(0xA, a, ta, oa);
    queue_texture_dump(0xE, d, td, od);
    ASSERT_TRUE(wait_for([&] { return fs::exists(dumped(0xA)) && fs::exists(dumped(0xB)) && fs::exists(dumped(0xE)); }));

    EXPECT_EQ(tga_pixels(dumped(0xA), 8, 8), std::vector<uint8_t>(ta.begin(), ta.begin() + 256));
    std::vector<uint8_t> expected_b(8 * 8 * 4, 0);
    decode_dxt(1, tb.data(), 8, 8, expected_b.data());
    EXPECT_EQ(tga_pixels(dumped(0xB), 8, 8), expected_b);
    EXPECT_EQ(tga_pixels(dumped(0xE), 8, 8), std::vector<uint8_t>(td.begin(), td.begin() + 256));
    EXPECT_EQ(read_file(dumped(0xC)), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));

    // Offered again, a dumped texture is not written again; a new one behind it shows the queue has run.
    fs::remove(dumped(0xA));
    queue_texture_dump(0xA, a, ta, oa);
    queue_texture_dump(0xF, c, tc, oc);
    ASSERT_TRUE(wait_for([&] { return fs::exists(dumped(0xF)); }));
    EXPECT_FALSE(fs::exists(dumped(0xA)));
    for (const auto& entry : fs::directory_iterator(root_ / "dump/textures"))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();

    EXPECT_EQ(log_lines(log_path(), "texpack: dumping"),
              std::vector<std::string>{"texpack: dumping textures to " + (root_ / "dump/textures").string() +
                                       " (1 there already)"});
}

TEST_F(TexturePack, DumpLogAfterThe1st201stAnd401st) {
    TextureDesc desc;
    std::vector<uint8_t> texels;
    std::vector<uint64_t> offsets;
    plain_texture(0, desc, texels, offsets);
    for (uint64_t id = 1; id <= 401; ++id) queue_texture_dump(id, desc, texels, offsets);
    const std::string folder = (root_ / "dump/textures").string();
    ASSERT_TRUE(wait_for([&] { return log_lines(log_path(), "texpack: 401 textures").size() == 1; }));
    EXPECT_EQ(log_lines(log_path(), "texpack: ") ,
              (std::vector<std::string>{"texpack: dumping textures to " + folder + " (0 there already)",
                                        "texpack: 1 textures dumped to " + folder,
                                        "texpack: 201 textures dumped to " + folder,
                                        "texpack: 401 textures dumped to " + folder}));
}

TEST_F(TexturePack, ReplacementsLoadInTheBackgroundAndBrokenFilesOnce) {
    const uint64_t lower = 0x00000000000abc01ull, upper = 0x00000000000abc02ull, broken = 0x00000000000abc03ull;
    write_file(override_path(texture_id_text(lower) + ".dds"), make_dds("DXT1", 8, 4, 0x11));
    write_file(override_path("00000000000ABC02.dds"), make_dds("DXT5", 4, 4, 0x22));
    std::vector<uint8_t> bad = make_dds("ATI2", 4, 4, 0);  // a code no replacement may have
    write_file(override_path(texture_id_text(broken) + ".dds"), bad);
    // Names that must not count: capital extension, 15 characters, "0x", a sign, a non-digit.
    write_file(override_path("00000000000abc04.DDS"), make_dds("DXT1", 4, 4, 0));
    write_file(override_path("0000000000abc05.dds"), make_dds("DXT1", 4, 4, 0));
    write_file(override_path("0x000000000abc06.dds"), make_dds("DXT1", 4, 4, 0));
    write_file(override_path("+00000000000abc7.dds"), make_dds("DXT1", 4, 4, 0));
    write_file(override_path("00000000000abcg8.dds"), make_dds("DXT1", 4, 4, 0));
    fs::create_directories(root_ / "override/textures/00000000000abc09.dds");

    struct Stem {
        uint64_t id;
        bool counted;
    } stems[] = {{lower, true}, {upper, true}, {broken, true}, {0xabc04, false}, {0xabc05, false},
                 {0xabc06, false}, {0xabc7, false}, {0xabc08, false}, {0xabc09, true}};
    for (const Stem& s : stems) EXPECT_EQ(has_replacement_texture(s.id), s.counted) << std::hex << s.id;
    const std::string folder = (root_ / "override/textures").string();
    // The folder entry named like a file is a folder: it counts but cannot be loaded.
    EXPECT_EQ(log_lines(log_path(), "texpack: 4 replacement textures in " + folder).size(), 1u);

    EXPECT_EQ(find_replacement_texture(broken), nullptr);  // queued first: loads run in order
    EXPECT_EQ(find_replacement_texture(lower), nullptr);
    EXPECT_EQ(find_replacement_texture(upper), nullptr);
    EXPECT_EQ(find_replacement_texture(0xabc04), nullptr);
    const ReplacementTexture* first = nullptr;
    ASSERT_TRUE(wait_for([&] { return (first = find_replacement_texture(lower)) != nullptr; }));
    EXPECT_EQ(first->kind, 1u);
    EXPECT_EQ(first->width, 8u);
    EXPECT_EQ(first->height, 4u);
    EXPECT_EQ(first->bytes, std::vector<uint8_t>(16, 0x11));
    EXPECT_EQ(find_replacement_texture(lower), first);  // the same record for the rest of the run
    const ReplacementTexture* second = nullptr;
    ASSERT_TRUE(wait_for([&] { return (second = find_replacement_texture(upper)) != nullptr; }));
    EXPECT_EQ(second->kind, 3u);

    for (int i = 0; i < 20; ++i) EXPECT_EQ(find_replacement_texture(broken), nullptr);
    EXPECT_EQ(log_lines(log_path(), "texpack: " + folder),
              std::vector<std::string>{"texpack: " + folder + "/" + texture_id_text(broken) +
                                       ".dds could not be read (DDS: DXT1, DXT3, DXT5 or 32-bit)"});
    EXPECT_EQ(log_lines(log_path(), "texpack: 1 replacements loaded").size(), 1u);
}

// A pack is downloaded: an entry that links to a file outside the override folder is not read (and is
// logged like a broken file); one that links to another file of the pack is read.
TEST_F(TexturePack, LinksAreReadOnlyInsideThePack) {
    const uint64_t outside = 0xabd01, dangling = 0xabd02, inside = 0xabd03;
    fs::create_directories(root_ / "elsewhere");
    write_file((root_ / "elsewhere/private.bin").string(), make_dds("DXT1", 4, 4, 0x33));
    write_file(override_path("shared.bin"), make_dds("DXT1", 4, 4, 0x44));
    fs::create_symlink(root_ / "elsewhere/private.bin", override_path(texture_id_text(outside) + ".dds"));
    fs::create_symlink(root_ / "missing.dds", override_path(texture_id_text(dangling) + ".dds"));
    fs::create_symlink("shared.bin", override_path(texture_id_text(inside) + ".dds"));

    EXPECT_EQ(find_replacement_texture(outside), nullptr);  // loads run in order: these two go first
    EXPECT_EQ(find_replacement_texture(dangling), nullptr);
    const ReplacementTexture* shared = nullptr;
    ASSERT_TRUE(wait_for([&] { return (shared = find_replacement_texture(inside)) != nullptr; }));
    EXPECT_EQ(shared->bytes, std::vector<uint8_t>(8, 0x44));
    for (uint64_t id : {outside, dangling}) {
        EXPECT_EQ(find_replacement_texture(id), nullptr) << std::hex << id;
        EXPECT_EQ(log_lines(log_path(), "texpack: " + override_path(texture_id_text(id) + ".dds") + " could not be read")
                      .size(),
                  1u)
            << std::hex << id;
    }
}

TEST_F(TexturePack, BothSwitchesOffTouchNothing) {
    setenv("ZR4_TEXTURE_DUMP", "0", 1);
    setenv("ZR4_TEXTURE_PACKS", "0", 1);
    write_file(override_path(texture_id_text(7) + ".dds"), make_dds("DXT1", 4, 4, 1));
    TextureDesc desc;
    std::vector<uint8_t> texels;
    std::vector<uint64_t> offsets;
    plain_texture(0, desc, texels, offsets);
    queue_texture_dump(7, desc, texels, offsets);
    EXPECT_FALSE(has_replacement_texture(7));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(find_replacement_texture(7), nullptr);
    EXPECT_FALSE(fs::exists(root_ / "dump"));
    EXPECT_EQ(log_lines(log_path(), "texpack: "), std::vector<std::string>{});
}

TEST_F(TexturePack, LoadsGoBeforeQueuedDumps) {
    write_file(override_path(texture_id_text(0x5EED) + ".dds"), make_dds("DXT1", 4, 4, 1));
    TextureDesc desc;
    std::vector<uint8_t> texels;
    std::vector<uint64_t> offsets;
    plain_texture(0, desc, texels, offsets);
    // Queueing is a copy of 256 bytes, a dump a file written and renamed: most of the 1001 wait.
    for (uint64_t id = 1; id <= 1001; ++id) queue_texture_dump(id, desc, texels, offsets);
    EXPECT_EQ(find_replacement_texture(0x5EED), nullptr);
    ASSERT_TRUE(wait_for([&] { return log_lines(log_path(), "texpack: 1001 textures").size() == 1; }));
    // The load is served as soon as the dump in hand is done, long before the last of them.
    std::vector<std::string> order;
    for (const std::string& line : log_lines(log_path(), "texpack: "))
        if (line.find(" loaded") != std::string::npos || line.find("401 textures") != std::string::npos ||
            line.find("1001 textures") != std::string::npos)
            order.push_back(line.substr(0, line.find(" to ")));
    EXPECT_EQ(order, (std::vector<std::string>{"texpack: 1 replacements loaded", "texpack: 401 textures dumped",
                                               "texpack: 1001 textures dumped"}));
}

TEST_F(TexturePack, LoadLogAfterThe1st101stAnd201st) {
    for (uint64_t id = 1; id <= 201; ++id)
        write_file(override_path(texture_id_text(id) + ".dds"), make_dds("DXT1", 4, 4, uint8_t(id)));
    for (uint64_t id = 1; id <= 201; ++id) EXPECT_EQ(find_replacement_texture(id), nullptr);
    ASSERT_TRUE(wait_for([&] { return find_replacement_texture(201) != nullptr; }));
    std::vector<std::string> counts;
    for (const std::string& line : log_lines(log_path(), "texpack: "))
        if (line.find("replacements loaded") != std::string::npos) counts.push_back(line);
    EXPECT_EQ(counts, (std::vector<std::string>{"texpack: 1 replacements loaded", "texpack: 101 replacements loaded",
                                                "texpack: 201 replacements loaded"}));
}

// ZR4_TEXTURE_PACK_ONLY is read once per process: one value per test.
struct PackOnlyCase {
    const char* value;
    bool dxt1_used, dxt5_used;
};
void PrintTo(const PackOnlyCase& c, std::ostream* os) { *os << c.value; }
class TexturePackOnly : public TexturePack, public ::testing::WithParamInterface<PackOnlyCase> {};

TEST_P(TexturePackOnly, FiltersLoadedRecordsByKind) {
    setenv("ZR4_TEXTURE_PACK_ONLY", GetParam().value, 1);
    const uint64_t dxt1 = 0x1001, dxt5 = 0x1005;
    write_file(override_path(texture_id_text(dxt1) + ".dds"), make_dds("DXT1", 4, 4, 1));
    write_file(override_path(texture_id_text(dxt5) + ".dds"), make_dds("DXT5", 4, 4, 5));
    // The kept one is requested last: when it comes back, the other has been loaded too.
    const uint64_t kept = GetParam().dxt1_used ? dxt1 : dxt5, other = kept == dxt1 ? dxt5 : dxt1;
    EXPECT_EQ(find_replacement_texture(other), nullptr);
    ASSERT_TRUE(wait_for([&] { return find_replacement_texture(kept) != nullptr; }));
    ASSERT_TRUE(wait_for([&] { return log_lines(log_path(), "texpack: 1 replacements loaded").size() == 1; }));
    const bool other_used = kept == dxt1 ? GetParam().dxt5_used : GetParam().dxt1_used;
    EXPECT_EQ(find_replacement_texture(other) != nullptr, other_used);
    EXPECT_EQ(find_replacement_texture(kept)->kind, kept == dxt1 ? 1u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Values, TexturePackOnly,
                         ::testing::Values(PackOnlyCase{"opaque", true, false}, PackOnlyCase{"alpha", false, true},
                                           PackOnlyCase{"everything", true, true}),
                         [](const auto& info) { return std::string(info.param.value); });

}  // namespace
