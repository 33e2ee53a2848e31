// Reads the writers' output back at the byte offsets of the formats, with plain memcpy, so a layout
// slip in a writer shows up here rather than as a confusing reader failure elsewhere.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "zr4test/xbe_writer.h"
#include "zr4test/xdvdfs_writer.h"

using namespace zr4test;

namespace {

// A read past the end records a failure and returns a marker value instead of touching memory
// beyond b.
uint32_t rd32(const std::vector<uint8_t>& b, uint64_t off) {
    EXPECT_LE(off + 4, b.size());
    if (off + 4 > b.size()) return 0xDEADBEEF;
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
uint16_t rd16(const std::vector<uint8_t>& b, uint64_t off) {
    EXPECT_LE(off + 2, b.size());
    if (off + 2 > b.size()) return 0xDEAD;
    uint16_t v;
    std::memcpy(&v, b.data() + off, 2);
    return v;
}
// Gives the string's bytes without a terminating NUL.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct SectionView {
    uint32_t flags, va, vsize, raw, rawsize;
    std::string name;
};

// The base address is at 0x104, the section count at 0x11C and the section header address at
// 0x120. Headers and name pointers are virtual addresses, so subtracting base gives their file
// offsets, and each section header is 56 bytes long.
std::vector<SectionView> sections_of(const std::vector<uint8_t>& x) {
    const uint32_t base = rd32(x, 0x104);
    const uint32_t n = rd32(x, 0x11C);
    const uint32_t h = rd32(x, 0x120) - base;
    std::vector<SectionView> out;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t o = h + 56 * i;
        SectionView s{rd32(x, o), rd32(x, o + 4), rd32(x, o + 8), rd32(x, o + 12), rd32(x, o + 16), {}};
        uint32_t name_off = rd32(x, o + 20) - base;
        EXPECT_LT(name_off, rd32(x, 0x108)) << "section name outside the header area";
        // The name is read as a NUL-terminated string inside the header area.
        s.name = reinterpret_cast<const char*>(x.data() + name_off);
        out.push_back(s);
    }
    return out;
}

// .text has a virtual size of 0, while .data asks for 0x3000 bytes of memory behind only 10 bytes
// of data, so the two size fields differ.
XbeSpec sample_spec() {
    XbeSpec spec;
    spec.title = "Zr4 \xC3\xA9preuve";  // "Zr4 épreuve": one non-ASCII unit
    spec.title_id = 0x5A520042;
    spec.region = 7;
    spec.version = 0x102;
    spec.entry = 0x11004;
    spec.tls_address = 0x12010;
    spec.stack_commit = 0x20000;
    spec.kernel_imports = {8, 190, 366};
    spec.libraries = {{"XAPILIB", 1, 0, 5849, 0x4001}, {"LIBCMT", 1, 0, 5849, 0}};
    XbeSectionSpec text{".text", 0x11000, 0, {0x90, 0x90, 0x90, 0x90, 0xC3}, kXbeSectionPreload | kXbeSectionExecutable};
    XbeSectionSpec data{".data", 0x12000, 0x3000, bytes("guest data"), kXbeSectionWritable | kXbeSectionPreload};
    spec.sections = {text, data};
    return spec;
}

}  // namespace

