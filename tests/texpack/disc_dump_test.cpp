// The disc texture dump over a disc folder made by the fixture writers: which bundles and entries are
// read, names.txt, pixels, reruns, the ids the draw would give the same bytes, and zr4-run --dump-textures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "boot_layout.h"
#include "texpack_files.hpp"
#include "xpr_writer.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/texture_pack.hpp"
#include "zr4test/xbe_writer.h"
#include "zr4test/xdvdfs_writer.h"

namespace {

using namespace zr4rt::gpu;
using namespace texpack_test;
namespace fs = std::filesystem;

// Each byte is bits 16 to 23 of the next state of a multiply-add recurrence started from the seed,
// so equal seeds give equal bytes and different seeds give different contents for the bundles
// built from them.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : bytes) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    return bytes;
}

// The byte count the texture's own format word implies, from the same parse the runtime uses, so
// each fixture buffer is exactly as long as the dump will read.
uint64_t full_size(uint32_t word) {
    TextureDesc desc;
    parse_texture_format(word, desc);
    return texture_byte_size(desc);
}

// The id the draw gives a texture at stage 0 whose format word and bytes are these.
uint64_t draw_id(uint32_t word, const std::vector<uint8_t>& bytes) {
    // The shadow lives on the heap, and every slot but the format and control ones starts
    // value-initialised, so the id depends only on the word and the hashed bytes.
    auto shadow = std::make_unique<zr4rt::gpu::MethodShadow>();
    shadow->method_data[0x1B04 / 4] = word;
    shadow->method_data[0x1B0C / 4] = 1u << 30;  // stage enabled
    TextureDesc desc;
    EXPECT_TRUE(decode_texture_stage(*shadow, 0, desc));
    EXPECT_LE(texture_byte_size(desc), bytes.size());
    // Only the first texture_byte_size bytes are hashed, so a longer buffer gives the same id as
    // one cut to that length.
    return texture_id(desc, texture_data_hash(bytes.data(), texture_byte_size(desc)), 0);
}

// A swizzled A8R8G8B8 16 x 8 texture whose texel (x, y) is stored as the bytes x, y, x ^ y, 0x80 + x.
std::vector<uint8_t> swizzled_grid() {
    // 16 x 8 texels of 4 bytes each make 512 bytes, and swizzle_index_2d spreads the linear (x, y)
    // grid into the swizzled order the dump must undo.
    std::vector<uint8_t> bytes(16 * 8 * 4);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            uint8_t* t = &bytes[swizzle_index_2d(x, y, 16, 8) * 4];
            t[0] = uint8_t(x), t[1] = uint8_t(y), t[2] = uint8_t(x ^ y), t[3] = uint8_t(0x80 + x);
        }
    return bytes;
}

// One disc's files and the bytes of the five textures expected in the dump, kept as members so the
// tests can recompute their draw ids and decoded pixels.
struct Disc {
    uint32_t rock_word = format_word(0x0C, 3, 3, 1), sky_word = format_word(0x0F, 8, 7, 8),
             grid_word = format_word(0x06, 4, 3, 1), upper_word = format_word(0x0C, 3, 3, 1),
             ui_word = format_word(0x06, 3, 3, 1);
    std::vector<uint8_t> rock = pattern(full_size(rock_word), 1), sky = pattern(full_size(sky_word), 2),
                         grid = swizzled_grid(), upper = pattern(full_size(upper_word), 4),
                         ui = pattern(full_size(ui_word), 5);
    std::vector<zr4test::DiscFileSpec> files;

