// zr4-run end to end: a fixture executable on a disc image whose kernel imports are the object, wait
// and timer exports, run with a game library written in the generated style; the guest's debug prints
// in the run log say what it saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e_layout.h"
#include "test_files.hpp"
#include "zr4test/xbe_writer.h"
#include "zr4test/xdvdfs_writer.h"

namespace {

// Builds an executable image whose entry is the start of its code section. Its kernel imports are
// IMPORT_ORDINALS with the thunk table at THUNK_TABLE, the slots that the game library's kernel
// calls go through.
std::vector<uint8_t> fixture_xbe() {
    zr4test::XbeSpec spec;
    spec.title = "kernel objects fixture";
    spec.entry = CODE_SECTION;
    spec.stack_commit = 0x8000;
    zr4test::XbeSectionSpec code{".text", CODE_SECTION, 0x1000, std::vector<uint8_t>(0x200, 0xC3)};
    zr4test::XbeSectionSpec data{".data", DATA_SECTION, 0x1000, std::vector<uint8_t>(0x1000, 0)};
    // The data section is preloaded and writable, so its zero-filled page can hold the state the
    // guest writes.
    data.flags = zr4test::kXbeSectionPreload | zr4test::kXbeSectionWritable;
    spec.sections = {code, data};
    spec.kernel_imports = IMPORT_ORDINALS;
    spec.kernel_thunk = THUNK_TABLE;
    return zr4test::write_xbe(spec);
}

TEST(KernelObjectsEndToEnd, WorkersJoinedThroughHandlesAndAPeriodicTimerUnderZr4Run) {
    zr4test::ScratchDir dir;
    const std::string disc = dir / "game.iso", log_path = dir / "run.log", err_path = dir / "err";
    zr4test::write_xdvdfs_image(disc, {{"default.xbe", fixture_xbe()}});
    // The child sends stderr to a file, runs headless and replaces itself with zr4-run. If execv
    // fails, _exit(127) ends the child without running the parent's exit handlers.
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        putenv(const_cast<char*>("ZR4_HEADLESS=1"));
        std::vector<std::string> all{ZR4_RUN, "--log", log_path, "--data-dir", dir / "data", "--iso", disc,
                                     "--game", ZR4_KOBJ_GAME};
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(ZR4_RUN, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string log = zr4test::read_text(log_path);
    // An abnormal end prints the run log; a non-zero exit code also prints the child's stderr.
    ASSERT_TRUE(WIFEXITED(status)) << log;
    ASSERT_EQ(WEXITSTATUS(status), 0) << zr4test::read_text(err_path) << log;
    const char* expected[] = {
        "DbgPrint: main: joined 3 workers: status 0x0, counter 3, overlaps 0, section lock count -1",
        "DbgPrint: main: timer waits 0x0, due time moved by whole periods yes (at least three yes), cancel 1",
        "DbgPrint: main: event object type tag Even",
        "DbgPrint: main: closing a closed handle: 0xc0000008",
    };
    // Each expected line must be found after the one before, so the lines must appear in the order
    // the guest printed them.
    size_t last = 0;
    for (const char* line : expected) {
        const size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
        EXPECT_GT(at, last);
        last = at;
    }
}

}  // namespace
