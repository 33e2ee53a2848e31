// Reading the same game files through every disc layout: image files written by the test fixture
// writer (game partition alone and the three full-disc offsets, as sparse files) and an extracted folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "test_support.h"
#include "zr4/disc.h"
#include "zr4/xdvdfs.h"
#include "zr4test/xdvdfs_writer.h"

using namespace zr4;
using readers_test::pattern_bytes;
using readers_test::TempDir;

namespace {

// The fixture content every layout case writes and reads back. The paths use forward slashes and
// mixed case. Each file's bytes come from pattern_bytes with its own seed, so a read that returns
// a neighbouring file's data or a shifted range fails the byte comparison.
struct GameFiles {
    std::vector<zr4test::DiscFileSpec> files;
    std::vector<std::string> empty_dirs;
};

const GameFiles& game_files() {
    // The lambda runs once, on the first call, through static local initialisation. After that,
    // SetUp, file_bytes and the tests all share the same vector and the same byte contents.
    static const GameFiles files = [] {
        GameFiles g;
        g.files = {
            {"default.xbe", pattern_bytes(10000, 1)},
            {"media/music.bin", pattern_bytes(70000, 2)},  // spans many sectors
            {"media/Levels/level01.dat", pattern_bytes(2048, 3)},  // exactly one sector
            {"media/Levels/level02.dat", pattern_bytes(1, 4)},
            {"readme.txt", pattern_bytes(300, 5)},
        };
        // The writers receive "saves" separately because no file path implies a directory without
        // files. ListsDirectoriesWithSizes expects it as the fourth root entry, with an empty
        // listing.
        g.empty_dirs = {"saves"};
        return g;
    }();
    return files;
}

// Finds a file by exact match against the fixture spelling, so lookups are case-sensitive and use
// forward slashes. An unknown name throws instead of returning empty bytes, so a mistyped test
// path fails loudly rather than comparing against nothing.
const std::vector<uint8_t>& file_bytes(const std::string& path) {
    for (const auto& f : game_files().files) {
        if (f.path == path) return f.data;
    }
    throw std::logic_error("no such fixture file " + path);
}

// name serves as the test suffix, the PrintTo text and the source of the expected layout_name.
// folder chooses between write_disc_folder and write_xdvdfs_image. partition_offset is passed to
// the image writer and ignored for folders. expected is the layout open_disc must detect.
struct LayoutCase {
    const char* name;
    bool folder;
    uint64_t partition_offset;
    DiscLayout expected;
};

// OpensWithItsLayoutAndReadsEveryFile derives the expected layout name from these names. A
// non-folder case whose name starts with 'x' must report "xiso", and every other image case must
// report "redump".
const LayoutCase kLayouts[] = {
    {"xiso", false, zr4test::kXisoOffset, DiscLayout::xiso()},
    {"redump_18300000", false, zr4test::kRedumpOffsets[0], DiscLayout::redump(0x18300000)},
    {"redump_fd90000", false, zr4test::kRedumpOffsets[1], DiscLayout::redump(0xFD90000)},
    {"redump_2080000", false, zr4test::kRedumpOffsets[2], DiscLayout::redump(0x2080000)},
    {"folder", true, 0, DiscLayout::folder()},
};

// Without this overload, gtest prints a parameter as raw bytes in failure messages. With it, the
// case name is printed.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class EveryLayout : public ::testing::TestWithParam<LayoutCase> {
protected:
    // Each test gets a new temporary folder and a freshly written disc, so no test sees files or
    // open state left by another test.
    void SetUp() override {
        const LayoutCase& c = GetParam();
        if (c.folder) {
            host_path_ = dir_ / "game";
            zr4test::write_disc_folder(host_path_, game_files().files, game_files().empty_dirs);
        } else {
            host_path_ = dir_ / "game.iso";
            zr4test::write_xdvdfs_image(host_path_, game_files().files, c.partition_offset, game_files().empty_dirs);
        }
        auto disc = open_disc(host_path_);
        // A fatal failure in SetUp stops gtest from running the test body, so the tests never
        // dereference a null disc_.
        ASSERT_TRUE(disc.ok()) << disc_error_text(disc.error());
        disc_ = std::move(*disc);
    }

