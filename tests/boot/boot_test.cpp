// zr4-run running a game end to end on the runtime side: a fixture executable on a real disc image, the
// hand-written game library boot_game.c, and the run log, exit status and standard streams read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "boot_layout.h"
#include "test_files.hpp"
#include "zr4test/xbe_writer.h"
#include "zr4test/xdvdfs_writer.h"

namespace {

using zr4test::read_text;
using zr4test::ScratchDir;

struct Outcome {
    int exit_code = -1;
    std::string out, err, log;
};

void put32(std::vector<uint8_t>& data, uint32_t address, uint32_t value) {
    std::memcpy(data.data() + (address - DATA_SECTION), &value, 4);
}

// The fixture executable: code at 0x11000 (its bytes are never run: the game library stands for them),
// data at 0x12000 with the scenario word, the kernel thunk table and, when asked, a TLS template.
std::vector<uint8_t> fixture_xbe(uint32_t scenario, bool with_tls = false) {
    zr4test::XbeSpec spec;
    spec.title = "boot fixture";
    spec.entry = CODE_SECTION;
    spec.stack_commit = 0x8000;
    zr4test::XbeSectionSpec code{".text", CODE_SECTION, 0x1000, std::vector<uint8_t>(0x200, 0xC3)};
    zr4test::XbeSectionSpec data{".data", DATA_SECTION, 0x1000, std::vector<uint8_t>(0x1000, 0)};
    data.flags = zr4test::kXbeSectionPreload | zr4test::kXbeSectionWritable;
    put32(data.data, SCENARIO, scenario);
    if (with_tls) {
        std::memcpy(data.data.data() + (TLS_DATA - DATA_SECTION), "TLS-TEMPLATE-16\0", 16);
        put32(data.data, TLS_DIRECTORY + 0, TLS_DATA);
        put32(data.data, TLS_DIRECTORY + 4, TLS_DATA + 16);
        put32(data.data, TLS_DIRECTORY + 8, TLS_INDEX);
        put32(data.data, TLS_DIRECTORY + 12, 0);
        put32(data.data, TLS_DIRECTORY + 16, 0x20);
        spec.tls_address = TLS_DIRECTORY;
    }
    spec.sections = {code, data};
    spec.kernel_imports = {255, 238, 104, 258, 49};  // PsCreateSystemThreadEx, NtYieldExecution, KeGetCurrentThread,
                                                     // PsTerminateSystemThread, HalReturnToFirmware
    spec.kernel_thunk = THUNK_TABLE;
    return zr4test::write_xbe(spec);
}

class BootTest : public ::testing::Test {
protected:
    std::string make_disc(const std::vector<uint8_t>& xbe) {
        const std::string path = dir_ / "game.iso";
        zr4test::write_xdvdfs_image(path, {{"default.xbe", xbe}});
        return path;
    }

