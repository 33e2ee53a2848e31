// The disc and XBE C interface over real fixture discs: an image in both layouts and an extracted
// folder with the same files, plus missing, damaged and foreign inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "test_files.hpp"
#include "zr4rt/game.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/reader.h"
#include "zr4test/xbe_writer.h"
#include "zr4test/xdvdfs_writer.h"

namespace {

using zr4test::ScratchDir;

// Guest addresses of the test executable: image base, code section, data section, and the TLS
// directory 0x100 bytes into the data section.
constexpr uint32_t kBase = 0x00010000;
constexpr uint32_t kTextVa = 0x00011000, kDataVa = 0x00014000, kTlsVa = 0x00014100;

// Deterministic filler: byte i is seed + 7i modulo 256, e.g. seed 1 gives 1, 8, 15, ..., so bytes
// read from a wrong offset differ from the expected ones.
std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

// Describes the one executable all the reader tests use: a code section, a data section holding a
// TLS directory, three kernel imports and fixed header values.
zr4test::XbeSpec game_xbe() {
    zr4test::XbeSpec spec;
    spec.base = kBase;
    spec.title = "Fixture";
    spec.title_id = 0x4D530042;
    spec.entry = kTextVa + 0x10;
    spec.stack_commit = 0x20000;
    spec.kernel_imports = {49, 156, 187};
    // The code section has a virtual size of 0x3000 but only 0x2345 raw bytes, so its reported
    // length is the smaller of the two.
    zr4test::XbeSectionSpec text{".text", kTextVa, 0x3000, bytes_of(0x2345, 1)};
    std::vector<uint8_t> data(0x200, 0);
    // Five TLS directory words in the order zr4_xbe_tls reports them: data start, data end, index
    // address, callback address, zero fill; they are copied 0x100 bytes into the data section.
    const uint32_t tls[5] = {0x00014180, 0x000141A0, 0x00014120, 0x00014124, 0x40};
    std::memcpy(data.data() + (kTlsVa - kDataVa), tls, sizeof tls);
    // A name longer than the 16-byte name field of a section record, to show how it is cut.
    zr4test::XbeSectionSpec data_section{"a_twenty_byte_name__", kDataVa, 0x1000, data};
    spec.sections = {text, data_section};
    spec.tls_address = kTlsVa;
    return spec;
}

// Long enough that reads at offset 4097 and near the end test offsets past the first 4096 bytes.
const std::vector<uint8_t> kMediaFile = bytes_of(10000, 3);

// The same four files go into every layout: the executable at the root, a nested file, a short
// file and another root file.
std::vector<zr4test::DiscFileSpec> disc_files(const std::vector<uint8_t>& xbe) {
    return {{"default.xbe", xbe}, {"Media/Sub/File.bin", kMediaFile}, {"Media/a.txt", {'h', 'i'}},
            {"Other.dat", {1, 2, 3}}};
}

// Writes each file under root as host files, creating its parent folders first.
void write_folder(const std::filesystem::path& root, const std::vector<zr4test::DiscFileSpec>& files) {
    for (const auto& f : files) {
        std::filesystem::path p = root / f.path;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
    }
}

// Lets unique_ptr close a disc through zr4_disc_close.
struct DiscCloser {
    void operator()(Zr4Disc* d) const { zr4_disc_close(d); }
};
using DiscPtr = std::unique_ptr<Zr4Disc, DiscCloser>;

class ReaderTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        xbe = zr4test::write_xbe(game_xbe());
        const std::string kind = GetParam();
        // "folder" writes the files as a host folder; the other two parameters build an image,
        // "redump" at the first offset in kRedumpOffsets and "xiso" at kXisoOffset.
        if (kind == "folder") {
            path = dir / "disc";
            write_folder(path, disc_files(xbe));
        } else {
            path = dir / "disc.iso";
            zr4test::write_xdvdfs_image(path, disc_files(xbe),
                                        kind == "redump" ? zr4test::kRedumpOffsets[0] : zr4test::kXisoOffset);
        }
        // Zero-filled, so the message printed on a failed open is always terminated.
        char err[256] = {};
        disc.reset(zr4_disc_open(path.c_str(), err, sizeof err));
        ASSERT_NE(disc, nullptr) << err;
    }

    ScratchDir dir;
    std::string path;
    std::vector<uint8_t> xbe;
    DiscPtr disc;
};