TEST(XbeWriter, HeaderCertificateSectionsAndLibrariesAtTheirOffsets) {
    const XbeSpec spec = sample_spec();
    const std::vector<uint8_t> x = write_xbe(spec);
    ASSERT_GE(x.size(), 0x178u);
    // The file must start with the "XBEH" magic, and the header area must be at least 0x178 bytes.
    EXPECT_EQ(0, std::memcmp(x.data(), "XBEH", 4));
    const uint32_t base = rd32(x, 0x104);
    EXPECT_EQ(base, 0x10000u);
    const uint32_t headers = rd32(x, 0x108);
    EXPECT_GE(headers, 0x178u);
    EXPECT_LE(headers, x.size());

    // Certificate: title id, 40 UTF-16 units of title, region, version.
    const uint32_t cert = rd32(x, 0x118) - base;
    ASSERT_LE(cert + 176, headers);
    EXPECT_EQ(rd32(x, cert + 0x08), 0x5A520042u);
    const char16_t expected_title[] = u"Zr4 \u00e9preuve";
    for (size_t i = 0; i < 40; ++i) {
        // The title is 11 UTF-16 units, since the é is one unit. Units 11 to 39 must be zero.
        uint16_t want = i < std::size(expected_title) - 1 ? uint16_t(expected_title[i]) : 0;
        EXPECT_EQ(rd16(x, cert + 0x0C + 2 * i), want) << "title unit " << i;
    }
    EXPECT_EQ(rd32(x, cert + 0xA0), 7u);
    EXPECT_EQ(rd32(x, cert + 0xAC), 0x102u);

    // The TLS address sits at 0x12C and the stack commit at 0x130.
    EXPECT_EQ(rd32(x, 0x12C), 0x12010u);
    EXPECT_EQ(rd32(x, 0x130), 0x20000u);

    // Sections: the two given, then the writer's thunk section on the page after .data's end.
    auto secs = sections_of(x);
    ASSERT_EQ(secs.size(), 3u);
    EXPECT_EQ(secs[0].name, ".text");
    EXPECT_EQ(secs[0].va, 0x11000u);
    EXPECT_EQ(secs[0].vsize, 5u);  // virtual size 0 means the data size
    EXPECT_EQ(secs[0].rawsize, 5u);
    // Each flag word is the OR of the spec's flag bits for that section.
    EXPECT_EQ(secs[0].flags, 0x6u);
    EXPECT_EQ(secs[1].name, ".data");
    EXPECT_EQ(secs[1].vsize, 0x3000u);
    EXPECT_EQ(secs[1].rawsize, 10u);
    EXPECT_EQ(secs[1].flags, 0x3u);
    EXPECT_EQ(secs[2].name, ".kthunk");
    // .data ends at 0x12000 + 0x3000 = 0x15000, which is already page-aligned, so the thunk
    // section starts there.
    EXPECT_EQ(secs[2].va, 0x15000u);
    for (size_t i = 0; i < 2; ++i) {
        // Each section's file bytes must lie after the header area, inside the file, and equal the
        // spec's data.
        EXPECT_GE(secs[i].raw, headers) << "raw data must follow the header area";
        ASSERT_LE(uint64_t(secs[i].raw) + secs[i].rawsize, x.size());
        EXPECT_EQ(0, std::memcmp(x.data() + secs[i].raw, spec.sections[i].data.data(), secs[i].rawsize));
    }

    // Library versions: 8 name bytes NUL-padded, then four u16.
    ASSERT_EQ(rd32(x, 0x160), 2u);
    const uint32_t libs = rd32(x, 0x164) - base;
    ASSERT_LE(libs + 32, headers);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(x.data() + libs), 8), std::string("XAPILIB\0", 8));
    EXPECT_EQ(rd16(x, libs + 8), 1u);
    EXPECT_EQ(rd16(x, libs + 10), 0u);
    EXPECT_EQ(rd16(x, libs + 12), 5849u);
    EXPECT_EQ(rd16(x, libs + 14), 0x4001u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(x.data() + libs + 16), 8), std::string("LIBCMT\0\0", 8));
}

TEST(XbeWriter, EntryAndThunkEncodedWithRetailOrDebugKeys) {
    // The entry and thunk addresses are stored XOR-ed with a key that depends on debug_keys. Each
    // case gives the keys the test expects for one setting.
    struct Case { bool debug; uint32_t entry_key, thunk_key; };
    for (Case c : {Case{false, 0xA8FC57AB, 0x5B6D40B6}, Case{true, 0x94859D4B, 0xEFB1F152}}) {
        XbeSpec spec = sample_spec();
        spec.debug_keys = c.debug;
        const auto x = write_xbe(spec);
        EXPECT_EQ(rd32(x, 0x128) ^ c.entry_key, 0x11004u) << "debug=" << c.debug;
        const uint32_t thunk = rd32(x, 0x158) ^ c.thunk_key;
        EXPECT_EQ(thunk, 0x15000u) << "debug=" << c.debug;
        // Thunk slots: ordinal | 0x80000000, then a zero slot, found through the section that maps them.
        auto secs = sections_of(x);
        const auto& k = secs.back();
        ASSERT_EQ(k.va, thunk);
        // Three imports plus the zero terminator make 16 bytes.
        ASSERT_EQ(k.rawsize, 16u);
        // 8, 190 and 366 appear as 0x08, 0xBE and 0x16E with the top bit set.
        EXPECT_EQ(rd32(x, k.raw + 0), 0x80000008u);
        EXPECT_EQ(rd32(x, k.raw + 4), 0x800000BEu);
        EXPECT_EQ(rd32(x, k.raw + 8), 0x8000016Eu);
        EXPECT_EQ(rd32(x, k.raw + 12), 0u);
    }
}

