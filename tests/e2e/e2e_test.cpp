// The whole chain on guest programs of our own: tarvex lift, scripts/build-game, zr4-run headless.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_files.hpp"
#include "zr4test/guest_game.hpp"

namespace {

using zr4test::Outcome;
using zr4test::read_text;
using zr4test::ScratchDir;

class EndToEnd : public ::testing::Test {
protected:
    // The program's profile (named by the SHA-1 of its executable, in a profiles folder of the test's own),
    // tarvex lift and scripts/build-game; the game library's path.
    std::string build(const std::string& iso, const std::string& xbe, const std::string& hints = "",
                      const std::string& extra_entries = "", const std::string& compiler = "") {
        zr4test::GameSpec spec{.iso = iso, .xbe = xbe, .name = "e2e program",
                               .profile_extra = "extra_entries = [" + extra_entries + "]\n",
                               .build_env = {"ZR4_CC=" + compiler}};
        if (!hints.empty()) {
            spec.lift_options.push_back("--hints");
            spec.lift_options.push_back(hints);
        }
        game_.build(spec);
        return game_.library();
    }

    Outcome play(const std::string& iso, const std::vector<std::string>& env = {}) {
        Outcome o = game_.play(iso, env);
        log_ = game_.log();
        return o;
    }

    bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

    // The address of a symbol of the guest program's ELF, "0x..." (empty when absent).
    std::string symbol_address(const std::string& elf, const std::string& name) {
        const auto address = zr4test::elf_symbol(elf, name);
        return address ? zr4test::hex_address(*address) : "";
    }