TEST_P(ReaderTest, StatResolvesPathsWithoutRegardToCaseOrSeparator) {
    // Empty, "/", "\" and a mix of separators all name the root, which reports size 0, attributes
    // 0x10 and is_dir 1; the 0xCC fill exposes any field left unwritten.
    for (const char* root : {"", "/", "\\", "//\\"}) {
        Zr4DiscStat st;
        std::memset(&st, 0xCC, sizeof st);
        ASSERT_EQ(zr4_disc_stat(disc.get(), root, &st), 0) << root;
        EXPECT_EQ(st.size, 0u);
        EXPECT_EQ(st.attributes, 0x10u);
        EXPECT_EQ(st.is_dir, 1);
    }
    // Case does not matter, either separator works, and repeated or trailing separators are
    // ignored.
    for (const char* spelling : {"Media/Sub/File.bin", "MEDIA\\sub\\file.BIN", "\\media//SUB/File.bin/"}) {
        Zr4DiscStat st{};
        ASSERT_EQ(zr4_disc_stat(disc.get(), spelling, &st), 0) << spelling;
        EXPECT_EQ(st.size, kMediaFile.size());
        EXPECT_EQ(st.attributes, 0x80u);
        EXPECT_EQ(st.is_dir, 0);
    }
    Zr4DiscStat st{};
    // A path that goes on through a file gives -20, a missing name gives -2, and "." and ".." are
    // looked up as plain names and so are not found.
    EXPECT_EQ(zr4_disc_stat(disc.get(), "default.xbe/more", &st), -20);
    EXPECT_EQ(zr4_disc_stat(disc.get(), "Media/missing", &st), -2);
    EXPECT_EQ(zr4_disc_stat(disc.get(), "Media/./a.txt", &st), -2) << "'.' is an ordinary name";
    EXPECT_EQ(zr4_disc_stat(disc.get(), "Media/Sub/../a.txt", &st), -2) << "'..' is an ordinary name";
    // A path that is not valid UTF-8 and any null argument give -22.
    EXPECT_EQ(zr4_disc_stat(disc.get(), "Media\xC3(", &st), -22) << "not UTF-8";
    EXPECT_EQ(zr4_disc_stat(disc.get(), nullptr, &st), -22);
    EXPECT_EQ(zr4_disc_stat(disc.get(), "Media", nullptr), -22);
    EXPECT_EQ(zr4_disc_stat(nullptr, "Media", &st), -22);
}

TEST_P(ReaderTest, ReadReturnsWhatTheFileHolds) {
    std::vector<uint8_t> buf(kMediaFile.size() + 100, 0xEE);
    // With a buffer larger than the file, the result is the file's size and bytes past it keep
    // their 0xEE fill.
    EXPECT_EQ(zr4_disc_read(disc.get(), "media/sub/file.bin", 0, buf.data(), buf.size()), int64_t(kMediaFile.size()));
    EXPECT_TRUE(std::equal(kMediaFile.begin(), kMediaFile.end(), buf.begin()));
    EXPECT_EQ(buf[kMediaFile.size()], 0xEE) << "nothing written past the file's end";

    uint8_t tail[64];
    // A read that starts 10 bytes before the end returns only those 10 bytes.
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media/Sub/File.bin", kMediaFile.size() - 10, tail, sizeof tail), 10);
    EXPECT_EQ(std::memcmp(tail, kMediaFile.data() + kMediaFile.size() - 10, 10), 0);
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media/Sub/File.bin", 4097, tail, 5), 5);
    EXPECT_EQ(std::memcmp(tail, kMediaFile.data() + 4097, 5), 0);
    // A read at the end returns 0, and so does one at an offset so large that offset plus length
    // would pass 2^64.
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media/Sub/File.bin", kMediaFile.size(), tail, sizeof tail), 0);
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media/Sub/File.bin", ~uint64_t(0) - 3, tail, sizeof tail), 0);
    // A null buffer is accepted only with a length of zero.
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media/Sub/File.bin", 0, nullptr, 0), 0);
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media/Sub/File.bin", 0, nullptr, 1), -22);
    // Reading a folder, the root included, gives -21; a path through a file gives -20.
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media", 0, tail, sizeof tail), -21);
    EXPECT_EQ(zr4_disc_read(disc.get(), "", 0, tail, sizeof tail), -21);
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media/none", 0, tail, sizeof tail), -2);
    EXPECT_EQ(zr4_disc_read(disc.get(), "Other.dat/x", 0, tail, sizeof tail), -20);
}

