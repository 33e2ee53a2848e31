// zr4-run running a game that faults, hangs or is profiled: a fixture executable on a real disc image,
// the hand-written game library crash_game.c, and standard error, the run log, the profile file and the
// exit status read back.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash_layout.h"
#include "test_files.hpp"
#include "zr4test/xbe_writer.h"
#include "zr4test/xdvdfs_writer.h"

namespace {

using zr4test::read_text;
using zr4test::ScratchDir;

void put32(std::vector<uint8_t>& data, uint32_t address, uint32_t value) {
    std::memcpy(data.data() + (address - DATA_SECTION), &value, 4);
}

std::vector<uint8_t> fixture_xbe(uint32_t scenario) {
    zr4test::XbeSpec spec;
    spec.title = "crash fixture";
    spec.entry = MAIN_START;
    spec.stack_commit = 0x8000;
    zr4test::XbeSectionSpec code{".text", CODE_SECTION, 0x1000, std::vector<uint8_t>(0x400, 0xC3)};
    zr4test::XbeSectionSpec data{".data", DATA_SECTION, 0x1000, std::vector<uint8_t>(0x1000, 0)};
    data.flags = zr4test::kXbeSectionPreload | zr4test::kXbeSectionWritable;
    put32(data.data, SCENARIO, scenario);
    spec.sections = {code, data};
    spec.kernel_imports = {255, 238, 258};  // PsCreateSystemThreadEx, NtYieldExecution, PsTerminateSystemThread
    spec.kernel_thunk = THUNK_TABLE;
    return zr4test::write_xbe(spec);
}

struct Outcome {
    int exit_code = -1;
    std::string err, log;
};

class CrashTest : public ::testing::Test {
protected:
    // Starts zr4-run on the scenario's disc with standard error and the log in the scratch folder.
    pid_t start(uint32_t scenario, const std::vector<std::string>& env) {
        const std::string disc = dir_ / "game.iso";
        zr4test::write_xdvdfs_image(disc, {{"default.xbe", fixture_xbe(scenario)}});
        pid_t pid = fork();
        if (pid == 0) {
            int out = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            putenv(const_cast<char*>("ZR4_HEADLESS=1"));
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<std::string> all{ZR4_RUN,      "--log", dir_ / "run.log", "--data-dir", dir_ / "data",
                                         "--iso",      disc,    "--game",         ZR4_CRASH_GAME};
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZR4_RUN, argv.data());
            _exit(127);
        }
        return pid;
    }

    Outcome finish(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        Outcome o;
        o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        o.err = read_text(dir_ / "err");
        o.log = read_text(dir_ / "run.log");
        return o;
    }

    Outcome run(uint32_t scenario, const std::vector<std::string>& env = {}) { return finish(start(scenario, env)); }

    // A game that never ends: waits until `done` holds for standard error and the log (or a generous
    // limit passes), then kills the run.
    template <typename Done>
    Outcome run_until(uint32_t scenario, const std::vector<std::string>& env, Done done) {
        const pid_t pid = start(scenario, env);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit) {
            if (done(read_text(dir_ / "err"), read_text(dir_ / "run.log"))) break;
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                ADD_FAILURE() << "the run ended by itself";
                return Outcome{-1, read_text(dir_ / "err"), read_text(dir_ / "run.log")};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGKILL);
        return finish(pid);
    }

    ScratchDir dir_;
};

using zr4test::count_of;