    // dir_ is declared before disc_, so disc_ is destroyed first. The disc is therefore closed
    // before TempDir's destructor removes the folder that holds its files.
    TempDir dir_;
    std::string host_path_;
    std::unique_ptr<Disc> disc_;
};

TEST_P(EveryLayout, OpensWithItsLayoutAndReadsEveryFile) {
    EXPECT_EQ(disc_->layout(), GetParam().expected);
    // This chooses "folder" for the folder case, "xiso" for the name starting with 'x', and
    // "redump" for the three full-disc offsets.
    EXPECT_STREQ(layout_name(disc_->layout()), GetParam().folder ? "folder" : GetParam().name[0] == 'x' ? "xiso" : "redump");
    for (const auto& f : game_files().files) {
        auto data = disc_->read_file(f.path);
        ASSERT_TRUE(data.ok()) << f.path << ": " << disc_error_text(data.error());
        EXPECT_EQ(*data, f.data) << f.path;
        auto size = disc_->metadata(f.path);
        ASSERT_TRUE(size.ok()) << f.path;
        EXPECT_EQ(*size, f.data.size()) << f.path;
    }
}

TEST_P(EveryLayout, PathFormsNameTheSameFile) {
    // Leading and trailing separators, doubled separators, backslashes and any letter case all
    // name the same root file.
    for (const char* path : {"default.xbe", "\\DEFAULT.XBE", "/default.xbe", "//Default.Xbe/", "\\\\default.XBE\\"}) {
        auto data = disc_->read_file(path);
        ASSERT_TRUE(data.ok()) << path << ": " << disc_error_text(data.error());
        EXPECT_EQ(*data, file_bytes("default.xbe")) << path;
    }
    // Mixes both separators and differs in case from the fixture spelling
    // "media/Levels/level01.dat" in every component.
    auto nested = disc_->read_file("MEDIA\\levels/LEVEL01.DAT");
    ASSERT_TRUE(nested.ok()) << disc_error_text(nested.error());
    EXPECT_EQ(*nested, file_bytes("media/Levels/level01.dat"));
}

TEST_P(EveryLayout, ReadAtStopsAtTheEndOfTheFile) {
    const auto& music = file_bytes("media/music.bin");
    std::vector<uint8_t> buffer(5000, 0xEE);

    // Inside the file, across sector boundaries.
    auto got = disc_->read_at("media/music.bin", 2040, buffer);
    ASSERT_TRUE(got.ok()) << disc_error_text(got.error());
    ASSERT_EQ(*got, buffer.size());
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), music.begin() + 2040));

    // A buffer longer than the rest returns the rest and leaves the tail of the buffer alone.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    // music.size() is 70000, so the read starts at 69900 and only 100 bytes remain.
    got = disc_->read_at("media/music.bin", music.size() - 100, buffer);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(*got, 100u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, music.end() - 100));
    // Byte 100 still holds the 0xEE fill. This shows read_at writes only the count it returns.
    EXPECT_EQ(buffer[100], 0xEE);

    // At and beyond the end.
    for (uint64_t offset : {uint64_t{music.size()}, uint64_t{music.size()} + 1, uint64_t{1} << 40, ~uint64_t{0}}) {
        got = disc_->read_at("media/music.bin", offset, buffer);
        ASSERT_TRUE(got.ok()) << offset << ": " << disc_error_text(got.error());
        EXPECT_EQ(*got, 0u) << offset;
    }

    // An empty buffer reads nothing.
    got = disc_->read_at("media/music.bin", 0, std::span<uint8_t>());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 0u);
}

