#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_files.hpp"
#ifdef ZR4_HAVE_FIXTURES
#include "zr4test/xbe_writer.h"
#include "zr4test/xdvdfs_writer.h"
#endif

namespace {

using zr4test::read_text;
using zr4test::ScratchDir;

const std::string kUsage =
    "usage: zr4-run --iso PATH --game PATH [--data-dir DIR] [--stop-at display-mode] [--info] [--log FILE] "
    "[--dump-textures]\n"
    "  --info   print the game library's function count and ABI version, then exit\n"
    "  --dump-textures   write every texture on the disc to <data>/dump/textures, then exit\n"
    "  --precompile-shaders   build every shader and pipeline earlier sessions used (again after an\n"
    "                         update), printing 'shaders DONE/TOTAL' lines, then exit\n";

struct Outcome {
    int exit_code = -1;
    std::string out, err;
};

// Runs zr4-run with the arguments and collects its exit status and both output streams. With
// `stdout_to`, standard output goes to that file instead and is not collected. The descriptors in `closed`
// are closed before the start (what they would have received is then not collected), and `address_space`
// other than 0 limits the child's address space to that many bytes.
Outcome run(const std::vector<std::string>& args, const std::string& stdout_to = "",
            const std::vector<int>& closed = {}, rlim_t address_space = 0) {
    ScratchDir io;
    std::string out_path = io / "out", err_path = io / "err";
    pid_t pid = fork();
    if (pid == 0) {
        int out = stdout_to.empty() ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                    : open(stdout_to.c_str(), O_WRONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd : closed) close(fd);
        if (address_space != 0) {
            const rlimit limit{address_space, address_space};
            setrlimit(RLIMIT_AS, &limit);
        }
        // Never a window, even on a desktop: the precompile case below relies on having no device.
        setenv("ZR4_HEADLESS", "1", 1);
        std::vector<char*> argv{const_cast<char*>(ZR4_RUN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ZR4_RUN, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o;
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = read_text(out_path);
    o.err = read_text(err_path);
    return o;
}

TEST(RunnerCliTest, HelpPrintsTheUsageAndStops) {
    for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--info", "-h", "--bogus"}}) {
        Outcome o = run(args);
        EXPECT_EQ(o.exit_code, 0);
        EXPECT_EQ(o.out, kUsage);
        EXPECT_EQ(o.out.size(), 461u);
        EXPECT_EQ(o.err, "");
    }
}

TEST(RunnerCliTest, OutputThatCannotBeWrittenIsAFailure) {
    // /dev/full refuses every write: the usage or the library line never reaches the caller, so the
    // run must not report success.
    for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"--info", "--game", ZR4_TEST_GAME_GOOD}}) {
        Outcome o = run(args, "/dev/full");
        EXPECT_EQ(o.exit_code, 2) << args[0];
        EXPECT_EQ(o.err, "zr4-run: cannot write standard output: " + std::string(std::strerror(ENOSPC)) + "\n");
    }
}

TEST(RunnerCliTest, CommandLineErrorsExit2WithUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{}, "zr4-run: running the game needs --iso PATH and --game PATH\n"},
        {{"--iso", "x.iso"}, "zr4-run: running the game needs --iso PATH and --game PATH\n"},
        {{"--iso"}, "zr4-run: --iso needs a value\n"},
        {{"--game", "g.so", "--log"}, "zr4-run: --log needs a value\n"},
        {{"--bogus", "--help"}, "zr4-run: unknown argument '--bogus'\n"},
        {{"--INFO"}, "zr4-run: unknown argument '--INFO'\n"},
    };
    for (const Case& c : cases) {
        Outcome o = run(c.args);
        EXPECT_EQ(o.exit_code, 2) << c.first_line;
        EXPECT_EQ(o.err, c.first_line + kUsage);
        EXPECT_EQ(o.out, "");
    }
}

