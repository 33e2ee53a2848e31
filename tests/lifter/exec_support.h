// Helpers of the `tarvex lift` end-to-end tests: lifting a disc with the built tarvex, compiling the
// lift into a game library with clang or gcc against the test runtime, loading a guest image and calling
// lifted functions as the guest would, and checking a synthetic game's manifest results.
#pragma once

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "../tarvex/child_process.h"
#include "testrt/lifter_testrt.h"

namespace lifter_exec {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// One scratch folder per test process, removed when the process ends (each holds lifts and libraries of
// ~13 MB, and a suite run starts about a hundred such processes). Set ZR4_KEEP_SCRATCH to keep it for a look.
// Only the process that made it removes it: a forked child that exits must not take it away.
inline fs::path scratch(const std::string& name) {
    static const fs::path root = [] {
        char tmpl[] = "/tmp/zr4-lifter-exec-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        static const pid_t owner = getpid();
        static fs::path made = tmpl;
        if (!std::getenv("ZR4_KEEP_SCRATCH"))
            std::atexit([] {
                if (getpid() != owner) return;
                std::error_code ec;
                fs::remove_all(made, ec);
            });
        return fs::path(tmpl);
    }();
    return root / name;
}

struct Lift {
    ChildResult child;
    fs::path out;
};

inline Lift run_lift(const std::string& disc, const fs::path& out, const std::vector<std::string>& extra,
              const std::optional<std::string>& profiles) {
    std::vector<std::string> argv = {TARVEX_EXE, "lift", disc, "-o", out.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildOptions options;
    if (profiles) options.env["ZR4_PROFILES"] = *profiles;
    return {run_child(argv, options), out};
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

#ifdef ZR4_NM  // given to the tests that read a guest ELF's symbols
// The guest ELF's symbols by name, as nm lists them; with `code_only`, its global code symbols only.
inline std::map<std::string, uint32_t> elf_symbols(const std::string& elf, bool code_only = false) {
    std::map<std::string, uint32_t> symbols;
    ChildResult nm = run_child({ZR4_NM, elf});
    for (const std::string& line : lines_of(nm.out)) {
        std::istringstream in(line);
        std::string address, kind, name;
        if (in >> address >> kind >> name && (!code_only || kind == "T"))
            symbols[name] = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    }
    return symbols;
}
#endif

// A profiles folder with one profile for the disc's XBE (its hash from tarvex identify): named
// "<name> guest", with .text its only code section.
inline fs::path guest_profiles(const std::string& disc, const std::string& name) {
    ChildResult identify = run_child({TARVEX_EXE, "identify", "--json", disc});
    const std::string sha1 = nlohmann::json::parse(identify.out).at("xbe_sha1").get<std::string>();
    const fs::path profiles = scratch(name + "_profiles");
    fs::create_directories(profiles);
    write_file(profiles / (sha1 + ".toml"),
               "name = \"" + name + " guest\"\nxbe_sha1 = \"" + sha1 + "\"\ncode_sections = [\".text\"]\n");
    return profiles;
}

inline std::vector<fs::path> c_files(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".c") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Compiles every C file of a lift with the given compiler and flags and links the game library; the
// first failure's output, or nothing.
inline std::optional<std::string> build_library(const fs::path& lift_dir, const std::string& compiler,
                                         const std::vector<std::string>& flags, const fs::path& library) {
    const fs::path objects = library.string() + ".objs";
    fs::create_directories(objects);
    std::vector<std::future<ChildResult>> jobs;
    std::vector<std::string> object_files;
    for (const fs::path& source : c_files(lift_dir)) {
        std::vector<std::string> argv = {compiler};
        argv.insert(argv.end(), flags.begin(), flags.end());
        const std::string object = (objects / (source.stem().string() + ".o")).string();
        argv.insert(argv.end(), {"-Werror=implicit-function-declaration", "-I", ZR4_GUEST_INCLUDE_DIR, "-c",
                                 source.string(), "-o", object});
        object_files.push_back(object);
        jobs.push_back(std::async(std::launch::async, [argv] { return run_child(argv); }));
    }
    for (auto& job : jobs) {
        ChildResult r = job.get();
        if (r.exit_code != 0) return r.err;
    }
    std::vector<std::string> link = {compiler, "-shared", "-Wl,--no-undefined", "-o", library.string()};
    link.insert(link.end(), object_files.begin(), object_files.end());
    link.insert(link.end(), {"-L", ZR4_TESTRT_DIR, "-lzr4_lifter_testrt", "-Wl,-rpath," ZR4_TESTRT_DIR});
    ChildResult r = run_child(link);
    if (r.exit_code != 0) return r.err;
    return std::nullopt;
}

inline std::vector<std::string> clang_flags(const fs::path& lift_dir) { return lines_of(read_file(lift_dir / "cflags.txt")); }

// gcc spells strict floating point with separate switches.
inline std::vector<std::string> gcc_flags(const fs::path& lift_dir) {
    std::vector<std::string> flags;
    for (const std::string& flag : clang_flags(lift_dir)) {
        if (flag == "-ffp-model=strict") {
            flags.insert(flags.end(), {"-frounding-math", "-fsignaling-nans", "-ffp-contract=off"});
        } else {
            flags.push_back(flag);
        }
    }
    return flags;
}

// The guest image as the ELF it was linked from lays it out (sections at their addresses, .bss zero).
inline bool load_guest_elf(const std::string& path) {
    const std::string bytes = read_file(path);
    if (bytes.size() < sizeof(Elf32_Ehdr)) return false;
    Elf32_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const size_t at = eh.e_phoff + size_t{i} * eh.e_phentsize;
        if (at + sizeof(Elf32_Phdr) > bytes.size()) return false;
        Elf32_Phdr ph;
        std::memcpy(&ph, bytes.data() + at, sizeof ph);
        if (ph.p_type != PT_LOAD) continue;
        if (size_t{ph.p_offset} + ph.p_filesz > bytes.size()) return false;
        std::memcpy(zr4_mem + ph.p_vaddr, bytes.data() + ph.p_offset, ph.p_filesz);
        std::memset(zr4_mem + ph.p_vaddr + ph.p_filesz, 0, ph.p_memsz - ph.p_filesz);
    }
    return true;
}

struct GameLibrary {
    void* handle = nullptr;
    const ZR4FuncEntry* table = nullptr;
    uint32_t count = 0;

    explicit GameLibrary(const fs::path& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            ADD_FAILURE() << dlerror();
            return;
        }
        table = static_cast<const ZR4FuncEntry*>(dlsym(handle, "zr4_func_table"));
        auto* n = static_cast<const uint32_t*>(dlsym(handle, "zr4_func_count"));
        auto* abi = static_cast<const uint32_t*>(dlsym(handle, "zr4_game_abi_version"));
        EXPECT_TRUE(table && n && abi);
        if (abi) {
            EXPECT_EQ(*abi, 6u);
        }
        if (n) count = *n;
        for (uint32_t i = 1; i < count; ++i) EXPECT_LT(table[i - 1].address, table[i].address);
    }
    ~GameLibrary() {
        if (handle) dlclose(handle);
    }
    void (*find(uint32_t address) const)(GuestContext*) {
        for (uint32_t i = 0; i < count; ++i)
            if (table[i].address == address) return table[i].fn;
        return nullptr;
    }
};

inline constexpr uint32_t kStackTop = 0x00800000u;
inline constexpr uint32_t kReturnSentinel = 0xCAFE0000u;

struct CallOutcome {
    int rc = -1;
    std::string error;
    GuestContext ctx{};
};

// A cdecl guest call of a lifted function: arguments and a return address on the guest stack.
inline CallOutcome call_guest(const GameLibrary& game, uint32_t address, const std::vector<uint32_t>& args) {
    CallOutcome out;
    auto fn = game.find(address);
    if (!fn) {
        out.error = "no lifted function at the address";
        return out;
    }
    GuestContext& ctx = out.ctx;
    ctx.eflags = 0x202;
    ctx.fcw = 0x27F;
    ctx.mxcsr = 0x1F80;
    uint32_t sp = kStackTop;
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        sp -= 4;
        M32(sp) = *it;
    }
    sp -= 4;
    M32(sp) = kReturnSentinel;
    ctx.r[ESP] = sp;
    zr4t_set_table(game.table, game.count);
    out.rc = zr4t_run(fn, &ctx);
    out.error = zr4t_error();
    return out;
}

