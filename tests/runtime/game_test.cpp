/*
 * Tests that game_open loads a game library with dlopen, checks its exported function table,
 * continuation table and ABI version, and binds it to the runtime's own guest memory. Every
 * refused library must leave the GameLib record untouched and must no longer be loaded afterwards.
 * Loader failures must carry the dynamic loader's own message, and a bare file name must be looked
 * up in the working folder. The last test checks how describe_disc fails on a missing disc.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include "test_files.hpp"
#include "zr4rt/game.hpp"
#include "zr4rt/mem.hpp"

namespace {

// Builds the path of a prebuilt library in the test games folder, e.g. "good" gives
// ZR4_TEST_GAMES_DIR/game_good.so.
std::string game(const std::string& name) { return std::string(ZR4_TEST_GAMES_DIR) + "/game_" + name + ".so"; }

bool still_loaded(const std::string& path) {
    // RTLD_NOLOAD only finds a library the process already has open and never loads one, so a
    // handle here means an earlier dlopen was left open; the extra reference taken by this call is
    // dropped at once.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

TEST(GameOpenTest, AcceptsAGoodLibraryAndBindsItToTheRuntime) {
    zr4rt::GameLib lib;
    std::string error;
    ASSERT_TRUE(zr4rt::game_open(game("good"), lib, error)) << error;
    EXPECT_NE(lib.handle, nullptr);
    EXPECT_EQ(lib.abi_version, 6u);
    ASSERT_EQ(lib.func_count, 3u);
    // The table is sorted by guest address, so entries 0 and 2 hold the lowest and the highest of
    // the three.
    EXPECT_EQ(lib.funcs[0].address, 0x11000u);
    EXPECT_EQ(lib.funcs[2].address, 0x12000u);
    // Entry 1's host function must be the library's own symbol for guest address 0x11040, found by
    // its name.
    EXPECT_EQ(reinterpret_cast<void*>(lib.funcs[1].fn), dlsym(lib.handle, "f_00011040"));
    ASSERT_EQ(lib.continuation_count, 2u);
    // Continuations are sorted ascending as well, so the second entry is the larger of the two.
    EXPECT_EQ(lib.continuations[1], 0x11020u);
    // The library's zr4_mem is the runtime's own: one guest window for runtime and game.
    auto base_of = reinterpret_cast<uint8_t** (*)()>(dlsym(lib.handle, "fixture_memory_base"));
    // Only libraries built to use the runtime export fixture_memory_base, and it returns the
    // address of the zr4_mem it was linked against.
    ASSERT_NE(base_of, nullptr);
    EXPECT_EQ(base_of(), &zr4_mem);
}

struct BadLibrary {
    const char* name;
    std::string expected;  // with PATH standing for the library's path
};

TEST(GameOpenTest, RefusesBadLibrariesAndClosesThem) {
    // This hint is appended only to refusals of libraries that do have a function table and count;
    // a library lacking them gets no rebuild hint.
    const std::string rebuild = "; rebuild with scripts/build-game";
    const BadLibrary cases[] = {
        {"no_table", "PATH does not define zr4_func_table/zr4_func_count (not a zr4 game library)"},
        {"no_count", "PATH does not define zr4_func_table/zr4_func_count (not a zr4 game library)"},
        {"no_abi", "PATH has no ABI version symbol (zr4_game_abi_version)" + rebuild},
        {"abi4", "game library ABI 4 does not match runtime ABI 6" + rebuild},
        {"no_continuations", "PATH has no zr4_eh_continuations table" + rebuild},
        {"no_continuation_count", "PATH has no zr4_eh_continuations table" + rebuild},
        {"unsorted_funcs", "PATH has an unsorted zr4_func_table (entry 2 at 0x00011040 follows 0x00012000)" + rebuild},
        {"unsorted_continuations",
         "PATH has an unsorted zr4_eh_continuations table (entry 1 at 0x00011010 follows 0x00011020)" + rebuild},
    };
    for (const BadLibrary& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = game(c.name);
        std::string expected = c.expected;
        // Only a leading PATH is replaced, e.g. "PATH has no ..." becomes ".../game_no_abi.so has
        // no ..."; the ABI mismatch message starts with other text and stays as it is.
        if (expected.rfind("PATH", 0) == 0) expected.replace(0, 4, path);
        zr4rt::GameLib lib;
        std::string error;
        EXPECT_FALSE(zr4rt::game_open(path, lib, error));
        EXPECT_EQ(error, expected);
        EXPECT_EQ(lib.handle, nullptr) << "a refused library leaves the record untouched";
        // still_loaded runs after game_open has returned, so game_open must already have called
        // dlclose on the refused handle.
        EXPECT_FALSE(still_loaded(path)) << "a refused library is closed again";
    }
}

TEST(GameOpenTest, LoaderFailuresCarryTheLoadersText) {
    zr4test::ScratchDir dir;
    std::string text_file = dir / "not_a_library.so";
    zr4test::write_text(text_file, std::string(4096, '#'));  // long enough to be judged by its header
    const std::pair<std::string, std::string> cases[] = {
        {text_file, "invalid ELF header"},
        {dir / "missing.so", "No such file or directory"},
        {game("unresolved_import"), "undefined symbol: zr4_no_such_entry"},
    };
    for (const auto& [path, loader_text] : cases) {
        SCOPED_TRACE(path);
        zr4rt::GameLib lib;
        std::string error;
        EXPECT_FALSE(zr4rt::game_open(path, lib, error));
        // Every loader failure has the same prefix followed by the loader's message, and only a
        // recognisable part of that message is matched.
        EXPECT_EQ(error.rfind("cannot load game library: ", 0), 0u) << error;
        EXPECT_NE(error.find(loader_text), std::string::npos) << error;
    }
}

// A bare file name is the file in the working folder, never a library of the loader's search path.
TEST(GameOpenTest, ABareNameIsTheFileInTheWorkingFolder) {
    // getcwd with a null buffer allocates the string, which is freed at the end after the original
    // folder is restored for the later tests.
    char* was = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(ZR4_TEST_GAMES_DIR), 0);
    zr4rt::GameLib lib;
    std::string error;
    EXPECT_TRUE(zr4rt::game_open("game_good.so", lib, error)) << error;
    zr4rt::GameLib other;
    // libc.so.6 is already loaded in the process, so a "No such file or directory" failure shows
    // the bare name was taken as a file in the working folder and not looked up in the loader's
    // search path.
    EXPECT_FALSE(zr4rt::game_open("libc.so.6", other, error));
    EXPECT_EQ(error.rfind("cannot load game library: ", 0), 0u) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_EQ(chdir(was), 0);
    free(was);
}

TEST(DescribeDiscTest, MissingDiscReturnsTheReadersMessage) {
    std::string out, error;
    // On failure the message starts with the disc path and a colon, and out is left empty.
    EXPECT_FALSE(zr4rt::describe_disc("/nonexistent/zr4/disc.iso", out, error));
    EXPECT_EQ(error.rfind("/nonexistent/zr4/disc.iso: ", 0), 0u) << error;
    EXPECT_TRUE(out.empty());
}

}  // namespace
