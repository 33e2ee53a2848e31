// The parsed command for each subcommand, and the --shard forms the parser takes and refuses.
#include <gtest/gtest.h>

#include <sstream>

#include "cli.h"

using namespace tarvex;

namespace {

// Runs the parser with throwaway streams and can hand back what it wrote to stderr. The outcome is
// either a Command or an int exit code, which is 2 for every usage error in these tests.
ParseOutcome parse(const std::vector<std::string>& args, std::string* err_text = nullptr) {
    std::ostringstream out, err;
    ParseOutcome outcome = parse_command_line(args, out, err);
    if (err_text) *err_text = err.str();
    return outcome;
}

}  // namespace

TEST(CommandLine, FieldsOfEachSubcommand) {
    auto identify = parse({"identify", "--json", "disc.iso"});
    ASSERT_TRUE(std::holds_alternative<Command>(identify));
    const auto& id = std::get<Identify>(std::get<Command>(identify));
    EXPECT_TRUE(id.json);
    EXPECT_EQ(id.path, "disc.iso");

    // This checks both option forms: a value as the next argument ("-o gen") and, further on, one
    // attached with "=" ("--out=gen").
    auto lift = parse({"lift", "d", "-o", "gen", "--check-ret", "--shard", "50", "--hints", "h.txt"});
    ASSERT_TRUE(std::holds_alternative<Command>(lift));
    const auto& l = std::get<Lift>(std::get<Command>(lift));
    EXPECT_EQ(l.path, "d");
    EXPECT_EQ(l.out, "gen");
    EXPECT_TRUE(l.check_ret);
    EXPECT_EQ(l.shard, 50u);
    EXPECT_EQ(l.hints, "h.txt");
    EXPECT_FALSE(l.trace);

    auto defaults = parse({"lift", "--out=gen", "d"});
    const auto& ld = std::get<Lift>(std::get<Command>(defaults));
    // Without --shard the default is 500, the same figure the lift help text shows.
    EXPECT_EQ(ld.shard, 500u);
    // hints and trace are unset unless given; here they are tested in a boolean context, and
    // elsewhere they are compared to the file name given.
    EXPECT_FALSE(ld.check_ret || ld.hints || ld.trace);

    // A subcommand given only --census leaves hints unset.
    auto discover = parse({"discover", "d", "--census", "c.json"});
    const auto& dc = std::get<Discover>(std::get<Command>(discover));
    EXPECT_EQ(dc.census, "c.json");
    EXPECT_FALSE(dc.hints);

    // A path that is not UTF-8 passes through as bytes.
    auto sections = parse({"sections", "caf\xE9.iso"});
    EXPECT_EQ(std::get<Sections>(std::get<Command>(sections)).path, "caf\xE9.iso");
}

TEST(CommandLine, ShardValues) {
    // These are accepted: one leading '+', leading zeros, and values up to the 20-digit maximum of
    // a 64-bit size_t.
    const std::vector<std::pair<std::string, size_t>> accepted = {
        {"0", 0}, {"+50", 50}, {"007", 7}, {"18446744073709551615", SIZE_MAX}};
    for (const auto& [text, value] : accepted) {
        auto outcome = parse({"lift", "d", "-o", "o", "--shard", text});
        ASSERT_TRUE(std::holds_alternative<Command>(outcome)) << text;
        EXPECT_EQ(std::get<Lift>(std::get<Command>(outcome)).shard, value) << text;
    }
    // These are refused: an empty value, a '-', a doubled or lone sign, exponent and hex forms,
    // surrounding spaces, and the size_t maximum plus one.
    for (const std::string text : {"", "-1", "++1", "+", "1e3", "0x10", " 5", "5 ", "18446744073709551616", "abc"}) {
        std::string err;
        // The "=" form attaches every text to the option, including the empty one and those with
        // spaces.
        auto outcome = parse({"lift", "d", "-o", "o", "--shard=" + text}, &err);
        ASSERT_TRUE(std::holds_alternative<int>(outcome)) << "'" << text << "'";
        EXPECT_EQ(std::get<int>(outcome), 2) << text;
        EXPECT_FALSE(err.empty()) << text;
    }
}

// Flags take no value: a value that would quietly turn one off (or on) is a usage error, not a setting.
TEST(CommandLine, FlagsRefuseValues) {
    // "=1" is refused just like "=false" and "=0": a flag never takes a value, even one that
    // matches its on state.
    const std::vector<std::vector<std::string>> cases = {
        {"identify", "--json=false", "d"},     {"identify", "--json=0", "d"},
        {"lift", "d", "-o", "o", "--check-ret=false"}, {"lift", "d", "-o", "o", "--check-ret=0"},
        {"lift", "d", "-o", "o", "--check-ret=no"},    {"lift", "d", "-o", "o", "--check-ret=off"},
        {"lift", "d", "-o", "o", "--check-ret=1"},     {"lift", "d", "-o", "o", "--no-inline=false"},
    };
    for (const auto& args : cases) {
        std::string err;
        auto outcome = parse(args, &err);
        // The command line is rebuilt only for the failure messages.
        std::string line;
        for (const std::string& arg : args) line += arg + " ";
        if (!std::holds_alternative<int>(outcome)) {
            ADD_FAILURE() << "accepted: " << line;
            continue;
        }
        EXPECT_EQ(std::get<int>(outcome), 2) << line;
        EXPECT_FALSE(err.empty()) << line;
    }
}

// An option whose value is missing does not swallow the next option as its value ("-o --check-ret" is not
// an output folder named "--check-ret" with the return check left off).
TEST(CommandLine, OptionValuesAreNotOtherOptions) {
    // In each case an option name, with or without its own "=value", sits where a value is
    // expected, and the parser must refuse the command instead of taking it as the value. "-h"
    // counts too.
    const std::vector<std::vector<std::string>> refused = {
        {"lift", "d", "-o", "--check-ret"},
        {"lift", "d", "--out", "--no-inline"},
        {"lift", "d", "-o", "gen", "--hints", "--check-ret"},
        {"lift", "d", "-o", "gen", "--trace", "--shard=5"},
        {"lift", "d", "-o", "gen", "--shard", "--check-ret"},
        {"discover", "d", "--hints", "--census"},
        {"discover", "d", "--census", "-h"},
    };
    for (const auto& args : refused) {
        std::string line;
        for (const std::string& arg : args) line += arg + " ";
        std::string err;
        auto outcome = parse(args, &err);
        if (!std::holds_alternative<int>(outcome)) {
            ADD_FAILURE() << "accepted: " << line;
            continue;
        }
        EXPECT_EQ(std::get<int>(outcome), 2) << line;
        EXPECT_FALSE(err.empty()) << line;
    }
    // Values that only look like options stay values.
    auto dashed = parse({"lift", "d", "-o", "-gen", "--hints", "-", "--trace", "--traces.txt"});
    ASSERT_TRUE(std::holds_alternative<Command>(dashed));
    const auto& l = std::get<Lift>(std::get<Command>(dashed));
    EXPECT_EQ(l.out, "-gen");
    EXPECT_EQ(l.hints, "-");
    EXPECT_EQ(l.trace, "--traces.txt");
}