struct Listing {
    std::vector<std::string> names;
    std::vector<Zr4DiscStat> stats;
    size_t stop_at = 0;  // 1-based call that returns 7; 0 never
};

// Records each entry and returns 7 on the stop_at-th call; zr4_disc_read_dir stops there and
// returns that word.
int collect(void* ctx, const char* name, const Zr4DiscStat* st) {
    auto* listing = static_cast<Listing*>(ctx);
    listing->names.push_back(name);
    listing->stats.push_back(*st);
    return listing->names.size() == listing->stop_at ? 7 : 0;
}

TEST_P(ReaderTest, ReadDirListsEntriesAndStopsOnTheCallbacksWord) {
    Listing root;
    ASSERT_EQ(zr4_disc_read_dir(disc.get(), "/", collect, &root), 0);
    // The listing order is not fixed, so the names are compared after sorting.
    std::vector<std::string> sorted = root.names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"Media", "Other.dat", "default.xbe"}));
    for (size_t i = 0; i < root.names.size(); ++i) {
        bool is_media = root.names[i] == "Media";
        EXPECT_EQ(root.stats[i].is_dir, is_media ? 1 : 0);
        EXPECT_EQ(root.stats[i].attributes, is_media ? 0x10u : 0x80u);
        // Folders report size 0 and files their length, e.g. 3 for Other.dat.
        if (root.names[i] == "Other.dat") {
            EXPECT_EQ(root.stats[i].size, 3u);
        }
        if (is_media) {
            EXPECT_EQ(root.stats[i].size, 0u);
        }
    }

    Listing stopped;
    stopped.stop_at = 3;
    // Stopping on the third of three entries still returns the callback's 7.
    EXPECT_EQ(zr4_disc_read_dir(disc.get(), "", collect, &stopped), 7);
    EXPECT_EQ(stopped.names.size(), 3u);
    stopped = {};
    stopped.stop_at = 1;
    // The folder is found without regard to case, and only the first entry is taken.
    EXPECT_EQ(zr4_disc_read_dir(disc.get(), "MEDIA", collect, &stopped), 7);
    EXPECT_EQ(stopped.names.size(), 1u);

    Listing none;
    // A file gives -20, a missing folder -2, and a null callback -22; none.names staying empty
    // shows no failed call reached the callback.
    EXPECT_EQ(zr4_disc_read_dir(disc.get(), "Other.dat", collect, &none), -20);
    EXPECT_EQ(zr4_disc_read_dir(disc.get(), "Nowhere", collect, &none), -2);
    EXPECT_EQ(zr4_disc_read_dir(disc.get(), "", nullptr, &none), -22);
    EXPECT_TRUE(none.names.empty());
}

TEST_P(ReaderTest, XbeRecordsComeFromTheExecutable) {
    char err[256] = {};
    Zr4Xbe* x = zr4_xbe_open(disc.get(), err, sizeof err);
    ASSERT_NE(x, nullptr) << err;
    Zr4XbeInfo info;
    // The info fields come from the executable's headers; the section count is at least the two
    // given, and the thunk address is not zero.
    zr4_xbe_info(x, &info);
    EXPECT_EQ(info.base, kBase);
    EXPECT_EQ(info.entry, kTextVa + 0x10);
    EXPECT_EQ(info.tls, kTlsVa);
    EXPECT_EQ(info.stack_commit, 0x20000u);
    EXPECT_EQ(info.title_id, 0x4D530042u);
    EXPECT_EQ(info.imports, 3u);
    EXPECT_GE(info.sections, 2u);
    EXPECT_NE(info.thunk, 0u);

    uint32_t len = 0;
    // The image is the whole executable with its headers at offset 0, len matches info.image, and
    // a null len still returns the same pointer.
    const uint8_t* image = zr4_xbe_image(x, &len);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(len, info.image);
    EXPECT_EQ(std::memcmp(image, "XBEH", 4), 0) << "headers at offset 0";
    EXPECT_EQ(zr4_xbe_image(x, nullptr), image);

    // Kernel ordinals are looked up by index in the order given; an index past the last gives 0.
    EXPECT_EQ(zr4_xbe_kernel_ordinal(x, 0), 49u);
    EXPECT_EQ(zr4_xbe_kernel_ordinal(x, 2), 187u);
    EXPECT_EQ(zr4_xbe_kernel_ordinal(x, 3), 0u);

    Zr4XbeTls tls;
    ASSERT_EQ(zr4_xbe_tls(x, &tls), 0);
    // The five words written into the data section come back in the same order.
    EXPECT_EQ(tls.data_start, 0x00014180u);
    EXPECT_EQ(tls.data_end, 0x000141A0u);
    EXPECT_EQ(tls.index_address, 0x00014120u);
    EXPECT_EQ(tls.callback_address, 0x00014124u);
    EXPECT_EQ(tls.zero_fill, 0x40u);
    EXPECT_EQ(zr4_xbe_tls(x, nullptr), -22);

    Zr4XbeSection s;
    ASSERT_EQ(zr4_xbe_section(x, 0, &s), 0);
    EXPECT_STREQ(s.name, ".text");
    EXPECT_EQ(s.virtual_address, kTextVa);
    EXPECT_EQ(s.virtual_size, 0x3000u);
    // Length is the smaller of raw and virtual size, and data points into the image at virtual
    // address minus base, here offset 0x1000.
    EXPECT_EQ(s.length, 0x2345u) << "min(raw, virtual)";
    EXPECT_EQ(s.data, image + (kTextVa - kBase));
    EXPECT_EQ(std::memcmp(s.data, bytes_of(0x2345, 1).data(), 0x2345), 0);
    ASSERT_EQ(zr4_xbe_section(x, 1, &s), 0);
    // The 20-character name is cut to 15 characters and a terminator in the 16-byte field.
    EXPECT_EQ(std::string(s.name, 16), std::string("a_twenty_byte_n") + '\0');
    // An index equal to the section count is out of range.
    EXPECT_EQ(zr4_xbe_section(x, info.sections, &s), -22);
    EXPECT_EQ(zr4_xbe_section(x, 0, nullptr), -22);
    zr4_xbe_free(x);
}