    Disc() {
        // Half of rock's full size, so the "cut" entry has the rock format but too few bytes to be
        // dumped.
        std::vector<uint8_t> cut_data = pattern(full_size(rock_word) / 2, 6);
        files = {
            {"XboxTextures/a.xpr",
             build_xpr({{"rock", rock_word, rock},
                        {"sky", sky_word, sky},
                        {"mesh", 0, pattern(64, 7), 2},
                        {"grid", grid_word, grid},
                        {"pal", format_word(0x0B, 4, 4, 1), pattern(256, 8)},
                        {"cube", format_word(0x0C, 3, 3, 1, true), pattern(6 * 32, 9)},
                        {"tiny", format_word(0x0C, 2, 2, 1), pattern(8, 10)},
                        {"lin", format_word(0x12, 4, 4, 1), pattern(1024, 11)},
                        {"vol", format_word(0x06, 3, 3, 1, false, 3), pattern(8 * 8 * 8 * 4, 12)},
                        {"cut", rock_word, cut_data}})},
            {"XboxTextures/B.XPR", build_xpr({{"upper", upper_word, upper}})},
            {"XboxTextures/hpast.xpr", build_xpr({{"far", rock_word, pattern(32, 13)}}, 4096)},
            {"XboxTextures/plain.xpr", std::vector<uint8_t>(64, 'x')},
            {"XboxTextures/sub.xpr/c.xpr", build_xpr({{"nested", rock_word, pattern(32, 14)}})},
            {"XboxTextures/.xpr", build_xpr({{"dot", rock_word, pattern(32, 15)}})},
            {"Textures/t.xpr", build_xpr({{"ui", ui_word, ui}})},
            {"Textures/deeper/d.xpr", build_xpr({{"deep", rock_word, pattern(32, 16)}})},
        };
    }

    // The index lines the dump should write, one per dumpable texture, as id, bundle:name, size
    // and format; sorted so the comparison does not depend on the order the bundles are walked.
    std::vector<std::string> expected_names() const {
        auto line = [](uint64_t id, const char* where, const char* size, const char* format) {
            return texture_id_text(id) + " " + where + " " + size + " " + format;
        };
        std::vector<std::string> lines{
            line(draw_id(rock_word, rock), "XboxTextures/a.xpr:rock", "8x8", "0x0c"),
            line(draw_id(sky_word, sky), "XboxTextures/a.xpr:sky", "256x128", "0x0f"),
            line(draw_id(grid_word, grid), "XboxTextures/a.xpr:grid", "16x8", "0x06"),
            line(draw_id(upper_word, upper), "XboxTextures/B.XPR:upper", "8x8", "0x0c"),
            line(draw_id(ui_word, ui), "Textures/t.xpr:ui", "8x8", "0x06"),
        };
        std::sort(lines.begin(), lines.end());
        return lines;
    }
};

// Sorts the index text's lines so it can be compared with expected_names regardless of the order
// they were written.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

class DiscDump : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id, and remove_all first clears anything left by an
        // earlier process with the same id.
        root_ = fs::temp_directory_path() / ("zr4-discdump-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        // Errors are swallowed so that a failed cleanup cannot fail a test that has already
        // passed.
        fs::remove_all(root_, ignored);
    }
    fs::path root_;
};

