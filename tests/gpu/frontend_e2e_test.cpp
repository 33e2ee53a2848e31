// The front end under zr4-run: a guest C program recompiled by tarvex, built by scripts/build-game and
// run headless writes a push buffer, takes the NOP trap in its interrupt routine and resumes; its printed
// lines are fixed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.hpp"

namespace {

using zr4test::read_text;

struct Outcome {
    int exit_code = -1;
    std::string out, err;
};

Outcome run(const std::vector<std::string>& argv_in, const std::vector<std::string>& env, const std::string& dir) {
    const std::string out_path = dir + "/out", err_path = dir + "/err";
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

std::string symbol(const std::string& elf, const std::string& name, const std::string& dir) {
    std::istringstream lines(run({"/usr/bin/nm", elf}, {}, dir).out);
    std::string address, kind, sym;
    while (lines >> address >> kind >> sym)
        if (sym == name) return "0x" + address;
    ADD_FAILURE() << name << " not in " << elf;
    return "0";
}

TEST(FrontendRun, GuestPushBufferWithNopTrapReportsAndSemaphore) {
    zr4test::ScratchDir scratch;
    const std::string dir = scratch.path().string();
    const std::string sha1 = run({"/usr/bin/sha1sum", PB_XBE}, {}, dir).out.substr(0, 40);
    std::filesystem::create_directories(dir + "/profiles");
    std::ofstream(dir + "/profiles/" + sha1 + ".toml")
        << "name = \"push buffer program\"\nxbe_sha1 = \"" << sha1 << "\"\ncode_sections = [\".text\"]\n"
        << "extra_entries = [" << symbol(PB_ELF, "on_gpu", dir) << "]\n";
    const Outcome lifted = run({ZR4_TARVEX, "lift", PB_ISO, "-o", dir + "/gen", "--check-ret", "--shard", "50"},
                               {"ZR4_PROFILES=" + dir + "/profiles"}, dir);
    ASSERT_EQ(lifted.exit_code, 0) << lifted.out << lifted.err;
    const Outcome built = run({"/bin/bash", ZR4_BUILD_GAME, dir + "/gen", dir + "/game"},
                              {std::string("ZR4_INCLUDE=") + ZR4_INCLUDE_DIR,
                               std::string("ZR4_RUNTIME_LIB=") + ZR4_RUNTIME_LIB_DIR},
                              dir);
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    const Outcome o = run({ZR4_RUN, "--iso", PB_ISO, "--game", dir + "/game/zr4_game.so", "--data-dir",
                           dir + "/data", "--log", dir + "/run.log"},
                          {"ZR4_HEADLESS=1", "ZR4_FPS_LIMIT=60"}, dir);
    const std::string log = read_text(dir + "/run.log");
    EXPECT_EQ(o.exit_code, 0) << o.err << log;

    std::vector<std::string> printed;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (const size_t p = line.find("DbgPrint: pb: "); p != std::string::npos) printed.push_back(line.substr(p + 10));
    const std::vector<std::string> expected = {
        "pb: connected 1",
        "pb: stalled at 40",
        "pb: traps 1",
        "pb: trap data 0x00000077",
        "pb: status after the acknowledge 0x00000000",
        "pb: parsed to 72",
        "pb: of 72",
        "pb: report 0x00000001 0x00000000 0x00004000 0x00000000",
        "pb: report 0x00000002 0x00000000 0x00004000 0x00000000",
        "pb: report 0x00000003 0x00000000 0x00000000 0x00000000",
        "pb: semaphore register 20",
        "pb: done at 80",
    };
    EXPECT_EQ(printed, expected) << log;
    EXPECT_NE(log.find("gpu: kick-off to 0x03000000 (0 methods so far)"), std::string::npos) << log;
    EXPECT_NE(log.find("gpu: semaphore 0x00000000+0x20 = 5"), std::string::npos) << log;
}

}  // namespace