struct ManifestTest {
    std::string function;
    uint32_t address;
    std::vector<uint32_t> args;
    uint32_t result;
};

// The test entry points of a synthetic game's manifest, in manifest order.
inline std::vector<ManifestTest> manifest_tests(const std::string& manifest_path) {
    const auto manifest = nlohmann::json::parse(read_file(manifest_path));
    std::vector<ManifestTest> tests;
    for (const auto& t : manifest.at("tests")) {
        ManifestTest m{t.at("function").get<std::string>(), t.at("address").get<uint32_t>(), {},
                       t.at("result").get<uint32_t>()};
        for (const auto& a : t.at("args")) m.args.push_back(a.get<uint32_t>());
        tests.push_back(m);
    }
    return tests;
}

// Runs every manifest entry point in manifest order on one loaded guest image.
inline void expect_manifest_results(const fs::path& library, const std::string& elf, const std::string& manifest,
                                    const std::set<uint32_t>& skip = {}) {
    ASSERT_EQ(zr4t_open_window(), 0);
    ASSERT_TRUE(load_guest_elf(elf));
    GameLibrary game(library);
    ASSERT_NE(game.handle, nullptr);
    const auto tests = manifest_tests(manifest);
    ASSERT_FALSE(tests.empty());
    for (const ManifestTest& t : tests) {
        if (skip.count(t.address)) continue;
        CallOutcome out = call_guest(game, t.address, t.args);
        ASSERT_EQ(out.rc, 0) << t.function << ": " << out.error;
        EXPECT_EQ(out.ctx.r[EAX], t.result) << t.function;
        EXPECT_EQ(out.ctx.eip, kReturnSentinel) << t.function;
        EXPECT_EQ(out.ctx.r[ESP], kStackTop - 4 * t.args.size()) << t.function;
    }
}

