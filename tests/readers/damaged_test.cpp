// Damaged and hostile inputs: every one must end in the exact message the user will see, never in a
// crash or an over-read. Disc images and executables here are put together byte by byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "test_support.h"
#include "zr4/disc.h"
#include "zr4/text.h"
#include "zr4/xbe.h"
#include "zr4/xdvdfs.h"

using namespace zr4;
using readers_test::CraftedImage;
using readers_test::dir_entry;
using readers_test::put_u16;
using readers_test::put_u32;
using readers_test::TempDir;

namespace {

// Builds damaged disc images and executables byte by byte and checks that each kind of damage ends
// in exactly the text disc_error_text or xbe_error_text gives the user. healthy_image is the
// baseline every image case damages. run_on_image writes it to a temporary file, opens it and runs
// one read, turning both open and read failures into one comparable string. Cases that could block
// or allocate without bound run through bounded_in_child, a forked child with memory and time
// limits. Separate tests cover the directory-table walker's order, lossy text decoding and the
// hand-built MiniXbe executable.
constexpr uint32_t kRoot = CraftedImage::kRootSector;
// The prefix shared by every damage message, so cases can append only the specific reason.
constexpr std::string_view kDamaged = "the disc image is damaged or truncated: ";

// A healthy image: root table at sector 33 holding "a.bin" (sector 34, 100 bytes) and directory "dir"
// (its table at sector 35 holds "x.txt", sector 36, 5 bytes).
CraftedImage healthy_image() {
    // 0x12800 bytes is 37 sectors of 2048, so sector 36, which holds x.txt, is the last sector of
    // the image. dir_entry takes the two subtree offsets in 4-byte units first, so a.bin's right
    // subtree at 8 is "dir".
    CraftedImage img(0x12800);
    img.descriptor(kRoot, 64);
    img.entry(kRoot, 0, dir_entry(0, 8, 34, 100, false, "a.bin"));
    img.entry(kRoot, 8, dir_entry(0, 0, 35, 2048, true, "dir"));
    img.entry(35, 0, dir_entry(0, 0, 36, 5, false, "x.txt"));
    img.put(34 * 2048, readers_test::pattern_bytes(100, 1));
    img.put(36 * 2048, {'h', 'e', 'l', 'l', 'o'});
    return img;
}

std::string run_on_image(const TempDir& dir, const CraftedImage& img,
                         const std::function<std::string(const Disc&)>& operation) {
    // Every case rewrites the same file in the shared TempDir, so cases never see each other's
    // images.
    const std::string path = dir / "crafted.iso";
    readers_test::write_file(path, img.bytes);
    auto disc = open_disc(path);
    // An open failure becomes message text too, so the caller compares one string whatever step
    // failed.
    if (!disc.ok()) return disc_error_text(disc.error());
    return operation(**disc);
}

template <typename T>
std::string outcome(const Result<T, DiscError>& r) {
    return r.ok() ? std::string("ok") : disc_error_text(r.error());
}

std::function<std::string(const Disc&)> read_dir_op(std::string path) {
    return [path](const Disc& d) { return outcome(d.read_dir(path)); };
}
std::function<std::string(const Disc&)> read_file_op(std::string path) {
    return [path](const Disc& d) { return outcome(d.read_file(path)); };
}
std::function<std::string(const Disc&)> read_at_op(std::string path, uint64_t offset) {
    return [path, offset](const Disc& d) {
        // A 64-byte buffer, so read_at asks for bytes that may lie past the image even when the
        // offset itself is in range.
        std::vector<uint8_t> buffer(64);
        return outcome(d.read_at(path, offset, buffer));
    };
}

struct ImageCase {
    const char* what;
    std::function<void(CraftedImage&)> damage;
    std::function<std::string(const Disc&)> operation;
    std::string expected;
};

TEST(DamagedDisc, EveryDamageHasItsMessage) {
    const std::vector<ImageCase> cases = {
        {"healthy image reads", [](CraftedImage&) {}, read_file_op("DIR\\X.TXT"), "ok"},
        {"root table runs past the end",
         [](CraftedImage& i) { i.descriptor(kRoot, 0x2001); }, read_dir_op(""),
         std::string(kDamaged) + "directory lies beyond the end of the image"},
        {"root sector far beyond the image (sum saturates)",
         [](CraftedImage& i) { i.descriptor(0xFFFFFFFF, 0xFFFFFFFF); }, read_file_op("a.bin"),
         std::string(kDamaged) + "directory lies beyond the end of the image"},
        {"subdirectory table beyond the image",
         [](CraftedImage& i) { i.entry(kRoot, 8, dir_entry(0, 0, 0x7FFF, 2048, true, "dir")); }, read_dir_op("dir"),
         std::string(kDamaged) + "directory lies beyond the end of the image"},
        {"two entries pointing at each other",
         [](CraftedImage& i) {
             // a.bin's left subtree points at "b" (unit 8), b's right at "c" (unit 12) and c's
             // left back at b, so the walk cycles b, c, b.
             i.entry(kRoot, 0, dir_entry(8, 0, 34, 100, false, "a.bin"));
             i.entry(kRoot, 8, dir_entry(0, 12, 34, 1, false, "b"));
             i.entry(kRoot, 12, dir_entry(8, 0, 34, 1, false, "c"));
         },
         read_dir_op(""), std::string(kDamaged) + "directory tree contains a loop"},
        {"entry pointing at itself",
         [](CraftedImage& i) { i.entry(kRoot, 8, dir_entry(8, 0, 35, 2048, true, "dir")); },
         read_file_op("zzz"), std::string(kDamaged) + "directory tree contains a loop"},
        {"subtree offset past the table",
         [](CraftedImage& i) { i.entry(kRoot, 0, dir_entry(0, 100, 34, 100, false, "a.bin")); }, read_dir_op("/"),
         std::string(kDamaged) + "directory entry out of bounds"},
        {"table too small for one entry",
         [](CraftedImage& i) { i.descriptor(kRoot, 13); }, read_dir_op(""),
         std::string(kDamaged) + "directory entry out of bounds"},
        {"entry header runs past the end of the table",
         [](CraftedImage& i) { i.entry(kRoot, 0, dir_entry(0, 13, 34, 100, false, "a.bin")); }, read_dir_op(""),
         std::string(kDamaged) + "directory entry out of bounds"},
        // "dir" at byte 32 (offset 8 in dwords): its 14-byte header and 3-byte name end at byte 49 of the table.
        {"last name ends exactly at the end of the table", [](CraftedImage& i) { i.descriptor(kRoot, 49); },
         read_file_op("DIR\\X.TXT"), "ok"},
        {"last name one byte past the end of the table", [](CraftedImage& i) { i.descriptor(kRoot, 48); },
         read_dir_op(""), std::string(kDamaged) + "directory entry name out of bounds"},
        {"name runs past the table",
         [](CraftedImage& i) { i.bytes[size_t{kRoot} * 2048 + 32 + 13] = 200; }, read_dir_op(""),
         std::string(kDamaged) + "directory entry name out of bounds"},
        {"file data past the image (read_file names the path as given)",
         [](CraftedImage& i) { i.entry(kRoot, 0, dir_entry(0, 8, 34, 0x100000, false, "a.bin")); },
         read_file_op("\\A.BIN"), std::string(kDamaged) + "'\\A.BIN' extends past the end of the image"},
        {"file sector past the image",
         [](CraftedImage& i) { i.entry(kRoot, 0, dir_entry(0, 8, 0xFFFFFFFF, 0xFFFFFFFF, false, "a.bin")); },
         read_file_op("a.bin"), std::string(kDamaged) + "'a.bin' extends past the end of the image"},
        {"read_at of data past the image",
         [](CraftedImage& i) { i.entry(kRoot, 0, dir_entry(0, 8, 34, 0x100000, false, "a.bin")); },
         read_at_op("a.bin", 0x2000), std::string(kDamaged) + "data extends past the end of the image"},
        {"read_at at the very end is fine even when the data is not",
         [](CraftedImage& i) { i.entry(kRoot, 0, dir_entry(0, 8, 34, 0x100000, false, "a.bin")); },
         read_at_op("a.bin", 0x100000), "ok"},
        {"magic only at the start of the descriptor",
         [](CraftedImage& i) { i.descriptor(kRoot, 64, false); }, read_dir_op(""),
         "this does not look like an Xbox disc image or game folder"},
        {"file shorter than the descriptor sector",
         [](CraftedImage& i) { i.bytes.resize(0x107FF); }, read_dir_op(""),
         "this does not look like an Xbox disc image or game folder"},
        {"file of nothing",
         [](CraftedImage& i) { i.bytes.clear(); }, read_dir_op(""),
         "this does not look like an Xbox disc image or game folder"},
        {"path through a file", [](CraftedImage&) {}, read_file_op("a.bin/more"),
         "'a.bin/more' was not found on the disc"},
        {"read_file of a directory", [](CraftedImage&) {}, read_file_op("/dir/"), "'/dir/' was not found on the disc"},
        {"read_at of a directory", [](CraftedImage&) {}, read_at_op("dir", 0), "'dir' was not found on the disc"},
        {"read_dir of a file", [](CraftedImage&) {}, read_dir_op("dir\\x.txt"),
         "'dir\\x.txt' was not found on the disc"},
    };
    // Each case gets a fresh healthy_image, so damage never carries over to the next case.
    TempDir dir;
    for (const ImageCase& c : cases) {
        CraftedImage img = healthy_image();
        c.damage(img);
        EXPECT_EQ(run_on_image(dir, img, c.operation), c.expected) << c.what;
    }
}

// No real file is long enough to push a data position past 2^64; the guard is checked where it lives.
TEST(DamagedDisc, DataPositionsThatWouldWrapAreRejected) {
    const std::string overflow = std::string(kDamaged) + "offset overflow";
    const uint64_t max = ~uint64_t{0};
    auto text = [](const Result<uint64_t, DiscError>& r) { return r.ok() ? "ok" : disc_error_text(r.error()); };
    // The returned position is the first argument plus the second times 2048 plus the third.
    // Adding the fourth gives an end that may equal the fifth but not pass it. Here max-0x1000 +
    // 2*2048 = max, and adding 1 wraps.
    EXPECT_EQ(text(locate_file_data(max - 0x1000, 2, 0, 1, max)), overflow);
    // max-10 + 5 + 6 would be max+1, so the wrap is reported as overflow rather than as data past
    // the end.
    EXPECT_EQ(text(locate_file_data(max - 10, 0, 5, 6, max)), overflow);
    EXPECT_EQ(text(locate_file_data(0, 1, max - 100, 1, max)), overflow);
    EXPECT_EQ(text(locate_file_data(max - 10, 0, 5, 5, max)), "ok");
    // 0x18300000 + 2048 + 10 + 20 ends one byte past a limit of +29, while +30 is accepted in the
    // next call.
    EXPECT_EQ(text(locate_file_data(0x18300000, 1, 10, 20, 0x18300000 + 2048 + 29)),
              std::string(kDamaged) + "data extends past the end of the image");
    auto inside = locate_file_data(0x18300000, 1, 10, 20, 0x18300000 + 2048 + 30);
    ASSERT_TRUE(inside.ok());
    EXPECT_EQ(*inside, 0x18300000u + 2048 + 10);
}

// Runs `body` in a child process limited to 1 GiB of address space and 10 seconds; true when it
// returned true. A reader that blocks forever or allocates without bound fails the test instead of
// stalling it or exhausting the machine.
bool bounded_in_child(const std::function<bool()>& body) {
    // On fork failure the function returns false, so the calling test fails rather than running
    // the body unbounded.
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // 1 GiB of address space. An allocation beyond it throws in the child, and the alarm's
        // SIGALRM kills a child still running after 10 seconds, which fails the WIFEXITED check
        // below.
        const rlimit limit{1ull << 30, 1ull << 30};
        ::setrlimit(RLIMIT_AS, &limit);
        ::alarm(10);
        bool passed = false;
        try {
            // Any failure inside the body has to come back as false or as an exit code, because
            // EXPECT results in the child never reach the parent's test runner.
            passed = body();
        } catch (...) {  // std::bad_alloc, above all; the child must never return into the test runner
        }
        ::_exit(passed ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A table may claim up to 4 GiB, but a walk never reaches past its first 256 KiB; a damaged image
// that claims a huge root table (sparse, so it costs no disk) must still read like a healthy one.
TEST(DamagedDisc, HugeTableSizeReadsOnlyWhatTheWalkReaches) {
    TempDir dir;
    for (const uint32_t root_size : {0xFFFFF000u, 0x80000000u}) {
        CraftedImage img = healthy_image();
        img.descriptor(kRoot, root_size);
        const std::string path = dir / "huge-table.iso";
        readers_test::write_file(path, img.bytes);
        // Truncate extends the file sparsely, so the claimed table lies inside the file yet takes
        // no disk. With kRoot at 33 the length is 33*2048 plus the claimed size, which fits in a
        // 64-bit off_t.
        ASSERT_EQ(::truncate(path.c_str(), off_t{kRoot} * 2048 + root_size), 0);
        EXPECT_TRUE(bounded_in_child([&] {
            auto disc = open_disc(path);
            if (!disc.ok()) return false;
            auto listing = (*disc)->read_dir("");
            auto file = (*disc)->read_file("DIR\\X.TXT");
            // Two entries, a.bin and dir, as in the healthy image, whatever size the root claims.
            return listing.ok() && listing->size() == 2 && file.ok() &&
                   *file == std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'};
        })) << "root table of " << root_size << " bytes";
    }
}

// In an extracted folder, a FIFO or a device is no disc file, and a FIFO is no disc image: it must be
// refused, not waited on (a FIFO without a writer blocks the open) or read forever (/dev/zero).
TEST(DamagedDisc, FolderFifosAndDevicesAreRefused) {
    TempDir dir;
    const std::string not_xbox = "this does not look like an Xbox disc image or game folder";
    // The trailing "Invalid argument" is the system's error text attached to the refusal.
    const std::string refused = "could not read the game data: not a regular file: Invalid argument";
    std::filesystem::create_directories(dir / "fifo-xbe");
    ASSERT_EQ(::mkfifo((dir / "fifo-xbe/default.xbe").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "zero-xbe");
    // A symlink to /dev/zero would read forever if followed as a regular file.
    std::filesystem::create_symlink("/dev/zero", dir / "zero-xbe/default.xbe");
    readers_test::write_file(dir / "game/default.xbe", {1});
    ASSERT_EQ(::mkfifo((dir / "game/movie.bik").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "game/zero.bin");
    // The image path itself is a FIFO with no writer, so a plain open of it would block.
    ASSERT_EQ(::mkfifo((dir / "image.iso").c_str(), 0600), 0);

    struct Case {
        const char* what;
        std::string folder;
        std::function<std::string(const Disc&)> operation;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"default.xbe is a FIFO", dir / "fifo-xbe", read_dir_op(""), not_xbox},
        {"default.xbe is /dev/zero", dir / "zero-xbe", read_dir_op(""), not_xbox},
        {"read_file of a FIFO", dir / "game", read_file_op("MOVIE.BIK"), refused},
        {"read_at of a FIFO", dir / "game", read_at_op("movie.bik", 0), refused},
        {"read_file of /dev/zero", dir / "game", read_file_op("zero.bin"), refused},
        {"read_at of /dev/zero", dir / "game", read_at_op("zero.bin", 0), refused},
        {"a regular file still reads", dir / "game", read_file_op("DEFAULT.XBE"), "ok"},
        {"the image path itself is a FIFO", dir / "image.iso", read_dir_op(""), not_xbox},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(bounded_in_child([&] {
            auto disc = open_disc(c.folder);
            const std::string got = disc.ok() ? c.operation(**disc) : disc_error_text(disc.error());
            // The child prints what it got, because only its exit status reaches the parent.
            if (got != c.expected) std::fprintf(stderr, "%s: got \"%s\"\n", c.what, got.c_str());
            return got == c.expected;
        })) << c.what;
    }
}

TEST(DamagedDisc, HostFailuresAreIoErrors) {
    TempDir dir;
    auto missing = open_disc(dir / "nothing-here.iso");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, DiscError::Kind::Io);
    EXPECT_EQ(disc_error_text(missing.error()),
              "could not read the game data: No such file or directory");

    // An image that shrinks after opening: its tables are now past the end of the file.
    const std::string path = dir / "shrinking.iso";
    readers_test::write_file(path, healthy_image().bytes);
    auto disc = open_disc(path);
    ASSERT_TRUE(disc.ok());
    // 0x10800 is exactly 33 sectors, so the root table at sector 33 now lies wholly past the end.
    // The failure shows up as a host read error, not as a damage message.
    ASSERT_EQ(::truncate(path.c_str(), 0x10800), 0);
    auto listing = (*disc)->read_dir("");
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(listing.error().kind, DiscError::Kind::Io);
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(disc_error_text(listing.error()).rfind("could not read the game data: ", 0), 0u);

    // A folder without a readable default.xbe is not a game folder.
    std::filesystem::create_directories(dir / "empty");
    auto empty = open_disc(dir / "empty");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(disc_error_text(empty.error()), "this does not look like an Xbox disc image or game folder");
    // A directory named default.xbe is no readable default.xbe, so the folder is refused as
    // NotXbox.
    std::filesystem::create_directories(dir / "dirxbe/default.xbe");
    auto dir_xbe = open_disc(dir / "dirxbe");
    ASSERT_FALSE(dir_xbe.ok());
    EXPECT_EQ(dir_xbe.error().kind, DiscError::Kind::NotXbox);

    // Listing through a file in a folder fails at the host.
    readers_test::write_file(dir / "game/default.xbe", {1});
    auto folder = open_disc(dir / "game");
    ASSERT_TRUE(folder.ok());
    auto through = (*folder)->read_dir("default.xbe/inner");
    ASSERT_FALSE(through.ok());
    EXPECT_EQ(through.error().kind, DiscError::Kind::Io);
    EXPECT_EQ(disc_error_text(through.error()), "could not read the game data: Not a directory");
}

// The walker's order and its handling of padding and unused subtree markers.
TEST(DirectoryTable, PreOrderWithPaddingAndMarkers) {
    // root "m" (left -> "c" at 8, right -> "t" at 16); "c" has left "a" at 24 and right 0xFFFF (none);
    // "t" has left 0 (none) and right padding at 32.
    std::vector<uint8_t> table(2048, 0xFF);
    // Offsets are in 4-byte units, matching the subtree fields of dir_entry. The table starts as
    // all 0xFF, which the walker takes as padding.
    auto place = [&](uint16_t unit, const std::vector<uint8_t>& e) { std::memcpy(table.data() + unit * 4, e.data(), e.size()); };
    // Offset 0 is the root, so as a child offset it means none. Otherwise "t"'s left of 0 would
    // walk back to "m" forever.
    place(0, dir_entry(8, 16, 40, 2048, true, "m"));
    place(8, dir_entry(24, 0xFFFF, 41, 10, false, "c"));
    place(16, dir_entry(0, 32, 42, 20, false, "t"));
    place(24, dir_entry(0, 0, 43, 30, false, "a"));
    auto walked = walk_directory_table(table);
    ASSERT_TRUE(walked.ok()) << disc_error_text(walked.error());
    std::vector<std::string> names;
    for (const auto& e : *walked) names.push_back(e.name);
    // Pre-order, left before right: m, then c with its left a, then t. c's 0xFFFF and t's padding
    // at unit 32 add nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"m", "c", "a", "t"}));
    EXPECT_TRUE((*walked)[0].is_dir);
    EXPECT_EQ((*walked)[0].sector, 40u);
    EXPECT_EQ((*walked)[3].size, 20u);

    // A padding root lists as empty; so does an empty table.
    std::vector<uint8_t> padding(2048, 0xFF);
    auto none = walk_directory_table(padding);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    auto nothing = walk_directory_table({});
    ASSERT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing->empty());

    // Through a disc, the listing keeps the table's order.
    TempDir dir;
    // 0x13000 bytes is 38 sectors, enough for the one-sector table at kRoot.
    CraftedImage img(0x13000);
    img.descriptor(kRoot, 2048);
    img.put(size_t{kRoot} * 2048, table);
    const std::string path = dir / "order.iso";
    readers_test::write_file(path, img.bytes);
    auto disc = open_disc(path);
    ASSERT_TRUE(disc.ok());
    auto listing = (*disc)->read_dir("");
    ASSERT_TRUE(listing.ok()) << disc_error_text(listing.error());
    std::vector<std::string> listed;
    for (const auto& e : *listing) listed.push_back(e.name);
    EXPECT_EQ(listed, names);
    EXPECT_EQ((*listing)[0].size, 0u);  // a directory lists with size 0 whatever its table size
    EXPECT_EQ((*listing)[1].size, 10u);
}

// Names decoded from the disc: invalid UTF-8 becomes U+FFFD, case folding touches ASCII only.
TEST(DirectoryTable, NamesAreDecodedAndMatchedByAsciiCase) {
    TempDir dir;
    CraftedImage img(0x12000);
    img.descriptor(kRoot, 64);
    // Both entries point at sector 34, with sizes 1 and 2, so each read_file has data to succeed
    // on.
    img.entry(kRoot, 0, dir_entry(0, 8, 34, 1, false, std::string("bad\xFF", 4)));
    img.entry(kRoot, 8, dir_entry(0, 0, 34, 2, false, "\xC3\x89t\xC3\xA9.TXT"));  // "Été.TXT"
    img.put(34 * 2048, {0x42, 0x43});
    const std::string path = dir / "names.iso";
    readers_test::write_file(path, img.bytes);
    auto disc = open_disc(path);
    ASSERT_TRUE(disc.ok());
    auto listing = (*disc)->read_dir("");
    ASSERT_TRUE(listing.ok());
    ASSERT_EQ(listing->size(), 2u);
    EXPECT_EQ((*listing)[0].name, "bad\xEF\xBF\xBD");
    // The decoded name, with U+FFFD in place of the bad byte, is what lookups match, and "BAD"
    // finds "bad" by ASCII folding.
    EXPECT_TRUE((*disc)->read_file("BAD\xEF\xBF\xBD").ok());
    EXPECT_TRUE((*disc)->read_file("\xC3\x89t\xC3\xA9.txt").ok());
    // The uppercase É in the stored name, described in the existing comment above, is matched by
    // the query only when the query spells it the same way.
    EXPECT_FALSE((*disc)->read_file("\xC3\xA9t\xC3\xA9.txt").ok());  // é is not folded to É
}

TEST(TextDecoding, InvalidPiecesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case { std::string in, out; };
    const Case utf8[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\x80" "b", "a" + r + "b"},
        {"\xC0\xAF", r + r},                      // overlong
        {"\xED\xA0\x80", r + r + r},              // encoded surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
        {"\xE2\x82", r},                          // truncated at the end: one replacement
        {"\xE2\x82" "x", r + "x"},
        {"\xF0\x9F\x98", r},
        {"\xFF\xFE", r + r},
    };
    for (const Case& c : utf8) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;

    const uint16_t pair[] = {'A', 0xD83D, 0xDE00, 'B'};
    // A high and a low surrogate combine into one four-byte UTF-8 sequence between A and B.
    EXPECT_EQ(utf16_lossy(pair, 4), "A\xF0\x9F\x98\x80" "B");
    const uint16_t lone_high[] = {0xD83D, 'x'};
    EXPECT_EQ(utf16_lossy(lone_high, 2), r + "x");
    const uint16_t lone_low[] = {0xDE00, 0xD83D};
    // A low surrogate first and a high one with nothing after it each become their own
    // replacement.
    EXPECT_EQ(utf16_lossy(lone_low, 2), r + r);
    const uint16_t bmp[] = {0x00E9, 0x4E2D};
    // Two code units below the surrogate range encode as two and three bytes.
    EXPECT_EQ(utf16_lossy(bmp, 2), "\xC3\xA9\xE4\xB8\xAD");
}

// ---------------------------------------------------------------------------------------------
// Executables

// A small well-formed executable laid out by hand: header area 0x400 bytes (certificate at 0x180,
// section headers at 0x240, names at 0x300, one library version at 0x320), ".text" at base+0x1000
// (raw 0x400, 0x100 bytes, holding the kernel thunk table at base+0x1080) and ".data" at base+0x1100
// (raw 0x500, 0x80 of its 0x100 bytes stored).
struct MiniXbe {
    static constexpr uint32_t kBase = 0x10000;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x600, 0);

    // The header words are placed so MiniExecutableParsesCompletely can check each one: base at
    // 0x104, header size 0x400 at 0x108, certificate, section count and section-header addresses
    // at 0x118 to 0x120, TLS at 0x12C, stack commit at 0x130, and library version count and
    // address at 0x160 and 0x164.
    MiniXbe() {
        std::memcpy(bytes.data(), "XBEH", 4);
        put_u32(bytes, 0x104, kBase);
        put_u32(bytes, 0x108, 0x400);
        put_u32(bytes, 0x118, kBase + 0x180);
        put_u32(bytes, 0x11C, 2);
        put_u32(bytes, 0x120, kBase + 0x240);
        // Entry and thunk are stored XORed with a key, as set_entry and set_thunk show. Using the
        // retail keys is what the parse test reads back as debug being false.
        set_entry(kBase + 0x1010, kXbeEntryRetail);
        put_u32(bytes, 0x12C, 0x12345);
        put_u32(bytes, 0x130, 0x10000);
        set_thunk(kBase + 0x1080, kXbeThunkRetail);
        put_u32(bytes, 0x160, 1);
        put_u32(bytes, 0x164, kBase + 0x320);
        put_u32(bytes, 0x180 + 0x08, 0x4D430001);
        const char title[] = "Mini";
        // The title is stored as 16-bit units, one per ASCII byte of "Mini".
        for (size_t i = 0; i < 4; ++i) put_u16(bytes, 0x180 + 0x0C + 2 * i, static_cast<uint8_t>(title[i]));
        section(0, kBase + 0x1000, 0x100, 0x400, 0x100, kBase + 0x300);
        section(1, kBase + 0x1100, 0x100, 0x500, 0x80, kBase + 0x308);
        std::memcpy(bytes.data() + 0x300, ".text", 6);
        std::memcpy(bytes.data() + 0x308, ".data", 6);
        std::memcpy(bytes.data() + 0x320, "XAPILIB", 7);
        put_u16(bytes, 0x328, 1);
        put_u16(bytes, 0x32C, 5849);
        for (size_t i = 0x400; i < 0x480; ++i) bytes[i] = 0x90;
        // The thunk table at raw 0x480, which is base+0x1080. The zero word after the two entries
        // ends it, and the parser reports them as ordinals 1 and 0x31, the values with their top
        // bit cleared.
        put_u32(bytes, 0x480, 0x80000001);
        put_u32(bytes, 0x484, 0x80000031);
        for (size_t i = 0x500; i < 0x580; ++i) bytes[i] = 0xDD;
    }
    void section(int index, uint32_t va, uint32_t vsize, uint32_t raw, uint32_t rsize, uint32_t name) {
        // Section headers are 56 bytes each from 0x240. The words at +4, +8, +12, +16 and +20 hold
        // virtual address, virtual size, raw offset, raw size and name address, which is what the
        // field offsets in the damage cases refer to.
        const size_t h = 0x240 + size_t(index) * 56;
        put_u32(bytes, h + 4, va);
        put_u32(bytes, h + 8, vsize);
        put_u32(bytes, h + 12, raw);
        put_u32(bytes, h + 16, rsize);
        put_u32(bytes, h + 20, name);
    }
    void field(size_t section_index, size_t offset, uint32_t value) {
        put_u32(bytes, 0x240 + section_index * 56 + offset, value);
    }
    void set_entry(uint32_t address, uint32_t key) { put_u32(bytes, 0x128, address ^ key); }
    void set_thunk(uint32_t address, uint32_t key) { put_u32(bytes, 0x158, address ^ key); }
};

std::string parse_outcome(const std::vector<uint8_t>& bytes) {
    auto xbe = parse_xbe(bytes);
    return xbe.ok() ? std::string("ok") : xbe_error_text(xbe.error());
}

TEST(DamagedXbe, EveryDamageHasItsMessage) {
    constexpr uint32_t B = MiniXbe::kBase;
    const std::string bad_magic = "not an Xbox executable (bad magic)";
    const std::string truncated = "the executable is truncated or damaged";
    const std::string invalid = "the executable refers to an invalid address ";
    struct Case {
        const char* what;
        std::function<void(MiniXbe&)> damage;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"well formed (its two sections touch)", [](MiniXbe&) {}, "ok"},
        {"three bytes", [](MiniXbe& x) { x.bytes.resize(3); }, bad_magic},
        {"empty", [](MiniXbe& x) { x.bytes.clear(); }, bad_magic},
        {"wrong magic", [](MiniXbe& x) { x.bytes[3] = 'X'; }, bad_magic},
        {"375 bytes", [](MiniXbe& x) { x.bytes.resize(375); }, truncated},
        {"headers larger than the file", [](MiniXbe& x) { put_u32(x.bytes, 0x108, 0x601); }, truncated},
        {"certificate below the base", [](MiniXbe& x) { put_u32(x.bytes, 0x118, B - 1); }, invalid + "0xffff"},
        {"certificate running past the end", [](MiniXbe& x) { put_u32(x.bytes, 0x118, B + 0x600 - 175); }, truncated},
        {"certificate far past the end (no wrap)", [](MiniXbe& x) { put_u32(x.bytes, 0x118, 0xFFFFFFFF); }, truncated},
        {"section headers below the base", [](MiniXbe& x) { put_u32(x.bytes, 0x120, 0); }, invalid + "0x0"},
        {"section table past the end", [](MiniXbe& x) { put_u32(x.bytes, 0x11C, 0x20); }, truncated},
        {"huge section count (no wrap)", [](MiniXbe& x) { put_u32(x.bytes, 0x11C, 0xFFFFFFFF); }, truncated},
        {"section bytes past the end", [](MiniXbe& x) { x.field(1, 16, 0x101); }, truncated},
        {"section raw address far past the end (no wrap)",
         [](MiniXbe& x) { x.field(1, 12, 0xFFFFFFFF); x.field(1, 16, 2); }, truncated},
        {"section name below the base", [](MiniXbe& x) { x.field(1, 20, 0x100); }, invalid + "0x100"},
        {"section name without terminator",
         [](MiniXbe& x) { x.bytes[0x5FF] = 'A'; x.field(0, 20, B + 0x5FF); }, truncated},
        {"section name past the end", [](MiniXbe& x) { x.field(0, 20, B + 0x600); }, truncated},
        {"section below the base", [](MiniXbe& x) { x.field(1, 4, 0x8000); }, invalid + "0x8000"},
        {"sections overlapping by one byte", [](MiniXbe& x) { x.field(1, 4, B + 0x10FF); }, invalid + "0x110ff"},
        {"overlap names the later header even at the lower address",
         [](MiniXbe& x) { x.field(1, 4, B + 0xF80); }, invalid + "0x10f80"},
        {"zero-size section inside another is ignored by the overlap check",
         [](MiniXbe& x) { x.field(1, 4, B + 0x1040); x.field(1, 8, 0); }, "ok"},
        {"library versions below the base", [](MiniXbe& x) { put_u32(x.bytes, 0x164, 0x20); }, invalid + "0x20"},
        {"library versions past the end", [](MiniXbe& x) { put_u32(x.bytes, 0x160, 0x30); }, truncated},
        {"image too large", [](MiniXbe& x) { x.field(1, 8, 0x10000000); }, invalid + "0x10011100"},
        {"image too large wraps the reported address",
         [](MiniXbe& x) { x.field(1, 4, 0xF0000000); x.field(1, 8, 0x10000000); }, invalid + "0x0"},
        {"entry outside every section", [](MiniXbe& x) { x.set_entry(0x5000, kXbeEntryRetail); }, invalid + "0x5000"},
        {"entry only in a zero-size section",
         [](MiniXbe& x) { x.field(1, 8, 0); x.set_entry(B + 0x1100, kXbeEntryRetail); }, invalid + "0x11100"},
        {"thunk below the base", [](MiniXbe& x) { x.set_thunk(0x100, kXbeThunkRetail); }, invalid + "0x100"},
        {"thunk table beyond the image", [](MiniXbe& x) { x.set_thunk(B + 0x2000, kXbeThunkRetail); }, invalid + "0x12000"},
        {"thunk table without terminator",
         [](MiniXbe& x) {
             // .data now stores 0x100 bytes, up to file byte 0x600. Its last two words are nonzero
             // and the thunk points at them (base+0x11F8), so the scan reaches the image end at
             // base+0x1200 without a zero.
             x.field(1, 16, 0x100);
             put_u32(x.bytes, 0x5F8, 0x80000002);
             put_u32(x.bytes, 0x5FC, 0x80000003);
             x.set_thunk(B + 0x11F8, kXbeThunkRetail);
         },
         invalid + "0x11200"},
        {"thunk table starting in the last three bytes",
         [](MiniXbe& x) { x.set_thunk(B + 0x11FE, kXbeThunkRetail); }, invalid + "0x111fe"},
    };
    // A fresh MiniXbe for each case, so one case's damage never reaches the next.
    for (const Case& c : cases) {
        MiniXbe x;
        c.damage(x);
        EXPECT_EQ(parse_outcome(x.bytes), c.expected) << c.what;
    }
}

