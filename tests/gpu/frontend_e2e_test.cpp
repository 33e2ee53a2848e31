// The front end under zr4-run: a guest C program recompiled by tarvex, built by scripts/build-game and
// run headless writes a push buffer, takes the NOP trap in its interrupt routine and resumes; its printed
// lines are fixed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_files.hpp"
#include "zr4test/guest_game.hpp"

namespace {

TEST(FrontendRun, GuestPushBufferWithNopTrapReportsAndSemaphore) {
    zr4test::ScratchDir scratch;
    zr4test::GuestGame game(scratch.path());
    const auto on_gpu = zr4test::elf_symbol(PB_ELF, "on_gpu");
    ASSERT_TRUE(on_gpu) << "on_gpu not in " << PB_ELF;
    ASSERT_NO_FATAL_FAILURE(game.build({.iso = PB_ISO, .xbe = PB_XBE, .name = "push buffer program",
                                        .profile_extra = "extra_entries = [" + zr4test::hex_address(*on_gpu) + "]\n"}));
    const zr4test::Outcome o = game.play(PB_ISO, {"ZR4_FPS_LIMIT=60"});
    const std::string& log = game.log();
    EXPECT_EQ(o.exit_code, 0) << o.err << log;

    std::vector<std::string> printed;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (const size_t p = line.find("DbgPrint: pb: "); p != std::string::npos) printed.push_back(line.substr(p + 10));
    const std::vector<std::string> expected = {
        "pb: connected 1",
        "pb: stalled at 40",
        "pb: traps 1",
        "pb: trap data 0x00000077",
        "pb: status after the acknowledge 0x00000000",
        "pb: parsed to 72",
        "pb: of 72",
        "pb: report 0x00000001 0x00000000 0x00004000 0x00000000",
        "pb: report 0x00000002 0x00000000 0x00004000 0x00000000",
        "pb: report 0x00000003 0x00000000 0x00000000 0x00000000",
        "pb: semaphore register 20",
        "pb: done at 80",
    };
    EXPECT_EQ(printed, expected) << log;
    EXPECT_NE(log.find("gpu: kick-off to 0x03000000 (0 methods so far)"), std::string::npos) << log;
    EXPECT_NE(log.find("gpu: semaphore 0x00000000+0x20 = 5"), std::string::npos) << log;
}

}  // namespace