TEST_F(DiscDump, WritesEveryDumpableTextureUnderTheDrawsId) {
    Disc disc;
    disc.files.push_back({"default.xbe", std::vector<uint8_t>(64, 'x')});  // marks the folder as a game disc
    zr4test::write_disc_folder((root_ / "disc").string(), disc.files);
    const fs::path data = root_ / "data", folder = data / "dump/textures";
    zr4rt::config().data_dir = data.string();
    std::string error;
    ASSERT_TRUE(zr4rt::log_open((root_ / "run.log").string(), error)) << error;
    char err[256] = {};
    Zr4Disc* handle = zr4_disc_open((root_ / "disc").c_str(), err, sizeof err);
    ASSERT_NE(handle, nullptr) << err;

    // The first run writes one TGA for each of the five textures listed in expected_names;
    // everything else on the disc is skipped.
    EXPECT_EQ(dump_disc_textures(handle), 5u);
    const std::string names = read_text(folder / "names.txt");
    EXPECT_EQ(sorted_lines(names), disc.expected_names());
    size_t tga = 0;
    // A bool adds 0 or 1 to the count, so tga counts the files ending in ".tga".
    for (const auto& entry : fs::directory_iterator(folder)) tga += entry.path().extension() == ".tga";
    EXPECT_EQ(tga, 5u);

    // Level 0 only, blue-green-red-alpha, as the CPU decode gives it.
    std::vector<uint8_t> sky(256 * 128 * 4, 0), rock(8 * 8 * 4, 0);
    // Sky and rock are checked through the CPU DXT decoder, so each TGA must hold level 0 decoded
    // to 4 bytes per texel.
    decode_dxt(3, disc.sky.data(), 256, 128, sky.data());
    decode_dxt(1, disc.rock.data(), 8, 8, rock.data());
    EXPECT_EQ(tga_pixels(folder / (texture_id_text(draw_id(disc.sky_word, disc.sky)) + ".tga"), 256, 128), sky);
    EXPECT_EQ(tga_pixels(folder / (texture_id_text(draw_id(disc.rock_word, disc.rock)) + ".tga"), 8, 8), rock);
    std::vector<uint8_t> grid;
    // The grid's TGA must come out unswizzled: texel (x, y) sits at linear row y, column x with
    // the bytes swizzled_grid put there.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 16; ++x) grid.insert(grid.end(), {uint8_t(x), uint8_t(y), uint8_t(x ^ y), uint8_t(0x80 + x)});
    EXPECT_EQ(tga_pixels(folder / (texture_id_text(draw_id(disc.grid_word, disc.grid)) + ".tga"), 16, 8), grid);

    // A rerun writes nothing but the whole index again.
    write_file(folder / "names.txt", {'j', 'u', 'n', 'k'});
    EXPECT_EQ(dump_disc_textures(handle), 0u);
    EXPECT_EQ(read_text(folder / "names.txt"), names);
    zr4_disc_close(handle);
    // No ".part" file may be left after either run.
    for (const auto& entry : fs::directory_iterator(folder)) EXPECT_NE(entry.path().extension(), ".part");

    const std::string tail = " to " + folder.string() + " (6 not dumpable: paletted, cube, linear or volume)";
    // One summary line per run; the second has the same counts but 0 written.
    EXPECT_EQ(log_lines(root_ / "run.log", "texpack: "),
              (std::vector<std::string>{"texpack: 4 texture files, 11 textures, 5 written" + tail,
                                        "texpack: 4 texture files, 11 textures, 0 written" + tail}));
    zr4rt::log_close();
}

TEST_F(DiscDump, CollectsOnlyFilesNamedSomethingDotXpr) {
    struct Case {
        const char* name;
        bool dir;
        bool taken;
    } cases[] = {{"a.xpr", false, true}, {"A.XPR", false, true}, {"a.Xpr", false, true}, {".xpr", false, false},
                 {"sub.xpr", true, false}, {"a.xpr2", false, false}, {"axpr", false, false}, {"x.dds", false, false}};
    for (const Case& c : cases) {
        XprListing listing{"Textures", {}};
        Zr4DiscStat stat{};
        stat.is_dir = c.dir;
        // The callback returns 0 for every case, taken or not, and records taken entries as the
        // listing's folder joined to the name.
        EXPECT_EQ(collect_xpr_file(&listing, c.name, &stat), 0);
        EXPECT_EQ(listing.paths, c.taken ? std::vector<std::string>{std::string("Textures/") + c.name}
                                         : std::vector<std::string>{})
            << c.name;
    }
}