TEST_P(EveryLayout, ListsDirectoriesWithSizes) {
    // Listing order differs between image tables and host folders, so entries are sorted by name
    // first. Byte order places default.xbe, media, readme.txt and saves at indices 0 to 3.
    auto sorted = [](std::vector<DirEntry> v) {
        std::sort(v.begin(), v.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
        return v;
    };
    auto root = disc_->read_dir("");
    ASSERT_TRUE(root.ok()) << disc_error_text(root.error());
    auto r = sorted(*root);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].name, "default.xbe");
    EXPECT_EQ(r[0].size, 10000u);
    EXPECT_FALSE(r[0].is_dir);
    EXPECT_EQ(r[1].name, "media");
    EXPECT_TRUE(r[1].is_dir);
    // A directory's listing size is 0 in every layout, including the folder. By contrast, metadata
    // on a folder directory returns the host size (see MetadataOfADirectory).
    EXPECT_EQ(r[1].size, 0u);
    EXPECT_EQ(r[2].name, "readme.txt");
    EXPECT_EQ(r[2].size, 300u);
    EXPECT_EQ(r[3].name, "saves");
    EXPECT_TRUE(r[3].is_dir);

    // The path differs from the stored "Levels" in case and carries slashes on both ends. It must
    // still resolve to the same directory.
    auto levels = disc_->read_dir("/media/LEVELS/");
    ASSERT_TRUE(levels.ok()) << disc_error_text(levels.error());
    auto l = sorted(*levels);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].name, "level01.dat");
    EXPECT_EQ(l[0].size, 2048u);
    EXPECT_EQ(l[1].name, "level02.dat");
    EXPECT_EQ(l[1].size, 1u);

    auto empty = disc_->read_dir("saves");
    ASSERT_TRUE(empty.ok()) << disc_error_text(empty.error());
    EXPECT_TRUE(empty->empty());

    // The root under every spelling of "no components".
    for (const char* path : {"/", "\\", "//\\"}) {
        auto again = disc_->read_dir(path);
        ASSERT_TRUE(again.ok()) << path;
        EXPECT_EQ(again->size(), 4u) << path;
    }
}

TEST_P(EveryLayout, MetadataOfADirectory) {
    auto size = disc_->metadata("media");
    ASSERT_TRUE(size.ok()) << disc_error_text(size.error());
    // For a folder, metadata reports the host's st_size for the directory. For an image, it
    // reports 0. The same call therefore gives a different result depending on the layout.
    if (GetParam().folder) {
        struct stat st {};
        ASSERT_EQ(::stat((host_path_ + "/media").c_str(), &st), 0);
        EXPECT_EQ(*size, static_cast<uint64_t>(st.st_size));
    } else {
        EXPECT_EQ(*size, 0u);
    }
}

TEST_P(EveryLayout, MissingPathsAreNotFoundWithThePathAsGiven) {
    for (const char* path : {"nothing.bin", "\\Media\\nothing", "media/Levels/nothing/deeper"}) {
        auto data = disc_->read_file(path);
        ASSERT_FALSE(data.ok()) << path;
        // The error text quotes the path exactly as the caller passed it, not a normalised form.
        // For example, "\\Media\\nothing" appears with its backslashes.
        EXPECT_EQ(disc_error_text(data.error()), std::string("'") + path + "' was not found on the disc");
    }
    // Through a file: an image finds no directory to look in; a folder asks the host to list a file.
    for (const char* path : {"readme.txt/inner", "media/Levels/level01.dat/x"}) {
        auto data = disc_->read_file(path);
        ASSERT_FALSE(data.ok()) << path;
        if (GetParam().folder) {
            // The folder case passes the host's errno text through, under the "could not read the
            // game data" prefix, instead of reporting not found.
            EXPECT_EQ(disc_error_text(data.error()), "could not read the game data: Not a directory") << path;
        } else {
            EXPECT_EQ(disc_error_text(data.error()), std::string("'") + path + "' was not found on the disc");
        }
    }
}

