// The crash report and the profiler on recompiled guest code: guest programs of our own through
// tarvex lift, scripts/build-game and zr4-run, headless.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_files.hpp"
#include "zr4test/guest_game.hpp"

namespace {

using zr4test::Outcome;
using zr4test::read_text;
using zr4test::ScratchDir;

class CrashEndToEnd : public ::testing::Test {
protected:
    // The generated function's name of a guest program's symbol: f_ and its address in 8 hex digits.
    std::string generated_name(const std::string& elf, const std::string& symbol) {
        const auto address = zr4test::elf_symbol(elf, symbol);
        return address ? zr4test::generated_name(*address) : "";
    }

    std::string build(const std::string& iso, const std::string& xbe) {
        game_.build({.iso = iso, .xbe = xbe, .name = "crash program"});
        return game_.library();
    }

    ScratchDir dir_;
    zr4test::GuestGame game_{dir_.path()};
};

TEST_F(CrashEndToEnd, FaultingGuestProgramIsReportedWithItsGeneratedFunctions) {
    const std::string inner = generated_name(FAULT_ELF, "load_from_nowhere");
    const std::string outer = generated_name(FAULT_ELF, "fault_below");
    const std::string entry = generated_name(FAULT_ELF, "guest_entry");
    ASSERT_FALSE(inner.empty() || outer.empty() || entry.empty());
    build(FAULT_ISO, FAULT_XBE);
    Outcome o = game_.play(FAULT_ISO);
    EXPECT_EQ(o.exit_code, 74) << o.err;
    EXPECT_NE(read_text(dir_ / "run.log").find("DbgPrint: guest fault: before the load"), std::string::npos);
    // The lift copies a small leaf function into its callers, and the C compiler may fold a small generated
    // function into its caller: the fault then lies in a caller, and the call stack starts there. Either
    // way it is named, and the chain ends in the entry.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        o.err, m,
        std::regex("^zr4-run: SIGSEGV: guest access fault at VA 0x0bad0000 in (f_[0-9a-f]{8}) \\(\\+0x[0-9a-f]+\\) "
                   "\\[[^\\]]*zr4_game\\.so\\]\n  guest thread 4: eax=[0-9a-f]{8} ")))
        << o.err;
    const std::string faulting = m[1].str();
    EXPECT_TRUE(faulting == inner || faulting == outer || faulting == entry) << faulting;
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
    build(SPIN_ISO, SPIN_XBE);
    const pid_t pid = game_.start(SPIN_ISO, {"ZR4_DUMP_AFTER=1", "ZR4_DUMP_REPEAT=1"});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit &&
           read_text(dir_ / "err").find("; last kernel return ") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGKILL);
    const Outcome o = game_.finish(pid);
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
    // Three seconds of sampling: on a loaded machine the first second may all go to start-up.
    const pid_t pid = game_.start(SPIN_ISO, {"ZR4_PROFILE=0.2,3", "ZR4_PROFILE_OUT=" + out});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit &&
           read_text(dir_ / "run.log").find(" samples written to ") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGKILL);
    game_.finish(pid);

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
    ASSERT_GT(in_game, 0u) << pcs.size() << " samples, none in the game library; the run's log:\n"
                           << read_text(dir_ / "run.log");
    // The spinning function, or the entry when the C compiler folded the spinner into it.
    std::string named;
    for (const auto& [name, count] : by_function) named += " " + name + ":" + std::to_string(count);
    EXPECT_GT((by_function[spinner] + by_function[entry]) * 2, in_game) << named;
}

}  // namespace