std::string line_with(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    if (at == std::string::npos) return "";
    const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

const std::string kRegisters =
    "eax=a0000001 ecx=c0000002 edx=d0000003 ebx=b0000004 esp=([0-9a-f]{8}) ebp=b0000005 esi=50000006 "
    "edi=d0000007";

TEST_F(CrashTest, GuestAccessFaultReportsTheGuestThreadAndEndsWith74) {
    Outcome o = run(SCENARIO_GUEST_FAULT);
    EXPECT_EQ(o.exit_code, 74) << o.err;
    std::smatch m;
    const std::regex report(
        "zr4-run: SIGSEGV: guest access fault at VA 0x00500000 in f_00011200 \\(\\+0x[0-9a-f]+\\) \\[[^\\]]*"
        "zr4_crash_game[^\\]]*\\]\n"
        "  guest thread 4: " + kRegisters + " eip=[0-9a-f]{8}\n"
        "  guest stack:((?: [0-9a-f]{8})*)\n"
        "  guest call stack:([ a-z0-9_]*)\n$");
    ASSERT_TRUE(std::regex_match(o.err, m, report)) << o.err;
    // The three pushed words and the call's return address, then the thread's start-routine frame.
    EXPECT_EQ(m[2].str().substr(0, 45), " 00011050 5eed0003 5eed0002 5eed0001 fffdf000") << m[2];
    EXPECT_EQ(m[2].length(), 16u * 9) << m[2];
    // Only generated functions are named, innermost first.
    EXPECT_EQ(m[3].str(), " f_00011200 f_00011000");
}

// Host memory refused to runtime code (std::bad_alloc with nothing to catch it) is the exhausted-resource
// stop with its line in the log and on standard error, not an abort with an empty log.
TEST_F(CrashTest, HostOutOfMemoryOnAGuestThreadEndsWith74) {
    Outcome o = run(SCENARIO_HOST_OUT_OF_MEMORY);
    EXPECT_EQ(o.exit_code, 74) << o.err;
    EXPECT_EQ(o.err, "zr4-run: fatal: uncaught exception: out of host memory\n");
    EXPECT_NE(o.log.find("] uncaught exception: out of host memory\n"), std::string::npos) << o.log;
}

TEST_F(CrashTest, StackWordsStopAtTheEndOfTheGuestWindowAndSkipUnmappedPages) {
    Outcome top = run(SCENARIO_FAULT_AT_TOP_STACK);
    EXPECT_EQ(top.exit_code, 74) << top.err;
    EXPECT_NE(top.err.find("esp=fffffff8"), std::string::npos) << top.err;
    EXPECT_NE(top.err.find("\n  guest stack: 70f00001 70f00002\n  guest call stack: f_00011200 f_00011000\n"),
              std::string::npos)
        << top.err;

    // A stack pointer on a page nothing maps: no words, but the rest of the report and still 74.
    Outcome unmapped = run(SCENARIO_FAULT_ON_UNMAPPED_STACK);
    EXPECT_EQ(unmapped.exit_code, 74) << unmapped.err;
    EXPECT_NE(unmapped.err.find("esp=00600000"), std::string::npos) << unmapped.err;
    EXPECT_NE(unmapped.err.find("\n  guest stack:\n  guest call stack: f_00011200 f_00011000\n"), std::string::npos)
        << unmapped.err;
    EXPECT_EQ(unmapped.err.find("fault while reporting"), std::string::npos) << unmapped.err;
}

TEST_F(CrashTest, HangingGameIsDumpedThreadByThreadWithMemoryWords) {
    // Two rounds, a second apart, each with three words of the kernel image header. The child thread
    // has ended before the first round: only the spinning main thread (id 4) answers.
    Outcome o = run_until(SCENARIO_SPIN, {"ZR4_DUMP_AFTER=1", "ZR4_DUMP_REPEAT=2", "ZR4_DUMP_MEM=80010000:3"},
                          [](const std::string& err, const std::string&) {
                              return count_of(err, "; last kernel return ") >= 2;
                          });
    EXPECT_EQ(count_of(o.err, "dump: ---\n"), 2u) << o.err;
    EXPECT_EQ(count_of(o.err, "dump: ---\ndump: mem 80010000 = 00005a4d\ndump: mem 80010004 = 00000000\n"
                              "dump: mem 80010008 = 00000000\n"),
              2u)
        << o.err;
    EXPECT_EQ(count_of(o.err, "dump: guest thread 8"), 0u) << o.err;
    EXPECT_EQ(count_of(o.err, "dump: host thread"), 0u) << o.err;

    // The interrupted host code is the spinning function, or the preemption signal's handler when its
    // timer fired at the same moment (its entry has no exported name).
    const std::regex thread_line(
        "dump: guest thread 4 in (f_00011300|\\?) \\(\\+0x[0-9a-f]+\\); last kernel return eip=([0-9a-f]{8}) "
        "esp=([0-9a-f]{8}) eax=a0000001 ecx=c0000002 edx=d0000003 ebx=b0000004 ebp=b0000005 esi=50000006 "
        "edi=d0000007 stack: 00011350 5714c002 5714c001 ([0-9a-f]{8})");
    std::smatch m;
    const std::string line = line_with(o.err, "; last kernel return ");
    ASSERT_TRUE(std::regex_match(line, m, thread_line)) << o.err;
    EXPECT_EQ(m[2].str(), "00011340");
    // The host frames of the signalled thread name the generated functions with their library.
    EXPECT_TRUE(std::regex_search(o.err, std::regex("dump:   #[0-9]+ [^ ]*zr4_crash_game[^ ]*\\+0x[0-9a-f]+ "
                                                    "f_00011300\n")))
        << o.err;
    EXPECT_TRUE(std::regex_search(o.err, std::regex("dump:   #[0-9]+ [^ ]*zr4_crash_game[^ ]*\\+0x[0-9a-f]+ "
                                                    "f_00011000\n")))
        << o.err;
}

struct Profile {
    size_t declared = 0;
    std::vector<std::pair<uint64_t, uint32_t>> samples;
    std::vector<std::string> maps;
};

Profile read_profile(const std::string& text) {
    Profile p;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(std::sscanf(line.c_str(), "samples %zu", &p.declared), 1) << line;
    while (std::getline(in, line) && line != "maps") {
        unsigned long long pc = 0;
        unsigned tid = 0;
        EXPECT_EQ(std::sscanf(line.c_str(), "%llx %u", &pc, &tid), 2) << line;
        p.samples.emplace_back(pc, tid);
    }
    while (std::getline(in, line)) p.maps.push_back(line);
    return p;
}

// Names a sampled program counter of the game library through the run's memory map and the same library
// opened here: the library's first mapping (file offset 0) is its load address.
std::string guest_function_at(const Profile& p, uint64_t pc, void* library) {
    uint64_t base = 0;
    bool inside = false;
    for (const std::string& line : p.maps) {
        if (line.find("zr4_crash_game") == std::string::npos) continue;
        unsigned long long start = 0, end = 0, offset = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %*s %llx", &start, &end, &offset) != 3) continue;
        if (offset == 0 && (base == 0 || start < base)) base = start;
        if (pc >= start && pc < end) inside = true;
    }
    if (!inside || base == 0) return "";
    Dl_info here{};
    if (dladdr(dlsym(library, "f_00011000"), &here) == 0) return "";
    Dl_info info{};
    void* address = static_cast<char*>(here.dli_fbase) + (pc - base);
    if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return "";
    return info.dli_sname;
}

TEST_F(CrashTest, ProfiledRunWritesSamplesThatNameTheGuestFunctions) {
    void* library = dlopen(ZR4_CRASH_GAME, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // The spin starts once the child thread the scenario starts first has ended; on a loaded machine that
    // can take the whole sampling window, which then holds only the runtime's waits: such a run is made
    // again, a few times at most.
    for (int attempt = 1;; ++attempt) {
        const std::string out = dir_ / ("profile-" + std::to_string(attempt) + ".txt");
        std::filesystem::remove(dir_ / "run.log");  // an earlier attempt's lines must not end this one
        std::filesystem::remove(dir_ / "err");
        Outcome o = run_until(SCENARIO_SPIN, {"ZR4_PROFILE=0.2,1", "ZR4_PROFILE_OUT=" + out},
                              [](const std::string&, const std::string& log) {
                                  return log.find("profiler: ") != std::string::npos &&
                                         log.find(" samples written to ") != std::string::npos;
                              });
        EXPECT_NE(o.log.find("profiler: sampling for 1 s\n"), std::string::npos) << o.log;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(o.log, m, std::regex("profiler: ([0-9]+) samples written to (.*)\n")))
            << o.log;
        EXPECT_EQ(m[2].str(), out);
        const Profile p = read_profile(read_text(out));
        EXPECT_EQ(std::to_string(p.declared), m[1].str());
        ASSERT_EQ(p.samples.size(), p.declared);
        ASSERT_GT(p.samples.size(), 0u);
        EXPECT_FALSE(std::filesystem::exists(out + ".zr4tmp"));

        std::map<std::string, size_t> by_function;
        for (const auto& [pc, tid] : p.samples) {
            EXPECT_NE(tid, 0u);
            const std::string name = guest_function_at(p, pc, library);
            if (!name.empty()) ++by_function[name];
        }
        if (by_function.empty() && attempt < 3) continue;
        // Inside the game library the time goes to the spinning guest function; that is what the profile
        // must show. (Start-up may take samples of its own in the runtime and the C library.)
        ASSERT_TRUE(by_function.count("f_00011300")) << o.log;
        size_t in_game = 0;
        for (const auto& [name, count] : by_function) in_game += count;
        EXPECT_GT(by_function["f_00011300"] * 2, in_game);
        break;
    }
}

// A profile that cannot be written (here its folder does not exist) must say so: the samples are lost,
// and a line claiming they were written would send the player looking for a file that is not there.
TEST_F(CrashTest, ProfileThatCannotBeWrittenIsReportedAsLost) {
    const std::string out = dir_ / "missing/profile.txt";
    Outcome o = run_until(SCENARIO_SPIN, {"ZR4_PROFILE=0,1", "ZR4_PROFILE_OUT=" + out},
                          [](const std::string&, const std::string& log) {
                              return log.find("profiler: ") != std::string::npos &&
                                     log.find(" samples ") != std::string::npos;
                          });
    EXPECT_EQ(o.log.find(" samples written to "), std::string::npos) << o.log;
    EXPECT_TRUE(std::regex_search(o.log, std::regex("profiler: could not write [0-9]+ samples to " + out +
                                                    ": No such file or directory\n")))
        << o.log;
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
