// Generated source texts, the output writer (folder handling, shards, failures, workers) and the build
// report's kernel call sites, on small programs decoded from real encodings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../lifter/lifter_support.h"
#include "emit/report.h"
#include "emit/sources.h"
#include "emit/writer.h"

using namespace lifter_test;
using namespace tarvex;
namespace fs = std::filesystem;

namespace {

// A program of n functions, each a lone RET at 0x10000 + 16 * i.
Program rets(size_t n) {
    Program p;
    for (size_t i = 0; i < n; ++i) {
        // Functions sit 16 bytes apart, so function i is named by its address: function 1000 is
        // 0x10000 + 16000 = 0x13e80, the name ShardsSplitByShardSize looks for in the third shard.
        const uint32_t a = 0x10000 + 16 * static_cast<uint32_t>(i);
        // Each function is one block holding a lone RET (0xC3). None of them calls anything, so
        // shards of these functions carry no prototypes.
        p.functions[a] = function(a, {block(run_at(a, {{0xC3}}), BlockEnd::ret(0))});
    }
    return p;
}

// A function at `entry` that calls each target with CALL rel32, then returns.
Function caller(uint32_t entry, std::vector<uint32_t> targets) {
    std::vector<DecodedInstruction> code;
    uint32_t at = entry;
    for (uint32_t t : targets) {
        // The rel32 counts from the end of the 5-byte CALL. For example, entry 0x20000 calling
        // 0x30000 first gives 0x30000 - 0x20005 = 0xFFFB, and a target below the call wraps to a
        // large unsigned value that decodes back to the same target.
        const uint32_t rel = t - (at + 5);
        // The displacement goes in little-endian, low byte first, after the E8 opcode.
        code.push_back(insn_at(at, {0xE8, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24)}));
        at += 5;
    }
    // The closing RET lands at entry + 5 * targets.size(), right after the last call.
    code.push_back(insn_at(at, {0xC3}));
    return function(entry, {block(code, BlockEnd::ret(0))});
}

// Reads the whole file, byte for byte, into a string for substring checks on generated texts.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/zr4-emit-XXXXXX";
        // mkdtemp rewrites the XXXXXX in the buffer itself and creates the folder, so the template
        // must be a writable array and not a string literal.
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    // Only the top level is listed, by file name alone, in a sorted set, so comparisons ignore the
    // order the directory yields.
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts

TEST(GeneratedSources, FunctionsCWithoutFunctionsOrContinuations) {
    // With no functions and no continuations, the table is empty and its count is 0. The
    // continuation array still holds a single 0, since an empty braced initializer is not valid
    // C11, and its count stays 0.
    EXPECT_EQ(emit::functions_c_text({}, {}),
              "#include <zr4rt/guest.h>\n\n\nconst ZR4FuncEntry zr4_func_table[] = {\n};\n"
              "const uint32_t zr4_func_count = 0;\n\n"
              "const uint32_t zr4_eh_continuations[] = {0};\n"
              "const uint32_t zr4_eh_continuation_count = 0;\n"
              "const uint32_t zr4_game_abi_version = ZR4RT_ABI_VERSION;\n");
    // The first list is function entries and the second continuations. Each address prints as
    // eight hex digits, as f_xxxxxxxx for function names and 0x...u in the tables.
    const std::string two = emit::functions_c_text({0x1a2b0, 0x20000}, {0x12a40, 0x131c8});
    EXPECT_NE(two.find("void f_0001a2b0(GuestContext *ctx);\nvoid f_00020000(GuestContext *ctx);\n\n"),
              std::string::npos);
    EXPECT_NE(two.find("  {0x0001a2b0u, f_0001a2b0},\n  {0x00020000u, f_00020000},\n};\n"
                       "const uint32_t zr4_func_count = 2;\n"),
              std::string::npos);
    EXPECT_NE(two.find("const uint32_t zr4_eh_continuations[] = {0x00012a40u, 0x000131c8u};\n"
                       "const uint32_t zr4_eh_continuation_count = 2;\n"),
              std::string::npos);
}