TEST(DamagedXbe, MiniExecutableParsesCompletely) {
    MiniXbe x;
    auto parsed = parse_xbe(x.bytes);
    ASSERT_TRUE(parsed.ok()) << xbe_error_text(parsed.error());
    const Xbe& xbe = *parsed;
    EXPECT_EQ(xbe.title, "Mini");
    EXPECT_EQ(xbe.title_id, 0x4D430001u);
    EXPECT_EQ(xbe.base, MiniXbe::kBase);
    EXPECT_EQ(xbe.entry, MiniXbe::kBase + 0x1010);
    EXPECT_FALSE(xbe.debug);
    EXPECT_EQ(xbe.kernel_thunk, MiniXbe::kBase + 0x1080);
    EXPECT_EQ(xbe.kernel_ordinals, (std::vector<uint32_t>{1, 0x31}));
    EXPECT_EQ(xbe.tls_address, 0x12345u);
    EXPECT_EQ(xbe.stack_commit, 0x10000u);
    ASSERT_EQ(xbe.sections.size(), 2u);
    EXPECT_EQ(xbe.sections[0].name, ".text");
    EXPECT_EQ(xbe.sections[1].name, ".data");
    ASSERT_EQ(xbe.library_versions.size(), 1u);
    EXPECT_EQ(xbe.library_versions[0].name, "XAPILIB");
    EXPECT_EQ(xbe.library_versions[0].build, 5849);
    // The image runs from base to the end of .data's 0x100 virtual bytes, 0x1100 + 0x100.
    ASSERT_EQ(xbe.image.size(), 0x1200u);
    EXPECT_TRUE(std::equal(xbe.image.begin(), xbe.image.begin() + 0x400, x.bytes.begin()));
    EXPECT_EQ(xbe.image[0x400], 0);  // between the headers and .text
    EXPECT_EQ(xbe.image[0x1000], 0x90);
    EXPECT_EQ(xbe.image[0x117F], 0xDD);
    EXPECT_EQ(xbe.image[0x1180], 0);  // the unstored rest of .data
}