// .data gets 64 bytes of 0xAA, and the table is placed at 0x12020, offset 0x20 in the section. Two
// imports plus the terminator fill 0x20 to 0x2B, so the words at 0x1C and 0x2C keep their 0xAA.
TEST(XbeWriter, ThunkTableInsideACallerSectionAndEmptyTable) {
    XbeSpec spec = sample_spec();
    spec.sections[1].data.assign(64, 0xAA);
    spec.kernel_thunk = 0x12020;
    spec.kernel_imports = {255, 1};
    auto x = write_xbe(spec);
    auto secs = sections_of(x);
    ASSERT_EQ(secs.size(), 2u) << "no extra section when the caller places the table";
    EXPECT_EQ(rd32(x, 0x158) ^ kXbeThunkKeyRetail, 0x12020u);
    EXPECT_EQ(rd32(x, secs[1].raw + 0x1C), 0xAAAAAAAAu) << "bytes before the table kept";
    EXPECT_EQ(rd32(x, secs[1].raw + 0x20), 0x800000FFu);
    EXPECT_EQ(rd32(x, secs[1].raw + 0x24), 0x80000001u);
    EXPECT_EQ(rd32(x, secs[1].raw + 0x28), 0u);
    EXPECT_EQ(rd32(x, secs[1].raw + 0x2C), 0xAAAAAAAAu) << "bytes after the table kept";

    // With no imports, the table holds only the zero terminator, 4 bytes, in a section of the
    // writer's own.
    spec.kernel_imports.clear();
    spec.kernel_thunk = 0;
    x = write_xbe(spec);
    secs = sections_of(x);
    ASSERT_EQ(secs.back().name, ".kthunk");
    EXPECT_EQ(secs.back().rawsize, 4u);
    EXPECT_EQ(rd32(x, secs.back().raw), 0u);
}

TEST(XbeWriter, RejectsSpecsThatCannotBeLaidOut) {
    XbeSpec spec = sample_spec();
    // 41 units is one more than the title field holds.
    spec.title = std::string(41, 'x');
    EXPECT_THROW(write_xbe(spec), std::invalid_argument);
    spec.title = std::string(40, 'x');  // exactly 40 units: no terminator, still fits
    auto x = write_xbe(spec);
    // Byte 78 is unit 39, the last of the 40.
    EXPECT_EQ(rd16(x, rd32(x, 0x118) - 0x10000 + 0x0C + 78), uint16_t('x'));

    spec = sample_spec();
    // Library names must fit in their 8-byte field.
    spec.libraries.push_back({"NINECHARS", 1, 0, 0, 0});
    EXPECT_THROW(write_xbe(spec), std::invalid_argument);

    spec = sample_spec();
    spec.kernel_thunk = 0x40000;  // in no section
    EXPECT_THROW(write_xbe(spec), std::invalid_argument);
    // A table at .data+4 needs bytes 4 to 19, past the section's 10 raw bytes.
    spec.kernel_thunk = 0x12000 + 4;  // .data has 10 raw bytes: 3 imports + 0 need 16
    EXPECT_THROW(write_xbe(spec), std::invalid_argument);
}

TEST(XbeWriter, SameSpecSameBytes) {
    // Two builds from equal specs must give identical bytes.
    EXPECT_EQ(write_xbe(sample_spec()), write_xbe(sample_spec()));
}

// ---- XDVDFS ----