TEST(GeneratedSources, SymbolsUseProfileNames) {
    Profile profile;
    // Only 0x11000 has a profile name. 0x1a2b0 falls back to its f_ name.
    profile.functions[0x11000] = FuncSpec{"Game::Update", std::nullopt, std::nullopt, std::nullopt, false, false};
    EXPECT_EQ(emit::symbols_text({0x11000, 0x1a2b0}, profile), "0x00011000\tGame::Update\n0x0001a2b0\tf_0001a2b0\n");
    EXPECT_EQ(emit::join_lines(emit::generated_cflags()),
              "-std=c11\n-O2\n-fPIC\n-fno-strict-aliasing\n-fwrapv\n-ffp-model=strict\n-mno-red-zone\n-fvisibility=protected\n");
}

TEST(GeneratedSources, ShardPrototypes) {
    Program p;
    // The calls are to itself, to a peer entry, and to 0x30003, which lies inside the peer and is
    // no function entry.
    p.functions[0x20000] = caller(0x20000, {0x20000, 0x30000, 0x30003});  // self, peer, inside the peer
    p.functions[0x30000] = caller(0x30000, {0x20000});
    // A tail jump to a function counts as a call.
    auto jmp = run_at(0x40000, {{0xE9, 0xFB, 0xFF, 0xFE, 0xFF}});
    p.functions[0x40000] = function(0x40000, {block(jmp, BlockEnd::tail_jump(0x30000))});
    // Prototypes are written only for other functions' entries that are called or tail-jumped to.
    // The self call and the call into 0x30003 add none.
    EXPECT_EQ(emit::write_shard_prototypes(p.functions.at(0x20000), p),
              (std::vector<std::string>{"void f_00030000(GuestContext *ctx);"}));
    EXPECT_EQ(emit::write_shard_prototypes(p.functions.at(0x40000), p),
              (std::vector<std::string>{"void f_00030000(GuestContext *ctx);"}));

    const std::string a = "A\n", b = "B\n";
    // The prototypes of a shard are gathered over all its functions: f_00020000 appears because
    // 0x30000 calls it. The given body texts then follow in order, each after a blank line.
    EXPECT_EQ(emit::shard_text({&p.functions.at(0x20000), &p.functions.at(0x30000)}, {&a, &b}, p),
              "#include <zr4rt/guest.h>\n\nvoid f_00020000(GuestContext *ctx);\n"
              "void f_00030000(GuestContext *ctx);\n\nA\n\nB\n");
    // A lone self-recursive function: no prototype, two empty lines after the include.
    Program self;
    self.functions[0x20000] = caller(0x20000, {0x20000});
    EXPECT_EQ(emit::shard_text({&self.functions.at(0x20000)}, {&a}, self), "#include <zr4rt/guest.h>\n\n\nA\n");
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(OutputWriter, GeneratedNames) {
    // Accepted names are the four fixed outputs and shard_ followed by exactly four decimal digits
    // with .c.
    for (const char* yes : {"functions.c", "symbols.tsv", "report.json", "cflags.txt", "shard_0000.c", "shard_9998.c"})
        EXPECT_TRUE(emit::is_generated_file_name(yes)) << yes;
    // Rejected: five digits, an extra suffix, a capital, a hex digit, a header, an unrelated file
    // and a temporary.
    for (const char* no : {"shard_12345.c", "report.json.bak", "Shard_0000.c", "shard_00a0.c", "shard_0000.h", "notes.txt",
                           "functions.c.1.2.tmp"})
        EXPECT_FALSE(emit::is_generated_file_name(no)) << no;
}

TEST(OutputWriter, ChunksFollowWorkerCount) {
    EXPECT_EQ(emit::lift_chunk_size(63, 8), 63u);  // one worker
    EXPECT_EQ(emit::lift_chunk_size(640, 8), 80u);  // eight workers of 80
    // 130 functions with 16 workers allowed still come out as chunks of 44, three chunks rather
    // than sixteen, so small lists use fewer workers than allowed.
    EXPECT_EQ(emit::lift_chunk_size(130, 16), 44u);
    // An empty list yields a chunk size of 1, not 0.
    EXPECT_EQ(emit::lift_chunk_size(0, 8), 1u);
}

TEST(OutputWriter, RefusesBadShardSizesBeforeTouchingTheFolder) {
    TempDir tmp;
    const fs::path out = tmp.path / "not-created";
    lift::LiftContext context;
    Program p = rets(3);
    auto zero = emit::write_output(p, context, out.string(), 0);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(emit::emit_error_text(zero.error()), "shard size must be at least 1");
    Program many = rets(10000);
    // At one function per shard, 10000 functions need 10000 shards, one over the 9999 that
    // four-digit names numbered from 0000 allow.
    auto too_many = emit::write_output(many, context, out.string(), 1);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(emit::emit_error_text(too_many.error()), "10000 shards needed, at most 9999; use a larger shard size");
    // Both refusals happen before the output folder is created.
    EXPECT_FALSE(fs::exists(out));
}

TEST(OutputWriter, MostShardsAllowedAreWritten) {
    TempDir tmp;
    lift::LiftContext context;
    Program p = rets(9999);
    // 9999 shards are numbered 0000 through 9998, so shard_9999.c is never written.
    auto summary = emit::write_output(p, context, tmp.path.string(), 1);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->shards, 9999u);
    EXPECT_TRUE(fs::exists(tmp.path / "shard_9998.c"));
    EXPECT_FALSE(fs::exists(tmp.path / "shard_9999.c"));
}

