/*
 * Supports tests that lift, build and run a game. spawn and finish start a program with stdout and
 * stderr sent to files in an io directory and later collect its exit code and text. elf_symbol and
 * hex_address find and name functions, and printed_number and expect_printed_in_order inspect
 * DbgPrint lines in a run log. GuestGame chains these: build writes a profile keyed by the XBE's
 * SHA-1, lifts the ISO with tarvex and compiles the result. start then finish, or play, run the
 * game headless and load its log.
 */
#include "zr4test/guest_game.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zr4test {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& io_dir) {
    const std::string out_path = io_dir + "/out", err_path = io_dir + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        // Files rather than pipes: nothing blocks a program whose output is read only at its end.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        for (const std::string& entry : env) {
            const size_t eq = entry.find('=');
            // Entries without '=' are ignored here rather than unsetting a variable.
            if (eq == std::string::npos) continue;
            setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Exit code 127 means execv failed.
        _exit(127);
    }
    return pid;
}

Outcome finish(pid_t pid, const std::string& io_dir) {
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o;
    // A signal death is reported shell-style as 128 plus the signal, so signal 11 gives 139.
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = read_file(io_dir + "/out");
    o.err = read_file(io_dir + "/err");
    return o;
}

Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& io_dir) {
    return finish(spawn(argv, env, io_dir), io_dir);
}

// Returns the address of the first nm line whose third word equals name, parsed as hex and
// truncated to 32 bits. It returns nullopt if nm cannot start or the name is absent.
std::optional<uint32_t> elf_symbol(const std::string& elf, const std::string& name) {
    FILE* nm = popen(("/usr/bin/nm '" + elf + "'").c_str(), "r");
    if (nm == nullptr) return std::nullopt;
    std::optional<uint32_t> found;
    char address[32], kind[8], symbol[512];
    while (std::fscanf(nm, "%31s %7s %511s", address, kind, symbol) == 3)
        if (!found && name == symbol) found = uint32_t(std::strtoul(address, nullptr, 16));
    pclose(nm);
    return found;
}

std::string hex_address(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", address);
    return text;
}

// generated_name(0x11000) is "f_00011000": the eight hex digits without the 0x prefix.
std::string generated_name(uint32_t address) { return "f_" + hex_address(address).substr(2); }

std::string zr4_run_program() { return ZR4_RUN; }
std::string build_game_script() { return ZR4_BUILD_GAME; }
std::vector<std::string> build_game_env() {
    return {std::string("ZR4_INCLUDE=") + ZR4_INCLUDE_DIR, std::string("ZR4_RUNTIME_LIB=") + ZR4_RUNTIME_LIB_DIR};
}

std::vector<std::string> zr4_run_command(const std::string& iso, const std::string& game, const std::string& data_dir,
                                         const std::string& log, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{ZR4_RUN, "--iso", iso, "--game", game, "--data-dir", data_dir, "--log", log};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Parses only the first occurrence, returning -1 if the key is absent and 0 if no digits follow;
// "DbgPrint: count=42" with prefix "count=" gives 42.
long printed_number(const std::string& log, const std::string& prefix) {
    const std::string key = "DbgPrint: " + prefix;
    const size_t p = log.find(key);
    return p == std::string::npos ? -1L : std::strtol(log.c_str() + p + key.size(), nullptr, 10);
}

// Each line must appear whole as a DbgPrint line, and its first occurrence must follow that of the
// previous line found; a missing line fails without moving the position.
void expect_printed_in_order(const std::string& log, const std::vector<std::string>& lines) {
    size_t last = 0;
    for (const std::string& line : lines) {
        const size_t at = log.find("DbgPrint: " + line + "\n");
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        if (at != std::string::npos) {
            EXPECT_GT(at, last) << line;
            last = at;
        }
    }
}

// ASSERT_ only returns from build, so a caller must check for a fatal failure before going on. The
// profile is named after the first 40 characters of sha1sum's output, and tarvex finds it through
// ZR4_PROFILES.
void GuestGame::build(const GameSpec& spec) {
    std::filesystem::create_directories(dir_ / "profiles");
    const Outcome digest = run({"/usr/bin/sha1sum", spec.xbe}, {}, dir_.string());
    ASSERT_EQ(digest.exit_code, 0) << digest.err;
    const std::string sha1 = digest.out.substr(0, 40);
    std::ofstream(dir_ / "profiles" / (sha1 + ".toml"))
        << "name = \"" << spec.name << "\"\nxbe_sha1 = \"" << sha1 << "\"\ncode_sections = [\".text\"]\n"
        << spec.profile_extra;

    std::vector<std::string> lift{ZR4_TARVEX, "lift", spec.iso, "-o", path("gen")};
    lift.insert(lift.end(), spec.lift_options.begin(), spec.lift_options.end());
    const Outcome lifted = run(lift, {"ZR4_PROFILES=" + path("profiles")}, dir_.string());
    ASSERT_EQ(lifted.exit_code, 0) << "tarvex lift:\n" << lifted.out << lifted.err;
    std::vector<std::string> env = build_game_env();
    env.insert(env.end(), spec.build_env.begin(), spec.build_env.end());
    const Outcome built = build_game(env);
    ASSERT_EQ(built.exit_code, 0) << "scripts/build-game:\n" << built.out << built.err;
}

Outcome GuestGame::build_game(const std::vector<std::string>& env) const {
    return run({"/bin/bash", ZR4_BUILD_GAME, path("gen"), path("game")}, env, dir_.string());
}

pid_t GuestGame::start(const std::string& iso, const std::vector<std::string>& env,
                       const std::vector<std::string>& extra_args) const {
    // ZR4_HEADLESS=1 is set first, so a caller entry of the same name, set later with overwrite,
    // takes precedence.
    std::vector<std::string> full_env{"ZR4_HEADLESS=1"};
    full_env.insert(full_env.end(), env.begin(), env.end());
    // Removing the old log means finish never reads one left by an earlier run.
    std::filesystem::remove(log_path());
    return spawn(zr4_run_command(iso, library(), path("data"), log_path(), extra_args), full_env, dir_.string());
}

// pid must come from start; the child is reaped before the log is read.
Outcome GuestGame::finish(pid_t pid) {
    Outcome o = zr4test::finish(pid, dir_.string());
    log_ = read_file(log_path());
    return o;
}

Outcome GuestGame::play(const std::string& iso, const std::vector<std::string>& env,
                        const std::vector<std::string>& extra_args) {
    return finish(start(iso, env, extra_args));
}

}  // namespace zr4test
