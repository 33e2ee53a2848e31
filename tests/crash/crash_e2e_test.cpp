// The crash report and the profiler on recompiled guest code: guest programs of our own through
// tarvex lift, scripts/build-game and zr4-run, headless.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_files.hpp"

namespace {

using zr4test::read_text;
using zr4test::ScratchDir;

struct Outcome {
    int exit_code = -1;
    std::string out, err;
};

pid_t start(const std::vector<std::string>& argv_in, const std::vector<std::string>& env, const std::string& io_dir) {
    pid_t pid = fork();
    if (pid == 0) {
        int out = open((io_dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((io_dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<std::string> copy = argv_in;
        std::vector<char*> argv;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

Outcome finish(pid_t pid, const std::string& io_dir) {
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_text(io_dir + "/out"),
            read_text(io_dir + "/err")};
}

Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& io_dir) {
    return finish(start(argv, env, io_dir), io_dir);
}

class CrashEndToEnd : public ::testing::Test {
protected:
    std::string io() const { return dir_.path().string(); }

    // The generated function's name of a guest program's symbol: f_ and its address in 8 hex digits.
    std::string generated_name(const std::string& elf, const std::string& symbol) {
        Outcome symbols = run({"/usr/bin/nm", elf}, {}, io());
        std::istringstream lines(symbols.out);
        std::string address, kind, name;
        while (lines >> address >> kind >> name)
            if (name == symbol) return "f_" + address.substr(address.size() - 8);
        return "";
    }

    std::string build(const std::string& iso, const std::string& xbe) {
        Outcome digest = run({"/usr/bin/sha1sum", xbe}, {}, io());
        const std::string sha1 = digest.out.substr(0, 40);
        std::filesystem::create_directories(dir_ / "profiles");
        std::ofstream(dir_ / ("profiles/" + sha1 + ".toml"))
            << "name = \"crash program\"\nxbe_sha1 = \"" << sha1 << "\"\ncode_sections = [\".text\"]\n";
        Outcome lifted = run({ZR4_TARVEX, "lift", iso, "-o", dir_ / "gen", "--check-ret", "--shard", "50"},
                             {"ZR4_PROFILES=" + (dir_ / "profiles")}, io());
        EXPECT_EQ(lifted.exit_code, 0) << lifted.out << lifted.err;
        Outcome built = run({"/bin/bash", ZR4_BUILD_GAME, dir_ / "gen", dir_ / "game"},
                            {std::string("ZR4_INCLUDE=") + ZR4_INCLUDE_DIR,
                             std::string("ZR4_RUNTIME_LIB=") + ZR4_RUNTIME_LIB_DIR},
                            io());
        EXPECT_EQ(built.exit_code, 0) << built.out << built.err;
        return dir_ / "game/zr4_game.so";
    }

    std::vector<std::string> play_args(const std::string& iso, const std::string& game) {
        return {ZR4_RUN, "--iso", iso, "--game", game, "--data-dir", dir_ / "data", "--log", dir_ / "run.log"};
    }

    ScratchDir dir_;
};

TEST_F(CrashEndToEnd, FaultingGuestProgramIsReportedWithItsGeneratedFunctions) {
    const std::string inner = generated_name(FAULT_ELF, "load_from_nowhere");
    const std::string outer = generated_name(FAULT_ELF, "fault_below");
    const std::string entry = generated_name(FAULT_ELF, "guest_entry");
    ASSERT_FALSE(inner.empty() || outer.empty() || entry.empty());
    const std::string game = build(FAULT_ISO, FAULT_XBE);
    Outcome o = run(play_args(FAULT_ISO, game), {"ZR4_HEADLESS=1"}, io());
    EXPECT_EQ(o.exit_code, 74) << o.err;
    EXPECT_NE(read_text(dir_ / "run.log").find("DbgPrint: guest fault: before the load"), std::string::npos);
    // The C compiler may fold a small generated function into its caller: the fault then lies in the
    // caller, and the call stack starts there. Either way it is named, and the chain ends in the entry.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        o.err, m,
        std::regex("^zr4-run: SIGSEGV: guest access fault at VA 0x0bad0000 in (f_[0-9a-f]{8}) \\(\\+0x[0-9a-f]+\\) "
                   "\\[[^\\]]*zr4_game\\.so\\]\n  guest thread 4: eax=[0-9a-f]{8} ")))
        << o.err;
    const std::string faulting = m[1].str();
    EXPECT_TRUE(faulting == inner || faulting == outer) << faulting;
    ASSERT_TRUE(std::regex_search(o.err, m, std::regex("\n  guest call stack:((?: f_[0-9a-f]{8})+)\n$"))) << o.err;
    const std::string calls = m[1].str();
    EXPECT_EQ(calls.rfind(" " + faulting, 0), 0u) << calls;
    EXPECT_NE(calls.find(" " + entry), std::string::npos) << calls;
    EXPECT_EQ(o.err.find("after the load"), std::string::npos);
}

TEST_F(CrashEndToEnd, HangingGuestProgramIsDumpedWithItsGeneratedFunctions) {
    const std::string spinner = generated_name(SPIN_ELF, "spin_for_ever");
    const std::string entry = generated_name(SPIN_ELF, "guest_entry");
    ASSERT_FALSE(spinner.empty() || entry.empty());
    const std::string game = build(SPIN_ISO, SPIN_XBE);
    const pid_t pid = start(play_args(SPIN_ISO, game), {"ZR4_HEADLESS=1", "ZR4_DUMP_AFTER=1", "ZR4_DUMP_REPEAT=1"},
                            io());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit &&
           read_text(dir_ / "err").find("; last kernel return ") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGKILL);
    const Outcome o = finish(pid, io());
    EXPECT_EQ(o.err.rfind("dump: ---\n", 0), 0u) << o.err;
    EXPECT_TRUE(std::regex_search(o.err, std::regex("\ndump: guest thread 4 in [^ ]+ \\(\\+0x[0-9a-f]+\\); last kernel "
                                                    "return eip=[0-9a-f]{8} esp=[0-9a-f]{8} .* stack:( [0-9a-f]{8}){4}\n")))
        << o.err;
    // The spinning thread's host frames name the generated function it spins in (or the entry, when the
    // C compiler folded the spinner into it).
    EXPECT_TRUE(std::regex_search(o.err, std::regex("\ndump:   #[0-9]+ [^ ]*zr4_game\\.so\\+0x[0-9a-f]+ (" + spinner +
                                                    "|" + entry + ")\n")))
        << o.err;
}

TEST_F(CrashEndToEnd, ProfileOfASpinningGuestProgramNamesItsGeneratedFunction) {
    const std::string spinner = generated_name(SPIN_ELF, "spin_for_ever");
    const std::string entry = generated_name(SPIN_ELF, "guest_entry");
    ASSERT_FALSE(spinner.empty() || entry.empty());
    const std::string game = build(SPIN_ISO, SPIN_XBE);
    const std::string out = dir_ / "profile.txt";
    const pid_t pid = start(play_args(SPIN_ISO, game),
                            {"ZR4_HEADLESS=1", "ZR4_PROFILE=0.2,1", "ZR4_PROFILE_OUT=" + out}, io());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit &&
           read_text(dir_ / "run.log").find(" samples written to ") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGKILL);
    finish(pid, io());

    // Samples and the run's memory map: each counter inside the game library is named through the same
    // library opened here (its first mapping, at file offset 0, is where it was loaded).
    std::istringstream in(read_text(out));
    std::string line;
    std::vector<unsigned long long> pcs;
    std::getline(in, line);
    while (std::getline(in, line) && line != "maps") pcs.push_back(std::stoull(line.substr(0, line.find(' ')), nullptr, 16));
    unsigned long long base = 0;
    std::vector<std::pair<unsigned long long, unsigned long long>> ranges;
    while (std::getline(in, line)) {
        if (line.find("zr4_game.so") == std::string::npos) continue;
        unsigned long long from = 0, to = 0, offset = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %*s %llx", &from, &to, &offset) != 3) continue;
        if (offset == 0 && (base == 0 || from < base)) base = from;
        ranges.emplace_back(from, to);
    }
    ASSERT_NE(base, 0u) << "the game library is not in the profile's memory map";
    // The game library needs libzr4rt, which it finds beside itself only when installed; this process
    // may not have loaded it (a linker that drops unused libraries), so it is loaded here by path.
    void* runtime = dlopen(ZR4_RUNTIME_LIB_DIR "/libzr4rt.so", RTLD_LAZY | RTLD_GLOBAL);
    ASSERT_NE(runtime, nullptr) << dlerror();
    void* library = dlopen(game.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    Dl_info here{};
    ASSERT_NE(dladdr(dlsym(library, entry.c_str()), &here), 0);
    std::map<std::string, size_t> by_function;
    size_t in_game = 0;
    for (unsigned long long pc : pcs) {
        bool inside = false;
        for (const auto& [from, to] : ranges) inside = inside || (pc >= from && pc < to);
        if (!inside) continue;
        ++in_game;
        Dl_info info{};
        if (dladdr(static_cast<char*>(here.dli_fbase) + (pc - base), &info) != 0 && info.dli_sname != nullptr)
            ++by_function[info.dli_sname];
    }
    ASSERT_GT(in_game, 0u);
    // The spinning function, or the entry when the C compiler folded the spinner into it.
    std::string named;
    for (const auto& [name, count] : by_function) named += " " + name + ":" + std::to_string(count);
    EXPECT_GT((by_function[spinner] + by_function[entry]) * 2, in_game) << named;
}

}  // namespace