// Every ReaderTest runs once for each of the three layouts.
INSTANTIATE_TEST_SUITE_P(Layouts, ReaderTest, ::testing::Values("xiso", "redump", "folder"));

TEST(ReaderNullTest, NullHandlesAreHarmless) {
    zr4_disc_close(nullptr);
    zr4_xbe_free(nullptr);
    Zr4XbeInfo info;
    std::memset(&info, 0xCC, sizeof info);
    zr4_xbe_info(nullptr, &info);
    // zr4_xbe_info with a null handle zeroes every field; the 0xCC fill would show any field left
    // alone.
    EXPECT_EQ(info.base | info.entry | info.thunk | info.tls | info.stack_commit | info.image | info.title_id |
                  info.sections | info.imports,
              0u);
    zr4_xbe_info(nullptr, nullptr);
    uint32_t len = 99;
    EXPECT_EQ(zr4_xbe_image(nullptr, &len), nullptr);
    // With a null handle, zr4_xbe_image returns null and sets the length to zero.
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(zr4_xbe_kernel_ordinal(nullptr, 0), 0u);
    Zr4XbeTls tls;
    EXPECT_EQ(zr4_xbe_tls(nullptr, &tls), -22);
    Zr4XbeSection s;
    EXPECT_EQ(zr4_xbe_section(nullptr, 0, &s), -22);
    char err[32] = "untouched";
    EXPECT_EQ(zr4_xbe_open(nullptr, err, sizeof err), nullptr);
    // zr4_xbe_open with no disc writes "no disc" over the buffer.
    EXPECT_STREQ(err, "no disc");
}

// Fills the buffer with 'Z' and passes one byte less than its size, so a message must be
// terminated within errlen for it to be read back.
std::string open_error(const std::string& path, size_t errlen = 512) {
    std::vector<char> err(errlen + 1, 'Z');
    Zr4Disc* d = zr4_disc_open(path.c_str(), err.data(), errlen);
    EXPECT_EQ(d, nullptr) << path;
    zr4_disc_close(d);
    return std::string(err.data());
}

// Returns the zr4_xbe_open message for a disc that opens, or a marked message when the disc itself
// does not open.
std::string xbe_error(const std::string& path) {
    char err[512] = {};
    DiscPtr d(zr4_disc_open(path.c_str(), err, sizeof err));
    if (!d) return std::string("disc did not open: ") + err;
    Zr4Xbe* x = zr4_xbe_open(d.get(), err, sizeof err);
    EXPECT_EQ(x, nullptr);
    zr4_xbe_free(x);
    return err;
}