    ScratchDir dir_;
    zr4test::GuestGame game_{dir_.path()};
    std::string log_;
};

TEST_F(EndToEnd, DebugPrintsFromTwoGuestThreads) {
    // The second thread's start routine reaches the kernel only as data: the profile names it.
    const std::string child_entry = symbol_address(E2E_THREADS_ELF, "child_main");
    ASSERT_FALSE(child_entry.empty());
    build(E2E_THREADS_ISO, E2E_THREADS_XBE, "", child_entry);
    Outcome o = play(E2E_THREADS_ISO);
    EXPECT_EQ(o.exit_code, 0) << o.err << log_;
    const size_t main_started = log_.find("DbgPrint: e2e threads: main started\n");
    const size_t created = log_.find("DbgPrint: e2e threads: create status 0x00000000 id 8\n");
    const size_t child = log_.find("DbgPrint: e2e threads: child running with context 0x00c0ffee\n");
    const size_t joined = log_.find("DbgPrint: e2e threads: main saw the child's context 0x00c0ffee\n");
    const size_t ended = log_.find("boot: every guest thread has ended");
    for (size_t p : {main_started, created, child, joined, ended}) ASSERT_NE(p, std::string::npos) << log_;
    EXPECT_LT(main_started, created);
    EXPECT_LT(child, joined);
    EXPECT_LT(joined, ended);
}

class EndToEndByCompiler : public EndToEnd, public ::testing::WithParamInterface<const char*> {};

// Built by the preferred compiler (empty: clang when installed) and by gcc, which needs the strict
// floating-point flag translated.
TEST_P(EndToEndByCompiler, KernelCallsOfEachConventionLeaveStackAndResultRight) {
    build(E2E_CONV_ISO, E2E_CONV_XBE, "", "", GetParam());
    Outcome o = play(E2E_CONV_ISO, {std::string("LD_PRELOAD=") + ZR4_CONV_HANDLERS});
    EXPECT_EQ(o.exit_code, 0) << o.err << log_;
    // Arguments 0x11111111, 0x02020202, 0x00300030: EDX = their XOR with 0x5a5a0000, EAX = a0 + 2 a1 + 3 a2.
    // stdcall and fastcall callees pop their stack arguments; after a cdecl call the caller still has them.
    for (const char* line : {
             "DbgPrint: e2e conv: stdcall esp 0 edx:eax 0x49791323:0x15a515a5\n",
             "DbgPrint: e2e conv: fastcall esp 0 edx:eax 0x49791323:0x15a515a5\n",
             "DbgPrint: e2e conv: cdecl esp -12 edx:eax 0x49791323:0x15a515a5\n",
             "DbgPrint: e2e conv: raise esp 0 edx:eax 0x00000000:0x00000000\n",
             "DbgPrint: e2e conv: lower esp 0 edx:eax 0x9abcdef0:0x12345678\n",
             "DbgPrint: e2e conv: set 20 returned 0\n",
             "DbgPrint: e2e conv: query 16\n",
             "DbgPrint: e2e conv: set -20 returned 16\n",
             "DbgPrint: e2e conv: query -16\n",
         })
        EXPECT_TRUE(logged(line)) << line << log_;
}

INSTANTIATE_TEST_SUITE_P(Compilers, EndToEndByCompiler, ::testing::Values("", "gcc"),
                         [](const auto& info) { return std::string(info.param[0] ? info.param : "preferred"); });

TEST_F(EndToEnd, FailedGameBuildKeepsThePreviousLibrary) {
    const std::string game = build(E2E_UNIMPLEMENTED_ISO, E2E_UNIMPLEMENTED_XBE);
    const std::string before = read_text(game);
    ASSERT_FALSE(before.empty());
    std::ofstream(dir_ / "gen/shard_0000.c", std::ios::app) << "\nthis is not C;\n";
    Outcome failed = game_.build_game(zr4test::build_game_env());
    EXPECT_NE(failed.exit_code, 0);
    EXPECT_NE(failed.err.find("build-game: compiling the game failed"), std::string::npos) << failed.err;
    EXPECT_EQ(read_text(game), before);
    EXPECT_FALSE(std::filesystem::exists(game + ".tmp"));

    std::filesystem::remove(dir_ / "gen/cflags.txt");
    Outcome no_flags = game_.build_game({});
    EXPECT_EQ(no_flags.exit_code, 1);
    EXPECT_NE(no_flags.err.find("cflags.txt not found"), std::string::npos) << no_flags.err;
}

// scripts/build-game given folders whose names a shell or a line-based listing would misread: one that
// begins with "-", one holding a line break, one with quotes and "$(...)".
TEST_F(EndToEnd, GameBuildsInFoldersWithAwkwardNames) {
    build(E2E_UNIMPLEMENTED_ISO, E2E_UNIMPLEMENTED_XBE);
    const std::filesystem::path root = dir_.path() / "awkward";
    for (const std::string name : {"-lead", "line\nbreak", "quo'te\"s $(false)"}) {
        std::filesystem::create_directories(root);
        std::filesystem::copy(dir_.path() / "gen", root / name);
        // Relative names, as a caller in that folder gives them; "$1" and "$2" keep them whole.
        const std::string command = "cd \"$3\" && exec /bin/bash \"$0\" \"$1\" \"$2\"";
        const Outcome o = zr4test::run({"/bin/sh", "-c", command, zr4test::build_game_script(), name,
                                        name + "-game", root.string()},
                                       zr4test::build_game_env(), dir_.path().string());
        EXPECT_EQ(o.exit_code, 0) << name << "\n" << o.err;
        EXPECT_TRUE(std::filesystem::is_regular_file(root / (name + "-game") / "zr4_game.so")) << name;
    }
}

// scripts/build-game given its sources through links: GEN_DIR a link to the recompiler's folder (a folder
// moved to another disk and linked back), and a folder whose source files are links to that folder's.
// Both build the same library as the folder itself.
TEST_F(EndToEnd, GameBuildsFromLinkedSources) {
    build(E2E_UNIMPLEMENTED_ISO, E2E_UNIMPLEMENTED_XBE);
    const std::filesystem::path gen = dir_.path() / "gen";
    const std::filesystem::path root = dir_.path() / "linked";
    std::filesystem::create_directories(root / "files");
    std::filesystem::create_directory_symlink(gen, root / "folder");
    size_t sources = 0;
    for (const auto& entry : std::filesystem::directory_iterator(gen)) {
        std::filesystem::create_symlink(entry.path(), root / "files" / entry.path().filename());
        const std::string name = entry.path().filename().string();
        if (name == "functions.c" || name.rfind("shard_", 0) == 0) ++sources;
    }
    ASSERT_GT(sources, 1u);
    for (const std::string name : {"folder", "files"}) {
        const Outcome o = zr4test::run({"/bin/bash", zr4test::build_game_script(), (root / name).string(),
                                        (root / (name + "-game")).string()},
                                       zr4test::build_game_env(), dir_.path().string());
        EXPECT_EQ(o.exit_code, 0) << name << "\n" << o.err;
        EXPECT_NE(o.out.find("(" + std::to_string(sources) + " sources"), std::string::npos) << name << "\n" << o.out;
        EXPECT_TRUE(std::filesystem::is_regular_file(root / (name + "-game") / "zr4_game.so")) << name;
    }
}

// A catch block that throws again runs on, to discovery, into the next function, which returns a function's
// address to its callers: that function is no place to resume in, and the tail call to it through a pointer
// runs it (taken for a continuation, the jump would stop the run with 79 for want of a landing).
TEST_F(EndToEnd, FunctionAfterARethrowingCatchBlockIsNoContinuation) {
    build(E2E_FALL_IN_ISO, E2E_FALL_IN_XBE);
    Outcome o = play(E2E_FALL_IN_ISO);
    EXPECT_EQ(o.exit_code, 0) << o.err << log_;
    EXPECT_TRUE(logged("DbgPrint: e2e fall-in: result 0x0000600d\n")) << log_;
}

TEST_F(EndToEnd, UnimplementedExportStopsWith70) {
    build(E2E_UNIMPLEMENTED_ISO, E2E_UNIMPLEMENTED_XBE);
    Outcome o = play(E2E_UNIMPLEMENTED_ISO);
    EXPECT_EQ(o.exit_code, 70);
    EXPECT_NE(o.err.find("zr4-run: fatal: unimplemented kernel export: ordinal 114 KeInsertByKeyDeviceQueue"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(logged("DbgPrint: e2e unimplemented: before the call\n")) << log_;
    EXPECT_FALSE(logged("after the call")) << log_;
}

TEST_F(EndToEnd, IndirectMissIsRecordedAndRunsAfterARebuildWithTheHints) {
    build(E2E_INDIRECT_ISO, E2E_INDIRECT_XBE);
    Outcome first = play(E2E_INDIRECT_ISO);
    EXPECT_EQ(first.exit_code, 71) << first.err << log_;
    const std::string hints = dir_ / "data/build/hints.txt";
    const std::string recorded = read_text(hints);
    ASSERT_EQ(recorded.size(), 11u) << "one line 0x%08x: '" << recorded << "'";
    EXPECT_EQ(recorded.rfind("0x000", 0), 0u) << recorded;
    EXPECT_NE(first.err.find("zr4-run: fatal: indirect miss at " + recorded.substr(0, 10)), std::string::npos)
        << first.err;
    EXPECT_TRUE(logged("DbgPrint: e2e indirect: before the call\n")) << log_;
    EXPECT_FALSE(logged("hidden function ran")) << log_;

    build(E2E_INDIRECT_ISO, E2E_INDIRECT_XBE, hints);
    Outcome second = play(E2E_INDIRECT_ISO);
    EXPECT_EQ(second.exit_code, 0) << second.err << log_;
    EXPECT_TRUE(logged("DbgPrint: e2e indirect: hidden function ran with 0x00001234\n")) << log_;
    EXPECT_TRUE(logged("DbgPrint: e2e indirect: after the call\n")) << log_;
    EXPECT_EQ(read_text(hints), recorded) << "a second run records nothing new";
}

}  // namespace
