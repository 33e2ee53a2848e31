// tarvex's command line: the one declaration of its subcommands and options (the source of the
// generated help), the parsed command, and run_main, which runs one subcommand and gives the exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvex {

struct Identify {
    bool json = false;
    std::string path;
};

struct Sections {
    std::string path;
};

struct Discover {
    std::string path;
    std::optional<std::string> hints;
    std::optional<std::string> census;
};

struct Lift {
    std::string path;
    std::string out;
    std::optional<std::string> hints;
    bool check_ret = false;
    size_t shard = 500;  // functions per shard file; 0 is refused by the output writer
    std::optional<std::string> trace;
    bool no_inline = false;  // every direct call stays a call
};

using Command = std::variant<Identify, Sections, Discover, Lift>;

// Exit codes of the whole program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;  // also: identified, but no profile exists
inline constexpr int kExitUnimplemented = 3;

// Either the command to run, or the exit code when parsing already ended the run (help printed on
// `out` with 0, or a usage error / no arguments reported on `err` with 2).
using ParseOutcome = std::variant<Command, int>;

// args excludes the program name.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// One optional "+", then decimal digits whose value fits a size_t.
std::optional<size_t> parse_shard(const std::string& text);

// Parses the process arguments, runs the subcommand and returns the exit code (0 to 3).
int run_main(int argc, char** argv);

}  // namespace tarvex
