// The blood and detail settings written into the game's configuration files: the text edits, the
// override copies of the disc's files, and the patch of .ini files the game opens on the hard disk.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fs/file_objects.hpp"
#include "fs_world.hpp"
#include "zr4rt/settings.hpp"
#include "zr4test/child.hpp"

// A disk that fails part way into a file: once armed, the n-th read from then on gets EIO. The executable's
// read comes before the C library's for the runtime and the C++ library as well.
namespace {
std::atomic<int> g_reads_until_eio{0};
}  // namespace

// A write that stops half way: once armed (two pipe ends), the next write writes half its bytes, says so
// through the first pipe and waits for a byte on the second before it returns the short count.
namespace {
struct PauseWrite {
    int paused = -1, resume = -1;
};
PauseWrite g_pause_write;
}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t length) {
    static const auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"));
    const PauseWrite pause = g_pause_write;
    if (pause.paused >= 0 && length > 1 && fd != pause.paused) {
        g_pause_write = {};
        const ssize_t n = real(fd, buffer, length / 2);
        char c = 'p';
        real(pause.paused, &c, 1);
        static const auto real_read = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
        real_read(pause.resume, &c, 1);
        return n;
    }
    return real(fd, buffer, length);
}

extern "C" ssize_t read(int fd, void* buffer, size_t length) {
    static const auto real = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
    for (int n = g_reads_until_eio.load(); n > 0;)
        if (g_reads_until_eio.compare_exchange_weak(n, n - 1)) {
            if (n == 1) {
                errno = EIO;
                return -1;
            }
            break;
        }
    return real(fd, buffer, length);
}

