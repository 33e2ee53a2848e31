// A guest program made into a game library and run the way a player's disc is: its profile (named by the
// SHA-1 of its executable), `tarvex lift`, scripts/build-game, then zr4-run without a window. The end-to-end
// tests of every area share this, so each reads only as what its own guest program does and prints.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zr4test {

// How a program ended: its exit status, or 128 + the signal that ended it, and what it wrote.
struct Outcome {
    int exit_code = -1;
    std::string out, err;
};

// Starts a program with extra environment entries ("NAME=value"); its standard output and error go to
// io_dir/out and io_dir/err, which a test may read while it runs.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& io_dir);
// Waits for a started program and reads back what it wrote.
Outcome finish(pid_t pid, const std::string& io_dir);
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& io_dir);

// A symbol's address in a guest program's ELF, as nm lists it; nothing when the symbol is absent.
std::optional<uint32_t> elf_symbol(const std::string& elf, const std::string& name);
// "0x%08x" and "f_%08x" (the name tarvex gives the function at an address).
std::string hex_address(uint32_t address);
std::string generated_name(uint32_t address);

// The tools under test, as this build made them.
std::string zr4_run_program();
std::string build_game_script();
// The environment scripts/build-game needs to find the runtime's headers and library.
std::vector<std::string> build_game_env();

// zr4-run's command line for a game library: --iso, --game, --data-dir, --log, then `extra`.
std::vector<std::string> zr4_run_command(const std::string& iso, const std::string& game, const std::string& data_dir,
                                         const std::string& log, const std::vector<std::string>& extra = {});

// The number a run log's line "DbgPrint: <prefix><number>" carries (its first such line), -1 when absent.
long printed_number(const std::string& log, const std::string& prefix);

// Each line is in the log as the guest printed it ("DbgPrint: <line>" and its end), after the one before.
void expect_printed_in_order(const std::string& log, const std::vector<std::string>& lines);

struct GameSpec {
    std::string iso, xbe;
    std::string name;           // the profile's name
    std::string profile_extra;  // more profile text after code_sections (extra_entries, [functions.*] tables)
    std::vector<std::string> lift_options = {"--check-ret", "--shard", "50"};
    std::vector<std::string> build_env;  // more environment for scripts/build-game
};

// A guest program's game in a folder of the test's: profiles/, gen/ (tarvex's output), game/ (the library),
// data/ (zr4-run's data folder), run.log, and out and err of the programs run.
class GuestGame {
public:
    explicit GuestGame(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string library() const { return path("game/zr4_game.so"); }
    std::string log_path() const { return path("run.log"); }

    // Writes the profile, lifts and builds. A step that fails is a fatal failure of this call (with the
    // step's output), so callers that need the game wrap it in ASSERT_NO_FATAL_FAILURE.
    void build(const GameSpec& spec);
    // scripts/build-game alone on gen/ (with the toolchain environment or without any).
    Outcome build_game(const std::vector<std::string>& env) const;

    // zr4-run headless on the library (ZR4_HEADLESS=1 first, then `env`) with data/ and run.log.
    pid_t start(const std::string& iso, const std::vector<std::string>& env = {},
                const std::vector<std::string>& extra_args = {}) const;
    // Waits for a started run; the log is read into log().
    Outcome finish(pid_t pid);
    Outcome play(const std::string& iso, const std::vector<std::string>& env = {},
                 const std::vector<std::string>& extra_args = {});

    const std::string& log() const { return log_; }
    bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }
    long printed(const std::string& prefix) const { return printed_number(log_, prefix); }

private:
    std::filesystem::path dir_;
    std::string log_;
};

}  // namespace zr4test
