// Game-function handlers end to end: a guest C program lifted by tarvex with a profile that replaces,
// hooks and traces its functions, built by scripts/build-game and run headless by zr4-run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.hpp"

namespace {

using zr4test::read_text;
using zr4test::ScratchDir;

struct Outcome {
    int exit_code = -1;
    std::string out, err;
};

Outcome run(const std::vector<std::string>& argv_in, const std::vector<std::string>& env, const std::string& io_dir) {
    const std::string out_path = io_dir + "/out", err_path = io_dir + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o;
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = read_text(out_path);
    o.err = read_text(err_path);
    return o;
}

class HleGame : public ::testing::Test {
protected:
    std::string symbol(const std::string& name) {
        const Outcome symbols = run({"/usr/bin/nm", HLE_ELF}, {}, dir_.path().string());
        std::istringstream lines(symbols.out);
        std::string address, kind, sym;
        while (lines >> address >> kind >> sym)
            if (sym == name) return "0x" + address.substr(address.find_first_not_of('0'));
        ADD_FAILURE() << name << " not in " << HLE_ELF;
        return "0";
    }

    // Lifts with a profile whose [functions] tables are given as (symbol, keys), builds and runs.
    Outcome play(const std::vector<std::pair<std::string, std::string>>& functions) {
        const std::string dir = dir_.path().string();
        const std::string sha1 = run({"/usr/bin/sha1sum", HLE_XBE}, {}, dir).out.substr(0, 40);
        std::filesystem::create_directories(dir_ / "profiles");
        std::ofstream profile(dir_ / ("profiles/" + sha1 + ".toml"));
        profile << "name = \"handler program\"\nxbe_sha1 = \"" << sha1 << "\"\ncode_sections = [\".text\"]\n";
        for (const auto& [sym, keys] : functions)
            profile << "\n[functions." << symbol(sym) << "]\nname = \"" << sym << "\"\n" << keys << "\n";
        profile.close();
        const Outcome lifted = run({ZR4_TARVEX, "lift", HLE_ISO, "-o", dir + "/gen"},
                                   {"ZR4_PROFILES=" + dir + "/profiles"}, dir);
        EXPECT_EQ(lifted.exit_code, 0) << lifted.out << lifted.err;
        const Outcome built = run({"/bin/bash", ZR4_BUILD_GAME, dir + "/gen", dir + "/game"},
                                  {std::string("ZR4_INCLUDE=") + ZR4_INCLUDE_DIR,
                                   std::string("ZR4_RUNTIME_LIB=") + ZR4_RUNTIME_LIB_DIR},
                                  dir);
        EXPECT_EQ(built.exit_code, 0) << built.out << built.err;
        const Outcome o = run({ZR4_RUN, "--iso", HLE_ISO, "--game", dir + "/game/zr4_game.so", "--data-dir",
                               dir + "/data", "--log", dir + "/run.log"},
                              {"ZR4_HEADLESS=1"}, dir);
        log_ = read_text(dir + "/run.log");
        return o;
    }

    bool printed(const std::string& line) const { return log_.find("DbgPrint: " + line + "\n") != std::string::npos; }

    ScratchDir dir_;
    std::string log_;
};

TEST_F(HleGame, ReplacedHookedAndTracedFunctionsAnswerTheirCallers) {
    const Outcome o = play({{"has_content", "hle = \"HasContent\""},
                            {"xact_in_flight", "hle = \"XactStreamInFlight\""},
                            {"xinput_get_state", "hle = \"XInputGetState\""},
                            {"play_movie", "hle = \"SkipMovie\""},
                            {"traced_sum", "trace = true\nhook = \"BootSleep\""}});
    EXPECT_EQ(o.exit_code, 0) << o.err << log_;
    for (const char* line : {"hle: mutator allowed 1", "hle: mutator refused 0", "hle: map 1",
                             "hle: stream in flight 1", "hle: stream status high 32768", "hle: stream idle 0",
                             "hle: pad state 1167", "hle: pad state untouched 1", "hle: movie 0", "hle: traced 99",
                             "hle: stack balanced 1"})
        EXPECT_TRUE(printed(line)) << line << "\n" << log_;
    const std::string traced = symbol("traced_sum").substr(2);
    const std::string padded = std::string(8 - traced.size(), '0') + traced;
    EXPECT_NE(log_.find("trace f_" + padded + " #1 from 0x"), std::string::npos) << log_;
    EXPECT_NE(log_.find("args 2 "), std::string::npos) << log_;
    EXPECT_NE(log_.find(" arg2=\"abc\""), std::string::npos) << log_;
    EXPECT_NE(log_.find("trace f_" + padded + " returns eax=63"), std::string::npos) << log_;
    EXPECT_NE(log_.find("hle: HasContent(mutator, \"QXMutators.Fast\") -> yes"), std::string::npos) << log_;
    EXPECT_NE(log_.find("hle: intro movie skipped"), std::string::npos) << log_;
}

TEST_F(HleGame, AHandlerNameWithoutAHandlerEndsTheRunWith73) {
    const Outcome o = play({{"play_movie", "hle = \"NoSuchHandler\""}});
    EXPECT_EQ(o.exit_code, 73) << o.err << log_;
    const std::string at = symbol("play_movie").substr(2);
    EXPECT_NE(o.err.find("HLE 'NoSuchHandler' at 0x" + std::string(8 - at.size(), '0') + at + " not implemented"),
              std::string::npos)
        << o.err;
}

}  // namespace