namespace {

namespace fs = zr4rt::fs;
using fsworld::bytes;
using fsworld::read_file;
using fsworld::write_file;

const std::string kMarker = "; zr4-native: the disc's file with the [gore] blood setting applied\r\n";

TEST(IniText, Goldens) {
    struct Case {
        const char* what;
        std::string text, blood, detail;
        std::string expected;  // empty: unchanged
    } cases[] = {
        {"missing key goes after the body's last non-empty line, CR LF kept",
         "[Engine.LevelInfo]\r\nFoo=1\r\n\r\n\r\n[Other]\r\nx=y\r\n", "more", "max",
         "[Engine.LevelInfo]\r\nFoo=1\r\nDecalStayScale=4.0\r\n\r\n\r\n[Other]\r\nx=y\r\n"},
        {"key case is taken from the table; duplicates all set; missing keys appended in order",
         "[QXGameplay.QXPlayerController]\nbscreenblood_1p=False\nScreenBloodTime=0.5\nScreenBloodTime=0.1\n", "max",
         "max",
         "[QXGameplay.QXPlayerController]\nbScreenBlood_1p=True\nScreenBloodTime=0.9\nScreenBloodTime=0.9\n"
         "bScreenBlood_3p=True\nNextScreenBloodTime=0.25\n"},
        {"a blank before '=' does not match; a last line without LF gets one",
         "[Engine.GameInfo]\nbLowGore = False\nGoreLevel=0", "normal", "normal",
         "[Engine.GameInfo]\nbLowGore = False\nGoreLevel=0\nbLowGore=False\nbVeryLowGore=False\n"},
        {"an empty body takes the entries right after its header", "[XboxDrv.XboxClient]\n[Next]\nA=1\n", "normal",
         "normal",
         "[XboxDrv.XboxClient]\nTextureDetailTerrain=Normal\nTextureDetailWeaponSkin=Normal\n"
         "TextureDetailPlayerSkin=Normal\nTextureDetailWorld=Normal\nTextureDetailRenderMap=Normal\n"
         "TextureDetailInterface=High\nMinDesiredFrameRate=30.000000\n[Next]\nA=1\n"},
        {"detail max", "[XboxDrv.XboxClient]\r\nTextureDetailInterface=High\r\n", "more", "max",
         "[XboxDrv.XboxClient]\r\nTextureDetailInterface=UltraHigh\r\nTextureDetailTerrain=UltraHigh\r\n"
         "TextureDetailWeaponSkin=UltraHigh\r\nTextureDetailPlayerSkin=UltraHigh\r\nTextureDetailWorld=UltraHigh\r\n"
         "TextureDetailRenderMap=UltraHigh\r\nMinDesiredFrameRate=0.000000\r\n"},
        {"detail is max only when exactly \"max\"", "[XboxDrv.XboxClient]\nMinDesiredFrameRate=0.000000\n", "more",
         "MAX",
         "[XboxDrv.XboxClient]\nMinDesiredFrameRate=30.000000\nTextureDetailTerrain=Normal\n"
         "TextureDetailWeaponSkin=Normal\nTextureDetailPlayerSkin=Normal\nTextureDetailWorld=Normal\n"
         "TextureDetailRenderMap=Normal\nTextureDetailInterface=High\n"},
        {"no section, no new section", "[Engine.GameInfoX]\nbLowGore=True\n [Engine.GameInfo]\nGoreLevel=3\n", "max",
         "max", ""},
        {"values already in place", "[Engine.LevelInfo]\nDecalStayScale=4.0\n", "more", "max", ""},
        {"another blood value patches nothing, detail included",
         "[Engine.LevelInfo]\nDecalStayScale=1.0\n[XboxDrv.XboxClient]\n", "extreme", "max", ""},
    };
    for (const Case& c : cases) {
        bool changed = true;
        const std::string out = fs::patch_ini_text(c.text, c.blood, c.detail, changed);
        const std::string expected = c.expected.empty() ? c.text : c.expected;
        EXPECT_EQ(out, expected) << c.what;
        EXPECT_EQ(changed, !c.expected.empty()) << c.what;
        // A patched text is a fixed point.
        fs::patch_ini_text(out, c.blood, c.detail, changed);
        EXPECT_FALSE(changed) << c.what;
    }
}

class IniFiles : public ::testing::Test {
protected:
    IniFiles()
        : world_({{"default.xbe", bytes("xbe")},
                  {"System/Default.ini", bytes("[Engine.LevelInfo]\r\nDecalStayScale=1.0\r\n")},
                  {"System/DefUser.ini", bytes("[Engine.LevelInfo]\nDecalStayScale=1.0\n")}}) {}
    void overrides(const std::string& blood, const std::string& detail = "max") {
        fs::write_ini_overrides(fs::disc(), world_.data(), blood, detail);
    }
    std::string over(const char* name) { return world_.data(std::string("override/System/") + name); }
    // The host file the game's lookup finds for a guest path: the override copy in the disc file's place,
    // or empty for the disc's own file.
    static std::string host_file_for(const char* guest_path) {
        fs::ResolvedPath p;
        EXPECT_EQ(fs::resolve(guest_path, p), 0u) << guest_path;
        fs::FileEntry e;
        std::string host;
        EXPECT_TRUE(fs::locate(p, e, &host)) << guest_path;
        return host;
    }
    static ino_t inode(const std::string& path) {
        struct stat st{};
        stat(path.c_str(), &st);
        return st.st_ino;
    }
    fsworld::Namespace world_;
};

TEST_F(IniFiles, OverridesFollowTheSettingsAndLeaveTheUsersFileAlone) {
    overrides("more");
    EXPECT_EQ(read_file(over("Default.ini")), kMarker + "[Engine.LevelInfo]\r\nDecalStayScale=4.0\r\n");
    EXPECT_EQ(read_file(over("DefUser.ini")), kMarker + "[Engine.LevelInfo]\nDecalStayScale=4.0\n");
    // Up to date: nothing is rewritten.
    const ino_t before = inode(over("Default.ini"));
    overrides("more");
    EXPECT_EQ(inode(over("Default.ini")), before);
    // The disc already holds every value: the marked copies go.
    overrides("normal", "normal");
    EXPECT_FALSE(std::filesystem::exists(over("Default.ini")));
    EXPECT_FALSE(std::filesystem::exists(over("DefUser.ini")));
    // The player's own file stays through every start; an unknown blood value removes only ours.
    overrides("max");
    write_file(over("DefUser.ini"), "[Engine.LevelInfo]\nDecalStayScale=7\n");
    overrides("more");
    EXPECT_EQ(read_file(over("DefUser.ini")), "[Engine.LevelInfo]\nDecalStayScale=7\n");
    EXPECT_NE(read_file(over("Default.ini")).find("DecalStayScale=4.0"), std::string::npos);
    overrides("gory");
    EXPECT_FALSE(std::filesystem::exists(over("Default.ini")));
    EXPECT_EQ(read_file(over("DefUser.ini")), "[Engine.LevelInfo]\nDecalStayScale=7\n");
    for (const auto& e : std::filesystem::directory_iterator(world_.data("override/System")))
        EXPECT_EQ(e.path().filename().string().find(".zr4tmp"), std::string::npos) << e.path();
    // The game reads the override in the disc file's place.
    overrides("max");
    EXPECT_NE(read_file(host_file_for("\\??\\D:\\SYSTEM\\default.ini")).find("DecalStayScale=10.0"), std::string::npos);
}

// The player's file under another spelling of the names wins as well: the game, which looks names up
// without regard to case, reads it, and this runtime's marked copy goes.
TEST_F(IniFiles, ThePlayersFileInAnotherCaseWins) {
    overrides("more");
    ASSERT_TRUE(std::filesystem::exists(over("Default.ini")));
    write_file(world_.data("override/system/default.ini"), "[Engine.LevelInfo]\r\nDecalStayScale=7\r\n");
    overrides("more");
    std::string host = host_file_for("\\??\\D:\\System\\Default.ini");
    EXPECT_EQ(read_file(host), "[Engine.LevelInfo]\r\nDecalStayScale=7\r\n") << host;
    EXPECT_FALSE(std::filesystem::exists(over("Default.ini")));
    // The other file, which the player left alone, keeps its marked copy, now in the player's folder,
    // where the game finds it; the folder of the old spelling is gone.
    EXPECT_NE(read_file(world_.data("override/system/DefUser.ini")).find("DecalStayScale=4.0"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(world_.data("override/System")));
    host = host_file_for("\\??\\D:\\System\\DefUser.ini");
    EXPECT_NE(read_file(host).find("DecalStayScale=4.0"), std::string::npos) << host;
    // Every later start leaves it so.
    overrides("more");
    EXPECT_EQ(read_file(world_.data("override/system/default.ini")), "[Engine.LevelInfo]\r\nDecalStayScale=7\r\n");
    EXPECT_FALSE(std::filesystem::exists(world_.data("override/System")));
}

// A player's file in a spelling of the folder that the game's lookup passes over is never read: it
// must not keep the settings from the folder the game does read. One the game finds still wins.
TEST_F(IniFiles, APlayersFileTheGameCannotFindDoesNotStopTheSettings) {
    const std::string players = "[Engine.LevelInfo]\r\nDecalStayScale=7\r\n";
    struct Case {
        const char* notes;     // another file of the player's, which keeps its folder in use
        const char* ini;       // the player's own Default.ini
        const char* expected;  // in what the game reads as D:\System\Default.ini
    } cases[] = {
        {"System/Notes.txt", "system/default.ini", "DecalStayScale=4.0"},
        {"SYSTEM/Notes.txt", "System/DEFAULT.INI", "DecalStayScale=7"},
        {"system/Notes.txt", "System/Default.ini", "DecalStayScale=7"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(world_.data("override"));
        write_file(world_.data(std::string("override/") + c.notes), "mine");
        write_file(world_.data(std::string("override/") + c.ini), players);
        overrides("more");
        const std::string host = host_file_for("\\??\\D:\\System\\Default.ini");
        EXPECT_NE(read_file(host).find(c.expected), std::string::npos)
            << c.ini << ": the game reads " << (host.empty() ? "the disc's own file" : host);
        EXPECT_EQ(read_file(world_.data(std::string("override/") + c.ini)), players) << c.ini;
        EXPECT_EQ(read_file(world_.data(std::string("override/") + c.notes)), "mine") << c.ini;
    }
}

// Two spellings of the folder that both hold the player's files: the copies go where the game's lookup
// looks, the exact spelling first, else the first spelling the folder lists.
TEST_F(IniFiles, CopiesGoWhereTheGameLooksAmongSeveralPlayersFolders) {
    const std::vector<std::vector<std::string>> cases = {{"SYSTEM", "System"}, {"System", "SYSTEM"},
                                                         {"SYSTEM", "system"}, {"sYSTEM", "SYStem", "System"}};
    for (const auto& spellings : cases) {
        std::filesystem::remove_all(world_.data("override"));
        for (const std::string& s : spellings) write_file(world_.data("override/" + s + "/" + s + ".txt"), s);
        overrides("more");
        for (const char* name : {"\\??\\D:\\System\\Default.ini", "\\??\\D:\\System\\DefUser.ini"}) {
            const std::string host = host_file_for(name);
            EXPECT_EQ(read_file(host).compare(0, kMarker.size(), kMarker), 0) << spellings[0] << " " << host;
            EXPECT_NE(read_file(host).find("DecalStayScale=4.0"), std::string::npos) << spellings[0] << " " << host;
        }
        for (const std::string& s : spellings)
            EXPECT_EQ(read_file(world_.data("override/" + s + "/" + s + ".txt")), s);
    }
}

// A read-only override folder (a read-only bind mount in a child's private mount namespace, since
// permissions do not stop root): nothing is written and no temporary file is left; skipped where the
// system refuses the namespace.
TEST_F(IniFiles, ReadOnlyFolderLeavesNoTemporaryFile) {
    const std::string folder = world_.data("override/System");
    std::filesystem::create_directories(folder);
    const kworld::ChildResult r = kworld::run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 77;
        overrides("more");
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        EXPECT_FALSE(fs::write_file_atomic(folder + "/x.ini", "x"));
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (r.exited && r.code == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

TEST_F(IniFiles, FailedRenameLeavesNoTemporaryFile) {
    const std::string target = world_.data("saves/E/busy.ini");
    std::filesystem::create_directories(target + "/inside");  // rename(2) cannot replace a non-empty folder
    EXPECT_FALSE(fs::write_file_atomic(target, "x"));
    EXPECT_FALSE(std::filesystem::exists(target + ".zr4tmp"));
    EXPECT_TRUE(fs::write_file_atomic(world_.data("saves/E/new.ini"), "abc"));
    EXPECT_EQ(read_file(world_.data("saves/E/new.ini")), "abc");
}

TEST_F(IniFiles, IniFilesArePatchedOnOpenUnlessHeldOpen) {
    const std::string text = "[Engine.LevelInfo]\nDecalStayScale=1.0\n";
    bool changed = false;
    const std::string patched =
        fs::patch_ini_text(text, zr4rt::settings().blood, zr4rt::settings().model_detail, changed);
    if (!changed) GTEST_SKIP() << "the settings here leave the text as it is";
    write_file(world_.data("saves/E/USER.INI"), text);
    write_file(world_.data("saves/E/User.cfg"), text);
    write_file(world_.data("saves/part2/Ro.ini"), text);
    kworld::HostCaller caller;
    auto open = [&](const std::string& name, uint32_t disposition = 1) {
        const uint32_t out = kworld::galloc(4);
        EXPECT_EQ(caller.call("NtCreateFile", {out, 0x80000000u, kworld::object_attributes(name),
                                               kworld::io_status_block(), 0, 0x80, 0, disposition, 0}),
                  0u)
            << name;
        uint32_t h;
        std::memcpy(&h, zr4_mem + out, 4);
        return h;
    };
    const uint32_t held = open("\\Device\\Harddisk0\\Partition1\\user.ini");
    EXPECT_EQ(read_file(world_.data("saves/E/USER.INI")), patched);
    const uint32_t cfg = open("\\Device\\Harddisk0\\Partition1\\User.cfg");
    EXPECT_EQ(read_file(world_.data("saves/E/User.cfg")), text);
    const uint32_t ro = open("\\Device\\Harddisk0\\Partition2\\Ro.ini");
    EXPECT_EQ(read_file(world_.data("saves/part2/Ro.ini")), text);
    // While a handle holds the file, a second open leaves it alone: the first handle's descriptor
    // would otherwise keep the replaced file.
    write_file(world_.data("saves/E/USER.INI"), text);
    const uint32_t again = open("\\Device\\Harddisk0\\Partition1\\USER.ini");
    EXPECT_EQ(read_file(world_.data("saves/E/USER.INI")), text);
    for (uint32_t h : {held, cfg, ro, again}) caller.call("NtClose", {h});
    caller.call("NtClose", {open("\\Device\\Harddisk0\\Partition1\\USER.ini")});
    EXPECT_EQ(read_file(world_.data("saves/E/USER.INI")), patched);
}

// The patched file takes the old one's place with its permissions: a private file stays private, a
// read-only one read-only.
TEST_F(IniFiles, PatchedFilesKeepTheirPermissions) {
    const std::string path = world_.data("saves/E/User.ini");
    for (mode_t mode : {0600, 0640, 0444, 0755}) {
        write_file(path, "[Engine.LevelInfo]\nDecalStayScale=1.0\n");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_TRUE(fs::patch_ini_in_place(path, "more", "max")) << std::oct << mode;
        EXPECT_EQ(read_file(path), "[Engine.LevelInfo]\nDecalStayScale=4.0\n") << std::oct << mode;
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << "mode " << mode << " became " << (st.st_mode & 07777);
    }
}

// A read error part way into a game's .ini (a failing disk) must leave the file alone: the part read
// before the error, patched and moved over the file, would lose the rest of it for good.
TEST_F(IniFiles, AnIniThatCannotBeReadToTheEndIsLeftWhole) {
    std::string text = "[Engine.LevelInfo]\nDecalStayScale=1.0\n";
    for (int i = 0; text.size() < 40000; ++i) text += "[Section" + std::to_string(i) + "]\nKey=Value\n";
    const std::string path = world_.data("saves/E/Big.ini");
    write_file(path, text);
    for (int failing_read : {1, 2, 3}) {
        const kworld::ChildResult r = kworld::run_in_child([&] {
            g_reads_until_eio = failing_read;
            const bool patched = fs::patch_ini_in_place(path, "more", "max");
            g_reads_until_eio = 0;
            EXPECT_FALSE(patched);
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_TRUE(r.exited && r.code == 0) << "read " << failing_read << ": " << r.out << r.err;
        const std::string after = read_file(path);
        EXPECT_TRUE(after == text) << "read " << failing_read << ": " << after.size() << " of " << text.size()
                                   << " bytes left";
    }
    // Read whole, the same file is patched.
    bool changed = false;
    const std::string expected = fs::patch_ini_text(text, "more", "max", changed);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(fs::patch_ini_in_place(path, "more", "max"));
    EXPECT_TRUE(read_file(path) == expected);
}

// Two processes of the game (started twice) write the same file at once: each copy is written whole
// and the file ends up holding one of them, never the start of one over the rest of the other.
TEST_F(IniFiles, TwoProcessesWritingOneFileLeaveOneWholeCopy) {
    const std::string path = world_.data("saves/E/Twin.ini");
    const std::string theirs(6000, 'x'), mine = "[Engine.LevelInfo]\nDecalStayScale=4.0\n";
    int paused[2], resume[2];
    ASSERT_EQ(pipe(paused), 0);
    ASSERT_EQ(pipe(resume), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // The other process stops half way into its copy until this one has written its own.
        g_pause_write = {paused[1], resume[0]};
        _exit(fs::write_file_atomic(path, theirs) ? 0 : 1);
    }
    char c;
    ASSERT_EQ(::read(paused[0], &c, 1), 1);
    // This copy may go in or fail; one that says it went in is in place.
    const bool placed = fs::write_file_atomic(path, mine);
    if (placed) EXPECT_EQ(read_file(path), mine);
    ASSERT_EQ(::write(resume[1], "g", 1), 1);
    int status = 0;
    waitpid(other, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const bool theirs_placed = WEXITSTATUS(status) == 0;
    // The file holds one whole copy, the last one that said it went in.
    const std::string after = read_file(path);
    EXPECT_TRUE(theirs_placed ? after == theirs : placed && after == mine)
        << after.size() << " bytes, beginning " << after.substr(0, 40) << "; this copy placed " << placed
        << ", the other " << theirs_placed;
    for (const auto& e : std::filesystem::directory_iterator(world_.data("saves/E")))
        EXPECT_EQ(e.path().filename(), "Twin.ini") << "left behind";
    for (int fd : {paused[0], paused[1], resume[0], resume[1]}) ::close(fd);
}

}  // namespace