// Shard sizes near the top of the machine word hold every function in one shard.
TEST(OutputWriter, HugeShardSizesWriteOneShard) {
    // Both sizes dwarf the three functions, so everything lands in shard_0000.c.
    for (uint64_t size : {UINT64_MAX, UINT64_MAX - 1}) {
        TempDir tmp;
        lift::LiftContext context;
        Program p = rets(3);
        auto summary = emit::write_output(p, context, tmp.path.string(), size);
        ASSERT_TRUE(summary.ok());
        EXPECT_EQ(summary->shards, 1u);
        EXPECT_NE(read_file(tmp.path / "shard_0000.c").find("void f_"), std::string::npos);
    }
}

TEST(OutputWriter, FailedLiftWritesNothing) {
    TempDir tmp;
    Program p = rets(5);
    // EB 10 at 0x10020 jumps to 0x10022 + 0x10 = 0x10032, which is no block of that function, so
    // lifting it fails. The same holds at 0x10030 for 0x10042.
    auto jmp = run_at(0x10020, {{0xEB, 0x10}});
    p.functions[0x10020] = function(0x10020, {block(jmp, BlockEnd::jump(0x10032))});
    auto jmp2 = run_at(0x10030, {{0xEB, 0x10}});
    p.functions[0x10030] = function(0x10030, {block(jmp2, BlockEnd::jump(0x10042))});
    // This file stands for an earlier run's output. It must survive a run that fails while
    // lifting.
    std::ofstream(tmp.path / "shard_0007.c") << "old";
    lift::LiftContext context;
    auto result = emit::write_output(p, context, tmp.path.string(), 2);
    ASSERT_FALSE(result.ok());
    // Only the first failing function, 0x10020, is named in the error.
    EXPECT_EQ(emit::emit_error_text(result.error()),
              "cannot lift function 0x00010020: block 0x00010020 branches to 0x00010032, which is not a block of the "
              "function");
    EXPECT_EQ(listing(tmp.path), (std::set<std::string>{"shard_0007.c"}));
}

TEST(OutputWriter, StaleFilesGoAndOthersStay) {
    TempDir tmp;
    std::ofstream(tmp.path / "shard_0007.c") << "x";
    // This temporary has numeric fields and is removed. shard_0000.c.1.x.tmp, with the non-numeric
    // x, and notes.txt are left in place, as the listing shows.
    std::ofstream(tmp.path / "functions.c.123.4.tmp") << "x";
    std::ofstream(tmp.path / "notes.txt") << "x";
    std::ofstream(tmp.path / "shard_0000.c.1.x.tmp") << "x";
    lift::LiftContext context;
    Program p = rets(120);
    // 120 functions at 50 per shard make shards 0000 to 0002, so the stale shard_0007.c goes.
    auto first = emit::write_output(p, context, tmp.path.string(), 50);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(listing(tmp.path), (std::set<std::string>{"cflags.txt", "functions.c", "notes.txt", "report.json",
                                                        "shard_0000.c", "shard_0000.c.1.x.tmp", "shard_0001.c",
                                                        "shard_0002.c", "symbols.tsv"}));
}

