// A guest program of our own, recompiled and run by zr4-run, uses the file namespace the way the game
// does; the test reads its printed statuses from the run log and looks at the data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_files.hpp"
#include "zr4test/guest_game.hpp"

namespace {

TEST(FileNamespaceEndToEnd, GuestMakesLinkFolderAndFileAndOpensDiscFiles) {
    zr4test::ScratchDir dir;
    zr4test::GuestGame game(dir.path());
    // build prepares the guest program from the named ISO and XBE; a fatal failure there ends the
    // test before anything runs.
    ASSERT_NO_FATAL_FAILURE(game.build({.iso = FS_E2E_ISO, .xbe = FS_E2E_XBE, .name = "fs e2e"}));

    const std::string data = game.path("data");
    // The log holds both the guest's printed lines and the runtime's own lines.
    const zr4test::Outcome run = game.play(FS_E2E_ISO);
    const std::string& log = game.log();
    EXPECT_EQ(run.exit_code, 0) << run.err << log;

    // The guest's lines, which start with "fs e2e:", must appear in this order. The runtime's
    // symlink line only has to appear somewhere in the log.
    const char* lines[] = {
        "fs e2e: link E: status 0x00000000\n",
        "fs e2e: link E: again status 0xc0000035\n",
        "fs e2e: mkdir E:\\Saves status 0x00000000 io 0x00000000 info 2\n",
        "fs e2e: create e:\\saves\\Slot1.dat status 0x00000000 io 0x00000000 info 2\n",
        "fs e2e: create it again status 0xc0000035 io 0xc0000035 info 0\n",
        "fs e2e: open it if status 0x00000000 io 0x00000000 info 1\n",
        "fs e2e: temporary file status 0x00000000 io 0x00000000 info 2\n",
        "fs e2e: missing folder status 0xc000003a io 0xc000003a info 0\n",
        "fs e2e: disc readme status 0x00000000 io 0x00000000 info 1\n",
        "fs e2e: disc README status 0x00000000 io 0x00000000 info 1\n",
        "fs e2e: disc by device status 0x00000000 io 0x00000000 info 1\n",
        "fs e2e: disc ini status 0x00000000 io 0x00000000 info 1\n",
        "fs e2e: disc for writing status 0xc0000022 io 0xc0000022 info 0\n",
        "fs e2e: disc missing status 0xc0000034 io 0xc0000034 info 0\n",
        "fs e2e: no device status 0xc000003a io 0xc000003a info 0\n",
        "fs e2e: done\n",
        "fs: symlink \\??\\E: -> \\Device\\Harddisk0\\Partition1\n",
    };
    size_t last = 0;
    for (const char* line : lines) {
        // find takes the first occurrence, so a line that repeats in the log is matched at its
        // first place.
        const size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << log;
        // rfind at position 0 tests for the prefix. Only the guest's lines move last forward, so
        // the runtime's line at the end does not break the order check.
        if (at != std::string::npos && std::string(line).rfind("fs e2e:", 0) == 0) {
            EXPECT_GT(at, last) << "out of order: " << line;
            last = at;
        }
    }
    // Any close that returned a status beginning 0xc fails the test, whichever handle it was.
    EXPECT_EQ(log.find("fs e2e: close status 0xc"), std::string::npos) << log;

    struct stat st;
    // The guest's mkdir of E:\Saves must have made a real host folder under data/saves/E.
    ASSERT_EQ(stat((data + "/saves/E/Saves").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The guest created e:\saves\Slot1.dat in lower case, yet the file must sit inside Saves. The
    // entry count below rules out a second spelling of the folder. The file is empty because
    // nothing was written to it.
    ASSERT_EQ(stat((data + "/saves/E/Saves/Slot1.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // temp.bin was opened as a temporary file, so it has to be gone after its close.
    EXPECT_FALSE(std::filesystem::exists(data + "/saves/E/Saves/temp.bin")) << "deleted at close";
    EXPECT_FALSE(std::filesystem::exists(data + "/saves/E/NoFolder"));
    size_t entries = 0;
    // Entries are counted through exists(), so a broken link does not count. One entry means no
    // folder came from the missing-folder open and no second spelling of Saves was made.
    for (const auto& e : std::filesystem::directory_iterator(data + "/saves/E")) entries += e.exists();
    EXPECT_EQ(entries, 1u) << "only the folder the guest made";
    // The partition image under saves must exist and have exactly this size.
    ASSERT_EQ(stat((data + "/saves/partition0.img").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 8004132864ull);
    EXPECT_TRUE(std::filesystem::is_directory(data + "/override"));
}

// File I/O through the whole chain: the guest writes, reads, renames, lists and deletes on E:, reads a
// disc file the override folder replaces and the configuration file patched at start for ZR4_BLOOD=max.
TEST(FileNamespaceEndToEnd, GuestReadsWritesListsAndReadsPatchedIni) {
    zr4test::ScratchDir dir;
    zr4test::GuestGame game(dir.path());
    ASSERT_NO_FATAL_FAILURE(game.build({.iso = FS_E2E_IO_ISO, .xbe = FS_E2E_IO_XBE, .name = "fs e2e"}));
    const std::string data = game.path("data");
    // The override copy is written before the run as STORY.TXT, while the guest opens
    // Media\Story.txt, so the lookup has to ignore letter case.
    std::filesystem::create_directories(data + "/override/Media");
    std::ofstream(data + "/override/Media/STORY.TXT") << "the override copy\n";
    // ZR4_BLOOD=max makes the runtime patch Default.ini at start; ZR4_IO_LOG=1 makes it log each
    // read, which the last checks look for.
    const zr4test::Outcome run = game.play(FS_E2E_IO_ISO, {"ZR4_BLOOD=max", "ZR4_IO_LOG=1"});
    const std::string& log = game.log();
    EXPECT_EQ(run.exit_code, 0) << run.err << log;
    std::string printed;
    // Collects only the guest's lines, each cut at its newline. A last line with no newline runs
    // to the end of the log and still gets one.
    for (size_t at = log.find("io e2e: "); at != std::string::npos; at = log.find("io e2e: ", at + 1)) {
        const size_t end = log.find('\n', at);
        printed += log.substr(at, end - at) + "\n";
    }
    // The 5-byte read leaves the position at 5, so the notes start with " line". Renamed.txt is 25
    // bytes, 12 plus 13, and skip.bin never shows under the "*.txt" mask.
    EXPECT_EQ(printed,
              "io e2e: mkdir 0x00000000 2\n"
              "io e2e: create 0x00000000 2\n"
              "io e2e: write 0x00000000 12\n"
              "io e2e: append 0x00000000 13\n"
              "io e2e: read at 0 0x00000000 5\n"
              "io e2e: read ended 0xc0000011 0\n"
              "io e2e: notes after 5 |  line\n"
              "io e2e: notes after 5 | second line\n"
              "io e2e: rename 0x00000000 0\n"
              "io e2e: create other 0x00000000 2\n"
              "io e2e: create skipped 0x00000000 2\n"
              "io e2e: list other.txt size 0\n"
              "io e2e: list Renamed.txt size 25\n"
              "io e2e: list 0x80000006 0\n"
              "io e2e: delete other 0x00000000 0\n"
              "io e2e: delete again 0xc0000034 0\n"
              "io e2e: list again Renamed.txt size 25\n"
              "io e2e: list again 0x80000006 0\n"
              "io e2e: delete on close 0x00000000 0\n"
              "io e2e: list at the end 0xc000000f 0\n"
              "io e2e: open story 0x00000000 1\n"
              "io e2e: read ended 0xc0000011 0\n"
              "io e2e: story | the override copy\n"
              "io e2e: open ini 0x00000000 1\n"
              "io e2e: read ended 0xc0000011 0\n"
              "io e2e: ini | ; zr4-native: the disc's file with the [gore] blood setting applied\n"
              "io e2e: ini | [Engine.GameInfo]\n"
              "io e2e: ini | bLowGore=False\n"
              "io e2e: ini | GoreLevel=0\n"
              "io e2e: ini | bVeryLowGore=False\n"
              "io e2e: ini | \n"
              "io e2e: ini | [Engine.LevelInfo]\n"
              "io e2e: ini | DecalStayScale=10.0\n"
              "io e2e: done\n");
    // ZR4_IO_LOG: the read at offset 0, and one with a null offset (logged as -1).
    EXPECT_NE(log.find(" at 0, 5 bytes -> status 0x00000000, 5 read (event 0x0, apc 0x00000000)"), std::string::npos);
    // This is the failing 7-byte read with no offset that ends print_file at the end of the file.
    EXPECT_NE(log.find(" at -1, 7 bytes -> status 0xc0000011, 0 read (event 0x0, apc 0x00000000)"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(data + "/saves/E/Io"));
    // Only skip.bin is left: other.txt was deleted by name and Renamed.txt when its handle was
    // closed.
    EXPECT_EQ(std::filesystem::directory_iterator(data + "/saves/E/Io")->path().filename(), "skip.bin");
}

}  // namespace