    // With `broken_streams`, standard output and standard error are pipes whose reader has gone (what a
    // launcher started from a pipeline leaves the game once the pipeline's reader ended); nothing is collected.
    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {"ZR4_HEADLESS=1"},
                bool broken_streams = false) {
        const std::string out_path = dir_ / "out", err_path = dir_ / "err", log_path = dir_ / "run.log";
        std::remove(log_path.c_str());
        std::remove(out_path.c_str());
        std::remove(err_path.c_str());
        int ends[2] = {-1, -1};
        if (broken_streams) {
            if (pipe(ends) != 0) return Outcome{};
            close(ends[0]);
        }
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGPIPE, SIG_DFL);
            int out = broken_streams ? ends[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = broken_streams ? ends[1] : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<std::string> all{ZR4_RUN, "--log", log_path, "--data-dir", dir_ / "data"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZR4_RUN, argv.data());
            _exit(127);
        }
        if (broken_streams) close(ends[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        Outcome o;
        o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        o.out = read_text(out_path);
        o.err = read_text(err_path);
        o.log = read_text(log_path);
        return o;
    }

    Outcome run_scenario(uint32_t scenario, bool with_tls = false) {
        return run({"--iso", make_disc(fixture_xbe(scenario, with_tls)), "--game", ZR4_BOOT_GAME});
    }

    ScratchDir dir_;
};

// Position of a text in the log, npos when absent.
size_t at(const Outcome& o, const std::string& text) { return o.log.find(text); }

TEST_F(BootTest, TwoGuestThreadsRunAndTheRunEndsWithZero) {
    Outcome o = run_scenario(SCENARIO_THREADS);
    ASSERT_EQ(o.exit_code, 0) << o.err << o.log;
    EXPECT_EQ(o.err, "");
    const size_t header = at(o, "boot: kernel image header at 0x80010000 (PE header only, last section INIT)");
    const size_t summary = at(o, "boot: xbe base=0x10000 entry=0x11000 image end=0x13000 stack=0x8000, 2 functions");
    const size_t headless = at(o, "display: ZR4_HEADLESS is set; running headless");
    const size_t started = at(o, "DbgPrint: main: started as thread 4\n");
    const size_t created = at(o, "DbgPrint: main: PsCreateSystemThreadEx status 0x00000000 handle 8 id 8 esp restored");
    const size_t child = at(o, "DbgPrint: child: started as thread 8 with context 0x1234, KeGetCurrentThread matches");
    const size_t joined = at(o, "DbgPrint: main: child ran with context 0x1234");
    const size_t ended = at(o, "boot: every guest thread has ended: treated as a return to the dashboard");
    for (size_t p : {header, summary, headless, started, created, child, joined, ended})
        ASSERT_NE(p, std::string::npos) << o.log;
    EXPECT_LT(header, summary);
    EXPECT_LT(summary, headless);
    EXPECT_LT(headless, started);
    EXPECT_LT(started, created);
    EXPECT_LT(created, child);
    EXPECT_LT(child, joined);
    EXPECT_LT(joined, ended);
}

TEST_F(BootTest, ThreadExitSignalsItsKthreadWithTheStatus) {
    Outcome o = run_scenario(SCENARIO_CHILD_EXITS);
    ASSERT_EQ(o.exit_code, 0) << o.err << o.log;
    EXPECT_NE(at(o, "DbgPrint: main: child ended with status 7, terminated flag 1"), std::string::npos) << o.log;
    EXPECT_EQ(at(o, "still running after PsTerminateSystemThread"), std::string::npos) << o.log;
}

TEST_F(BootTest, GuestSeesTheKernelImageHeader) {
    Outcome o = run_scenario(SCENARIO_HEADER);
    ASSERT_EQ(o.exit_code, 0) << o.err << o.log;
    EXPECT_NE(at(o, "DbgPrint: main: kernel image header as expected"), std::string::npos) << o.log;
}

TEST_F(BootTest, MainThreadGetsItsTlsBlockFromTheTemplate) {
    Outcome o = run_scenario(SCENARIO_TLS, true);
    ASSERT_EQ(o.exit_code, 0) << o.err << o.log;
    // 16 raw bytes and 0x20 of zero fill: a 0x34-byte block, so the index variable holds -13.
    EXPECT_NE(at(o, "DbgPrint: main: tls block present, pointer ok, data 'TLS-TEMPLATE-16', index -13, stack below "
                    "the block"),
              std::string::npos)
        << o.log;
}

TEST_F(BootTest, MainThreadReturningAtOnceEndsTheRun) {
    Outcome o = run_scenario(SCENARIO_RETURN_AT_ONCE);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(at(o, "boot: every guest thread has ended"), std::string::npos) << o.log;
}

TEST_F(BootTest, StartRoutineReturningElsewhereStopsWith78) {
    Outcome o = run_scenario(SCENARIO_WRONG_RETURN);
    EXPECT_EQ(o.exit_code, 78);
    EXPECT_NE(o.err.find("zr4-run: fatal: return-address mismatch: thread start routine 0x00011000 returned to "
                         "0x00011234, expected 0xfffdf000"),
              std::string::npos)
        << o.err;
}

TEST_F(BootTest, GuestAccessFaultIsReportedWith74) {
    Outcome o = run_scenario(SCENARIO_GUEST_FAULT);
    EXPECT_EQ(o.exit_code, 74);
    EXPECT_EQ(o.err.rfind("zr4-run: SIGSEGV: guest access fault at VA 0x00005000 in f_00011000 (+0x", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("\n  guest thread 4: eax="), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(" ebx=b0b0b0b0 "), std::string::npos) << o.err;
    // The thread has just started: the first stack word is the return sentinel, the second the start context.
    EXPECT_NE(o.err.find("\n  guest stack: fffdf000 00000000"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\n  guest call stack: f_00011000"), std::string::npos) << o.err;
}

// Every end of a run keeps its exit status when the standard streams lead into a pipe nobody reads any more:
// the line each end writes to standard error fails, it does not end the process with SIGPIPE (which the
// launcher reports as a crash, also for a game that quit from its menu).
TEST_F(BootTest, EveryEndKeepsItsStatusWhenTheStandardStreamsAreBrokenPipes) {
    struct Case {
        uint32_t scenario;
        int exit_code;
        const char* logged;
    };
    const Case cases[] = {
        {SCENARIO_RETURN_AT_ONCE, 0, "boot: every guest thread has ended"},
        {SCENARIO_QUIT, 0, "HalReturnToFirmware(Halt): the game quit"},
        {SCENARIO_WRONG_RETURN, 78, "return-address mismatch: thread start routine 0x00011000"},
        {SCENARIO_GUEST_FAULT, 74, "boot: xbe base=0x10000"},
    };
    for (const Case& c : cases) {
        Outcome o = run({"--iso", make_disc(fixture_xbe(c.scenario)), "--game", ZR4_BOOT_GAME}, {"ZR4_HEADLESS=1"}, true);
        EXPECT_EQ(o.exit_code, c.exit_code) << "scenario " << c.scenario << "\n" << o.log;
        EXPECT_NE(at(o, c.logged), std::string::npos) << "scenario " << c.scenario << "\n" << o.log;
    }
}

// A file-size limit below the raw disk image's length (the player's or the session's `ulimit -f`): sizing
// the new image fails, which the run logs and goes on from; the host's SIGXFSZ for that write must not end
// the process. The limit stays above the guest RAM file's size.
TEST_F(BootTest, FileSizeLimitBelowTheDiskImageIsLoggedAndTheRunGoesOn) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const rlimit limited{rlim_t(1) << 30, old.rlim_max};
    if (old.rlim_max < limited.rlim_cur) GTEST_SKIP() << "the hard file-size limit is lower still";
    const auto handler = std::signal(SIGXFSZ, SIG_DFL);  // as a player's shell leaves it
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    Outcome o = run_scenario(SCENARIO_RETURN_AT_ONCE);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, handler);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(at(o, "fs: cannot size the raw disk image "), std::string::npos) << o.log;
    EXPECT_NE(at(o, "boot: every guest thread has ended"), std::string::npos) << o.log;
}

TEST_F(BootTest, WithoutAnyDisplayTheRunGoesOnHeadless) {
    Outcome o = run({"--iso", make_disc(fixture_xbe(SCENARIO_RETURN_AT_ONCE)), "--game", ZR4_BOOT_GAME},
                    {"ZR4_HEADLESS=0", "DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(at(o, "display: no display; running headless"), std::string::npos) << o.log;
}

TEST_F(BootTest, DiscExecutableAndLibraryFailuresReturn2) {
    Outcome no_disc = run({"--iso", dir_ / "missing.iso", "--game", ZR4_BOOT_GAME});
    EXPECT_EQ(no_disc.exit_code, 2);
    EXPECT_EQ(no_disc.err.rfind("zr4-run: cannot open the disc " + (dir_ / "missing.iso") + ": ", 0), 0u)
        << no_disc.err;

    const std::string not_xbe = dir_ / "not-xbe.iso";
    zr4test::write_xdvdfs_image(not_xbe, {{"default.xbe", std::vector<uint8_t>(64, 'x')}});
    Outcome bad_xbe = run({"--iso", not_xbe, "--game", ZR4_BOOT_GAME});
    EXPECT_EQ(bad_xbe.exit_code, 2);
    EXPECT_EQ(bad_xbe.err.rfind("zr4-run: cannot read default.xbe: default.xbe: ", 0), 0u) << bad_xbe.err;

    Outcome bad_game = run({"--iso", make_disc(fixture_xbe(SCENARIO_THREADS)), "--game", dir_ / "missing.so"});
    EXPECT_EQ(bad_game.exit_code, 2);
    EXPECT_EQ(bad_game.err.rfind("zr4-run: ", 0), 0u) << bad_game.err;
    EXPECT_NE(bad_game.err.find("missing.so"), std::string::npos) << bad_game.err;
    EXPECT_EQ(bad_game.err.find("cannot open the disc"), std::string::npos) << bad_game.err;

    // A library cut short inside what the loader maps: refused with 2, not a crash report from the loader.
    const std::string cut = dir_ / "cut.so";
    zr4test::write_text(cut, read_text(ZR4_BOOT_GAME).substr(0, 3000));
    Outcome cut_game = run({"--iso", make_disc(fixture_xbe(SCENARIO_THREADS)), "--game", cut});
    EXPECT_EQ(cut_game.exit_code, 2) << cut_game.err;
    EXPECT_EQ(cut_game.err.rfind("zr4-run: cannot load game library: " + cut + ": ", 0), 0u) << cut_game.err;
}

TEST_F(BootTest, DumpTexturesEndsBeforeAnyGuestThread) {
    Outcome o = run({"--iso", make_disc(fixture_xbe(SCENARIO_THREADS)), "--game", ZR4_BOOT_GAME, "--dump-textures"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "0 textures written to " + (dir_ / "data") + "/dump/textures\n");
    EXPECT_EQ(at(o, "DbgPrint:"), std::string::npos) << o.log;
    EXPECT_EQ(at(o, "display:"), std::string::npos) << o.log;
}

}  // namespace
