/*
 * Turns the process arguments into one Command and runs it, mapping the outcome to an exit code.
 * The CommandLine constructor declares each subcommand and binds its options straight into the
 * matching argument struct. parse_command_line parses once, answers help requests itself, and
 * otherwise returns the Command built from whichever subcommand was parsed. run_main visits that
 * Command, hands each case to its driver function, and reports the error text of a failed Result
 * on standard error. Every path that may have printed to standard output ends in
 * unless_output_lost, which turns lost output into kExitError.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <type_traits>

#include "driver.h"
#include "load.h"
#include "sections.h"

namespace tarvex {

namespace {

// Shared by discover and lift, so both --hints options show the same help line.
constexpr const char* kHintsHelp = "Extra function entries: one hex address per line, `#` comments";

// The whole command line, declared once; parse results land in the members. Flags take no value: without
// disable_flag_override the parser would read "--check-ret=0" or "--json=false" as the flag turned off.
struct CommandLine {
    CLI::App app{"Xbox static recompiler tools", "tarvex"};
    // Set once in the constructor; parse_command_line later asks each one whether it was parsed()
    // to learn which subcommand ran.
    CLI::App* identify = nullptr;
    CLI::App* sections = nullptr;
    CLI::App* discover = nullptr;
    CLI::App* lift = nullptr;
    CLI::App* help = nullptr;

    Identify identify_args;
    Sections sections_args;
    Discover discover_args;
    Lift lift_args;
    // Kept as text and turned into Lift::shard only after parsing, once the option's validator has
    // accepted it; the "500" default matches the default of Lift::shard.
    std::string shard_text = "500";
    std::vector<std::string> help_topics;

    CommandLine() {
        // Exactly one subcommand is required, so an argument list without one ends as a ParseError
        // and a usage exit.
        app.require_subcommand(1);

        identify = app.add_subcommand("identify", "Identify a disc image or folder and report whether a profile exists");
        identify->add_flag("--json", identify_args.json, "Print a single JSON object on stdout")
            ->disable_flag_override();
        add_path(identify, identify_args.path);

        sections = app.add_subcommand("sections", "List the XBE's sections and linked library versions");
        add_path(sections, sections_args.path);

        discover = app.add_subcommand("discover", "Discover every function and basic block in a supported disc's XBE");
        add_path(discover, discover_args.path);
        discover->add_option("--hints", discover_args.hints, kHintsHelp)
            ->type_name("HINTS")
            ->check(not_an_option(discover));
        discover->add_option("--census", discover_args.census, "Write a JSON mnemonic census to this file")
            ->type_name("CENSUS")
            ->check(not_an_option(discover));

        lift = app.add_subcommand("lift",
                                  "Discover, lift and write the whole program as sharded C files. Exits 3 when "
                                  "some instructions are unimplemented (output is still written)");
        add_path(lift, lift_args.path);
        lift->add_option("-o,--out", lift_args.out, "Output directory (created if missing)")
            ->required()
            ->type_name("OUT")
            ->check(not_an_option(lift));
        lift->add_option("--hints", lift_args.hints, kHintsHelp)->type_name("HINTS")->check(not_an_option(lift));
        lift->add_flag("--check-ret", lift_args.check_ret, "Check popped return addresses against the expected ones")
            ->disable_flag_override();
        lift->add_flag("--no-inline", lift_args.no_inline,
                       "Keep every direct call a call (no copies of small leaf functions in their callers)")
            ->disable_flag_override();
        // The validator runs parse_shard, so "+12" is taken as 12 while "-5", "1e3" and an empty
        // value are refused here; 0 passes this check.
        lift->add_option("--shard", shard_text, "Functions per shard file")
            ->type_name("SHARD")
            ->default_str("500")
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
                    return parse_shard(value) ? std::string() : "'" + value + "' is not a number of functions";
                },
                ""));
        lift->add_option("--trace", lift_args.trace,
                         "Trace entries into these functions (one hex address per line): a diagnostics build "
                         "that logs each call through the runtime")
            ->type_name("TRACE")
            ->check(not_an_option(lift));

        help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
        // The empty type name keeps a placeholder out of the generated help; the topics are
        // resolved by hand in parse_command_line.
        help->add_option("SUBCOMMAND", help_topics, "Print help for the subcommand(s)")->type_name("");
    }

    static void add_path(CLI::App* sub, std::string& path) {
        // The one required positional of each subcommand; the empty type name leaves it unlabelled
        // in the help.
        sub->add_option("PATH", path)->required()->type_name("");
    }

    // The parser hands an option the next word whatever it is, so "-o --check-ret" would write into a
    // folder named "--check-ret" with the return check left off. A value that names one of the
    // subcommand's own options means the value is missing.
    static CLI::Validator not_an_option(CLI::App* sub) {
        return CLI::Validator(
            [sub](std::string& value) -> std::string {
                // Only the part before '=' is looked up, so "--out=x" is checked as "--out";
                // without '=' find gives npos and the whole value is used. The length test lets a
                // lone "-" through as an ordinary value.
                const std::string name = value.substr(0, value.find('='));
                if (name.size() > 1 && name[0] == '-' && sub->get_option_no_throw(name))
                    return "a value is required, found the option '" + name + "'";
                return std::string();
            },
            "");
    }
};

}  // namespace

// Accepts one optional leading '+' and then decimal digits only; an empty string or a bare "+"
// gives nullopt.
std::optional<size_t> parse_shard(const std::string& text) {
    std::string_view digits(text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    size_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const size_t digit = static_cast<size_t>(c - '0');
        // Refuses before multiplying: value*10+digit fits in size_t exactly when value <=
        // (SIZE_MAX-digit)/10, so an overflowing number is refused instead of wrapping around.
        if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CommandLine line;
    if (args.empty()) {
        err << line.app.help();
        return kExitUsage;
    }
    try {
        // This CLI11 parse overload takes its arguments in reverse order, last argument first.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        line.app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        line.app.exit(e, out, err);
        // CLI11 signals a help request as a ParseError with exit code 0; app.exit has already
        // printed help on out or the error on err.
        return e.get_exit_code() == 0 ? kExitOk : kExitUsage;
    }

    if (line.help->parsed()) {
        // "help NAME" shows NAME's help; the subcommands have none of their own, so a second name is unknown.
        const CLI::App* target = &line.app;
        std::string prefix;
        for (const std::string& topic : line.help_topics) {
            const CLI::App* sub = nullptr;
            // Only the top level has named subcommands to look up; once target is a subcommand,
            // the next topic finds no match and is reported as unrecognized.
            if (target == &line.app) {
                for (const CLI::App* candidate : {line.identify, line.sections, line.discover, line.lift, line.help}) {
                    if (candidate->get_name() == topic) sub = candidate;
                }
            }
            if (!sub) {
                err << "error: unrecognized subcommand '" << topic << "'\n";
                return kExitUsage;
            }
            // The parent's name goes into the heading, so "help lift" prints its help under
            // "tarvex lift"; with no topics the prefix stays empty and the heading is the app's
            // own name.
            prefix = target->get_name();
            target = sub;
        }
        // Through the formatter: App::help would show the selected "help" subcommand's own help.
        out << line.app.get_formatter()->make_help(target, prefix.empty() ? target->get_name() : prefix + " " + target->get_name(),
                                                   CLI::AppFormatMode::Normal);
        return kExitOk;
    }
    // Help was handled above and exactly one subcommand is required, so when none of the first
    // three was parsed the command is lift.
    if (line.identify->parsed()) return Command{line.identify_args};
    if (line.sections->parsed()) return Command{line.sections_args};
    if (line.discover->parsed()) return Command{line.discover_args};
    Lift lift = line.lift_args;
    lift.shard = *parse_shard(line.shard_text);  // the option's check already accepted it
    return Command{lift};
}

namespace {

// A result that never reached standard output (a full disk, a closed pipe) is a failure, whatever the
// command itself returned: a caller must not take the missing text for an answer.
int unless_output_lost(int code) {
    // Both the C++ stream and C stdio are flushed and checked, because output may still sit in
    // either buffer; errno at that point gives the reason.
    std::cout.flush();
    const bool lost = std::cout.fail() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (lost) {
        std::cerr << "error: cannot write to standard output: " << std::strerror(errno) << '\n';
        return kExitError;
    }
    return code;
}

}  // namespace

int run_main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const ParseOutcome parsed = parse_command_line(args, std::cout, std::cerr);
    // Help is the only answer the parser writes to standard output.
    if (const int* code = std::get_if<int>(&parsed)) return *code == kExitOk ? unless_output_lost(*code) : *code;

    // Flushing standard output before writing the error keeps earlier output ahead of the message
    // when both streams go to the same terminal.
    const auto report = [](zr4::Result<int, std::string> result) {
        if (result) return *result;
        std::cout.flush();
        std::cerr << "error: " << result.error() << '\n';
        return kExitError;
    };
    // Chosen at compile time by the variant's alternative type; the final branch handles Lift, the
    // only alternative left.
    const int code = std::visit(
        [&](const auto& command) -> int {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, Identify>) {
                return run_identify(command.json, command.path);
            } else if constexpr (std::is_same_v<T, Sections>) {
                return report(run_sections(command.path, std::cout));
            } else if constexpr (std::is_same_v<T, Discover>) {
                return report(run_discover(command.path, command.hints, command.census));
            } else {
                return report(run_lift(command.path, command.out, command.hints, command.check_ret, command.shard,
                                       command.trace, command.no_inline));
            }
        },
        std::get<Command>(parsed));
    return unless_output_lost(code);
}

}  // namespace tarvex
