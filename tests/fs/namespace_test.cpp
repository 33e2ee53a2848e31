// The guest file namespace over real host folders and a synthetic disc: splitting, resolution through
// links, lookups and listings with the override folder first, and the emulated hard disk made at start.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "fs_world.hpp"
#include "zr4rt/log.hpp"
#include "zr4test/child.hpp"

namespace {

namespace fs = zr4rt::fs;
using fsworld::bytes;
using fsworld::write_file;
using Strings = std::vector<std::string>;

constexpr uint32_t kPathNotFound = 0xC000003Au;
constexpr uint32_t kNameInvalid = 0xC0000033u;

TEST(GuestPaths, SplitAndNormalise) {
    struct Case {
        std::string path;
        Strings components;
    } cases[] = {
        {"", {}},
        {"\\", {}},
        {"//\\a\\\\b//", {"a", "b"}},
        {"\\a\\..\\b", {"a", "b"}},  // ".." never removes the only component
        {"\\Device\\Harddisk0\\Partition1\\x\\..\\..\\..", {"Device"}},
        {"\\a\\b\\name. . ", {"a", "b", "name"}},
        {"\\a\\b\\c\\...\\d", {"a", "b", "d"}},  // three dots climb one level
        {"\\a\\b\\....\\d", {"a", "d"}},
        {"\\a\\. .\\b\\.", {"a", "b"}},
        {"\\a\\..x\\.. y", {"a", "..x", ".. y"}},  // a name that merely begins with dots
        {"\\..\\..\\a", {"a"}},
        {"/mixed\\Sep/", {"mixed", "Sep"}},
        {std::string("\\a\\..\0x", 7), {"a", std::string("..\0x", 4)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fs::split_guest_path(c.path), c.components) << c.path;
        EXPECT_EQ(fs::normalise_guest_path(c.path), fs::join_guest_path(c.components)) << c.path;
    }
    EXPECT_EQ(fs::join_guest_path({}), "\\");
    EXPECT_EQ(fs::join_guest_path({"a", "B"}), "\\a\\B");
    EXPECT_EQ(fs::disc_path({}), "");
    EXPECT_EQ(fs::disc_path({"Media", "x.bin"}), "Media/x.bin");
    EXPECT_TRUE(fs::iequals("CdRom0", "cDROM0"));
    EXPECT_FALSE(fs::iequals("CdRom0", "CdRom0 "));
    EXPECT_FALSE(fs::iequals("\xC4", "\xE4"));  // only ASCII letters fold
    EXPECT_EQ(fs::filetime_from_host(0, 0), 116444736000000000ull);
    EXPECT_EQ(fs::filetime_from_host(1104537600, 250), fs::kDiscFileTime + 2);
}

TEST(GuestPaths, ResolveDevicesAndLinks) {
    fsworld::Namespace world({{"default.xbe", bytes("x")}});
    const std::string data = world.data();
    struct Case {
        std::string path;
        uint32_t status;
        uint32_t device;
        uint8_t read_only, host_folder;
        std::string host, device_name;
        Strings rest;
    } cases[] = {
        {"\\??\\D:\\Media\\a.bin", 0, 0, 1, 0, "", "\\Device\\CdRom0", {"Media", "a.bin"}},
        {"\\??\\d:\\MEDIA", 0, 0, 1, 0, "", "\\Device\\CdRom0", {"MEDIA"}},
        {"\\DEVICE\\cdrom0", 0, 0, 1, 0, "", "\\Device\\CdRom0", {}},
        {"\\Device\\Harddisk0\\Partition0", 0, 1, 0, 0, data + "/saves/partition0.img",
         "\\Device\\Harddisk0\\Partition0", {}},
        {"\\Device\\Harddisk0\\PARTITION1\\s\\f", 0, 1, 0, 1, data + "/saves/E", "\\Device\\Harddisk0\\Partition1",
         {"s", "f"}},
        {"\\device\\harddisk0\\partition2\\f", 0, 1, 1, 1, data + "/saves/part2", "\\Device\\Harddisk0\\Partition2",
         {"f"}},
        {"\\Device\\Harddisk0\\Partition3", 0, 1, 0, 1, data + "/saves/part3", "\\Device\\Harddisk0\\Partition3", {}},
        {"\\Device\\Harddisk0\\Partition4", 0, 1, 0, 1, data + "/saves/part4", "\\Device\\Harddisk0\\Partition4", {}},
        {"\\Device\\Harddisk0\\Partition5", 0, 1, 0, 1, data + "/saves/part5", "\\Device\\Harddisk0\\Partition5", {}},
        {"\\Device\\Harddisk0\\Partition6\\f", kPathNotFound, 0, 0, 0, "", "", {}},
        {"\\Device\\Harddisk0\\Partition\\f", kPathNotFound, 0, 0, 0, "", "", {}},
        {"\\Device\\Harddisk0\\Partition11", kPathNotFound, 0, 0, 0, "", "", {}},
        {"\\Device\\Harddisk0", kPathNotFound, 0, 0, 0, "", "", {}},
        {"\\Device\\Harddisk0\\Partition1\\x\\..\\..\\..\\y", kPathNotFound, 0, 0, 0, "", "", {}},
        {"D:\\Media\\a.bin", kPathNotFound, 0, 0, 0, "", "", {}},  // a DOS path needs \??\ .
        {"", kPathNotFound, 0, 0, 0, "", "", {}},
        {"\\??\\Q:\\x", kPathNotFound, 0, 0, 0, "", "", {}},
        {std::string("\\Device\\Harddisk0\\Partition1\\..\0x", 33), kNameInvalid, 0, 0, 0, "", "", {}},
        {std::string("\\??\\D:\\a\0\\b", 11), kNameInvalid, 0, 0, 0, "", "", {}},
    };
    for (const Case& c : cases) {
        fs::ResolvedPath r;
        r.device = 77;
        ASSERT_EQ(fs::resolve(c.path, r), c.status) << c.path;
        if (c.status != 0) {
            EXPECT_EQ(r.device, 77u) << "a failed resolve leaves the output alone: " << c.path;
            continue;
        }
        EXPECT_EQ(r.device, c.device) << c.path;
        EXPECT_EQ(r.read_only, c.read_only) << c.path;
        EXPECT_EQ(r.host_folder, c.host_folder) << c.path;
        EXPECT_EQ(r.host_path, c.host) << c.path;
        EXPECT_EQ(r.device_name, c.device_name) << c.path;
        EXPECT_EQ(r.components, c.rest) << c.path;
    }

    // Links: the longest prefix wins, a target keeps its case, a self-nesting link fails.
    ASSERT_EQ(fs::create_symlink("\\??\\E:", "\\Device\\Harddisk0\\Partition1"), 0u);
    ASSERT_EQ(fs::create_symlink("\\??\\e:\\", "\\Device\\CdRom0"), fs::kStatusObjectNameCollision);
    ASSERT_EQ(fs::create_symlink("\\??\\E:\\Deep", "\\Device\\Harddisk0\\Partition3\\Saves\\"), 0u);
    ASSERT_EQ(fs::create_symlink("\\??\\Loop:", "\\??\\LOOP:\\sub"), 0u);
    std::string target;
    ASSERT_TRUE(fs::query_symlink("\\??\\e:\\deep\\.", target));
    EXPECT_EQ(target, "\\Device\\Harddisk0\\Partition3\\Saves");
    fs::ResolvedPath r;
    ASSERT_EQ(fs::resolve("\\??\\e:\\file", r), 0u);
    EXPECT_EQ(r.host_path, data + "/saves/E");
    ASSERT_EQ(fs::resolve("\\??\\E:\\DEEP\\x", r), 0u);
    EXPECT_EQ(r.host_path, data + "/saves/part3");
    EXPECT_EQ(r.components, (Strings{"Saves", "x"}));
    EXPECT_EQ(fs::resolve("\\??\\Loop:\\x", r), kNameInvalid);
    ASSERT_EQ(fs::create_symlink("\\??\\Self:", "\\??\\SELF:"), 0u);
    EXPECT_EQ(fs::resolve("\\??\\Self:", r), kNameInvalid);
    EXPECT_EQ(fs::delete_symlink("\\??\\LOOP:"), 0u);
    EXPECT_EQ(fs::delete_symlink("\\??\\LOOP:"), fs::kStatusObjectNameNotFound);
    EXPECT_EQ(fs::resolve("\\??\\Loop:\\x", r), kPathNotFound);

    // A chain: \??\C1 -> \??\C2 -> ... -> \??\C16 -> \Device\CdRom0. Fifteen substitutions pass, sixteen fail.
    for (int k = 1; k <= 16; ++k) {
        const std::string next = k == 16 ? "\\Device\\CdRom0" : "\\??\\C" + std::to_string(k + 1);
        ASSERT_EQ(fs::create_symlink("\\??\\C" + std::to_string(k), next), 0u);
    }
    ASSERT_EQ(fs::resolve("\\??\\C2\\f", r), 0u);
    EXPECT_EQ(r.device, 0u);
    EXPECT_EQ(r.components, (Strings{"f"}));
    EXPECT_EQ(fs::resolve("\\??\\C1\\f", r), kNameInvalid);

    // init starts every run with the one link again.
    fs::init(nullptr, data);
    EXPECT_FALSE(fs::query_symlink("\\??\\E:", target));
    ASSERT_TRUE(fs::query_symlink("\\??\\D:", target));
    EXPECT_EQ(target, "\\Device\\CdRom0");
}

class Lookup : public ::testing::TestWithParam<kworld::GameFolder::Disc> {};

// Disc and override folder: the override wins at any depth, also when the names differ only in case,
// and a folder only the override holds is a disc folder.
TEST_P(Lookup, OverrideBeforeDisc) {
    fsworld::Namespace world({{"default.xbe", bytes("xbe")},
                              {"Media/Level1/Data/map.bin", bytes("disc map")},
                              {"Media/readme.txt", bytes("read me")},
                              {"Media/Case.TXT", bytes("disc case")},
                              {"Media/b_dir/x", bytes("1")}},
                             GetParam());
    write_file(world.data("override/media/LEVEL1/Data/MAP.bin"), "override map, longer");
    write_file(world.data("override/media/case.txt"), "ov");
    write_file(world.data("override/media/Zeta.bin"), "zeta");
    write_file(world.data("override/OnlyHere/x.dat"), "only");

    auto at = [](const std::string& path) {
        fs::ResolvedPath r;
        EXPECT_EQ(fs::resolve(path, r), 0u) << path;
        return r;
    };
    struct Case {
        std::string path;
        bool exists;
        bool is_dir;
        uint64_t size;
        uint32_t attributes;
        std::string host;  // relative to the data folder; empty: no host file
        bool parent_exists;
    } cases[] = {
        {"\\??\\D:\\Media\\Level1\\Data\\map.bin", true, false, 20, 0x81, "override/media/LEVEL1/Data/MAP.bin", false},
        {"\\??\\D:\\media\\case.txt", true, false, 2, 0x81, "override/media/case.txt", false},
        {"\\??\\D:\\MEDIA\\README.TXT", true, false, 7, 0x81, "", false},
        {"\\??\\D:\\Media", true, true, 0, 0x11, "override/media", false},
        {"\\??\\D:\\Media\\b_dir", true, true, 0, 0x11, "", false},
        {"\\??\\D:", true, true, 0, 0x11, "", false},
        {"\\??\\D:\\OnlyHere\\X.DAT", true, false, 4, 0x81, "override/OnlyHere/x.dat", false},
        {"\\??\\D:\\Media\\missing.bin", false, false, 0, 0, "", true},
        {"\\??\\D:\\OnlyHere\\missing.bin", false, false, 0, 0, "", true},
        {"\\??\\D:\\nodir\\missing.bin", false, false, 0, 0, "", false},
        {"\\??\\D:\\default.xbe\\x", false, false, 0, 0, "", false},
    };
    for (const Case& c : cases) {
        fs::FileEntry e;
        std::string host = "stale";
        bool parent = !c.parent_exists;
        ASSERT_EQ(fs::locate(at(c.path), e, &host, &parent), c.exists) << c.path;
        EXPECT_EQ(parent, c.parent_exists) << c.path;
        EXPECT_EQ(host, c.host.empty() ? "" : world.data(c.host)) << c.path;
        if (!c.exists) continue;
        EXPECT_EQ(e.is_dir, c.is_dir) << c.path;
        EXPECT_EQ(e.size, c.size) << c.path;
        EXPECT_EQ(e.attributes, c.attributes) << c.path;
        if (c.host.empty()) EXPECT_EQ(e.write_time, fs::kDiscFileTime) << c.path;
    }

    // The listing: one entry per name without regard to case, the override's, sorted by lower-case name.
    const std::vector<fs::FileEntry> media = fs::list_directory(at("\\??\\D:\\MEDIA"));
    std::vector<std::string> names;
    for (const fs::FileEntry& e : media) names.push_back(e.name);
    EXPECT_EQ(names, (Strings{"b_dir", "case.txt", "LEVEL1", "readme.txt", "Zeta.bin"}));
    for (const fs::FileEntry& e : media) {
        EXPECT_EQ(e.attributes & 0x01u, 0x01u) << e.name;
        if (e.name == "case.txt") EXPECT_EQ(e.size, 2u);
        if (e.name == "readme.txt") EXPECT_EQ(e.write_time, fs::kDiscFileTime);
        if (e.name == "b_dir") EXPECT_TRUE(e.is_dir);
    }
    const std::vector<fs::FileEntry> root = fs::list_directory(at("\\??\\D:"));
    names.clear();
    for (const fs::FileEntry& e : root) names.push_back(e.name);
    EXPECT_EQ(names, (Strings{"default.xbe", "media", "OnlyHere"}));
    EXPECT_EQ(fs::list_directory(at("\\??\\D:\\OnlyHere")).size(), 1u);
    EXPECT_TRUE(fs::list_directory(at("\\??\\D:\\nodir")).empty());
}

// Names that differ only in case (an image can hold them, and so can a folder extracted on a host
// that tells case apart): whichever entry a spelling finds, its reads and its listing come from that
// same entry, as the file exports read a disc file (NtReadFile) and list a disc folder.
TEST_P(Lookup, NamesDifferingOnlyInCaseReadAndListTheEntryFound) {
    const std::string small = "short", large(3000, 'L');
    fsworld::Namespace world({{"default.xbe", bytes("xbe")},
                              {"save.dat", bytes(small)},
                              {"SAVE.DAT", bytes(large)},
                              {"Maps/m1.txt", bytes("map one")},
                              {"MAPS", bytes("a file")}},
                             GetParam());
    auto at = [](const std::string& path) {
        fs::ResolvedPath r;
        EXPECT_EQ(fs::resolve(path, r), 0u) << path;
        return r;
    };
    auto read_all = [](const fs::ResolvedPath& r) {
        std::string out(8192, '\0');
        const int64_t n = zr4_disc_read(fs::disc(), fs::disc_path(r.components).c_str(), 0, out.data(), out.size());
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    };
    for (const char* spelling : {"save.dat", "SAVE.DAT", "Save.Dat"}) {
        const std::string path = std::string("\\??\\D:\\") + spelling;
        fs::FileEntry e;
        ASSERT_TRUE(fs::locate(at(path), e)) << path;
        const std::string data = read_all(at(path));
        EXPECT_EQ(data.size(), e.size) << path;
        EXPECT_TRUE(data == (e.size == small.size() ? small : large)) << path;
    }
    for (const char* spelling : {"Maps", "MAPS", "maps"}) {
        const std::string path = std::string("\\??\\D:\\") + spelling;
        fs::FileEntry e;
        ASSERT_TRUE(fs::locate(at(path), e)) << path;
        if (e.is_dir) {
            const auto listed = fs::list_directory(at(path));
            ASSERT_EQ(listed.size(), 1u) << path;
            EXPECT_EQ(listed[0].name, "m1.txt") << path;
            EXPECT_EQ(read_all(at(path + "\\M1.TXT")), "map one") << path;
        } else {
            EXPECT_EQ(read_all(at(path)), "a file") << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DiscKinds, Lookup,
                         ::testing::Values(kworld::GameFolder::Disc::Image, kworld::GameFolder::Disc::Folder),
                         [](const auto& info) {
                             return info.param == kworld::GameFolder::Disc::Image ? "Image" : "Folder";
                         });

TEST(Lookup, WithoutDiscTheOverrideStillAnswers) {
    fsworld::Namespace world({{"default.xbe", bytes("xbe")}, {"a.txt", bytes("a")}},
                             kworld::GameFolder::Disc::Folder, false);
    write_file(world.data("override/b.txt"), "bb");
    fs::ResolvedPath r;
    fs::FileEntry e;
    ASSERT_EQ(fs::resolve("\\??\\D:\\a.txt", r), 0u);
    EXPECT_FALSE(fs::locate(r, e));
    ASSERT_EQ(fs::resolve("\\??\\D:\\B.TXT", r), 0u);
    EXPECT_TRUE(fs::locate(r, e));
    EXPECT_EQ(e.size, 2u);
    ASSERT_EQ(fs::resolve("\\??\\D:", r), 0u);
    EXPECT_FALSE(fs::locate(r, e));
    const auto listed = fs::list_directory(r);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "b.txt");
}

// The override folder only stands in front of the disc: when a folder of it cannot be read, nothing in it
// could be opened either, and the disc still answers for its own files, folders and listings. Two ways a
// folder cannot be read: no descriptor left, and a folder the player may not enter (one copied in by root
// with its private mode, looked at by a player who is not root).
TEST(Lookup, UnreadableOverrideFolderLeavesTheDiscToAnswer) {
    fsworld::Namespace world({{"default.xbe", bytes("xbe")}, {"Media/readme.txt", bytes("disc text")}});
    std::filesystem::create_directories(world.data("override/Media"));
    write_file(world.data("override/Media/private.txt"), "x");
    const std::string root = world.folder().root().string();
    enum class Way { NoDescriptors, NoPermission };
    for (const Way way : {Way::NoDescriptors, Way::NoPermission}) {
        const kworld::ChildResult r = kworld::run_in_child([&] {
            fs::ResolvedPath file, folder;
            if (fs::resolve("\\??\\D:\\MEDIA\\ReadMe.txt", file) != 0 || fs::resolve("\\??\\D:\\Media", folder) != 0)
                return 3;
            std::unique_ptr<fsworld::NoFreeDescriptors> full;
            if (way == Way::NoDescriptors) {
                full = std::make_unique<fsworld::NoFreeDescriptors>();
                if (!full->stops_listing(world.data("override"))) return 2;
            } else {
                // The world's own folders: its root may be passed through, the override folder is root's alone.
                if (geteuid() != 0 || chmod(root.c_str(), 0711) != 0 ||
                    chmod(world.data("override/Media").c_str(), 0700) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                    std::printf("cannot make a folder the process may not enter\n");
                    return 2;
                }
            }
            fs::FileEntry e;
            int host_error = -1;
            EXPECT_TRUE(fs::locate(file, e, nullptr, nullptr, &host_error));
            EXPECT_EQ(host_error, 0);
            EXPECT_EQ(e.size, 9u);
            EXPECT_EQ(e.attributes, 0x81u);
            host_error = -1;
            EXPECT_TRUE(fs::locate(folder, e, nullptr, nullptr, &host_error));
            EXPECT_EQ(host_error, 0);
            EXPECT_TRUE(e.is_dir);
            host_error = -1;
            const std::vector<fs::FileEntry> listed = fs::list_directory(folder, &host_error);
            EXPECT_EQ(host_error, 0);
            EXPECT_EQ(listed.size(), 1u);
            if (!listed.empty()) EXPECT_EQ(listed[0].name, "readme.txt");
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_TRUE(r.exited && r.code == 0) << (way == Way::NoDescriptors ? "no descriptors: " : "no permission: ")
                                             << r.out << r.err;
    }
}

// The hard disk: case-insensitive walk to the real spelling, the path a new file would get, nothing
// when two components are missing, and sorted listings.
TEST(Lookup, HardDiskFolders) {
    fsworld::Namespace world({{"default.xbe", bytes("xbe")}});
    write_file(world.data("saves/E/Profiles/Slot1.DAT"), "12345");
    write_file(world.data("saves/E/Profiles/alpha"), "");
    write_file(world.data("saves/E/Profiles/Beta/inner"), "");
    auto at = [](const std::string& path) {
        fs::ResolvedPath r;
        EXPECT_EQ(fs::resolve(path, r), 0u) << path;
        return r;
    };
    fs::FileEntry e;
    std::string host;
    bool parent = false;
    ASSERT_TRUE(fs::locate(at("\\Device\\Harddisk0\\Partition1\\PROFILES\\slot1.dat"), e, &host, &parent));
    EXPECT_EQ(host, world.data("saves/E/Profiles/Slot1.DAT"));
    EXPECT_EQ(e.name, "slot1.dat");
    EXPECT_EQ(e.size, 5u);
    EXPECT_EQ(e.attributes, 0x80u);
    struct stat st;
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    EXPECT_EQ(e.write_time, fs::filetime_from_host(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));

    EXPECT_FALSE(fs::locate(at("\\Device\\Harddisk0\\Partition1\\profiles\\New.sav"), e, &host, &parent));
    EXPECT_TRUE(parent);
    EXPECT_EQ(host, world.data("saves/E/Profiles/New.sav"));
    EXPECT_FALSE(fs::locate(at("\\Device\\Harddisk0\\Partition1\\Profiles\\slot1.dat\\x"), e, &host, &parent));
    EXPECT_FALSE(parent);
    EXPECT_FALSE(fs::locate(at("\\Device\\Harddisk0\\Partition1\\No\\Such"), e, &host, &parent));
    EXPECT_FALSE(parent);
    EXPECT_EQ(host, "");

    ASSERT_TRUE(fs::locate(at("\\Device\\Harddisk0\\Partition1"), e, &host));
    EXPECT_TRUE(e.is_dir);
    EXPECT_EQ(e.name, "");
    EXPECT_EQ(e.attributes, 0x10u);

    const auto listed = fs::list_directory(at("\\Device\\Harddisk0\\Partition1\\profiles"));
    std::vector<std::string> names;
    for (const auto& x : listed) names.push_back(x.name);
    EXPECT_EQ(names, (Strings{"alpha", "Beta", "Slot1.DAT"}));
    EXPECT_TRUE(fs::list_directory(at("\\Device\\Harddisk0\\Partition1\\missing")).empty());
}

// The raw partition 0 image: made sparse at full size, located as a regular file, never resized.
TEST(HardDisk, PartitionImageIsSparseAndKept) {
    fsworld::Namespace world({{"default.xbe", bytes("xbe")}});
    const std::string image = world.data("saves/partition0.img");
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), fs::kPartition0Bytes);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1u << 20) << "the image must not take disk space";
    for (const char* folder : {"override", "saves/E", "saves/part2", "saves/part3", "saves/part4", "saves/part5"})
        EXPECT_TRUE(std::filesystem::is_directory(world.data(folder))) << folder;

    fs::ResolvedPath r;
    fs::FileEntry e;
    ASSERT_EQ(fs::resolve("\\Device\\Harddisk0\\Partition0", r), 0u);
    ASSERT_TRUE(fs::locate(r, e));
    EXPECT_FALSE(e.is_dir);
    EXPECT_EQ(e.size, fs::kPartition0Bytes);

    ASSERT_EQ(truncate(image.c_str(), 4096), 0);
    fs::init(nullptr, world.data());
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096) << "an existing image is kept as it is";

    // An empty image is what a run killed between creating and sizing it leaves: it holds nothing.
    ASSERT_EQ(truncate(image.c_str(), 0), 0);
    fs::init(nullptr, world.data());
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), fs::kPartition0Bytes) << "an empty image is sized again";
}