TEST(ReaderErrorTest, OpenFailuresNameThePathAndTheReason) {
    ScratchDir dir;
    const std::string missing = dir / "missing.iso";
    // A missing file gives its path, a fixed reason, and then the system's text.
    EXPECT_EQ(open_error(missing).rfind(missing + ": could not read the game data: ", 0), 0u) << open_error(missing);

    const std::string zeros = dir / "zeros.iso";
    // 128 KiB of zeros is readable but is not recognised as an image.
    zr4test::write_text(zeros, std::string(0x20000, '\0'));
    EXPECT_EQ(open_error(zeros), zeros + ": this does not look like an Xbox disc image or game folder");

    const std::string folder = dir / "not_a_game";
    std::filesystem::create_directories(folder);
    zr4test::write_text(folder + "/readme.txt", "hello");
    EXPECT_EQ(open_error(folder), folder + ": this does not look like an Xbox disc image or game folder");

    // At most seven characters and the terminator fit in the eight bytes.
    std::vector<char> err(8, 'Z');
    EXPECT_EQ(zr4_disc_open(nullptr, err.data(), err.size()), nullptr);
    EXPECT_STREQ(err.data(), "invalid") << "cut to the buffer";
    // A path that is not valid UTF-8 is refused the same way.
    EXPECT_EQ(zr4_disc_open("bad\xFF.iso", err.data(), err.size()), nullptr);
    EXPECT_STREQ(err.data(), "invalid");
}

// An extracted folder belongs to the host: a file that appears, grows or goes away while the disc is
// open is seen by the next stat, listing or read, whatever spelling was used before.
TEST(ReaderFolderTest, FolderChangesAreSeenByTheNextLookup) {
    ScratchDir dir;
    const std::string root = dir / "disc";
    write_folder(root, disc_files(zr4test::write_xbe(game_xbe())));
    // A null error buffer with length zero is accepted.
    DiscPtr disc(zr4_disc_open(root.c_str(), nullptr, 0));
    ASSERT_NE(disc, nullptr);
    Zr4DiscStat st{};
    uint8_t buf[16];
    // A name not yet on the host is not found by either stat or read.
    ASSERT_EQ(zr4_disc_stat(disc.get(), "Media/late.txt", &st), -2);
    ASSERT_EQ(zr4_disc_read(disc.get(), "Media/late.txt", 0, buf, sizeof buf), -2);

    zr4test::write_text(root + "/Media/late.txt", "abc");
    // The file written after open is found by the next lookup with its current size.
    EXPECT_EQ(zr4_disc_stat(disc.get(), "Media/late.txt", &st), 0);
    EXPECT_EQ(st.size, 3u);
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media/late.txt", 0, buf, sizeof buf), 3);

    zr4test::write_text(root + "/Media/late.txt", "abcdefgh");
    EXPECT_EQ(zr4_disc_stat(disc.get(), "Media/late.txt", &st), 0);
    EXPECT_EQ(st.size, 8u);

    // The read above kept the file's spelling; a rename to another case is still found by the old one.
    std::filesystem::rename(root + "/Media/late.txt", root + "/Media/LATE.TXT");
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media/late.txt", 0, buf, sizeof buf), 8);
    EXPECT_EQ(zr4_disc_stat(disc.get(), "Media/late.txt", &st), 0);

    std::filesystem::remove(root + "/Media/LATE.TXT");
    // Once the file is gone, both calls report it missing again.
    EXPECT_EQ(zr4_disc_stat(disc.get(), "Media/late.txt", &st), -2);
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media/late.txt", 0, buf, sizeof buf), -2);
}

// A read of a path that names a folder in an extracted folder is refused as a folder only while it is one:
// once the folder is gone the path is not found, and once a file takes its name the file is read.
TEST(ReaderFolderTest, ReadOfAFolderPathSeesTheFolderGoOrBecomeAFile) {
    ScratchDir dir;
    const std::string root = dir / "disc";
    write_folder(root, disc_files(zr4test::write_xbe(game_xbe())));
    std::filesystem::create_directories(root + "/Media/later");
    DiscPtr disc(zr4_disc_open(root.c_str(), nullptr, 0));
    ASSERT_NE(disc, nullptr);
    uint8_t buf[16];
    // While the path names a folder, a read is refused with -21.
    ASSERT_EQ(zr4_disc_read(disc.get(), "Media/later", 0, buf, sizeof buf), -21);

    std::filesystem::remove(root + "/Media/later");
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media/later", 0, buf, sizeof buf), -2) << "the folder is gone";

    zr4test::write_text(root + "/Media/later", "now a file");
    EXPECT_EQ(zr4_disc_read(disc.get(), "Media/later", 0, buf, sizeof buf), 10) << "a file took the name";
    EXPECT_EQ(std::memcmp(buf, "now a file", 10), 0);
}

