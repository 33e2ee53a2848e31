// Game-function handlers end to end: a guest C program lifted by tarvex with a profile that replaces,
// hooks and traces its functions, built by scripts/build-game and run headless by zr4-run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_files.hpp"
#include "zr4test/guest_game.hpp"

namespace {

using zr4test::Outcome;

// Each test lifts, builds and runs the handler program in its own scratch directory, and keeps
// that run's log in log_ for the checks.
class HleGame : public ::testing::Test {
protected:
    // Returns the symbol's address as unpadded hex, e.g. 0x12340 gives "0x12340". A missing symbol
    // records a failure and returns "0", so the run still goes ahead and fails visibly.
    std::string symbol(const std::string& name) {
        const auto address = zr4test::elf_symbol(HLE_ELF, name);
        if (!address) {
            ADD_FAILURE() << name << " not in " << HLE_ELF;
            return "0";
        }
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", *address);
        return text;
    }

    // Lifts with a profile whose [functions] tables are given as (symbol, keys), builds and runs.
    Outcome play(const std::vector<std::pair<std::string, std::string>>& functions) {
        // Each pair becomes one table, e.g. {"play_movie", "hle = \"SkipMovie\""} gives
        // [functions.0x…], then name = "play_movie", then hle = "SkipMovie".
        std::string tables;
        for (const auto& [sym, keys] : functions)
            tables += "\n[functions." + symbol(sym) + "]\nname = \"" + sym + "\"\n" + keys + "\n";
        game_.build({.iso = HLE_ISO, .xbe = HLE_XBE, .name = "handler program", .profile_extra = tables,
                     .lift_options = {}});
        // The log is copied right after this run, so printed() and the finds read only this run's
        // output.
        const Outcome o = game_.play(HLE_ISO);
        log_ = game_.log();
        return o;
    }

    // The trailing newline makes the match cover the whole DbgPrint line, so "hle: traced 9" would
    // not match a line reading "hle: traced 99".
    bool printed(const std::string& line) const { return log_.find("DbgPrint: " + line + "\n") != std::string::npos; }

    zr4test::ScratchDir dir_;
    zr4test::GuestGame game_{dir_.path()};
    std::string log_;
};

TEST_F(HleGame, ReplacedHookedAndTracedFunctionsAnswerTheirCallers) {
    const Outcome o = play({{"has_content", "hle = \"HasContent\""},
                            {"xact_in_flight", "hle = \"XactStreamInFlight\""},
                            {"xinput_get_state", "hle = \"XInputGetState\""},
                            {"play_movie", "hle = \"SkipMovie\""},
                            {"traced_sum", "trace = true\nhook = \"BootSleep\""}});
    EXPECT_EQ(o.exit_code, 0) << o.err << log_;
    for (const char* line : {"hle: mutator allowed 1", "hle: mutator refused 0", "hle: map 1",
                             "hle: stream in flight 1", "hle: stream status high 32768", "hle: stream idle 0",
                             "hle: pad state 1167", "hle: pad state untouched 1", "hle: movie 0", "hle: traced 99",
                             "hle: stack balanced 1"})
        EXPECT_TRUE(printed(line)) << line << "\n" << log_;
    // Trace lines name functions as f_ plus eight hex digits: the "0x" is dropped and the rest is
    // zero-padded, e.g. 0x12340 gives 00012340.
    const std::string traced = symbol("traced_sum").substr(2);
    const std::string padded = std::string(8 - traced.size(), '0') + traced;
    EXPECT_NE(log_.find("trace f_" + padded + " #1 from 0x"), std::string::npos) << log_;
    EXPECT_NE(log_.find("args 2 "), std::string::npos) << log_;
    EXPECT_NE(log_.find(" arg2=\"abc\""), std::string::npos) << log_;
    // The tracer prints eax in hex, and 0x63 is the 99 the guest prints as "hle: traced 99".
    EXPECT_NE(log_.find("trace f_" + padded + " returns eax=63"), std::string::npos) << log_;
    EXPECT_NE(log_.find("hle: HasContent(mutator, \"QXMutators.Fast\") -> yes"), std::string::npos) << log_;
    EXPECT_NE(log_.find("hle: intro movie skipped"), std::string::npos) << log_;
}

// A handler name with no registered handler stops the run with exit code 73, the same code the
// framework test expects from dispatch.
TEST_F(HleGame, AHandlerNameWithoutAHandlerEndsTheRunWith73) {
    const Outcome o = play({{"play_movie", "hle = \"NoSuchHandler\""}});
    EXPECT_EQ(o.exit_code, 73) << o.err << log_;
    const std::string at = symbol("play_movie").substr(2);
    EXPECT_NE(o.err.find("HLE 'NoSuchHandler' at 0x" + std::string(8 - at.size(), '0') + at + " not implemented"),
              std::string::npos)
        << o.err;
}

}  // namespace