namespace {

struct WalkedEntry {
    std::string path;
    bool is_dir;
    uint32_t sector, size;
};

// Walks every directory table of a partition from the volume descriptor, checking the tree shape as it
// goes: each entry inside its table and its sector, binary-search order by upper-cased name.
void walk_partition(const std::vector<uint8_t>& p, std::vector<WalkedEntry>& out) {
    // The check guarantees the partition reaches the end of the descriptor sector, 0x10000 + 2048.
    ASSERT_GE(p.size(), 0x10800u);
    ASSERT_EQ(0, std::memcmp(p.data() + 0x10000, "MICROSOFT*XBOX*MEDIA", 20));
    ASSERT_EQ(0, std::memcmp(p.data() + 0x10000 + 2028, "MICROSOFT*XBOX*MEDIA", 20));
    auto upper = [](std::string s) {
        for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // Reads one directory table from its sector and size, with prefix forming the paths of its
    // entries.
    std::function<void(uint32_t, uint32_t, const std::string&)> table = [&](uint32_t sector, uint32_t size,
                                                                            const std::string& prefix) {
        const uint64_t start = uint64_t(sector) * 2048;
        ASSERT_LE(start + size, p.size());
        std::set<uint32_t> seen;
        // (offset, lower bound, upper bound) of the names allowed in that subtree
        std::function<void(uint32_t, std::string, std::string)> node = [&](uint32_t off, std::string lo,
                                                                           std::string hi) {
            // Links count 4-byte units, so the byte offset is off * 4.
            const uint32_t pos = off * 4;
            // seen is per table: reaching the same offset twice means the links form a cycle.
            ASSERT_TRUE(seen.insert(pos).second) << "loop";
            ASSERT_LE(pos + 14, size);
            const uint16_t l = rd16(p, start + pos), r = rd16(p, start + pos + 2);
            // When both links are 0xFFFF, the position is padding, as in an empty directory's
            // table, so there is no entry to read.
            if (l == 0xFFFF && r == 0xFFFF) return;
            const uint8_t n = p[start + pos + 13];
            ASSERT_LE(pos + 14 + n, size);
            EXPECT_EQ(pos / 2048, (pos + 14 + n - 1) / 2048) << "entry straddles a sector";
            std::string name(reinterpret_cast<const char*>(p.data() + start + pos + 14), n);
            // Equal only for names that differ in case.
            if (!lo.empty()) {
                // The bounds compare upper-cased names and allow equality, because siblings like
                // "media" and "Media" upper-case to the same name.
                EXPECT_LE(lo, upper(name));
            }
            if (!hi.empty()) {
                EXPECT_LE(upper(name), hi);
            }
            WalkedEntry e{prefix + name, (p[start + pos + 12] & 0x10) != 0, rd32(p, start + pos + 4),
                          rd32(p, start + pos + 8)};
            out.push_back(e);
            // A subdirectory's contents are walked before its siblings. This is why walked[1] in
            // the large-directory test is the first entry inside "dir".
            if (e.is_dir) table(e.sector, e.size, e.path + "/");
            // A link of 0 means no child.
            if (l != 0 && l != 0xFFFF) node(l, lo, upper(name));
            if (r != 0 && r != 0xFFFF) node(r, upper(name), hi);
        };
        // A zero-sized table has no entries to walk.
        if (size) node(0, "", "");
    };
    // The root table's sector and size are read from bytes 20 and 24 of the descriptor.
    table(rd32(p, 0x10000 + 20), rd32(p, 0x10000 + 24), "");
}

std::vector<DiscFileSpec> sample_files() {
    std::vector<DiscFileSpec> files = {
        {"default.xbe", bytes("XBEH fake")},
        {"media/Intro.bik", std::vector<uint8_t>(5000, 0x5A)},
        {"media/sub/deep.txt", bytes("deep")},
        {"\\Media\\empty.bin", {}},  // backslashes and a case-different parent name: a second folder
        {"zz.dat", bytes("last")},
    };
    return files;
}

}  // namespace

TEST(XdvdfsWriter, TreeHoldsEveryFileWithItsBytes) {
    auto files = sample_files();
    auto p = build_xdvdfs_partition(files, {"saves/empty"});
    std::vector<WalkedEntry> walked;
    walk_partition(p, walked);
    std::map<std::string, WalkedEntry> by_path;
    for (auto& e : walked) by_path[e.path] = e;
    for (const auto& f : files) {
        std::string path = f.path;
        std::replace(path.begin(), path.end(), '\\', '/');
        // Backslashes have just become slashes, so "\Media\empty.bin" is now "/Media/empty.bin".
        // Dropping the leading slash gives the form the walk produces.
        if (path[0] == '/') path.erase(0, 1);
        ASSERT_TRUE(by_path.count(path)) << path;
        const auto& e = by_path[path];
        EXPECT_FALSE(e.is_dir);
        EXPECT_EQ(e.size, f.data.size());
        ASSERT_LE(uint64_t(e.sector) * 2048 + e.size, p.size());
        EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), p.begin() + uint64_t(e.sector) * 2048)) << path;
    }
    ASSERT_TRUE(by_path.count("saves/empty"));
    EXPECT_TRUE(by_path["saves/empty"].is_dir);
    EXPECT_TRUE(by_path["media/sub"].is_dir);
    EXPECT_TRUE(by_path["Media"].is_dir);
    EXPECT_EQ(walked.size(), 10u);  // 5 files + media, media/sub, Media, saves, saves/empty

    // The empty folder's table is one sector whose root entry is padding.
    const auto& empty = by_path["saves/empty"];
    EXPECT_EQ(empty.size, 2048u);
    // Both link words of the first entry read 0xFFFF.
    EXPECT_EQ(rd32(p, uint64_t(empty.sector) * 2048), 0xFFFFFFFFu);
}