// Cutting a well-formed executable at every length never reads out of range; it parses exactly when
// the file still holds everything its header points at (the last stored bytes end at 0x580).
TEST(DamagedXbe, EveryPrefixFailsCleanlyUntilTheStoredBytesAreWhole) {
    MiniXbe x;
    for (size_t n = 0; n <= x.bytes.size(); ++n) {
        std::vector<uint8_t> prefix(x.bytes.begin(), x.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        auto parsed = parse_xbe(prefix);
        // 0x580 is where .data's stored bytes end (0x500 + 0x80). Every shorter prefix must fail,
        // and every longer one must parse.
        EXPECT_EQ(parsed.ok(), n >= 0x580) << n;
    }
}

// Thousands of section headers may all name one long run of bytes: the names are part of the file's
// size only once, so a damaged 1 MiB file must fail in bounded time and memory (not 4.8 GB of copies).
TEST(DamagedXbe, SectionsSharingOneLongNameFailCheaply) {
    constexpr uint32_t B = MiniXbe::kBase;
    constexpr size_t kSize = 1 << 20, kNames = kSize / 2;
    MiniXbe x;
    x.bytes.resize(kSize);
    // (0x80000 - 0x600) / 56 rounds down to 9334 headers, which fit between 0x600 and the names at
    // 0x80000.
    const uint32_t count = (kNames - 0x600) / 56;
    put_u32(x.bytes, 0x11C, count);
    // The header pointer moves to base+0x600, so MiniXbe's own two headers at 0x240 are no longer
    // read.
    put_u32(x.bytes, 0x120, B + 0x600);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t h = 0x600 + size_t{i} * 56;
        put_u32(x.bytes, h + 4, B + 0x100000 + i);  // virtual size 0: no section holds the entry
        put_u32(x.bytes, h + 20, B + kNames);
    }
    // 'A' fills all but the last byte, and the zero there terminates each name after about 512
    // KiB. Copying it once per header would come to nearly 5 GB.
    std::memset(x.bytes.data() + kNames, 'A', kSize - kNames - 1);
    EXPECT_TRUE(bounded_in_child([&] {
        // Only a parse that gets through every name reaches the entry check, which fails because
        // the entry, base+0x1010, lies in no section.
        return parse_outcome(x.bytes) == "the executable refers to an invalid address 0x11010";
    }));
}

}  // namespace
