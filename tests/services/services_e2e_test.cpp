// The time, floating-point state and memory exports as a game uses them: a guest program built from C,
// recompiled by tarvex, built into a game library and run by zr4-run without a window. Its debug prints
// in the run log say what it saw; its last act is a write to a page it made read-only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_files.hpp"
#include "zr4test/child.hpp"

namespace {

TEST(ServicesEndToEnd, ClocksFloatingPointStateAndMemoryUnderZr4Run) {
    zr4test::ScratchDir dir;
    const kworld::ChildResult digest = kworld::run_program({"/usr/bin/sha1sum", SERVICES_GAME_XBE});
    ASSERT_EQ(digest.code, 0) << digest.err;
    const std::string sha1 = digest.out.substr(0, 40);
    std::filesystem::create_directories(dir / "profiles");
    std::ofstream(dir / ("profiles/" + sha1 + ".toml"))
        << "name = \"services program\"\nxbe_sha1 = \"" << sha1 << "\"\ncode_sections = [\".text\"]\n";

    const kworld::ChildResult lifted =
        kworld::run_program({ZR4_TARVEX, "lift", SERVICES_GAME_ISO, "-o", dir / "gen", "--check-ret"},
                            {"ZR4_PROFILES=" + (dir / "profiles")});
    ASSERT_EQ(lifted.code, 0) << lifted.out << lifted.err;
    const kworld::ChildResult built = kworld::run_program(
        {"/bin/bash", ZR4_BUILD_GAME, dir / "gen", dir / "game"},
        {std::string("ZR4_INCLUDE=") + ZR4_INCLUDE_DIR, std::string("ZR4_RUNTIME_LIB=") + ZR4_RUNTIME_LIB_DIR});
    ASSERT_EQ(built.code, 0) << built.out << built.err;

    const kworld::ChildResult run =
        kworld::run_program({ZR4_RUN, "--iso", SERVICES_GAME_ISO, "--game", dir / "game/zr4_game.so", "--data-dir",
                             dir / "data", "--log", dir / "run.log"},
                            {"ZR4_HEADLESS=1"});
    const std::string log = zr4test::read_text(dir / "run.log");
    const char* expected[] = {
        "services: frequency 0x2bb5c755",
        "services: a 100 ms sleep took 100 to 1000 ms: yes",
        "services: the tick advanced with the counter: yes",
        "services: a 20 ms stall took at least 20 ms: yes",
        "services: the old time came back: yes",
        "services: the clock moved by an hour: yes",
        "services: an absolute sleep 100 ms ahead of the moved clock took 90 to 2000 ms: yes",
        "services: a sleep until 1970 returned at once: yes",
        "services: status before the save 0x00000004",
        "services: saved control word 0x00000c7f",
        "services: saved status low byte 0x00000004",
        "services: saved mxcsr control 0x00007f80",
        "services: control word after the save 0x00000c7f",
        "services: two thirds while changed 0x3f2aaaab",
        "services: control word after the restore 0x00000c7f",
        "services: mxcsr control after the restore 0x00007f80",
        "services: pending flags after the restore 0x00000000",
        "services: two thirds after the restore 0x3f2aaaaa",
        "services: pool blocks apart 0x00000010",
        "services: a freed block comes back: yes",
        "services: virtual allocation 0x00000000",
        "services: protection now 0x00000002",
        "services: read-only page holds 0x0000005a",
    };
    size_t last = 0;
    for (const char* line : expected) {
        const size_t at = log.find(std::string("DbgPrint: ") + line + "\n");
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        if (at != std::string::npos) {
            EXPECT_GT(at, last) << line;
            last = at;
        }
    }
    EXPECT_EQ(log.find("services: written"), std::string::npos) << log;
    EXPECT_EQ(run.code, 74) << run.err;
    const std::string marker = "DbgPrint: services: writing to 0x";
    const size_t at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string address = log.substr(at + marker.size(), 8);
    EXPECT_NE(run.err.find("guest access fault at VA 0x" + address), std::string::npos) << run.err;
}

}  // namespace
