// The C entries, the function table and the landings, driven through a small game library written in the
// recompiler's style and opened the way start-up opens the real one. Every stop is checked in a child
// process by its exit code and message.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/entries.hpp"
#include "guest/functable.hpp"
#include "guest/landing.hpp"
#include "sched/token.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/context.hpp"
#include "zr4rt/game.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/thread.hpp"

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;

namespace {

constexpr uint32_t kStackTop = 0x8007F000u;  // guest stack in the RAM view

zr4rt::GameLib g_game;

using GuestFn = void (*)(GuestContext*);
GuestFn fn(uint32_t address) {
  const ZR4FuncEntry* e = zr4rt::find_func(address);
  if (e == nullptr) ADD_FAILURE() << "no function at " << std::hex << address;
  return e->fn;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A kernel export the tests bind for themselves: result 5:7, so EDX and EAX show that it ran.
uint64_t smc_scratch(GuestContext&, const zr4rt::KArgs& args) { return (5ull << 32) | (args.arg(0) == 0xAB ? 7 : 8); }
// A kernel export whose handler runs guest code that throws to a continuation, as exception dispatch does.
uint64_t raise_through_guest(GuestContext& ctx, const zr4rt::KArgs&) {
  fn(0x00012200)(&ctx);
  return 0;
}

class Entries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zr4rt::mem::init(64u << 20);
    static zr4rt::mem::PhysAlloc phys;
    static zr4rt::mem::VirtAlloc virt(phys);
    phys.init();
    zr4rt::thread::init(phys, virt);
    std::string error;
    ASSERT_TRUE(zr4rt::game_open(ZR4_TEST_ENTRIES_GAME, g_game, error)) << error;
    zr4rt::set_func_table(g_game.funcs, g_game.func_count);
    zr4rt::eh::set_continuations(g_game.continuations, g_game.continuation_count);
    zr4rt::kernel::register_handler("HalWriteSMCScratchRegister", smc_scratch, true);
    zr4rt::kernel::register_handler("KeBugCheck", raise_through_guest, true);
  }
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("zr4_entries_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    zr4rt::config().data_dir = (dir_ / "data").string();
    std::string error;
    ASSERT_TRUE(zr4rt::log_open((dir_ / "run.log").string(), error)) << error;
    ctx_.r[ESP] = kStackTop;
    // Guest RAM is a shared memory file, so what a death test's child pushed stays visible here: every
    // test starts from a cleared stack page.
    std::memset(zr4_mem + kStackTop - 0x1000, 0, 0x1000);
    zr4rt::eh::reset_thread();
  }
  void TearDown() override {
    zr4rt::log_close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path hints() const { return dir_ / "data" / "build" / "hints.txt"; }
  std::string log_text() const { return read_file(dir_ / "run.log"); }

  fs::path dir_;
  alignas(16) GuestContext ctx_{};
};

using EntriesDeathTest = Entries;

// ---- indirect transfers -------------------------------------------------------------------------------

TEST_F(Entries, IndirectCallReachesTheTableFunctionAndReturnsThroughIt) {
  ctx_.r[EAX] = 0x00011100;
  for (int i = 0; i < 3; ++i) fn(0x00011000)(&ctx_);  // the first fills the cache, the others hit it
  EXPECT_EQ(ctx_.r[EBX], 3u);
  EXPECT_EQ(ctx_.r[ESI], 3u);
  EXPECT_EQ(ctx_.r[ESP], kStackTop);
  EXPECT_EQ(ctx_.eip, 0x00011007u);
}

TEST_F(Entries, IndirectJumpToAnOrdinaryTargetIsACall) {
  ctx_.r[ECX] = 0x00011100;
  ctx_.r[ESP] -= 4;
  zr4_mem[ctx_.r[ESP]] = 0;
  std::memcpy(zr4_mem + ctx_.r[ESP], "\x34\x12\x00\x00", 4);
  fn(0x00011200)(&ctx_);
  EXPECT_EQ(ctx_.r[EBX], 1u);
  EXPECT_EQ(ctx_.eip, 0x1234u);
}

TEST_F(Entries, KernelSlotValueDispatchesTheOrdinal) {
  // 0xFFFE05B8 is the slot of ordinal 366, a stdcall export with one argument.
  ctx_.r[EAX] = 0xFFFE05B8;
  ctx_.r[ESP] -= 4;
  uint32_t arg = 0xAB;
  std::memcpy(zr4_mem + ctx_.r[ESP], &arg, 4);
  fn(0x00011000)(&ctx_);
  EXPECT_EQ(ctx_.r[EAX], 7u);
  EXPECT_EQ(ctx_.r[EDX], 5u);
  EXPECT_EQ(ctx_.r[ESP], kStackTop) << "return address and the one argument popped";
  EXPECT_EQ(ctx_.eip, 0x00011007u);
  EXPECT_EQ(ctx_.r[ESI], 1u) << "the caller went on after the call";
}

TEST_F(EntriesDeathTest, KernelSlotsOutsideTheTableStopWith70) {
  struct Case {
    uint32_t target;
    const char* message;
  } cases[] = {
      {0xFFFE0000, "kernel call to ordinal 0, which is not in the export table"},
      {0xFFFE0270, "unimplemented kernel export: ordinal 156 KeTickCount \\(a data export, called as a function\\)"},
  };
  for (const Case& c : cases) {
    ctx_.r[EAX] = c.target;
    EXPECT_EXIT(fn(0x00011000)(&ctx_), ExitedWithCode(70), c.message);
  }
}

// The interrupt-level exports through the dispatcher: KfLowerIrql is fastcall with one argument (only the
// return address is popped) and hands EDX:EAX back untouched.
TEST_F(Entries, InterruptLevelExportsThroughKernelCalls) {
  const uint32_t kpcr = 0x80030000;
  ctx_.fs_base = kpcr;
  zr4_mem[kpcr + 0x24] = 0;
  auto call = [&](uint32_t ordinal) {
    ctx_.r[ESP] -= 4;
    const uint32_t ret = 0x00011007;
    std::memcpy(zr4_mem + ctx_.r[ESP], &ret, 4);
    zr4_kernel_call(&ctx_, ordinal);
    EXPECT_EQ(ctx_.eip, ret);
    EXPECT_EQ(ctx_.r[ESP], kStackTop);
  };
  call(zr4rt::kernel::find_export("KeRaiseIrqlToDpcLevel")->ordinal);
  EXPECT_EQ(ctx_.r[EAX], 0u);
  EXPECT_EQ(zr4_mem[kpcr + 0x24], 2);
  ctx_.r[ECX] = 1;
  call(zr4rt::kernel::find_export("KfRaiseIrql")->ordinal);  // "raising" to a lower level lowers it
  EXPECT_EQ(ctx_.r[EAX], 2u);
  EXPECT_EQ(zr4_mem[kpcr + 0x24], 1);
  ctx_.r[ECX] = 0;
  ctx_.r[EAX] = 0x11112222;
  ctx_.r[EDX] = 0x33334444;
  call(zr4rt::kernel::find_export("KfLowerIrql")->ordinal);
  EXPECT_EQ(ctx_.r[EAX], 0x11112222u);
  EXPECT_EQ(ctx_.r[EDX], 0x33334444u);
  EXPECT_EQ(zr4_mem[kpcr + 0x24], 0);
}

TEST_F(EntriesDeathTest, RaisingTheLevelWithoutAKpcrStopsWith77) {
  ctx_.fs_base = 0;
  ctx_.r[ESP] -= 4;
  EXPECT_EXIT(zr4_kernel_call(&ctx_, zr4rt::kernel::find_export("KeRaiseIrqlToDpcLevel")->ordinal),
              ExitedWithCode(77),
              "IRQL change on a guest context without a KPCR \\(fs_base = 0\\) \\[in KeRaiseIrqlToDpcLevel, called "
              "from guest 0x00000000");
}

// Addresses just past the slot range, or not slot-aligned, are ordinary guest addresses: misses.
TEST_F(EntriesDeathTest, MissesAreRecordedAndStopWith71) {
  const std::string path = hints().string();
  for (uint32_t target : {0xFFFE05BCu, 0xFFFE0002u, 0x00013000u}) {
    ctx_.r[EAX] = target;
    char expected[200];
    std::snprintf(expected, sizeof expected, "indirect miss at 0x%08x from f_00011000 \\(recorded in %s\\)", target,
                  path.c_str());
    EXPECT_EXIT(fn(0x00011000)(&ctx_), ExitedWithCode(71), expected);
  }
  EXPECT_EQ(read_file(hints()), "0xfffe05bc\n0xfffe0002\n0x00013000\n");
  // Missing the same address again leaves the file as it is.
  ctx_.r[EAX] = 0x00013000;
  EXPECT_EXIT(fn(0x00011000)(&ctx_), ExitedWithCode(71), "recorded in");
  EXPECT_EQ(read_file(hints()), "0xfffe05bc\n0xfffe0002\n0x00013000\n");
}

TEST_F(EntriesDeathTest, HintsFileWithoutFinalNewlineGetsOneFirst) {
  fs::create_directories(hints().parent_path());
  std::ofstream(hints(), std::ios::binary) << "0x00011000";
  ctx_.r[EAX] = 0x00012000 + 0x4;
  EXPECT_EXIT(fn(0x00011000)(&ctx_), ExitedWithCode(71), "indirect miss at 0x00012004");
  EXPECT_EQ(read_file(hints()), "0x00011000\n0x00012004\n");
}

// The disk filling up in the middle of the append (here the file-size limit, a few bytes past the end):
// a cut line such as "0x" would make every later build refuse the file, so it keeps what it held before.
TEST_F(EntriesDeathTest, AppendCutShortLeavesTheHintsFileAsItWas) {
  struct Case {
    const char* last_line;  // the file's last line as found
    size_t room;            // bytes the disk still takes
  } cases[] = {{"0x00011000\n", 2}, {"0x00011000\n", 5}, {"0x00011000", 3}};
  for (const Case& c : cases) {
    std::string before;
    for (uint32_t i = 0; i < 64; ++i) {  // long enough that the stop message itself fits under the limit
      char line[16];
      std::snprintf(line, sizeof line, "0x%08x\n", 0x00020000u + 16 * i);
      before += line;
    }
    before += c.last_line;
    fs::create_directories(hints().parent_path());
    std::ofstream(hints(), std::ios::binary | std::ios::trunc) << before;
    ctx_.r[EAX] = 0x00013000;
    auto miss_on_a_full_disk = [&] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{before.size() + c.room, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &limit);
      fn(0x00011000)(&ctx_);
    };
    EXPECT_EXIT(miss_on_a_full_disk(), ExitedWithCode(71), "could not record in");
    EXPECT_EQ(read_file(hints()), before) << c.last_line << " with room for " << c.room;
  }
}