// A lifted program's record (`size` bytes at `lifted`) against its reference's, word for word. The last word
// (0x600df00d) proves the reference ran every case; a difference is reported with the section it lies in
// (the record's marker words `marker` + n, n < 16) and its word offset there.
inline void expect_same_record(const void* reference, const void* lifted, size_t size, uint32_t marker) {
    std::vector<uint32_t> expected(size / 4), got(size / 4);
    std::memcpy(expected.data(), reference, expected.size() * 4);
    std::memcpy(got.data(), lifted, got.size() * 4);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(expected.back(), 0x600df00du);
    uint32_t section = 0, section_start = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if ((expected[i] & 0xFFFFFFF0u) == marker) {
            section = expected[i] & 0xFu;
            section_start = static_cast<uint32_t>(i);
        }
        EXPECT_EQ(got[i], expected[i]) << std::hex << "word " << std::dec << i << " (section " << section
                                       << ", word " << i - section_start << ")" << std::hex << ": lifted 0x"
                                       << got[i] << ", reference 0x" << expected[i];
    }
}

// Runs `<prefix>_run` of a record-writing guest program, which fills `<prefix>_record` up to
// `<prefix>_record_end` and returns to its caller with the stack as it found it, and compares the record
// with `reference`, the same code's output as a 32-bit Linux program.
inline void expect_record_run(const GameLibrary& game, const std::map<std::string, uint32_t>& symbols,
                              const std::string& prefix, const std::string& reference, uint32_t marker) {
    const uint32_t record = symbols.at(prefix + "_record");
    const uint32_t size = symbols.at(prefix + "_record_end") - record;
    ASSERT_EQ(reference.size(), size);
    CallOutcome out = call_guest(game, symbols.at(prefix + "_run"), {});
    ASSERT_EQ(out.rc, 0) << out.error;
    EXPECT_EQ(out.ctx.eip, kReturnSentinel);
    EXPECT_EQ(out.ctx.r[ESP], kStackTop);
    expect_same_record(reference.data(), zr4_mem + record, size, marker);
}

// The compilers by name, as CMake found them (empty when absent).
inline std::string compiler_path(const std::string& name) { return name == "clang" ? ZR4_TEST_CLANG : ZR4_TEST_GCC; }
// The flags the lift wrote for that compiler ("clang" or "gcc").
inline std::vector<std::string> compiler_flags(const std::string& name, const fs::path& lift_dir) {
    return name == "clang" ? clang_flags(lift_dir) : gcc_flags(lift_dir);
}

}  // namespace lifter_exec
