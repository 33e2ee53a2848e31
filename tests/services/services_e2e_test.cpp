// The time, floating-point state and memory exports as a game uses them: a guest program built from C,
// recompiled by tarvex, built into a game library and run by zr4-run without a window. Its debug prints
// in the run log say what it saw; its last act is a write to a page it made read-only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.hpp"
#include "zr4test/guest_game.hpp"

namespace {

TEST(ServicesEndToEnd, ClocksFloatingPointStateAndMemoryUnderZr4Run) {
    zr4test::ScratchDir dir;
    zr4test::GuestGame game(dir.path());
    ASSERT_NO_FATAL_FAILURE(game.build({.iso = SERVICES_GAME_ISO, .xbe = SERVICES_GAME_XBE,
                                        .name = "services program", .lift_options = {"--check-ret"}}));

    const zr4test::Outcome run = game.play(SERVICES_GAME_ISO);
    const std::string& log = game.log();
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
    zr4test::expect_printed_in_order(log, {std::begin(expected), std::end(expected)});
    EXPECT_EQ(log.find("services: written"), std::string::npos) << log;
    EXPECT_EQ(run.exit_code, 74) << run.err;
    const std::string marker = "DbgPrint: services: writing to 0x";
    const size_t at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string address = log.substr(at + marker.size(), 8);
    EXPECT_NE(run.err.find("guest access fault at VA 0x" + address), std::string::npos) << run.err;
}

}  // namespace