TEST(OutputWriter, SecondRunWithFewerFunctionsLeavesNoStaleShard) {
    TempDir tmp;
    lift::LiftContext context;
    Program big = rets(120);
    ASSERT_TRUE(emit::write_output(big, context, tmp.path.string(), 50).ok());
    EXPECT_TRUE(fs::exists(tmp.path / "shard_0002.c"));
    Program small = rets(40);
    lift::LiftContext context2;
    // Forty functions fit in one shard, so this run removes shard_0001.c and shard_0002.c left by
    // the first run.
    auto summary = emit::write_output(small, context2, tmp.path.string(), 50);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->shards, 1u);
    EXPECT_EQ(listing(tmp.path), (std::set<std::string>{"cflags.txt", "functions.c", "report.json", "shard_0000.c",
                                                        "symbols.tsv"}));
    const std::string shard = read_file(tmp.path / "shard_0000.c");
    // No prototypes are written, so the first definition follows the include after two newlines.
    EXPECT_EQ(shard.rfind("#include <zr4rt/guest.h>\n\n\nvoid f_00010000(GuestContext *ctx) {\n", 0), 0u);
}

TEST(OutputWriter, ShardsSplitByShardSize) {
    TempDir tmp;
    lift::LiftContext context;
    Program p = rets(1001);
    ASSERT_TRUE(emit::write_output(p, context, tmp.path.string(), 500).ok());
    auto count_functions = [&](const char* name) {
        const std::string text = read_file(tmp.path / name);
        size_t n = 0;
        // Every line starting with "void f_" is counted. These functions call nothing, so each hit
        // is a definition, not a prototype.
        for (size_t at = text.find("\nvoid f_"); at != std::string::npos; at = text.find("\nvoid f_", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count_functions("shard_0000.c"), 500u);
    EXPECT_EQ(count_functions("shard_0001.c"), 500u);
    EXPECT_EQ(count_functions("shard_0002.c"), 1u);
    EXPECT_NE(read_file(tmp.path / "shard_0002.c").find("f_00013e80"), std::string::npos);  // function 1000
}

TEST(OutputWriter, WorkerCountDoesNotChangeTheTexts) {
    // Functions with unknown calls and unbuilt instructions, so tallies merge from several workers.
    Program p;
    for (uint32_t i = 0; i < 300; ++i) {
        const uint32_t a = 0x100000 + 32 * i;
        // 0x27 is DAA, which is tallied as Daa. The CALL at a+1 ends at a+6 and targets
        // a+6+0x100000, which is no function in the program. That gives one of each tally per
        // function; the 32-byte stride leaves room for the 7 bytes.
        auto code = run_at(a, {{0x27}, {0xE8, 0x00, 0x00, 0x10, 0x00}, {0xC3}});
        p.functions[a] = function(a, {block(code, BlockEnd::ret(0))});
    }
    std::vector<const Function*> list;
    for (const auto& [a, f] : p.functions) list.push_back(&f);
    lift::LiftContext base;
    // The predicate answers false for every address.
    const EntryLiveIn live = program_flags_liveness(p, [](uint32_t) { return false; });
    const emit::SharedLiftInputs inputs{&p, &base, &live};
    // Joins each worker's texts in worker order and sums the tallies, so one worker and many can
    // be compared directly.
    auto flatten = [](const std::vector<emit::WorkerResult>& workers) {
        std::string all;
        lift::UnimplTally tally;
        for (const auto& w : workers) {
            for (const auto& r : w.results) all += *r;
            for (const auto& [k, v] : w.tally) tally[k] += v;
        }
        return std::make_pair(all, tally);
    };
    // A chunk of 300 puts all functions in one worker; 7 splits them across many.
    const auto one = flatten(emit::spawn_lift_workers(list, 300, inputs));
    const auto many = flatten(emit::spawn_lift_workers(list, 7, inputs));
    EXPECT_EQ(one.first, many.first);
    EXPECT_EQ(one.second, many.second);
    EXPECT_EQ(one.second, (lift::UnimplTally{{"Daa", 300}, {"call to unknown function", 300}}));
}

TEST(OutputWriter, FailedWriteNamesThePathAndLeavesNoTemporary) {
    TempDir tmp;
    // A non-empty folder at the target path makes the final write fail.
    fs::create_directory(tmp.path / "report.json");
    std::ofstream(tmp.path / "report.json" / "inside") << "x";
    auto result = emit::write_via_temp((tmp.path / "report.json").string(), "{}\n");
    ASSERT_FALSE(result.ok());
    // The error text starts with the target path followed by ": ".
    EXPECT_EQ(emit::emit_error_text(result.error()).rfind((tmp.path / "report.json").string() + ": ", 0), 0u);
    // No temporary is left beside the target after the failure.
    EXPECT_EQ(listing(tmp.path), (std::set<std::string>{"report.json"}));

    auto missing = emit::write_via_temp((tmp.path / "no-such-dir" / "x.c").string(), "x");
    ASSERT_FALSE(missing.ok());
    // The temporary's name is the target path, a dot, further fields and .tmp. With the parent
    // folder missing, the error quotes that temporary path with the system's message.
    EXPECT_NE(emit::emit_error_text(missing.error()).find("/no-such-dir/x.c."), std::string::npos);
    EXPECT_NE(emit::emit_error_text(missing.error()).find(".tmp: No such file or directory"), std::string::npos);
}

TEST(OutputWriter, FolderInTheWayOfReportFailsTheRun) {
    TempDir tmp;
    fs::create_directory(tmp.path / "report.json");
    std::ofstream(tmp.path / "report.json" / "inside") << "x";
    lift::LiftContext context;
    Program p = rets(2);
    auto result = emit::write_output(p, context, tmp.path.string(), 50);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(emit::emit_error_text(result.error()).rfind((tmp.path / "report.json").string() + ": ", 0), 0u);
    // Files before the report stay; the folder and its content are untouched.
    EXPECT_TRUE(fs::exists(tmp.path / "shard_0000.c"));
    EXPECT_TRUE(fs::exists(tmp.path / "report.json" / "inside"));
}

// ---------------------------------------------------------------------------------------------
// Report

namespace {

const uint32_t kSlot = 0x20100;  // ordinal 49
const uint32_t kSlot2 = 0x20104;  // ordinal 187

Bytes with_address(Bytes head, uint32_t a) {
    // Appends the address little-endian, giving the 32-bit operand of the [disp32] forms used
    // below.
    for (int i = 0; i < 4; ++i) head.push_back(uint8_t(a >> (8 * i)));
    return head;
}

std::vector<emit::KernelCallSite> sites_of(const Program& p) {
    // The map binds each import slot to its kernel ordinal: kSlot to 49 and kSlot2 to 187.
    return emit::kernel_call_sites(p, {{kSlot, 49}, {kSlot2, 187}});
}

std::string sites_text(const std::vector<emit::KernelCallSite>& sites) {
    std::string s;
    for (const auto& site : sites) {
        char line[64];
        // Each site prints as ordinal@site:pushes with a trailing space, so an empty result is "".
        std::snprintf(line, sizeof line, "%u@%08x:%lld ", site.ord, site.site, static_cast<long long>(site.pushes));
        s += line;
    }
    return s;
}

}  // namespace

TEST(BuildReport, KernelCallSites) {
    struct Case {
        const char* what;
        std::vector<Bytes> code;
        std::string expected;
    };
    // In the first case, push 1 (2 bytes) and push eax (1 byte) put the call at 0x60003 with 2
    // pushes counted. In the last, the first call is at 0x60000 and ends at 0x60006. The 3-byte
    // add esp,8 after it takes two pushes off, so the second call at 0x60009 shows -2.
    const std::vector<Case> cases = {
        {"two pushes then the slot", {{0x6A, 0x01}, {0x50}, with_address({0xFF, 0x15}, kSlot), {0xC3}},
         "49@00060003:2 "},
        {"slot in a register, call empties the map",
         {with_address({0x8B, 0x35}, kSlot2), {0x6A, 0x00}, {0xFF, 0xD6}, {0xFF, 0xD6}, {0xC3}},
         "187@00060008:1 "},
        {"register overwritten before the call", {with_address({0x8B, 0x35}, kSlot), {0x89, 0xC6}, {0xFF, 0xD6}, {0xC3}},
         ""},
        {"prologue saves and the frame's push ecx do not count",
         {{0x55}, {0x89, 0xE5}, {0x51}, {0x56}, {0x6A, 0x05}, with_address({0xFF, 0x15}, kSlot), {0x31, 0xF6},
          {0xC3}},
         "49@00060007:1 "},
        {"stack cleanup after a call goes negative",
         {with_address({0xFF, 0x15}, kSlot), {0x83, 0xC4, 0x08}, with_address({0xFF, 0x15}, kSlot), {0xC3}},
         "49@00060000:0 49@00060009:-2 "},
    };
    for (const Case& c : cases) {
        std::vector<DecodedInstruction> code;
        uint32_t at = 0x60000;
        for (const Bytes& b : c.code) {
            code.push_back(insn_at(at, b));
            // Each instruction starts where the previous one ends, so sites carry real addresses.
            at = code.back().next();
        }
        Program p;
        p.functions[0x60000] = function(0x60000, {block(code, BlockEnd::ret(0))});
        EXPECT_EQ(sites_text(sites_of(p)), c.expected) << c.what;
    }
}

TEST(BuildReport, CallToThunkAndPushesInAnEarlierBlock) {
    Program p;
    // Thunk: jmp [slot2]
    auto thunk = run_at(0x70000, {with_address({0xFF, 0x25}, kSlot2)});
    // The thunk is FF 25, an indirect jump through kSlot2, so a call to it counts as a call to
    // ordinal 187.
    p.functions[0x70000] = function(0x70000, {block(thunk, BlockEnd::indirect_jump())});
    // push 1 | (new block) call thunk; ret
    auto first = run_at(0x60000, {{0x6A, 0x01}});
    // The rel32 is measured from the end of the 5-byte call at 0x60002.
    const uint32_t rel = 0x70000 - (0x60002 + 5);
    auto second = run_at(0x60002, {{0xE8, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24)}, {0xC3}});
    p.functions[0x60000] =
        function(0x60000, {block(first, BlockEnd::fall_through(0x60002)), block(second, BlockEnd::ret(0))});
    // The push 1 in the earlier block is not counted: the site at 0x60002 shows 0 pushes.
    EXPECT_EQ(sites_text(sites_of(p)), "187@00060002:0 ");
}

TEST(BuildReport, SerializedLayout) {
    emit::Report report;
    report.hits = {{"entry_flag_livein", {}}, {"fallthrough_splits", {70000, 70010}}};
    report.unallowed = {{"entry_flag_livein", {}}, {"fallthrough_splits", {70010}}};
    report.kernel_call_sites = {{49, 0x11000, -1}};
    report.unimpl = {{"Shl", 2}};
    report.xbe_sha1 = "ab";
    // Keys print in alphabetical order except tarvex_version, which closes the object. Empty lists
    // print as [], the call site is a quoted hex string while ord and pushes stay numbers, and
    // fields left unset print as zero or empty.
    EXPECT_EQ(emit::serialize_report(report),
              "{\n"
              "  \"abi_version\": 6,\n"
              "  \"bad_decodes\": [],\n"
              "  \"blocks\": 0,\n"
              "  \"checks\": {\n"
              "    \"entry_flag_livein\": {\n"
              "      \"hits\": [],\n"
              "      \"unallowed\": []\n"
              "    },\n"
              "    \"fallthrough_splits\": {\n"
              "      \"hits\": [\n        70000,\n        70010\n      ],\n"
              "      \"unallowed\": [\n        70010\n      ]\n"
              "    }\n"
              "  },\n"
              "  \"functions\": 0,\n"
              "  \"instructions\": 0,\n"
              "  \"kernel_call_sites\": [\n"
              "    {\n      \"ord\": 49,\n      \"site\": \"0x00011000\",\n      \"pushes\": -1\n    }\n"
              "  ],\n"
              "  \"rejected_seeds\": 0,\n"
              "  \"shards\": 0,\n"
              "  \"stale_allows\": [],\n"
              "  \"unimpl\": {\n    \"Shl\": 2\n  },\n"
              "  \"xbe_sha1\": \"ab\",\n"
              "  \"tarvex_version\": \"0.1.0\"\n"
              "}");
}