TEST(RunnerCliTest, StopAtAcceptsOnlyDisplayModeAfterTheLogIsOpen) {
    ScratchDir dir;
    for (const char* value : {"displaymode", "display-mode-now", "Display-Mode"}) {
        std::string log = dir / (std::string(value) + "/run.log");
        Outcome o = run({"--log", log, "--stop-at", value, "--info", "--game", ZR4_TEST_GAME_GOOD});
        EXPECT_EQ(o.exit_code, 2);
        EXPECT_EQ(o.err, "zr4-run: unknown --stop-at '" + std::string(value) + "' (expected display-mode)\n");
        EXPECT_TRUE(std::filesystem::exists(log)) << "the log was opened first";
    }
    Outcome ok = run({"--stop-at", "display-mode", "--info", "--game", ZR4_TEST_GAME_GOOD});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

TEST(RunnerCliTest, LogThatCannotBeOpenedExits2) {
    ScratchDir dir;
    zr4test::write_text(dir / "file", "x");
    Outcome o = run({"--log", dir / "file/run.log", "--info", "--game", ZR4_TEST_GAME_GOOD});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err.rfind("zr4-run: cannot create " + (dir / "file") + ": ", 0), 0u) << o.err;
    EXPECT_EQ(o.out, "");
}

TEST(RunnerCliTest, InfoReportsTheGameLibrary) {
    ScratchDir dir;
    std::string log = dir / "logs/last-run.log";
    Outcome o = run({"--info", "--game", ZR4_TEST_GAME_GOOD, "--log", log, "--dump-textures"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "functions=3 abi=6\n");
    EXPECT_EQ(o.err, "");
    std::string text = read_text(log);
    EXPECT_NE(text.find("] info: functions=3 abi=6 game=" ZR4_TEST_GAME_GOOD "\n"), std::string::npos) << text;

    Outcome missing = run({"--info"});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.err, "zr4-run: --info needs --game PATH\n");

    Outcome abi4 = run({"--info", "--game", ZR4_TEST_GAME_ABI4});
    EXPECT_EQ(abi4.exit_code, 2);
    EXPECT_EQ(abi4.err, "zr4-run: game library ABI 4 does not match runtime ABI 6; rebuild with scripts/build-game\n");
    EXPECT_EQ(abi4.out, "");

    Outcome not_lib = run({"--info", "--game", dir / "nothing.so"});
    EXPECT_EQ(not_lib.exit_code, 2);
    EXPECT_EQ(not_lib.err.rfind("zr4-run: cannot load game library: ", 0), 0u) << not_lib.err;
}

// A game library cut short (a build or a copy that did not finish) is refused like any library that
// cannot be loaded: exit 2 and the loader line, never a signal from inside the loader. Every length of the
// good library is tried in steps; a cut inside the part the loader maps must be among the refusals.
TEST(RunnerCliTest, InfoRefusesAGameLibraryCutShort) {
    ScratchDir dir;
    const std::string whole = read_text(ZR4_TEST_GAME_GOOD);
    ASSERT_GT(whole.size(), 4096u);
    const std::string cut = dir / "cut.so";
    size_t refused = 0;
    for (size_t length = 0; length < whole.size(); length += 509) {
        zr4test::write_text(cut, whole.substr(0, length));
        Outcome o = run({"--info", "--game", cut});
        if (o.exit_code == 0) {
            EXPECT_EQ(o.out, "functions=3 abi=6\n") << length << " bytes";
            continue;
        }
        EXPECT_EQ(o.exit_code, 2) << length << " bytes\n" << o.err;
        EXPECT_EQ(o.err.rfind("zr4-run: cannot load game library: ", 0), 0u) << length << " bytes\n" << o.err;
        EXPECT_EQ(o.out, "") << length << " bytes";
        ++refused;
    }
    EXPECT_GT(refused, 10u);
    zr4test::write_text(cut, whole.substr(0, 3000));
    Outcome o = run({"--info", "--game", cut});
    EXPECT_EQ(o.exit_code, 2) << o.err;
    EXPECT_NE(o.err.find(cut), std::string::npos) << o.err;
}