// A full disk that still has a free inode: the append creates the file and then takes no byte. An empty
// hints file is not a missing one to the launcher's build stamp, so the failed miss must not leave one
// (it would ask for a rebuild that records nothing). Runs on a one-page tmpfs, filled, in a private
// mount namespace of a child; skipped where the system refuses that.
TEST_F(Entries, FailedFirstHintLeavesNoHintsFile) {
  const fs::path build = hints().parent_path();
  fs::create_directories(build);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if ((unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", build.c_str(), "tmpfs", 0, "size=4k,nr_inodes=8") != 0)
      _exit(77);
    if (FILE* fill = std::fopen((build / "fill").c_str(), "w")) {
      const std::string page(8192, 'f');
      std::fwrite(page.data(), 1, page.size(), fill);
      std::fclose(fill);
    }
    const bool recorded = zr4rt::record_hint(0x00013000);
    _exit(recorded ? 2 : fs::exists(hints()) ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_NE(WEXITSTATUS(status), 2) << "recorded on a full disk";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed append left an empty hints file";
}

TEST_F(EntriesDeathTest, UnwritableHintsFolderChangesOnlyTheWording) {
  std::ofstream(dir_ / "data") << "a file where the data folder should be";
  ctx_.r[EAX] = 0x00013000;
  EXPECT_EXIT(fn(0x00011000)(&ctx_), ExitedWithCode(71),
              "indirect miss at 0x00013000 from f_00011000 \\(could not record in .*/data/build/hints.txt\\)");
}

// A data folder a few hundred characters long: the stop message still names the whole hints file.
TEST_F(EntriesDeathTest, MissMessageNamesALongHintsPathWhole) {
  const fs::path data = dir_ / std::string(200, 'd') / std::string(200, 'e') / "data";
  zr4rt::config().data_dir = data.string();
  ctx_.r[EAX] = 0x00013000;
  EXPECT_EXIT(fn(0x00011000)(&ctx_), ExitedWithCode(71),
              "from f_00011000 \\(recorded in " + (data / "build" / "hints.txt").string() + "\\)\n");
}

// A hints file the run may append to but not read: its lines and its last byte cannot be checked, so it
// is left as it was instead of having a line glued onto its unterminated last one.
TEST_F(EntriesDeathTest, HintsFileThatCannotBeReadIsLeftAsItWas) {
  fs::create_directories(hints().parent_path());
  std::ofstream(hints(), std::ios::binary) << "0x00011000";
  fs::permissions(hints(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
  ctx_.r[EAX] = 0x00013000;
  auto miss_without_read_access = [&] {
    // Permissions do not hold back root: the miss then runs as an ordinary user.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    fn(0x00011000)(&ctx_);
  };
  EXPECT_EXIT(miss_without_read_access(), ExitedWithCode(71), "could not record in");
  EXPECT_EQ(read_file(hints()), "0x00011000");
}

// Something other than a regular file at the hints path: a FIFO would block the read until some writer
// came, so the miss would never stop the run.
TEST_F(EntriesDeathTest, HintsPathThatIsAFifoIsNotWaitedOn) {
  fs::create_directories(hints().parent_path());
  ASSERT_EQ(mkfifo(hints().c_str(), 0600), 0);
  ctx_.r[EAX] = 0x00013000;
  auto miss_within_a_time_limit = [&] {
    alarm(10);
    fn(0x00011000)(&ctx_);
  };
  EXPECT_EXIT(miss_within_a_time_limit(), ExitedWithCode(71), "could not record in");
}

TEST_F(EntriesDeathTest, MissFromRuntimeCodeNamesNoCaller) {
  EXPECT_EXIT(zr4_call_indirect(&ctx_, 0x00013000), ExitedWithCode(71), "from unknown \\(recorded in");
}

TEST_F(Entries, CollidingCacheSlotsBothResolveEveryTime) {
  // A table of two addresses that share a cache slot: (a >> 2) ^ (a >> 16) agree in their low 14 bits.
  static void (*const body)(GuestContext*) = [](GuestContext* c) { c->r[EBX] += 1; };
  static void (*const other)(GuestContext*) = [](GuestContext* c) { c->r[EBX] += 100; };
  const uint32_t a = 0x00010000, b = 0x0002000C;  // slots: (0x4000 ^ 1) and (0x8003 ^ 2), both 1
  ASSERT_EQ(((a >> 2) ^ (a >> 16)) & 0x3FFF, ((b >> 2) ^ (b >> 16)) & 0x3FFF);
  static const ZR4FuncEntry table[] = {{a, body}, {b, other}};
  zr4rt::set_func_table(table, 2);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(zr4rt::find_func(a), &table[0]);
    ASSERT_EQ(zr4rt::find_func(b), &table[1]);
  }
  EXPECT_EQ(zr4rt::find_func(a + 4), nullptr);
  EXPECT_EQ(zr4rt::find_func_containing(a - 1), nullptr);
  EXPECT_EQ(zr4rt::find_func_containing(a + 8), &table[0]);
  EXPECT_EQ(zr4rt::find_func_containing(0xFFFFFFFF), &table[1]);
  zr4rt::set_func_table(nullptr, 0);
  EXPECT_EQ(zr4rt::find_func(a), nullptr) << "installing a table empties the cache";
  EXPECT_EQ(zr4rt::find_func_containing(a), nullptr);
  zr4rt::set_func_table(g_game.funcs, g_game.func_count);
}

TEST_F(Entries, PlaceNamesAndCallerNames) {
  EXPECT_EQ(zr4rt::cpu::where(0x00011007), "0x00011007 in f_00011000");
  EXPECT_EQ(zr4rt::cpu::where(0x00010000), "0x00010000");
  EXPECT_EQ(zr4rt::caller_name(reinterpret_cast<const void*>(fn(0x00012300))), "f_00012300");
  EXPECT_EQ(zr4rt::caller_name(reinterpret_cast<const void*>(&zr4rt::find_func)), "unknown");
  EXPECT_EQ(zr4rt::caller_name(nullptr), "unknown");
}

// ---- instructions that need the runtime ---------------------------------------------------------------

void run_op(GuestContext& ctx, uint32_t op) {
  ctx.r[EBP] = op;
  fn(0x00012300)(&ctx);
}

TEST_F(Entries, LatchPortReadsBackWithTheVerticalBlankParity) {
  ctx_.r[EAX] = 0x123456FF;
  run_op(ctx_, 0);
  ctx_.r[EAX] = 0x00000000;
  run_op(ctx_, 0);
  ctx_.r[EAX] = 0xAABBCCDD;
  run_op(ctx_, 1);
  const uint32_t parity_bit = (zr4rt::hw::vblanks() & 1) << 5;
  EXPECT_EQ(ctx_.r[EAX], 0xAABBCC00u | parity_bit);
  ctx_.r[EAX] = 0xFF;
  run_op(ctx_, 0);
  run_op(ctx_, 1);
  EXPECT_EQ(ctx_.r[EAX] & 0xFF, 0xDFu | parity_bit) << "bit 5 is the parity, not the latch";
}

TEST_F(EntriesDeathTest, OtherPortsAndSizesStopWith77) {
  EXPECT_EXIT(run_op(ctx_, 2), ExitedWithCode(77),
              "unknown I/O port: in from port 0x80c0, size 4, at 0x00012303 in f_00012300");
  EXPECT_EXIT(run_op(ctx_, 9), ExitedWithCode(77), "unknown I/O port: out to port 0x0060, size 1, at 0x00012309");
}

TEST_F(Entries, CpuidLeaves) {
  struct Case {
    uint32_t leaf, eax, ebx, ecx, edx;
  } cases[] = {{0, 2, 0x756E6547, 0x6C65746E, 0x49656E69},
               {1, 0x0000068A, 0, 0, 0x0383F9FF},
               {2, 0, 0, 0, 0},
               {0x80000000, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    ctx_.r[EAX] = c.leaf;
    ctx_.r[EBX] = ctx_.r[ECX] = ctx_.r[EDX] = 0xDEADBEEF;
    run_op(ctx_, 3);
    EXPECT_EQ(ctx_.r[EAX], c.eax) << c.leaf;
    EXPECT_EQ(ctx_.r[EBX], c.ebx) << c.leaf;
    EXPECT_EQ(ctx_.r[ECX], c.ecx) << c.leaf;
    EXPECT_EQ(ctx_.r[EDX], c.edx) << c.leaf;
  }
  char vendor[13] = {};
  ctx_.r[EAX] = 0;
  run_op(ctx_, 3);
  std::memcpy(vendor, &ctx_.r[EBX], 4);
  std::memcpy(vendor + 4, &ctx_.r[EDX], 4);
  std::memcpy(vendor + 8, &ctx_.r[ECX], 4);
  EXPECT_STREQ(vendor, "GenuineIntel");
}

TEST_F(Entries, RdtscGoesForward) {
  run_op(ctx_, 10);
  uint64_t first = (uint64_t(ctx_.r[EDX]) << 32) | ctx_.r[EAX];
  run_op(ctx_, 10);
  uint64_t second = (uint64_t(ctx_.r[EDX]) << 32) | ctx_.r[EAX];
  EXPECT_GE(second, first);
}

// int 2Dh: the debug service prints counted strings from guest memory, checking every page first.
TEST_F(Entries, DebugServicePrintsAndRefusesUnmappedMemory) {
  const uint32_t desc = 0x80010000, text = 0x80010100;
  auto put_string = [&](uint16_t length, uint32_t buffer) {
    std::memcpy(zr4_mem + desc, &length, 2);
    std::memcpy(zr4_mem + desc + 4, &buffer, 4);
  };
  std::memcpy(zr4_mem + text, "hello, guest\r\n", 14);
  struct Case {
    uint32_t eax, ecx;
    uint16_t length;
    uint32_t buffer;
  } cases[] = {
      {1, desc, 14, text},             // "DbgPrint: hello, guest" without the line end
      {1, desc, 0, text},              // "DbgPrint: " and nothing
      {1, 0xFFFFFFFC, 0, 0},           // descriptor would run past 4 GiB
      {1, 0x00400000, 0, 0},           // descriptor on an unmapped page
      {1, desc, 16, 0x00500000},       // buffer on an unmapped page
      {2, desc, 0, 0},                 // another service
  };
  const uint32_t before[8] = {};
  for (const Case& c : cases) {
    put_string(c.length, c.buffer);
    ctx_.r[EAX] = c.eax;
    ctx_.r[ECX] = c.ecx;
    std::memcpy(ctx_.r + 2, before, sizeof(uint32_t) * 2);
    uint32_t regs[8];
    std::memcpy(regs, ctx_.r, sizeof regs);
    regs[EBP] = 4;
    run_op(ctx_, 4);
    EXPECT_EQ(std::memcmp(regs, ctx_.r, sizeof regs), 0) << "registers unchanged";
  }
  std::string log = log_text();
  EXPECT_NE(log.find("] DbgPrint: hello, guest\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] DbgPrint: \n"), std::string::npos) << log;
  EXPECT_NE(log.find("int 2Dh print at 0x00012304 in f_00012300: ANSI_STRING pointer 0xfffffffc is not mapped"),
            std::string::npos);
  EXPECT_NE(log.find("ANSI_STRING pointer 0x00400000 is not mapped"), std::string::npos);
  EXPECT_NE(log.find("buffer 0x00500000 (16 bytes) is not mapped"), std::string::npos);
  EXPECT_NE(log.find("int 2Dh debug service 2 at 0x00012304 in f_00012300 ignored (no debugger)"), std::string::npos);
}

// A descriptor or a buffer on a page the game made no-access is refused like an unmapped one.
TEST_F(Entries, DebugServiceRefusesNoAccessPages) {
  namespace mem = zr4rt::mem;
  const uint32_t desc = 0x80010000, guarded = 0x80011000;
  mem::map(guarded, guarded - mem::kRamView, 4096, mem::kProtNone);
  const uint16_t length = 4;
  std::memcpy(zr4_mem + desc, &length, 2);
  std::memcpy(zr4_mem + desc + 4, &guarded, 4);
  for (const uint32_t ecx : {guarded, desc}) {
    ctx_.r[EAX] = 1;
    ctx_.r[ECX] = ecx;
    run_op(ctx_, 4);
  }
  mem::map(guarded, guarded - mem::kRamView, 4096, mem::kProtReadWrite);
  const std::string log = log_text();
  EXPECT_NE(log.find("ANSI_STRING pointer 0x80011000 is not mapped"), std::string::npos) << log;
  EXPECT_NE(log.find("buffer 0x80011000 (4 bytes) is not mapped"), std::string::npos) << log;
}

TEST_F(EntriesDeathTest, TrapsAndUnknownInstructionsStopWith77) {
  EXPECT_EXIT(run_op(ctx_, 5), ExitedWithCode(77), "int3 at 0x00012305 in f_00012300");
  EXPECT_EXIT(run_op(ctx_, 6), ExitedWithCode(77), "int 0x21 at 0x00012306 in f_00012300");
  EXPECT_EXIT(run_op(ctx_, 7), ExitedWithCode(77), "CPU trap or unimplemented instruction: Hlt at 0x00012307 in f_00012300");
  EXPECT_EXIT(run_op(ctx_, 8), ExitedWithCode(77), "privileged instruction Lgdt at 0x00012308 in f_00012300");
}

// Generated code reaches these stops with the guest's floating-point state in the unit. A game that unmasks
// the SSE exceptions must still get the stop's own message and code, not a crash report from the stop's
// arithmetic (the log line's time stamp).
TEST_F(EntriesDeathTest, StopsFromGeneratedCodeKeepTheirCodeWhenTheGuestUnmasksExceptions) {
  const auto unmasked = [](auto stop) {
    _mm_setcsr(0x0000);  // every SSE exception unmasked, as a guest's LDMXCSR may leave it
    stop();
  };
  EXPECT_EXIT(unmasked([&] { run_op(ctx_, 7); }), ExitedWithCode(77), "unimplemented instruction: Hlt");
  EXPECT_EXIT(unmasked([&] { run_op(ctx_, 8); }), ExitedWithCode(77), "privileged instruction Lgdt");
  EXPECT_EXIT(unmasked([&] { zr4_ret_mismatch(&ctx_, 0x00011007, 0x00099999); }), ExitedWithCode(78),
              "return-address mismatch");
  EXPECT_EXIT(unmasked([&] { zr4_call_indirect(&ctx_, 0x00013000); }), ExitedWithCode(71), "indirect miss");
}

TEST_F(EntriesDeathTest, ReturnAddressMismatchStopsWith78) {
  // The callee "returns" somewhere other than the call site.
  static const auto liar = [](GuestContext* c) {
    c->eip = 0x00099999;
    c->r[ESP] += 4;
  };
  static const ZR4FuncEntry table[] = {{0x00011000, g_game.funcs[0].fn}, {0x00011100, liar}};
  zr4rt::set_func_table(table, 2);
  ctx_.r[EAX] = 0x00011100;
  EXPECT_EXIT(fn(0x00011000)(&ctx_), ExitedWithCode(78),
              "return-address mismatch: expected 0x00011007 \\(call site in 0x00011007 in f_00011000\\), got 0x00099999");
  zr4rt::set_func_table(g_game.funcs, g_game.func_count);
}

TEST_F(Entries, CliStiAndTheInterruptFlag) {
  ctx_.eflags = 0x202;
  zr4_privileged(&ctx_, 0x1, "Cli");
  EXPECT_EQ(ctx_.eflags, 0x002u);
  zr4_privileged(&ctx_, 0x1, "Sti");
  EXPECT_EQ(ctx_.eflags, 0x202u);
  zr4_privileged(&ctx_, 0x1, "Wbinvd");
  zr4_privileged(&ctx_, 0x1, "Jmp_ptr1632");
  zr4_set_if(&ctx_, 0x1, 0);
  EXPECT_EQ(ctx_.eflags, 0x002u);
  zr4_set_if(&ctx_, 0x1, 7);
  EXPECT_EQ(ctx_.eflags, 0x202u);
}

TEST_F(Entries, StoreTableWritesLimitThenBase) {
  uint32_t base[2];
  uint16_t limit[2];
  for (int which = 0; which < 2; ++which) {
    const uint32_t at = 0x80020001 + 16 * which;  // unaligned on purpose
    std::memset(zr4_mem + at, 0xCC, 8);
    zr4_store_table(&ctx_, 0x1, at, which);
    std::memcpy(&limit[which], zr4_mem + at, 2);
    std::memcpy(&base[which], zr4_mem + at + 2, 4);
    EXPECT_EQ(zr4_mem[at + 6], 0xCC) << "nothing past the six bytes";
  }
  EXPECT_EQ(limit[0], 2047);
  EXPECT_EQ(limit[1], 2047);
  EXPECT_EQ(base[1], base[0] + 2048) << "the IDT lies 2048 bytes above the GDT, in one page";
  EXPECT_EQ(base[0] & 0xFFF, 0u);
}

// ---- the runtime-entry guard ---------------------------------------------------------------------------

struct Registered {
  zr4rt::token::ThreadState state;
  Registered(GuestContext* ctx) { zr4rt::token::register_thread(&state, ctx); }
  ~Registered() { zr4rt::token::register_thread(nullptr, nullptr); }
};

// A yield the safepoint deferred happens at the end of the outermost entry that makes it allowed: not at
// the end of "Cli" (interrupts now off), but at the end of the next "Sti".
TEST_F(Entries, GuardPerformsTheDeferredYieldWhenInterruptsComeBack) {
  Registered reg(&ctx_);
  zr4rt::token::acquire();
  bool other_ran = false;
  std::thread other([&] {
    zr4rt::token::acquire();
    other_ran = true;
    zr4rt::token::release();
  });
  while (zr4rt::token::waiting() == 0) std::this_thread::yield();
  reg.state.in_runtime = 0;  // generated code is running
  reg.state.yield_pending = 1;

  reg.state.in_runtime = 1;  // a nested entry leaves the pending yield to the outer one
  zr4_set_if(&ctx_, 0x1, 1);
  EXPECT_FALSE(other_ran);
  EXPECT_EQ(reg.state.in_runtime, 1);
  reg.state.in_runtime = 0;

  zr4_privileged(&ctx_, 0x1, "Cli");
  EXPECT_FALSE(other_ran);
  EXPECT_EQ(reg.state.yield_pending, 1);
  EXPECT_EQ(reg.state.in_runtime, 0);

  zr4_privileged(&ctx_, 0x1, "Sti");
  EXPECT_TRUE(other_ran);
  EXPECT_EQ(reg.state.yield_pending, 0);
  EXPECT_EQ(reg.state.interrupts_enabled, 1);
  EXPECT_EQ(reg.state.in_runtime, 0);
  zr4rt::token::release();
  other.join();
}

// Generated code that never blocks still shares the processor: the quantum timer marks each context and
// the safepoint in the guest's loop hands the token on.
TEST_F(Entries, GuestThreadsTakeTurnsAtSafepoints) {
  constexpr int kThreads = 4;
  const uint32_t counts = 0x80050000;
  std::memset(zr4_mem + counts, 0, 8);
  zr4rt::token::set_quantum_us(200);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] {
      alignas(16) GuestContext ctx{};
      Registered reg(&ctx);
      ctx.r[ECX] = kThreads;
      ctx.r[EDI] = counts;
      zr4rt::token::acquire();
      reg.state.in_runtime = 0;
      fn(0x00011300)(&ctx);
      zr4rt::token::release();
    });
  }
  for (auto& t : threads) t.join();
  zr4rt::token::set_quantum_us(2000);
  uint32_t arrived, left;
  std::memcpy(&arrived, zr4_mem + counts, 4);
  std::memcpy(&left, zr4_mem + counts + 4, 4);
  EXPECT_EQ(arrived, uint32_t(kThreads));
  EXPECT_EQ(left, uint32_t(kThreads));
}

TEST_F(Entries, GuardOnAThreadWithoutStateJustRunsTheBody) {
  ASSERT_EQ(zr4rt::token::current_state(), nullptr);
  ctx_.r[EAX] = 1;
  run_op(ctx_, 3);
  EXPECT_EQ(ctx_.r[EAX], 0x68Au);
}

// ---- exception landings -------------------------------------------------------------------------------

TEST_F(Entries, ContinuationResumesInTheInnermostMatchingFrame) {
  ctx_.r[ESP] = 0x8007F000;
  ctx_.r[ECX] = 0;
  ctx_.r[EDX] = 0x8007F000 - 4;  // EBP of the frame whose landing key is 0x8007F000
  ctx_.r[ESI] = 0x00012050;
  fn(0x00012000)(&ctx_);
  EXPECT_EQ(ctx_.r[EDI], 1u) << "the continuation ran instead of the rest of the frame";
  EXPECT_EQ(zr4rt::eh::landing_depth(), 1u);
}

TEST_F(Entries, RecursionResumesTheOuterFrameAndDropsTheInner) {
  ctx_.r[ESP] = 0x8007F000;
  ctx_.r[ECX] = 1;                // outer frame at 0x8007F000, inner at 0x8007E000
  ctx_.r[EDX] = 0x8007F000 - 4;   // the outer frame catches
  ctx_.r[ESI] = 0x00012050;
  fn(0x00012000)(&ctx_);
  EXPECT_EQ(ctx_.r[EDI], 1u) << "neither the inner nor the outer body went on";
  EXPECT_EQ(zr4rt::eh::landing_depth(), 1u) << "the inner landing is gone";

  zr4rt::eh::reset_thread();
  ctx_ = GuestContext{};
  ctx_.r[ESP] = 0x8007F000;
  ctx_.r[ECX] = 1;
  ctx_.r[EDX] = 0x8007E000 - 4;  // now the inner frame catches and returns normally to the outer
  ctx_.r[ESI] = 0x00012050;
  fn(0x00012000)(&ctx_);
  EXPECT_EQ(ctx_.r[EDI], 0x101u);
  EXPECT_EQ(zr4rt::eh::landing_depth(), 2u) << "landings stay until a later push or resume";
}

TEST_F(Entries, PushDropsLandingsOfReturnedFunctions) {
  ZR4Landing a, b, c;
  ctx_.r[ESP] = 0x8007F000;
  zr4_land_push(&ctx_, &a);
  ctx_.r[ESP] = 0x8007E000;
  zr4_land_push(&ctx_, &b);  // b's function returns without popping
  ctx_.r[ESP] = 0x8007E000;
  zr4_land_push(&ctx_, &c);  // same ESP: b is dead
  EXPECT_EQ(zr4rt::eh::landing_depth(), 2u);
  EXPECT_EQ(c.frame_key, 0x8007E000u);
  EXPECT_EQ(c.continuation, 0u);
  ctx_.r[ESP] = 0x8007F800;
  zr4_land_push(&ctx_, &b);  // above both: both dead
  EXPECT_EQ(zr4rt::eh::landing_depth(), 1u);
}

// A landing lives in its function's host frame. Once that function has returned, the next call made at the
// same depth writes over the memory, so whatever word lies where the key was must neither keep the dead
// landing on the stack (one more entry per call) nor pass it off as a live frame's landing to a resume.
TEST_F(EntriesDeathTest, DeadLandingsGoWhateverTheirFrameNowHolds) {
  const struct {
    const char* left_there;
    uint32_t word;
  } cases[] = {
      {"a word above every guest stack address", 0xFFFFFFFFu},
      {"the low half of a host pointer", 0xC3A1F3C8u},
      {"the catching frame's own key", kStackTop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left_there);
    zr4rt::eh::reset_thread();
    ZR4Landing outer{}, frame{};  // `frame`: the host memory that the calls at one depth share
    ctx_ = GuestContext{};
    ctx_.r[ESP] = kStackTop;
    zr4_land_push(&ctx_, &outer);
    for (int call = 0; call < 64; ++call) {
      ctx_.r[ESP] = kStackTop - 0x1000;
      zr4_land_push(&ctx_, &frame);  // a guarded callee enters...
      std::memset(&frame, 0, sizeof frame);  // ...returns, and an unguarded one reuses its frame
      frame.frame_key = c.word;
    }
    EXPECT_EQ(zr4rt::eh::landing_depth(), 2u) << "the outer landing and at most one dead one";
    ctx_.r[EBP] = kStackTop - 4;
    EXPECT_EXIT(
        {
          if (setjmp(outer.jb) != 0) _exit(outer.continuation == 0x00012050u ? 0 : 3);
          zr4rt::eh::resume(&ctx_, 0x00012050u);
        },
        ExitedWithCode(0), "");
  }
}

// A guest thread's end empties its landing stack. A thread started while the host had no memory to give
// it a heap of its own shares the process heap, and when that is full by the thread's end, emptying the
// stack must need nothing from it: the C library ends the process on the spot, with no report and no log
// line, when it cannot record a thread-local object's destructor.
TEST_F(EntriesDeathTest, ThreadEndEmptiesTheLandingsWhenTheHostHasNoMemoryLeft) {
  EXPECT_EXIT(
      {
        std::atomic<int> step{0};
        std::thread ending([&] {
          while (step.load() == 0) sched_yield();
          zr4rt::eh::reset_thread();  // the first thing this thread does with its landings, as at its end
          step.store(2);
        });
        long mapped_kib = 0;
        {
          std::ifstream status("/proc/self/status");
          for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) mapped_kib = std::stol(line.substr(7));
        }
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = rlim_t(mapped_kib) * 1024;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
        void* filled = nullptr;  // a chain of every block, so that the loop is not optimised away
        for (void* block; (block = std::malloc(64)) != nullptr; filled = block) *static_cast<void**>(block) = filled;
        step.store(1);
        ending.join();
        _exit(step.load() == 2 ? 0 : 3);
      },
      ExitedWithCode(0), "");
}

TEST_F(Entries, ResumeThroughAKernelCallRestoresTheFrameChain) {
  ASSERT_EQ(zr4rt::kernel::current_frame(), nullptr);
  ctx_.r[ESP] = 0x8007F000;
  ctx_.r[ECX] = 0;
  ctx_.r[EAX] = 1;   // throw from inside a kernel call
  ctx_.r[EBX] = 95;  // the export bound above to run the guest's dispatch
  ctx_.r[EDX] = 0x8007F000 - 4;
  ctx_.r[ESI] = 0x00012050;
  fn(0x00012000)(&ctx_);
  EXPECT_EQ(ctx_.r[EDI], 1u);
  EXPECT_EQ(zr4rt::kernel::current_frame(), nullptr) << "the abandoned kernel call's frame is unlinked";
  EXPECT_EQ(zr4rt::kernel::fatal_context(), "") << "a later fatal stop must not name the abandoned kernel call";
}

TEST_F(Entries, ContinuationTableLookup) {
  EXPECT_TRUE(zr4rt::eh::is_continuation(0x00012050));
  EXPECT_TRUE(zr4rt::eh::is_continuation(0x00012060));
  EXPECT_FALSE(zr4rt::eh::is_continuation(0x00012054));
  zr4rt::eh::set_continuations(nullptr, 0);
  EXPECT_FALSE(zr4rt::eh::is_continuation(0x00012050));
  // With an empty table, a jump to the former continuation is an ordinary indirect jump.
  ctx_.r[ESI] = 0x00012050;
  fn(0x00012200)(&ctx_);
  EXPECT_EQ(ctx_.r[EDI], 1u);
  zr4rt::eh::set_continuations(g_game.continuations, g_game.continuation_count);
}

// ZR4_EH_LOG is read once per process, so the run with it set happens in a freshly started child.
TEST_F(EntriesDeathTest, ResumeIsLoggedWithTheSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts afresh (its own temporary folder), so the log goes to a name both processes know.
  const std::string log_path = ::testing::TempDir() + "/zr4_entries_eh_switch.log";
  fs::remove(log_path);
  EXPECT_EXIT(
      {
        setenv("ZR4_EH_LOG", "1", 1);
        std::string error;
        if (!zr4rt::log_open(log_path, error)) _exit(2);
        ctx_.r[ESP] = 0x8007F000;
        ctx_.r[ECX] = 1;
        ctx_.r[EDX] = 0x8007F000 - 4;
        ctx_.r[ESI] = 0x00012050;
        // The guest rounds down with clear flags: the log line's own arithmetic (its time) must neither
        // run in that mode nor leave an inexact flag for the continuation to read.
        _mm_setcsr(0x3F80);
        fn(0x00012000)(&ctx_);
        const uint32_t guest_mxcsr = _mm_getcsr();
        _mm_setcsr(0x1F80);
        zr4rt::log_close();
        std::error_code ec;
        fs::remove_all(dir_, ec);  // the child's own folder: it leaves by _exit, without TearDown
        _exit(ctx_.r[EDI] != 1 ? 3 : guest_mxcsr != 0x3F80u ? 4 : 0);
      },
      ExitedWithCode(0), "");
  EXPECT_NE(read_file(log_path).find("eh: continuation 0x00012050 in the frame at EBP 0x8007effc (landing 1 of 2)"),
            std::string::npos)
      << read_file(log_path);
  fs::remove(log_path);
  GTEST_FLAG_SET(death_test_style, "fast");
}

TEST_F(EntriesDeathTest, LandingFailuresStopWith79And71) {
  // No frame has EBP + 4 = 0x8007D000.
  ctx_.r[ESP] = 0x8007F000;
  ctx_.r[ECX] = 0;
  ctx_.r[EDX] = 0x8007D000 - 4;
  ctx_.r[ESI] = 0x00012050;
  EXPECT_EXIT(fn(0x00012000)(&ctx_), ExitedWithCode(79),
              "C\\+\\+ exception continuation 0x00012050: no live frame with EBP 0x8007cffc has a landing "
              "\\(ESP 0x8007efc0\\)");
  // A continuation without generated code.
  zr4rt::eh::reset_thread();
  ctx_.r[EDX] = 0x8007F000 - 4;
  ctx_.r[ESI] = 0x00012060;
  EXPECT_EXIT(fn(0x00012000)(&ctx_), ExitedWithCode(71), "indirect miss at 0x00012060 from f_00012000");
}

TEST_F(EntriesDeathTest, MissingGameFunctionHandlerStopsWith73) {
  zr4_hle(&ctx_, 0x00011000, "@trace");
  zr4_hle(&ctx_, 0x00011000, "@traceret");
  EXPECT_EXIT(zr4_hle(&ctx_, 0x00011000, "NoSuchHandler"), ExitedWithCode(73),
              "HLE 'NoSuchHandler' at 0x00011000 not implemented");
}

}  // namespace
