// Structured exception handling of a recompiled guest program: guarded functions in the console
// compiler's layout (scope table pushed before a call of the prolog routine, a frame handler that walks
// the scope table, calls filters and RtlUnwind and jumps to the __except body), lifted by tarvex, built
// into a game library and run by zr4-run. The run ends with an exception nobody takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "test_files.hpp"
#include "zr4test/child.hpp"

namespace {

// Guest addresses of the program's own symbols, from its ELF.
std::map<std::string, std::string> symbols() {
    std::map<std::string, std::string> out;
    const kworld::ChildResult nm = kworld::run_program({"/usr/bin/nm", SEH_GAME_ELF});
    std::istringstream lines(nm.out);
    std::string address, kind, name;
    while (lines >> address >> kind >> name) out[name] = address.substr(address.size() - 8);
    return out;
}

TEST(SehEndToEnd, TryExceptFinallyAndAnUnhandledRaiseUnderZr4Run) {
    zr4test::ScratchDir dir;
    const kworld::ChildResult digest = kworld::run_program({"/usr/bin/sha1sum", SEH_GAME_XBE});
    ASSERT_EQ(digest.code, 0) << digest.err;
    const std::string sha1 = digest.out.substr(0, 40);
    std::filesystem::create_directories(dir / "profiles");
    std::ofstream(dir / ("profiles/" + sha1 + ".toml"))
        << "name = \"seh program\"\nxbe_sha1 = \"" << sha1 << "\"\ncode_sections = [\".text\"]\n";

    const kworld::ChildResult lifted =
        kworld::run_program({ZR4_TARVEX, "lift", SEH_GAME_ISO, "-o", dir / "gen", "--check-ret"},
                            {"ZR4_PROFILES=" + (dir / "profiles")});
    ASSERT_EQ(lifted.code, 0) << lifted.out << lifted.err;
    const kworld::ChildResult built = kworld::run_program(
        {"/bin/bash", ZR4_BUILD_GAME, dir / "gen", dir / "game"},
        {std::string("ZR4_INCLUDE=") + ZR4_INCLUDE_DIR, std::string("ZR4_RUNTIME_LIB=") + ZR4_RUNTIME_LIB_DIR});
    ASSERT_EQ(built.code, 0) << built.out << built.err;

    const kworld::ChildResult run =
        kworld::run_program({ZR4_RUN, "--iso", SEH_GAME_ISO, "--game", dir / "game/zr4_game.so", "--data-dir",
                             dir / "data", "--log", dir / "run.log"},
                            {"ZR4_HEADLESS=1"});
    const std::string log = zr4test::read_text(dir / "run.log");
    const char* expected[] = {
        "seh: caught 0x00000001",    "seh: nested 0x00000001",       "seh: continued 0x00000003",
        "seh: finally 0x0000000b",   "seh: caught again 0x00000001", "seh: chain head 0xffffffff",
        "seh: an unhandled raise next",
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
    EXPECT_EQ(log.find("survived"), std::string::npos) << log;
    EXPECT_EQ(run.code, 74) << run.err;

    auto names = symbols();
    ASSERT_TRUE(names.count("try_unhandled") && names.count("frame_handler")) << "nm " << SEH_GAME_ELF;
    EXPECT_NE(run.err.find("RtlRaiseException: unhandled exception\n  ExceptionCode 0xe0000005  Flags 0x00000000"),
              std::string::npos) << run.err;
    const size_t stack = run.err.find("\n  guest call stack:");
    ASSERT_NE(stack, std::string::npos) << run.err;
    const std::string call_stack = run.err.substr(stack, run.err.find('\n', stack + 1) - stack);
    EXPECT_NE(call_stack.find(" f_" + names["try_unhandled"]), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\n  SEH chain (fs:[0]):\n    frame 0x"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" handler f_" + names["frame_handler"]), std::string::npos) << run.err;
}

}  // namespace