// An extracted folder made on a host that tells case apart can hold names differing only in case. A
// read or a listing of an exact spelling answers from that entry, whichever of the two the host lists
// first: the folder's own lookup takes an exact name before any other spelling.
TEST(ReaderFolderTest, ExactSpellingReadsAndListsItsOwnEntry) {
    ScratchDir dir;
    const std::string root = dir / "disc";
    write_folder(root, disc_files(zr4test::write_xbe(game_xbe())));
    zr4test::write_text(root + "/save.dat", "lower-case file");
    zr4test::write_text(root + "/SAVE.DAT", "UPPER-CASE FILE, longer");
    std::filesystem::create_directories(root + "/maps");
    std::filesystem::create_directories(root + "/MAPS");
    zr4test::write_text(root + "/maps/lower.txt", "lower");
    zr4test::write_text(root + "/MAPS/upper.txt", "upper");
    // The spelling the host lists second is the one a first-match lookup never takes.
    auto listed_second = [&](const std::string& a, const std::string& b) {
        for (const auto& e : std::filesystem::directory_iterator(root)) {
            if (e.path().filename() == a) return b;
            if (e.path().filename() == b) return a;
        }
        return std::string();
    };
    // The spelling of each pair that the host lists second.
    const std::string file = listed_second("save.dat", "SAVE.DAT");
    const std::string folder = listed_second("maps", "MAPS");
    DiscPtr disc(zr4_disc_open(root.c_str(), nullptr, 0));
    ASSERT_NE(disc, nullptr);

    // The content written under that spelling, which only an exact-name lookup would return.
    const std::string expected = file == "save.dat" ? "lower-case file" : "UPPER-CASE FILE, longer";
    for (int pass = 0; pass < 2; ++pass) {  // the second pass answers from the lookup cache
        std::string got(4096, '\0');
        const int64_t n = zr4_disc_read(disc.get(), file.c_str(), 0, got.data(), got.size());
        ASSERT_GE(n, 0) << file;
        got.resize(size_t(n));
        EXPECT_EQ(got, expected) << file << " pass " << pass;

        std::vector<std::string> names;
        // A lambda with no captures converts to the plain function pointer the C callback needs.
        auto collect = [](void* ctx, const char* name, const Zr4DiscStat*) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(name);
            return 0;
        };
        ASSERT_EQ(zr4_disc_read_dir(disc.get(), folder.c_str(), collect, &names), 0) << folder;
        // Only the folder with the exact spelling is listed, not its twin in the other case.
        EXPECT_EQ(names, std::vector<std::string>{folder == "maps" ? "lower.txt" : "upper.txt"}) << folder;
    }
}

TEST(ReaderErrorTest, ErrorBufferIsCutAndTerminatedButNeverOverrun) {
    ScratchDir dir;
    const std::string missing = dir / "missing.iso";
    // A one-byte buffer gets an empty string, and a six-byte one gets the first five characters of
    // the message, which begins with the path.
    std::string one = open_error(missing, 1);
    EXPECT_EQ(one, "") << "a one-byte buffer gets only the terminator";
    EXPECT_EQ(open_error(missing, 6), missing.substr(0, 5));

    char untouched[4] = {'a', 'b', 'c', 'd'};
    // A zero length leaves the buffer untouched, and a null buffer is accepted whatever length is
    // given.
    EXPECT_EQ(zr4_disc_open(missing.c_str(), untouched, 0), nullptr);
    EXPECT_EQ(std::memcmp(untouched, "abcd", 4), 0);
    EXPECT_EQ(zr4_disc_open(missing.c_str(), nullptr, 100), nullptr);
}