// Stands in for a second run of the game started at the same moment: the first lstat of the armed path
// still finds nothing, and the other run's image appears right after, at the armed length.
std::string g_image_appears;
off_t g_image_appears_length = 0;

}  // namespace

extern "C" int lstat(const char* path, struct stat* st) {
    using Lstat = int (*)(const char*, struct stat*);
    static const Lstat real = reinterpret_cast<Lstat>(dlsym(RTLD_NEXT, "lstat"));
    const int result = real(path, st);
    if (!g_image_appears.empty() && g_image_appears == path) {
        g_image_appears.clear();
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (g_image_appears_length != 0 && ftruncate(fd, g_image_appears_length) != 0)
                ADD_FAILURE() << "the other run's image could not be sized";
            ::close(fd);
        }
    }
    return result;
}

namespace {

// Two runs of the game at once: the image the other run made between this run's look and its create is
// neither reported as a failure nor cut; an image still empty is sized.
TEST(HardDisk, PartitionImageMadeByAnotherRunAtTheSameMomentIsTaken) {
    fsworld::Namespace world({{"default.xbe", bytes("xbe")}});
    const std::string image = world.data("saves/partition0.img");
    const std::string log_path = world.data("run.log");
    const struct {
        const char* other_run;
        off_t other_length, want_length;
    } cases[] = {
        {"created it, not sized yet", 0, off_t(fs::kPartition0Bytes)},
        {"created and sized it", off_t(fs::kPartition0Bytes), off_t(fs::kPartition0Bytes)},
        {"sized it and the game grew it", off_t(fs::kPartition0Bytes) + 4096, off_t(fs::kPartition0Bytes) + 4096},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(unlink(image.c_str()), 0) << c.other_run;
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(log_path, error)) << error;
        g_image_appears = image;
        g_image_appears_length = c.other_length;
        fs::init(nullptr, world.data());
        zr4rt::log_close();
        EXPECT_TRUE(g_image_appears.empty()) << c.other_run << ": the image was not looked for";
        g_image_appears.clear();
        struct stat st;
        ASSERT_EQ(stat(image.c_str(), &st), 0) << c.other_run;
        EXPECT_EQ(st.st_size, c.want_length) << c.other_run;
        EXPECT_EQ(fsworld::read_file(log_path).find("cannot size"), std::string::npos)
            << c.other_run << ":\n" << fsworld::read_file(log_path);
    }
}

TEST(HardDisk, UncreatableFolderStopsWith74) {
    kworld::GameFolder folder({{"default.xbe", bytes("xbe")}});
    const std::string blocker = folder.data_dir() + "/file";
    write_file(blocker, "not a folder");
    const kworld::ChildResult r = kworld::run_in_child([&] {
        zr4rt::fs::init(nullptr, blocker);
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 74);
    EXPECT_NE(r.err.find("zr4-run: fatal: cannot create " + blocker + "/override: Not a directory"), std::string::npos)
        << r.err;
}

}  // namespace
