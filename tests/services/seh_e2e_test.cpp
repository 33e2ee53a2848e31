// Structured exception handling of a recompiled guest program: guarded functions in the console
// compiler's layout (scope table pushed before a call of the prolog routine, a frame handler that walks the
// scope table, calls filters and RtlUnwind and jumps to the __except body; a __try/__except inside a
// __finally block resumes in that block and returns to the function), and C++ try/catch (the frame
// handler calls the catch block, which returns the continuation; a try/catch inside a catch block resumes
// in that block, on its stack, and a throw out of that block caught by an outer try of the same function
// resumes in the function's body, also when the block's code runs into that body after a rethrow), lifted
// by tarvex, built into a game library and run by zr4-run. Handler code laid out apart from its block (a
// __finally split around the function's own __except body, a body or continuation placed before or after
// the block that jumps back into it) resumes in the frame the processor would. The run ends with an
// exception nobody takes.

#include <gtest/gtest.h>

#include <string>

#include "test_files.hpp"
#include "zr4test/guest_game.hpp"

namespace {

TEST(SehEndToEnd, TryExceptFinallyAndAnUnhandledRaiseUnderZr4Run) {
    zr4test::ScratchDir dir;
    zr4test::GuestGame game(dir.path());
    ASSERT_NO_FATAL_FAILURE(game.build({.iso = SEH_GAME_ISO, .xbe = SEH_GAME_XBE, .name = "seh program",
                                        .lift_options = {"--check-ret"}}));

    const zr4test::Outcome run = game.play(SEH_GAME_ISO);
    const std::string& log = game.log();
    const char* expected[] = {
        "seh: caught 0x00000001",    "seh: nested 0x00000001",       "seh: continued 0x00000003",
        "seh: finally 0x0000000b",   "seh: caught again 0x00000001", "seh: try in finally 0x00001101",
        "seh: finally split around the body 0x00002200", "seh: finally run before an alloca 0x00002301",
        "seh: finally body placed before it 0x00002901",
        "seh: fp control 0x55555555",
        "seh: fp control word 0x0000027f",      "seh: cxx caught 0x00000051",
        "seh: cxx try in catch 0x000000a8", "seh: cxx catch throws outward 0x0000a007",
        "seh: cxx rethrow runs into body 0x0000b006", "seh: cxx continuation placed apart 0x0000f003",
        "seh: chain head 0xffffffff",
        "seh: an unhandled raise next",
    };
    zr4test::expect_printed_in_order(log, {std::begin(expected), std::end(expected)});
    EXPECT_EQ(log.find("survived"), std::string::npos) << log;
    EXPECT_EQ(run.exit_code, 74) << run.err;

    // Guest addresses of the program's own symbols, from its ELF.
    const auto try_unhandled = zr4test::elf_symbol(SEH_GAME_ELF, "try_unhandled");
    const auto frame_handler = zr4test::elf_symbol(SEH_GAME_ELF, "frame_handler");
    ASSERT_TRUE(try_unhandled && frame_handler) << "nm " << SEH_GAME_ELF;
    EXPECT_NE(run.err.find("RtlRaiseException: unhandled exception\n  ExceptionCode 0xe0000005  Flags 0x00000000"),
              std::string::npos) << run.err;
    const size_t stack = run.err.find("\n  guest call stack:");
    ASSERT_NE(stack, std::string::npos) << run.err;
    const std::string call_stack = run.err.substr(stack, run.err.find('\n', stack + 1) - stack);
    EXPECT_NE(call_stack.find(" " + zr4test::generated_name(*try_unhandled)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\n  SEH chain (fs:[0]):\n    frame 0x"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" handler " + zr4test::generated_name(*frame_handler)), std::string::npos) << run.err;
}

}  // namespace
