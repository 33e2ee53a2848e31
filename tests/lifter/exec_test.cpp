// `tarvex lift` end to end: real discs lifted by the built tarvex, every generated file compiled with
// clang (cflags.txt as written) and gcc (its spelling of strict floating point), linked as a game library
// with -Wl,--no-undefined against the test runtime, loaded, and run: lifted entry points of the synthetic
// game must compute what its native build computed.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../tarvex/child_process.h"
#include "testrt/lifter_testrt.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

fs::path scratch(const std::string& name) {
    static const fs::path root = [] {
        char tmpl[] = "/tmp/zr4-lifter-exec-XXXXXX";
        return fs::path(mkdtemp(tmpl));
    }();
    return root / name;
}

struct Lift {
    ChildResult child;
    fs::path out;
};

Lift run_lift(const std::string& disc, const fs::path& out, const std::vector<std::string>& extra,
              const std::optional<std::string>& profiles) {
    std::vector<std::string> argv = {TARVEX_EXE, "lift", disc, "-o", out.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildOptions options;
    if (profiles) options.env["ZR4_PROFILES"] = *profiles;
    return {run_child(argv, options), out};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<fs::path> c_files(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".c") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Compiles every C file of a lift with the given compiler and flags and links the game library; the
// first failure's output, or nothing.
std::optional<std::string> build_library(const fs::path& lift_dir, const std::string& compiler,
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

std::vector<std::string> clang_flags(const fs::path& lift_dir) { return lines_of(read_file(lift_dir / "cflags.txt")); }

// gcc spells strict floating point with separate switches.
std::vector<std::string> gcc_flags(const fs::path& lift_dir) {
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
bool load_guest_elf(const std::string& path) {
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
        if (abi) EXPECT_EQ(*abi, 5u);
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

constexpr uint32_t kStackTop = 0x00800000u;
constexpr uint32_t kReturnSentinel = 0xCAFE0000u;

struct CallOutcome {
    int rc = -1;
    std::string error;
    GuestContext ctx{};
};

// A cdecl guest call of a lifted function: arguments and a return address on the guest stack.
CallOutcome call_guest(const GameLibrary& game, uint32_t address, const std::vector<uint32_t>& args) {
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

std::vector<ManifestTest> manifest_tests() {
    const auto manifest = nlohmann::json::parse(read_file(ZR4_SYNTH_MANIFEST));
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
void expect_manifest_results(const fs::path& library, const std::set<uint32_t>& skip = {}) {
    ASSERT_EQ(zr4t_open_window(), 0);
    ASSERT_TRUE(load_guest_elf(ZR4_SYNTH_ELF));
    GameLibrary game(library);
    ASSERT_NE(game.handle, nullptr);
    const auto tests = manifest_tests();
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

// The compilers by name, as CMake found them (empty when absent).
std::string compiler_path(const std::string& name) { return name == "clang" ? ZR4_TEST_CLANG : ZR4_TEST_GCC; }

// One lift of the synthetic game shared by the tests below.
const Lift& synth_lift() {
    static const Lift lift =
        run_lift(ZR4_SYNTH_ISO, scratch("synth"), {"--check-ret", "--shard", "50"}, std::string(ZR4_SYNTH_PROFILES));
    return lift;
}

}  // namespace

TEST(LiftExec, SynthGameLiftsCompletely) {
    const Lift& lift = synth_lift();
    ASSERT_EQ(lift.child.exit_code, 0) << lift.child.err;
    EXPECT_EQ(lift.child.out.rfind("functions=", 0), 0u) << lift.child.out;
    EXPECT_NE(lift.child.out.find(" unimpl=0 kinds=0 "), std::string::npos) << lift.child.out;
    for (const char* name : {"functions.c", "symbols.tsv", "report.json", "cflags.txt", "shard_0000.c"})
        EXPECT_TRUE(fs::exists(lift.out / name)) << name;
    const auto report = nlohmann::json::parse(read_file(lift.out / "report.json"));
    EXPECT_EQ(report.at("shards").get<uint64_t>(), c_files(lift.out).size() - 1);
    EXPECT_EQ(report.at("unimpl"), nlohmann::json::object());
}

TEST(LiftExec, SynthGameRunsLikeItsNativeBuildWithClang) {
    ASSERT_EQ(synth_lift().child.exit_code, 0);
    if (compiler_path("clang").empty()) GTEST_SKIP() << "no clang";
    const fs::path library = scratch("synth_clang.so");
    auto failure = build_library(synth_lift().out, compiler_path("clang"), clang_flags(synth_lift().out), library);
    ASSERT_FALSE(failure.has_value()) << *failure;
    expect_manifest_results(library);
}

TEST(LiftExec, SynthGameRunsLikeItsNativeBuildWithGcc) {
    ASSERT_EQ(synth_lift().child.exit_code, 0);
    const fs::path library = scratch("synth_gcc.so");
    auto failure = build_library(synth_lift().out, compiler_path("gcc"), gcc_flags(synth_lift().out), library);
    ASSERT_FALSE(failure.has_value()) << *failure;
    expect_manifest_results(library);
}

TEST(LiftExec, OutputDoesNotDependOnTheNumberOfWorkers) {
    ASSERT_EQ(synth_lift().child.exit_code, 0);
    // One processor gives one worker; the default lift used every processor of this machine.
    const fs::path one = scratch("synth_one_cpu");
    ChildOptions options;
    options.env["ZR4_PROFILES"] = ZR4_SYNTH_PROFILES;
    ChildResult r = run_child({ZR4_TASKSET, "-c", "0", TARVEX_EXE, "lift", ZR4_SYNTH_ISO, "-o", one.string(),
                               "--check-ret", "--shard", "50"},
                              options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(synth_lift().out)) names.insert(e.path().filename().string());
    std::set<std::string> one_names;
    for (const auto& e : fs::directory_iterator(one)) one_names.insert(e.path().filename().string());
    EXPECT_EQ(names, one_names);
    for (const std::string& name : names)
        EXPECT_TRUE(read_file(synth_lift().out / name) == read_file(one / name)) << name << " differs";
}

// Wrappers from the profile and --trace: a self-recursive function wrapped by hook_exit and trace must
// compile (its body calls the wrapper's name before the wrapper is defined), traced entry points count
// their calls, and an hle entry replaces the function.
TEST(LiftExec, WrappedAndReplacedFunctionsCompileAndRun) {
    ASSERT_EQ(synth_lift().child.exit_code, 0);
    // A self-recursive function of the synthetic game: its lifted body calls its own name.
    std::optional<uint32_t> recursive;
    for (const fs::path& shard : c_files(synth_lift().out)) {
        const std::string text = read_file(shard);
        for (size_t at = text.find("\nvoid f_"); at != std::string::npos && !recursive; at = text.find("\nvoid f_", at + 1)) {
            const std::string name = text.substr(at + 6, 10);
            const size_t end = text.find("\n}\n", at);
            if (text.substr(at, end - at).find("  " + name + "(ctx);\n") != std::string::npos)
                recursive = std::stoul(name.substr(2), nullptr, 16);
        }
    }
    ASSERT_TRUE(recursive.has_value()) << "the synthetic game has no self-recursive function";

    const auto tests = manifest_tests();
    const uint32_t traced = tests.front().address;
    const uint32_t replaced = tests.back().address;
    ASSERT_NE(traced, replaced);

    const fs::path profiles = scratch("wrapped_profiles");
    fs::create_directories(profiles);
    for (const auto& e : fs::directory_iterator(ZR4_SYNTH_PROFILES)) {
        char extra[512];
        std::snprintf(extra, sizeof extra,
                      "\n[functions.0x%x]\nname = \"Recursive\"\nhook = \"OnEnter\"\nhook_exit = \"OnExit\"\ntrace = true\n"
                      "\n[functions.0x%x]\nname = \"Replaced\"\nhle = \"ReturnsSeven\"\n",
                      *recursive, replaced);
        write_file(profiles / e.path().filename(), read_file(e.path()) + extra);
    }
    const fs::path trace_list = scratch("trace.txt");
    char trace_line[32];
    std::snprintf(trace_line, sizeof trace_line, "0x%08x\n", traced);
    write_file(trace_list, trace_line);

    const Lift lift = run_lift(ZR4_SYNTH_ISO, scratch("synth_wrapped"), {"--check-ret", "--trace", trace_list.string()},
                               profiles.string());
    ASSERT_EQ(lift.child.exit_code, 0) << lift.child.err;
    const std::string symbols = read_file(lift.out / "symbols.tsv");
    char traced_symbol[64];
    std::snprintf(traced_symbol, sizeof traced_symbol, "0x%08x\tf_%08x\n", traced, traced);
    EXPECT_NE(symbols.find(traced_symbol), std::string::npos);
    EXPECT_NE(symbols.find("\tRecursive\n"), std::string::npos);

    // The wrapped recursive function's shard compiles with both compilers; the whole game, built with
    // clang, runs.
    std::optional<fs::path> recursive_shard;
    char head[64];
    std::snprintf(head, sizeof head, "\nvoid f_%08x(GuestContext *ctx) {\n", *recursive);
    for (const fs::path& shard : c_files(lift.out))
        if (read_file(shard).find(head) != std::string::npos) recursive_shard = shard;
    ASSERT_TRUE(recursive_shard.has_value());
    std::vector<std::string> gcc_compile = {compiler_path("gcc")};
    for (const std::string& flag : gcc_flags(lift.out)) gcc_compile.push_back(flag);
    gcc_compile.insert(gcc_compile.end(), {"-Werror=implicit-function-declaration", "-I", ZR4_GUEST_INCLUDE_DIR, "-c",
                                           recursive_shard->string(), "-o", scratch("wrapped_gcc.o").string()});
    ChildResult gcc_result = run_child(gcc_compile);
    EXPECT_EQ(gcc_result.exit_code, 0) << gcc_result.err;

    if (compiler_path("clang").empty()) GTEST_SKIP() << "no clang";
    const fs::path library = scratch("synth_wrapped_clang.so");
    auto failure = build_library(lift.out, compiler_path("clang"), clang_flags(lift.out), library);
    ASSERT_FALSE(failure.has_value()) << *failure;

    zr4t_reset_counters();
    expect_manifest_results(library, {replaced});
    const Zr4tCounters counters = zr4t_counters();
    size_t traced_calls = 0;
    for (const auto& t : tests) traced_calls += t.address == traced;
    EXPECT_GE(counters.trace_enter, traced_calls);
    EXPECT_EQ(counters.trace_enter, counters.trace_return);

    GameLibrary game(library);
    CallOutcome out = call_guest(game, replaced, tests.back().args);
    ASSERT_EQ(out.rc, 0) << out.error;
    EXPECT_EQ(out.ctx.r[EAX], 7u);
    EXPECT_EQ(zr4t_last_hle_address(), replaced);
    EXPECT_STREQ(zr4t_last_hle_name(), "ReturnsSeven");
}

TEST(LiftExec, DemoDiscCompilesAndLinks) {
    const Lift lift = run_lift(ZR4_DEMO_ISO, scratch("demo"), {"--check-ret", "--shard", "50"}, std::nullopt);
    ASSERT_TRUE(lift.child.exit_code == 0 || lift.child.exit_code == 3) << lift.child.err;
    for (const char* compiler : {"clang", "gcc"}) {
        ASSERT_FALSE(compiler_path(compiler).empty()) << compiler;
        auto flags = std::string(compiler) == "gcc" ? gcc_flags(lift.out) : clang_flags(lift.out);
        auto failure = build_library(lift.out, compiler_path(compiler), flags, scratch(std::string("demo_") + compiler + ".so"));
        EXPECT_FALSE(failure.has_value()) << compiler << ": " << *failure;
    }
}

// A guest with an instruction no lowering takes (DAA): everything is written, the summary counts the sites,
// exit code 3; the library still builds, its x87 function computes like the processor, and the function
// with DAA stops at that instruction.
TEST(LiftExec, UnimplementedInstructionsExitThreeWithEverythingWritten) {
    ChildResult identify = run_child({TARVEX_EXE, "identify", "--json", ZR4_FPU_GUEST_ISO});
    const auto id = nlohmann::json::parse(identify.out);
    const std::string sha1 = id.at("xbe_sha1").get<std::string>();
    const fs::path profiles = scratch("fpu_profiles");
    fs::create_directories(profiles);
    write_file(profiles / (sha1 + ".toml"),
               "name = \"fpu guest\"\nxbe_sha1 = \"" + sha1 + "\"\ncode_sections = [\".text\"]\n");
    const Lift lift = run_lift(ZR4_FPU_GUEST_ISO, scratch("fpu"), {"--shard", "1"}, profiles.string());
    ASSERT_EQ(lift.child.exit_code, 3) << lift.child.err;
    const auto report = nlohmann::json::parse(read_file(lift.out / "report.json"));
    uint64_t total = 0;
    for (const auto& [name, count] : report.at("unimpl").items()) total += count.get<uint64_t>();
    ASSERT_GT(total, 0u);
    char expected[96];
    std::snprintf(expected, sizeof expected, " unimpl=%llu kinds=%zu ", static_cast<unsigned long long>(total),
                  report.at("unimpl").size());
    EXPECT_NE(lift.child.out.find(expected), std::string::npos) << lift.child.out;
    for (const char* name : {"functions.c", "symbols.tsv", "report.json", "cflags.txt", "shard_0000.c"})
        EXPECT_TRUE(fs::exists(lift.out / name)) << name;

    const fs::path library = scratch("fpu_gcc.so");
    auto failure = build_library(lift.out, compiler_path("gcc"), gcc_flags(lift.out), library);
    ASSERT_FALSE(failure.has_value()) << *failure;
    ASSERT_EQ(zr4t_open_window(), 0);
    ASSERT_TRUE(load_guest_elf(ZR4_FPU_GUEST_ELF));
    GameLibrary game(library);
    // The functions by their symbols in the ELF: scaled_sum (x87), plain_sum and decimal_adjust (DAA).
    ChildResult nm = run_child({ZR4_NM, ZR4_FPU_GUEST_ELF});
    std::map<std::string, uint32_t> symbols;
    for (const std::string& line : lines_of(nm.out)) {
        std::istringstream in(line);
        std::string address, kind, name;
        if (in >> address >> kind >> name) symbols[name] = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    }
    ASSERT_TRUE(symbols.count("scaled_sum") && symbols.count("plain_sum") && symbols.count("decimal_adjust"));
    CallOutcome plain = call_guest(game, symbols["plain_sum"], {5, 6});
    ASSERT_EQ(plain.rc, 0) << plain.error;
    EXPECT_EQ(plain.ctx.r[EAX], 11u);
    CallOutcome scaled = call_guest(game, symbols["scaled_sum"], {3, 4});
    ASSERT_EQ(scaled.rc, 0) << scaled.error;
    EXPECT_EQ(scaled.ctx.r[EAX], 13u);  // (int)(1.5f * 3 + 2.25f * 4)
    CallOutcome adjusted = call_guest(game, symbols["decimal_adjust"], {0x19});
    EXPECT_NE(adjusted.rc, 0);
    EXPECT_NE(adjusted.error.find("CPU trap or unimplemented instruction: Daa"), std::string::npos) << adjusted.error;
}

TEST(LiftExec, BadOptionsExitOneAndWriteNothing) {
    const fs::path out = scratch("never");
    Lift zero = run_lift(ZR4_DEMO_ISO, out, {"--shard", "0"}, std::nullopt);
    EXPECT_EQ(zero.child.exit_code, 1);
    EXPECT_EQ(zero.child.err, "error: shard size must be at least 1\n");
    EXPECT_EQ(zero.child.out, "");
    Lift hints = run_lift(ZR4_DEMO_ISO, out, {"--hints", scratch("missing-hints.txt").string()}, std::nullopt);
    EXPECT_EQ(hints.child.exit_code, 1);
    EXPECT_EQ(hints.child.err.rfind("error: " + scratch("missing-hints.txt").string() + ": ", 0), 0u) << hints.child.err;
    EXPECT_FALSE(fs::exists(out));
}

// Allow entries that match no hit are reported after the summary, and counted in it and in the report.
TEST(LiftExec, StaleAllowEntriesAreReported) {
    const fs::path profiles = scratch("demo_allow_profiles");
    fs::create_directories(profiles);
    for (const auto& e : fs::directory_iterator(ZR4_REPO_PROFILES_DIR)) {
        if (e.path().extension() != ".toml") continue;
        write_file(profiles / e.path().filename(),
                   read_file(e.path()) +
                       "\n[[allow]]\ncheck = \"fallthrough_splits\"\naddr = 0x12345\nreason = \"left over\"\n"
                       "\n[[allow]]\ncheck = \"entry_flag_livein\"\naddr = 0x11000\nreason = \"left over\"\n");
    }
    const Lift lift = run_lift(ZR4_DEMO_ISO, scratch("demo_allow"), {"--shard", "50"}, profiles.string());
    ASSERT_TRUE(lift.child.exit_code == 0 || lift.child.exit_code == 3) << lift.child.err;
    EXPECT_NE(lift.child.out.find(" unallowed_check_hits=0 stale_allows=2\n"), std::string::npos) << lift.child.out;
    EXPECT_EQ(lift.child.err,
              "check entry_flag_livein: allow entry 0x00011000 no longer hits\n"
              "check fallthrough_splits: allow entry 0x00012345 no longer hits\n");
    const auto report = nlohmann::ordered_json::parse(read_file(lift.out / "report.json"));
    EXPECT_EQ(report.at("stale_allows").dump(),
              R"([{"check":"entry_flag_livein","addr":69632},{"check":"fallthrough_splits","addr":74565}])");
}