// An index whose writing fails part way (a full disk, here a file-size limit) must not replace the whole one
// of an earlier run. The last line is longer than any stdio buffer, so the failed write is the one that
// empties the buffer and the close itself has nothing left to fail on.
TEST_F(DiscDump, AnIndexCutShortLeavesTheEarlierOneInPlace) {
    const uint32_t word = format_word(0x0C, 3, 3, 1);
    const std::vector<XprResource> textures{{"first", word, pattern(full_size(word), 21)},
                                            {std::string(256 * 1024, 'n'), word, pattern(full_size(word), 22)}};
    const std::vector<zr4test::DiscFileSpec> files{{"default.xbe", std::vector<uint8_t>(64, 'x')},
                                                   {"XboxTextures/long.xpr", build_xpr(textures)}};
    zr4test::write_disc_folder((root_ / "disc").string(), files);
    const fs::path data = root_ / "data", names = data / "dump/textures/names.txt";
    zr4rt::config().data_dir = data.string();
    char err[256] = {};
    Zr4Disc* handle = zr4_disc_open((root_ / "disc").c_str(), err, sizeof err);
    ASSERT_NE(handle, nullptr) << err;
    // The first run, without a limit, writes the whole index that the failed run must leave alone.
    ASSERT_EQ(dump_disc_textures(handle), 2u);
    const std::string whole = read_text(names);
    // Confirms the whole index is longer than the long name alone.
    ASSERT_GT(whole.size(), 256u * 1024);

    const pid_t pid = fork();
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the 1000-byte limit fails with an error instead of
        // killing the child, so the dump runs through its failure path.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        dump_disc_textures(handle);
        // _exit skips the atexit handlers and gtest teardown that the child shares with the
        // parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    zr4_disc_close(handle);
    const std::string after = read_text(names);
    // Comparing sizes first gives a short failure message; the == comparison avoids printing two
    // 256 KiB strings.
    EXPECT_EQ(after.size(), whole.size());
    EXPECT_TRUE(after == whole);
    for (const auto& entry : fs::directory_iterator(names.parent_path())) EXPECT_NE(entry.path().extension(), ".part");
}

// The runner's texture-dump mode on a disc image: the bundles' textures are written and the run ends.
TEST_F(DiscDump, RunnerDumpsTheDiscAndExits) {
    zr4test::XbeSpec spec;
    spec.title = "dump fixture";
    spec.entry = CODE_SECTION;
    spec.stack_commit = 0x8000;
    // The code and data section contents are fixed bytes; only the sections' layout and flags
    // matter for booting far enough to dump.
    zr4test::XbeSectionSpec code{".text", CODE_SECTION, 0x1000, std::vector<uint8_t>(0x200, 0xC3)};
    zr4test::XbeSectionSpec data{".data", DATA_SECTION, 0x1000, std::vector<uint8_t>(0x1000, 0)};
    data.flags = zr4test::kXbeSectionPreload | zr4test::kXbeSectionWritable;
    spec.sections = {code, data};
    spec.kernel_imports = {255};
    spec.kernel_thunk = THUNK_TABLE;
    // The same Disc as the first test, so the runner's index can be checked against the same
    // expected_names.
    Disc disc;
    disc.files.push_back({"default.xbe", zr4test::write_xbe(spec)});
    const std::string image = (root_ / "game.iso").string(), out = (root_ / "out").string();
    zr4test::write_xdvdfs_image(image, disc.files);

    const pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output goes to the out file, so the runner's one-line summary can
        // be read back.
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        setenv("ZR4_HEADLESS", "1", 1);
        const std::string log = (root_ / "run.log").string(), data_dir = (root_ / "data").string();
        execl(ZR4_RUN, ZR4_RUN, "--log", log.c_str(), "--data-dir", data_dir.c_str(), "--iso", image.c_str(), "--game",
              ZR4_BOOT_GAME, "--dump-textures", static_cast<char*>(nullptr));
        // Reached only if execl fails; the parent then sees exit status 127 instead of 0.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // On failure the runner's log is printed to help find the cause.
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(root_ / "run.log");
    // In this mode the runner prints only the count and the dump folder, which is the data dir
    // followed by dump/textures.
    EXPECT_EQ(read_text(out), "5 textures written to " + (root_ / "data").string() + "/dump/textures\n");
    EXPECT_EQ(sorted_lines(read_text(root_ / "data/dump/textures/names.txt")), disc.expected_names());
}

}  // namespace
