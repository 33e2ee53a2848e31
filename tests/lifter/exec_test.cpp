// `tarvex lift` end to end: real discs lifted by the built tarvex, every generated file compiled with
// clang (cflags.txt as written) and gcc (its spelling of strict floating point), linked as a game library
// with -Wl,--no-undefined against the test runtime, loaded, and run: lifted entry points of the synthetic
// game must compute what its native build computed.
#include <map>

#include "exec_support.h"

using namespace lifter_exec;

namespace {

std::vector<ManifestTest> manifest_tests() { return lifter_exec::manifest_tests(ZR4_SYNTH_MANIFEST); }

void expect_manifest_results(const fs::path& library, const std::set<uint32_t>& skip = {}) {
    lifter_exec::expect_manifest_results(library, ZR4_SYNTH_ELF, ZR4_SYNTH_MANIFEST, skip);
}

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

    // The guest's 64-bit division helpers are copied into their callers and still lifted on their own
    // (for indirect calls and the function table).
    std::string text;
    for (const fs::path& file : c_files(lift.out)) text += read_file(file);
    const auto symbols = elf_symbols(ZR4_SYNTH_ELF, true);
    for (const char* helper : {"__udivdi3", "__divdi3", "__umoddi3", "__moddi3"}) {
        char copy[48], own[64];
        std::snprintf(copy, sizeof copy, "/* inlined f_%08x */", symbols.at(helper));
        std::snprintf(own, sizeof own, "\nvoid f_%08x(GuestContext *ctx) {\n", symbols.at(helper));
        EXPECT_NE(text.find(copy), std::string::npos) << helper << " is not copied";
        EXPECT_NE(text.find(own), std::string::npos) << helper << " is not lifted on its own";
    }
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
    // The first processor this test may use (not processor 0, which a container may leave out).
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor: the default lift has one worker too";
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
    ChildResult r = run_child({ZR4_TASKSET, "-c", std::to_string(first), TARVEX_EXE, "lift", ZR4_SYNTH_ISO, "-o", one.string(),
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
            if (text.substr(at, end - at).find(" " + name + "(ctx);") != std::string::npos)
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
    const fs::path profiles = guest_profiles(ZR4_FPU_GUEST_ISO, "fpu");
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
    std::map<std::string, uint32_t> symbols = elf_symbols(ZR4_FPU_GUEST_ELF);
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