TEST(ReaderErrorTest, BadExecutablesAndDamagedImages) {
    ScratchDir dir;
    std::vector<uint8_t> good_xbe = zr4test::write_xbe(game_xbe());

    // An image without default.xbe opens, but has no executable.
    const std::string no_xbe = dir / "no_xbe.iso";
    // An image holding only Other.dat, with no executable.
    zr4test::write_xdvdfs_image(no_xbe, {{"Other.dat", {1}}});
    EXPECT_EQ(xbe_error(no_xbe).rfind("default.xbe: ", 0), 0u) << xbe_error(no_xbe);
    EXPECT_NE(xbe_error(no_xbe).find("was not found"), std::string::npos);

    // A folder whose default.xbe is not an executable.
    const std::string bad_magic = dir / "bad_magic";
    std::vector<uint8_t> not_xbe(good_xbe.begin(), good_xbe.end());
    // Changing the first byte spoils the magic.
    not_xbe[0] = 'Y';
    write_folder(bad_magic, {{"default.xbe", not_xbe}});
    EXPECT_EQ(xbe_error(bad_magic), "default.xbe: not an Xbox executable (bad magic)");

    // A truncated executable.
    const std::string truncated = dir / "truncated";
    // Keeps only the first 0x100 bytes of a good executable.
    write_folder(truncated, {{"default.xbe", std::vector<uint8_t>(good_xbe.begin(), good_xbe.begin() + 0x100)}});
    EXPECT_EQ(xbe_error(truncated), "default.xbe: the executable is truncated or damaged");

    // An image cut short after its volume descriptor: it opens, but its tree lies past the end.
    const std::string cut = dir / "cut.iso";
    zr4test::write_xdvdfs_image(cut, disc_files(good_xbe));
    std::filesystem::resize_file(cut, 0x10800);
    EXPECT_EQ(xbe_error(cut).rfind("default.xbe: the disc image is damaged or truncated: ", 0), 0u) << xbe_error(cut);
    char err[256];
    DiscPtr d(zr4_disc_open(cut.c_str(), err, sizeof err));
    ASSERT_NE(d, nullptr) << err;
    Zr4DiscStat st;
    // Every lookup that needs the missing tree gives -5, while the root itself still answers.
    EXPECT_EQ(zr4_disc_stat(d.get(), "default.xbe", &st), -5);
    uint8_t buf[4];
    EXPECT_EQ(zr4_disc_read(d.get(), "default.xbe", 0, buf, 4), -5);
    Listing listing;
    EXPECT_EQ(zr4_disc_read_dir(d.get(), "", collect, &listing), -5);
    EXPECT_EQ(zr4_disc_stat(d.get(), "", &st), 0) << "the root itself needs no listing";
}

TEST(ReaderErrorTest, TlsDirectoryAbsentOrOutsideTheImage) {
    ScratchDir dir;
    // The image ends where the last section does; a directory straddling that end is unreadable too.
    uint32_t image_end = 0;
    {
        const std::string folder = dir / "probe";
        write_folder(folder, {{"default.xbe", zr4test::write_xbe(game_xbe())}});
        char err[256];
        DiscPtr d(zr4_disc_open(folder.c_str(), err, sizeof err));
        ASSERT_NE(d, nullptr) << err;
        Zr4Xbe* x = zr4_xbe_open(d.get(), err, sizeof err);
        ASSERT_NE(x, nullptr) << err;
        Zr4XbeInfo info;
        zr4_xbe_info(x, &info);
        // The image end is the base plus the image size from the headers.
        image_end = info.base + info.image;
        zr4_xbe_free(x);
    }
    // Zero (no directory), below the base, 8 bytes before the end so the 20-byte directory
    // straddles it, at the end, and far past it.
    for (uint32_t tls_address : {0u, 0x00008000u, image_end - 8, image_end, 0x7FFFFFF0u}) {
        zr4test::XbeSpec spec = game_xbe();
        spec.tls_address = tls_address;
        const std::string folder = dir / ("tls_" + std::to_string(tls_address));
        write_folder(folder, {{"default.xbe", zr4test::write_xbe(spec)}});
        char err[256];
        DiscPtr d(zr4_disc_open(folder.c_str(), err, sizeof err));
        ASSERT_NE(d, nullptr) << err;
        Zr4Xbe* x = zr4_xbe_open(d.get(), err, sizeof err);
        if (!x) continue;  // the parser may refuse a TLS address outside the image outright
        Zr4XbeTls tls;
        // Without a readable directory, zr4_xbe_tls gives -2.
        EXPECT_EQ(zr4_xbe_tls(x, &tls), -2) << std::hex << tls_address;
        zr4_xbe_free(x);
    }
}