TEST(XdvdfsWriter, LargeDirectorySpansSectorsAsABalancedTree) {
    std::vector<DiscFileSpec> files;
    for (int i = 0; i < 400; ++i) {
        char name[64];
        // The names are given in descending order, so the writer must reorder them. Each file's
        // two data bytes hold i, which identifies the spec it came from.
        std::snprintf(name, sizeof name, "dir/file_with_a_longish_name_%03d.bin", 399 - i);
        files.push_back({name, {uint8_t(i), uint8_t(i >> 8)}});
    }
    auto p = build_xdvdfs_partition(files);
    std::vector<WalkedEntry> walked;
    walk_partition(p, walked);
    ASSERT_EQ(walked.size(), 401u);
    ASSERT_TRUE(walked[1].path.rfind("dir/", 0) == 0);
    // Each name is 32 bytes, so an entry is 14 + 32 = 46, rounded to 48. 42 entries fit in a
    // sector, so 400 entries need 10 sectors.
    EXPECT_GT(walked[0].size, 2048u) << "the table of 400 entries needs several sectors";
    for (size_t i = 1; i < walked.size(); ++i) {
        // The last 7 characters are "NNN.bin". atoi reads NNN, and 399 - NNN recovers the spec's
        // index i.
        int n = std::atoi(walked[i].path.c_str() + walked[i].path.size() - 7);
        int idx = 399 - n;
        EXPECT_EQ(p[uint64_t(walked[i].sector) * 2048], uint8_t(idx));
        EXPECT_EQ(p[uint64_t(walked[i].sector) * 2048 + 1], uint8_t(idx >> 8));
    }
}

TEST(XdvdfsWriter, RejectsPathsThatCannotBeStored) {
    // "a/b" makes "a" a directory, so the later file "a" is a duplicate; in the reverse order,
    // "a/b" runs through the file "a". "x" and "/x" are the same path, 256 bytes is over the name
    // limit, and "//" has no name.
    EXPECT_THROW(build_xdvdfs_partition({{"a/b", {}}, {"a", {}}}), std::invalid_argument);
    EXPECT_THROW(build_xdvdfs_partition({{"a", {}}, {"a/b", {}}}), std::invalid_argument);
    EXPECT_THROW(build_xdvdfs_partition({{"x", {}}, {"/x", {}}}), std::invalid_argument);
    EXPECT_THROW(build_xdvdfs_partition({{std::string(256, 'n'), {}}}), std::invalid_argument);
    EXPECT_THROW(build_xdvdfs_partition({{"//", {}}}), std::invalid_argument);
}

TEST(XdvdfsWriter, FullDiscImagesAreSparseWithTheDescriptorAtTheirOffset) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "zr4_sparse_images";
    std::filesystem::create_directories(dir);
    auto files = sample_files();
    const auto partition = build_xdvdfs_partition(files);
    // write_xdvdfs_image builds its own partition from the same files. The comparison below
    // therefore also relies on the writer giving the same bytes each time.
    for (uint64_t offset : {kXisoOffset, kRedumpOffsets[0], kRedumpOffsets[1], kRedumpOffsets[2]}) {
        const std::string path = (dir / ("img_" + std::to_string(offset) + ".iso")).string();
        write_xdvdfs_image(path, files, offset);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), offset + partition.size());
        // A hole of up to 387 MiB: allocated blocks must stay near the partition's own size.
        EXPECT_LT(uint64_t(st.st_blocks) * 512, partition.size() + (1u << 20)) << "offset " << offset;
        std::ifstream in(path, std::ios::binary);
        // The descriptor lies 0x10000 bytes into the partition.
        in.seekg(std::streamoff(offset + 0x10000));
        char magic[20];
        in.read(magic, 20);
        EXPECT_EQ(std::string(magic, 20), "MICROSOFT*XBOX*MEDIA");
        std::vector<uint8_t> rest(partition.size());
        in.seekg(std::streamoff(offset));
        in.read(reinterpret_cast<char*>(rest.data()), std::streamsize(rest.size()));
        EXPECT_EQ(rest, partition);
        std::filesystem::remove(path);
    }
    // Each image was removed above, so anything left in the folder would be a temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no temporary file left behind";
}

TEST(XdvdfsWriter, FolderHoldsTheFiles) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "zr4_disc_folder";
    // This clears anything left by an earlier run before writing.
    std::filesystem::remove_all(dir);
    write_disc_folder(dir.string(), sample_files(), {"saves"});
    std::ifstream in(dir / "media/sub/deep.txt");
    std::string s;
    in >> s;
    EXPECT_EQ(s, "deep");
    EXPECT_EQ(std::filesystem::file_size(dir / "media/Intro.bik"), 5000u);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "saves"));
    // The rejected path must leave nothing beside the folder.
    EXPECT_THROW(write_disc_folder(dir.string(), {{"../escape", {1}}}), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(dir.parent_path() / "escape"));
    std::filesystem::remove_all(dir);
}