// Started with standard output or standard error closed, the run must not hand that number to the log:
// the information lines or the fatal line would be written into the log file. Every log line is stamped.
TEST(RunnerCliTest, ClosedStandardDescriptorsNeverReachTheLog) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<int> closed;
        rlim_t address_space;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {"info, stdout closed", {"--info", "--game", ZR4_TEST_GAME_GOOD}, {1}, 0, 2},
        {"info, stdout and stderr closed", {"--info", "--game", ZR4_TEST_GAME_GOOD}, {1, 2}, 0, 2},
        // 1 GiB cannot hold the 4 GiB guest window: fatal 70 before the disc is looked at.
        {"fatal, stderr closed", {"--iso", "none.iso", "--game", ZR4_TEST_GAME_GOOD}, {2}, rlim_t(1) << 30, 70},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--log", dir / "run.log"});
        Outcome o = run(args, "", c.closed, c.address_space);
        EXPECT_EQ(o.exit_code, c.exit_code) << c.what << "\n" << o.err;
        std::istringstream log(read_text(dir / "run.log"));
        size_t lines = 0;
        for (std::string line; std::getline(log, line); ++lines) EXPECT_EQ(line.rfind("[", 0), 0u) << c.what << ": " << line;
        EXPECT_GT(lines, 0u) << c.what;
    }
}

TEST(RunnerCliTest, InfoWithAMissingDiscExits1AfterTheLibraryLine) {
    ScratchDir dir;
    Outcome o = run({"--info", "--game", ZR4_TEST_GAME_GOOD, "--iso", dir / "none.iso"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "functions=3 abi=6\n");
    EXPECT_EQ(o.err.rfind("zr4-run: " + (dir / "none.iso") + ": could not read the game data: ", 0), 0u) << o.err;
}

#ifdef ZR4_HAVE_FIXTURES
TEST(RunnerCliTest, InfoSummarisesTheDisc) {
    ScratchDir dir;
    zr4test::XbeSpec spec;
    spec.base = 0x00010000;
    spec.title_id = 0x12345678;
    spec.entry = 0x00011000;
    spec.stack_commit = 0x10000;
    spec.kernel_imports = {1, 2};
    spec.sections = {{".text", 0x00011000, 0x1000, std::vector<uint8_t>(0x100, 0xC3)}};
    std::vector<uint8_t> xbe = zr4test::write_xbe(spec);
    std::string iso = dir / "game.iso";
    zr4test::write_xdvdfs_image(iso, {{"default.xbe", xbe}}, zr4test::kRedumpOffsets[1]);

    Outcome o = run({"--info", "--game", ZR4_TEST_GAME_GOOD, "--iso", iso});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::istringstream lines(o.out);
    std::string first, second, rest;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first, "functions=3 abi=6");
    EXPECT_EQ(second.rfind("xbe: base=0x10000 entry=0x11000 thunk=0x", 0), 0u) << second;
    EXPECT_NE(second.find(" tls=0x0 stack_commit=0x10000 image=0x"), std::string::npos) << second;
    EXPECT_NE(second.find(" title_id=0x12345678 sections="), std::string::npos) << second;
    EXPECT_EQ(second.substr(second.size() - 10), " imports=2") << second;
    EXPECT_FALSE(std::getline(lines, rest));

    // A disc that is no disc: the library line, then the reader's reason, exit 1.
    std::string junk = dir / "junk.iso";
    zr4test::write_text(junk, std::string(70000, 'j'));
    Outcome bad = run({"--info", "--game", ZR4_TEST_GAME_GOOD, "--iso", junk});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "zr4-run: " + junk + ": this does not look like an Xbox disc image or game folder\n");
}
#endif

TEST(RunnerCliTest, PrecompileWithoutAVulkanDeviceAndRunWithoutADisc) {
    ScratchDir dir;
    // No window can be made here, so the precompile mode has no device: its one line, exit 1, and the
    // other options are ignored.
    Outcome precompile = run({"--precompile-shaders", "--info", "--game", ZR4_TEST_GAME_GOOD});
    EXPECT_EQ(precompile.exit_code, 1);
    EXPECT_EQ(precompile.out, "shaders: no Vulkan device\n") << "--info is ignored in the precompile mode";

    // The run mode hands over to start-up, which reports the disc it cannot open.
    Outcome game = run({"--iso", dir / "x.iso", "--game", ZR4_TEST_GAME_GOOD});
    EXPECT_EQ(game.exit_code, 2);
    EXPECT_EQ(game.err.rfind("zr4-run: cannot open the disc " + (dir / "x.iso") + ": ", 0), 0u) << game.err;
}

}  // namespace