TEST(DescribeDiscTest, SummarisesTheExecutable) {
    ScratchDir dir;
    const std::string iso = dir / "disc.iso";
    std::vector<uint8_t> xbe = zr4test::write_xbe(game_xbe());
    zr4test::write_xdvdfs_image(iso, disc_files(xbe));
    std::string out, error;
    ASSERT_TRUE(zr4rt::describe_disc(iso, out, error)) << error;

    char err[256];
    DiscPtr d(zr4_disc_open(iso.c_str(), err, sizeof err));
    Zr4Xbe* x = zr4_xbe_open(d.get(), err, sizeof err);
    ASSERT_NE(x, nullptr);
    Zr4XbeInfo info;
    zr4_xbe_info(x, &info);
    zr4_xbe_free(x);
    char expected[256];
    // Header values are printed as lower-case hex without padding; thunk, image and section count
    // depend on how the executable was written, so they are taken from the parsed info.
    std::snprintf(expected, sizeof expected,
                  "xbe: base=0x10000 entry=0x11010 thunk=0x%x tls=0x14100 stack_commit=0x20000 image=0x%x "
                  "title_id=0x4d530042 sections=%u imports=3",
                  info.thunk, info.image, info.sections);
    EXPECT_EQ(out, expected);

    EXPECT_FALSE(zr4rt::describe_disc(dir / "no.iso", out, error));
    // On failure the message starts with the disc path and a colon.
    EXPECT_EQ(error.rfind(dir / "no.iso" + ": ", 0), 0u);
}

TEST(LoadXbeTest, CopiesTheImageToItsBase) {
    ScratchDir dir;
    const std::string folder = dir / "disc";
    write_folder(folder, {{"default.xbe", zr4test::write_xbe(game_xbe())}});
    char err[256];
    DiscPtr d(zr4_disc_open(folder.c_str(), err, sizeof err));
    Zr4Xbe* x = zr4_xbe_open(d.get(), err, sizeof err);
    ASSERT_NE(x, nullptr) << err;

    // 64 MiB of RAM; if an earlier test made a window, this second init is ignored.
    zr4rt::mem::init(64u << 20);
    zr4rt::mem::PhysAlloc phys;
    phys.init();
    uint32_t len = 0;
    const uint8_t* image = zr4_xbe_image(x, &len);
    // load_xbe returns the first address past the image rounded up to whole pages, e.g. a length
    // of 0x4123 rounds to 0x5000.
    uint32_t end = zr4rt::load_xbe(x, phys);
    uint32_t size = (len + 4095) & ~4095u;
    EXPECT_EQ(end, kBase + size);
    EXPECT_EQ(std::memcmp(zr4_mem + kBase, image, len), 0);
    // The rest of the last page after the image must be zero.
    for (uint32_t i = len; i < size; ++i) ASSERT_EQ(zr4_mem[kBase + i], 0) << i;
    uint32_t phys_start = zr4rt::mem::translate(kBase);
    // The image fills one physical block of exactly the rounded size.
    EXPECT_EQ(phys.size_of(phys_start), size);
    // A byte of the block read through the RAM view matches the image, showing the base is mapped
    // onto that block.
    EXPECT_EQ(zr4_mem[zr4rt::mem::kRamView + phys_start + 0x1000], image[0x1000]);

    zr4rt::mem::PhysAlloc tiny;
    tiny.init(2 * 4096);
    // A two-page allocator cannot hold the image, and load_xbe returns 0xFFFFFFFF just as it does
    // for a null image.
    EXPECT_EQ(zr4rt::load_xbe(x, tiny), 0xFFFFFFFFu) << "not enough physical memory";
    EXPECT_EQ(zr4rt::load_xbe(nullptr, phys), 0xFFFFFFFFu) << "no image";
    zr4_xbe_free(x);

    // A damaged header whose base lies below the user range would map the image over the null page and
    // outside any region the allocator knows, where thread stacks could be placed over it.
    zr4test::XbeSpec low = game_xbe();
    // A base of 0x1000 with one code section at 0x2000.
    low.base = 0x1000;
    low.entry = 0x2010;
    low.tls_address = 0;
    low.sections = {{".text", 0x2000, 0x1000, bytes_of(0x100, 1)}};
    write_folder(dir / "low", {{"default.xbe", zr4test::write_xbe(low)}});
    DiscPtr low_disc(zr4_disc_open((dir / "low").c_str(), err, sizeof err));
    Zr4Xbe* low_xbe = zr4_xbe_open(low_disc.get(), err, sizeof err);
    ASSERT_NE(low_xbe, nullptr) << err;
    EXPECT_EQ(zr4rt::load_xbe(low_xbe, phys), 0xFFFFFFFFu) << "a base below 0x10000";
    // The refused image leaves nothing mapped where its section would have been.
    EXPECT_EQ(zr4rt::mem::translate(0x2000), zr4rt::mem::kNoPage);
    zr4_xbe_free(low_xbe);
}

}  // namespace