TEST_P(EveryLayout, ConcurrentReadsReturnTheRightBytes) {
    const auto& music = file_bytes("media/music.bin");
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Eight threads share one Disc. Each thread makes 200 reads into its own buffer.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> buffer(3000);
            for (int i = 0; i < 200; ++i) {
                // The offset is always below music.size(), so every read expects at least one
                // byte. For example, t=1 and i=1 give (7919 + 104729) % 70000 = 42648.
                const uint64_t offset = (uint64_t{static_cast<uint64_t>(t)} * 7919 + uint64_t(i) * 104729) % music.size();
                // The mixed-case path makes every read go through name resolution as well as the
                // byte copy.
                auto got = disc_->read_at("Media/Music.bin", offset, buffer);
                if (!got.ok()) {
                    ++failures;
                    continue;
                }
                // For offset 42648, 70000 - 42648 = 27352 bytes remain, so the expected count is
                // the full 3000. Only offsets past 67000 expect a shorter read.
                const size_t expect = std::min<size_t>(buffer.size(), music.size() - offset);
                if (*got != expect || !std::equal(buffer.begin(), buffer.begin() + expect, music.begin() + offset)) {
                    // Failures are counted rather than asserted inside the worker threads. The
                    // checks run on the test thread after every thread has been joined.
                    ++mismatches;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

// The name generator turns each case name into the test suffix. Names must stay letters, digits
// and underscores, which is why the offsets are written in hex without "0x".
INSTANTIATE_TEST_SUITE_P(Readers, EveryLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// An image long enough for the full-disc rows but with its descriptor at 0x10000 is a partition image.
TEST(OpenDisc, PartitionDescriptorWinsOverLaterRows) {
    TempDir dir;
    const std::string path = dir / "both.iso";
    // A full-disc image at the 0x2080000 offset, whose first 0x10000 + 2048 bytes also carry a partition.
    zr4test::write_xdvdfs_image(path, {{"default.xbe", pattern_bytes(100, 9)}}, zr4test::kRedumpOffsets[2]);
    {
        auto full = open_disc(path);
        ASSERT_TRUE(full.ok());
        EXPECT_EQ((*full)->layout(), DiscLayout::redump(0x2080000));
    }
    auto partition = zr4test::build_xdvdfs_partition({{"default.xbe", pattern_bytes(50, 10)}});
    // The new partition must end before 0x2080000. Otherwise it would overwrite the full-disc
    // partition, and the file would no longer hold both descriptors.
    ASSERT_LT(partition.size(), 0x2080000u);
    {
        // Opening with in|out keeps the file's length and contents. Only the leading bytes are
        // replaced by the partition image.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char*>(partition.data()), static_cast<std::streamsize>(partition.size()));
    }
    auto disc = open_disc(path);
    ASSERT_TRUE(disc.ok());
    // Both descriptors are now present, and the one at 0x10000 wins. The 50-byte file with seed 10
    // proves the reader used the new partition and not the redump one.
    EXPECT_EQ((*disc)->layout(), DiscLayout::xiso());
    auto data = (*disc)->read_file("default.xbe");
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(*data, pattern_bytes(50, 10));
}

// An image reached through a block device (here a loop device over an image file, as a drive or a
// mounted image gives one): its length comes from the device, whose status reports no size.
TEST(OpenDisc, ReadsAnImageThroughABlockDevice) {
    TempDir dir;
    const std::string path = dir / "game.iso";
    zr4test::write_xdvdfs_image(path, {{"default.xbe", pattern_bytes(5000, 11)}}, zr4test::kRedumpOffsets[2]);
    const int image = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(image, 0);
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    // A missing /dev/loop-control or a failed request leaves number at -1. The device is then
    // never opened, and the test is skipped below.
    const int number = control >= 0 ? ::ioctl(control, LOOP_CTL_GET_FREE) : -1;
    if (control >= 0) ::close(control);
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = number >= 0 ? ::open(device.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // Attaching usually needs privileges. When attaching fails, the test closes every descriptor
    // it opened and skips instead of failing.
    if (loop < 0 || ::ioctl(loop, LOOP_SET_FD, image) != 0) {
        if (loop >= 0) ::close(loop);
        ::close(image);
        GTEST_SKIP() << "no loop device can be attached here";
    }
    loop_info64 info{};
    // The status is set after the backing file is attached. The return value of the next ioctl is
    // not checked.
    info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;  // detached when the last descriptor closes
    ::ioctl(loop, LOOP_SET_STATUS64, &info);
    ::close(image);
    {
        // Only the device path reaches open_disc. The layout must therefore be detected from bytes
        // read through the block device.
        auto disc = open_disc(device);
        ASSERT_TRUE(disc.ok()) << disc_error_text(disc.error());
        EXPECT_EQ((*disc)->layout(), DiscLayout::redump(0x2080000));
        auto data = (*disc)->read_file("default.xbe");
        ASSERT_TRUE(data.ok()) << disc_error_text(data.error());
        EXPECT_EQ(*data, pattern_bytes(5000, 11));
        std::vector<uint8_t> tail(100);
        // The file is 5000 bytes long, so a 100-byte read at 4950 returns the last 50 bytes.
        auto got = (*disc)->read_at("default.xbe", 4950, tail);
        ASSERT_TRUE(got.ok()) << disc_error_text(got.error());
        EXPECT_EQ(*got, 50u);
    }
    ::ioctl(loop, LOOP_CLR_FD, 0);
    ::close(loop);
}

// ---------------------------------------------------------------------------------------------
// Extracted folders

TEST(FolderDisc, ExactNameWinsOverACaseInsensitiveMatch) {
    // This relies on a case-sensitive host filesystem that can hold Default.xbe and default.xbe
    // side by side.
    TempDir dir;
    readers_test::write_file(dir / "game/Default.xbe", {1, 1, 1});
    readers_test::write_file(dir / "game/default.xbe", {2, 2});
    auto disc = open_disc(dir / "game");
    ASSERT_TRUE(disc.ok());
    // An exact match takes precedence. Each spelling gets its own file, not whichever one a
    // case-insensitive search reaches first.
    auto exact = (*disc)->read_file("default.xbe");
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(*exact, (std::vector<uint8_t>{2, 2}));
    auto other = (*disc)->read_file("Default.xbe");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(*other, (std::vector<uint8_t>{1, 1, 1}));
}

TEST(FolderDisc, UpperCaseFilesAreFoundByAnySpelling) {
    TempDir dir;
    readers_test::write_file(dir / "game/DEFAULT.XBE", {7, 7});
    readers_test::write_file(dir / "game/MEDIA/Sub/File.Bin", {1, 2, 3, 4, 5});
    auto disc = open_disc(dir / "game");
    ASSERT_TRUE(disc.ok()) << disc_error_text(disc.error());
    EXPECT_EQ((*disc)->layout(), DiscLayout::folder());
    auto xbe = (*disc)->read_file("default.xbe");
    ASSERT_TRUE(xbe.ok());
    EXPECT_EQ(*xbe, (std::vector<uint8_t>{7, 7}));
    std::vector<uint8_t> buffer(10);
    // Offset 3 in the 5-byte File.Bin leaves the bytes {4, 5}. Because the buffer has 10 bytes,
    // the read returns 2.
    auto got = (*disc)->read_at("\\media\\SUB\\file.bin", 3, buffer);
    ASSERT_TRUE(got.ok()) << disc_error_text(got.error());
    ASSERT_EQ(*got, 2u);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(buffer[1], 5);
    // resolve_folder_path returns the host's actual spelling of each component, not the guest's.
    auto resolved = resolve_folder_path(dir / "game", "media/sub/FILE.BIN");
    ASSERT_TRUE(resolved.ok());
    EXPECT_EQ(*resolved, dir / "game/MEDIA/Sub/File.Bin");
    // "\\/" contains only separators, so it resolves to the disc folder itself.
    auto root = resolve_folder_path(dir / "game", "\\/");
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, dir / "game");
}

// A guest path must not reach outside the disc folder, however it is spelled.
TEST(FolderDisc, GuestPathsStayInsideTheFolder) {
    TempDir dir;
    readers_test::write_file(dir / "game/default.xbe", {1});
    readers_test::write_file(dir / "game/media/a.bin", {2});
    readers_test::write_file(dir / "secret.txt", {'s', 'e', 'c', 'r', 'e', 't'});
    auto opened = open_disc(dir / "game");
    ASSERT_TRUE(opened.ok());
    const Disc& disc = **opened;
    // The explicit length of 4 keeps the embedded NUL in the string. A C string would end at "..".
    const std::string sneaky_nul = std::string("..\0x", 4) + "/secret.txt";
    // Components "." and ".." are rejected everywhere, not just where they would climb above the
    // folder. For example, "./default.xbe" names a real file and is still NotFound.
    for (const std::string& path : {std::string("../secret.txt"), std::string("..\\secret.txt"),
                                    std::string("media/../../secret.txt"), std::string("./default.xbe"),
                                    std::string("media/./a.bin"), std::string("/../game/default.xbe"),
                                    sneaky_nul}) {
        auto data = disc.read_file(path);
        ASSERT_FALSE(data.ok()) << path;
        EXPECT_EQ(data.error().kind, DiscError::Kind::NotFound) << path;
        EXPECT_EQ(disc_error_text(data.error()), "'" + path + "' was not found on the disc");
        std::vector<uint8_t> buffer(16);
        EXPECT_FALSE(disc.read_at(path, 0, buffer).ok()) << path;
        EXPECT_FALSE(disc.metadata(path).ok()) << path;
    }
    // read_dir rejects the same components, including "../game", which leads back to the disc
    // folder itself.
    for (const char* path : {"..", ".", "media/..", "../game"}) {
        auto listing = disc.read_dir(path);
        ASSERT_FALSE(listing.ok()) << path;
        EXPECT_EQ(listing.error().kind, DiscError::Kind::NotFound) << path;
    }
    // The same names on an image are ordinary names that no entry carries.
    auto image_path = dir / "game.iso";
    // On an image, ".." is an ordinary name. No table entry carries it, so the result is NotFound
    // without any special rule.
    zr4test::write_xdvdfs_image(image_path, {{"default.xbe", {1}}});
    auto image = open_disc(image_path);
    ASSERT_TRUE(image.ok());
    auto up = (*image)->read_file("../default.xbe");
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error().kind, DiscError::Kind::NotFound);
}

TEST(FolderDisc, ListingReportsEntriesThemselves) {
    TempDir dir;
    readers_test::write_file(dir / "game/default.xbe", {1, 2, 3});
    std::filesystem::create_directory(dir / "game/sub");
    // The link target is relative, so it resolves against the link's own directory, game/.
    std::filesystem::create_symlink("default.xbe", dir / "game/link.xbe");
    auto disc = open_disc(dir / "game");
    ASSERT_TRUE(disc.ok());
    auto listing = (*disc)->read_dir("");
    ASSERT_TRUE(listing.ok()) << disc_error_text(listing.error());
    ASSERT_EQ(listing->size(), 3u);
    for (const DirEntry& e : *listing) {
        if (e.name == "sub") {
            EXPECT_TRUE(e.is_dir);
            EXPECT_EQ(e.size, 0u);
        } else if (e.name == "default.xbe") {
            EXPECT_FALSE(e.is_dir);
            EXPECT_EQ(e.size, 3u);
        } else {
            EXPECT_EQ(e.name, "link.xbe");
            EXPECT_FALSE(e.is_dir);
            // The listing describes the link itself. Its size is the 11 bytes of its target text,
            // and it is not a directory.
            EXPECT_EQ(e.size, std::string("default.xbe").size());  // the link's own size
        }
    }
    // Reading through the link follows it.
    auto data = (*disc)->read_file("LINK.XBE");
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(*data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(SplitDiscPath, DropsEmptyComponentsAndKeepsDots) {
    // Both separator characters split the path, and empty components are dropped. A path made only
    // of separators gives an empty list, which is the root.
    EXPECT_EQ(split_disc_path(""), std::vector<std::string>{});
    EXPECT_EQ(split_disc_path("\\/\\"), std::vector<std::string>{});
    // "." and ".." survive splitting. The folder reader rejects them afterwards, and images treat
    // them as plain names.
    EXPECT_EQ(split_disc_path("//a\\\\b/./..//c\\"), (std::vector<std::string>{"a", "b", ".", "..", "c"}));
}

}  // namespace
