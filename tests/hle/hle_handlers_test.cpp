// The system and audio handlers on a real guest memory window: each one called through zr4_hle on a
// stack built as its caller leaves it, its records in guest RAM.
#include <filesystem>
#include <fstream>

#include "hle_fixture.hpp"
#include "sched/clock.hpp"
#include "zr4rt/fs.hpp"
#include "zr4rt/settings.hpp"

namespace hle_test {
namespace {

namespace stdfs = std::filesystem;

TEST(HleSystem, XactStreamInFlightPacketTable) {
    LogCapture log;
    struct Packet {
        uint32_t status, marker, detail;
    };
    struct Case {
        const char* what;
        Packet p1, p2;
        uint32_t caller;
        uint32_t result, status1, status2;
    } cases[] = {
        {"completing packet 1", {0, 0xAAAA, 0x103}, {0, 0xDEAD, 0}, 0x11111, 1, 0x8000000A, 0},
        {"stale packet 2 cleared", {0x8000000A, 0xDEAD, 0}, {0x8000000A, 0xAAAA, 0}, 0x11111, 0, 0x8000000A, 0},
        {"stale packet 2 kept at its call site", {0, 0xDEAD, 0}, {0x8000000A, 0xAAAA, 0}, 0x00369C08, 1, 0,
         0x8000000A},
        {"other marker, pending status", {0x8000000A, 0x1234, 0}, {0, 0xDEAD, 0}, 0x11111, 1, 0x8000000A, 0},
        {"other marker, done", {0, 0x1234, 0x103}, {0, 0xDEAD, 0}, 0x11111, 0, 0, 0},
        {"nothing in flight", {0x8000000A, 0xDEAD, 0x103}, {0x8000000A, 0xDEAD, 0x103}, 0x11111, 0, 0x8000000A,
         0x8000000A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t s = kworld::galloc(64);
        for (auto [base, p] : {std::pair{16u, c.p1}, std::pair{48u, c.p2}}) {
            wr(s + base, p.status);
            wr(s + base + 8, p.marker);
            wr(s + base + 12, p.detail);
        }
        Call call(c.caller, {0xAB});
        call.ctx.r[ECX] = s;
        EXPECT_EQ(call.run("XactStreamInFlight"), c.result);
        EXPECT_EQ(rd(s + 16), c.status1);
        EXPECT_EQ(rd(s + 48), c.status2);
        EXPECT_EQ(call.ctx.r[ESP], call.stack + 4) << "no argument bytes";
        EXPECT_EQ(call.ctx.eip, c.caller);
    }
}

TEST(HleSystem, HasContentTable) {
    LogCapture log;
    struct Case {
        uint32_t kind;
        const char* text;  // null: text address 0
        int32_t length;    // -1: strlen + 1
        uint32_t result;
    } cases[] = {
        {2, "QXMutators.SomeMutator", -1, 1}, {2, "qxmutators.SomeMutator", -1, 1}, {2, "ENGINE.Mutator", -1, 1},
        {2, "OtherPackage.Mutator", -1, 0},   {2, "NoDotMutator", -1, 1},           {2, "", -1, 0},
        {0, "AnySkin.x", -1, 1},              {1, "Map", -1, 1},                    {1, "", -1, 0},
        {3, "Engine.Thing", -1, 0},           {2, nullptr, 5, 0},                   {2, "Other.Mutator", 1, 0},
        // The length bounds the name: "Other" without its dot is a package-less name.
        {2, "Other.Mutator", 6, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + (c.text ? c.text : "(null)") + " " + std::to_string(c.length));
        const uint32_t record = kworld::galloc(8);
        if (c.text) {
            const uint32_t text = kworld::galloc(64);
            std::memcpy(zr4_mem + text, c.text, std::strlen(c.text) + 1);
            wr(record, text);
        }
        wr(record + 4, c.length < 0 ? uint32_t(std::strlen(c.text) + 1) : uint32_t(c.length));
        Call call(0x22222, {c.kind});
        call.ctx.r[ESI] = record;
        EXPECT_EQ(call.run("HasContent"), c.result);
        EXPECT_EQ(call.ctx.r[ESP], call.stack + 4);
    }
    EXPECT_TRUE(log.has("hle: HasContent(mutator, \"OtherPackage.Mutator\") -> no"));
    EXPECT_TRUE(log.has("hle: HasContent(map, \"Map\") -> yes"));
    EXPECT_TRUE(log.has("hle: HasContent(?, \"Engine.Thing\") -> no"));
}

// Runs twice under CTest: with the default settings and with ZR4_SKIP_BOOT_WAITS=0.
TEST(HleSystem, BootSleepShortensOnlyTheTwoBootWaits) {
    LogCapture log;
    const char* off = std::getenv("ZR4_SKIP_BOOT_WAITS");
    const bool skipping = !(off && off[0] == '0');
    ASSERT_EQ(zr4rt::settings().skip_boot_waits, skipping);
    for (uint32_t site : {0x00019D1Cu, 0x00019CEDu, 0x00019D1Du, 0x00012345u}) {
        SCOPED_TRACE(site);
        Call call(site, {2500});
        const GuestContext before = call.ctx;
        call.run("BootSleep");
        const bool boot_site = site == 0x00019D1C || site == 0x00019CED;
        EXPECT_EQ(rd(call.stack + 4), boot_site && skipping ? 0u : 2500u);
        EXPECT_EQ(call.ctx.r[ESP], before.r[ESP]);
        EXPECT_EQ(call.ctx.eip, before.eip);
    }
    EXPECT_EQ(log.has("boot: skipping a 2500 ms wait of the boot screens"), skipping);
}

TEST(HleSystem, SkipMovieReturnsAtOnceAndLogsOnce) {
    LogCapture log;
    for (int i = 0; i < 2; ++i) {
        Call call(0x33333, {7, 8});
        call.ctx.r[EAX] = 99;
        EXPECT_EQ(call.run("SkipMovie"), 0u);
        EXPECT_EQ(call.ctx.r[ESP], call.stack + 4);
        EXPECT_EQ(call.ctx.eip, 0x33333u);
    }
    const std::string text = log.text();
    const std::string line = "hle: intro movie skipped (needs the DirectSound replacement to play)";
    const size_t first = text.find(line);
    // Logged once per process: another test may have logged it already.
    EXPECT_TRUE(first == std::string::npos || text.find(line, first + 1) == std::string::npos);
}

TEST(HleSystem, DspCommandMailboxRegistersOnlyWordsInRam) {
    LogCapture log;
    kworld::init_runtime();
    const uint32_t ram_end = zr4rt::mem::kRamView + zr4rt::mem::ram_size();
    const uint32_t in_ram = kworld::galloc(0x1000);
    struct Case {
        const char* what;
        uint32_t a;
        bool registered;
    } cases[] = {
        {"mailbox in RAM", in_ram, true},
        {"mailbox word past the end of RAM", ram_end - 0x100, false},
        {"mailbox word just fits", ram_end - 0x814, true},
        {"user address", 0x00394000u, false},
        {"device window", 0xFE800000u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t object = kworld::galloc(16), record = kworld::galloc(32), word = kworld::galloc(4);
        wr(object + 8, record);
        wr(record + 16, word);
        wr(word, c.a);
        Call call(0x44444, {});
        call.ctx.r[ECX] = object;
        call.run("DspCommandMailbox");
        char line[96];
        std::snprintf(line, sizeof line, "hw: audio DSP command mailbox at 0x%08x", c.a + 0x810);
        EXPECT_EQ(log.has(line), c.registered) << line;
        EXPECT_EQ(call.ctx.r[ESP], call.stack);
    }
    // Broken chains stop without a fault: null links and an object at the window's top.
    const uint32_t empty = kworld::galloc(16);
    for (uint32_t ecx : {0u + empty, 0xFFFFFFFCu, 0xFFFFFFF8u}) {
        Call call(0x44444, {});
        call.ctx.r[ECX] = ecx;
        call.run("DspCommandMailbox");
    }
}

// A partition 3 folder with a file, a subfolder and a link to a folder outside it.
TEST(HleSystem, UtilityDriveFormatEmptiesPartition3ButNeverFollowsLinks) {
    LogCapture log;
    kworld::init_runtime();
    const stdfs::path root = stdfs::temp_directory_path() / ("zr4_hle_udrive_" + std::to_string(::getpid()));
    stdfs::remove_all(root);
    const stdfs::path data = root / "data", outside = root / "outside";
    stdfs::create_directories(outside);
    std::ofstream(outside / "precious.txt") << "keep";
    zr4rt::fs::init(nullptr, data.string());
    const stdfs::path part3 = data / "saves/part3";
    ASSERT_TRUE(stdfs::is_directory(part3));
    stdfs::create_directories(part3 / "cache/deeper");
    std::ofstream(part3 / "cache/deeper/file.bin") << "x";
    std::ofstream(part3 / "top.bin") << "y";
    stdfs::create_directory_symlink(outside, part3 / "link");

    Call keep(0x55555, {0});
    EXPECT_EQ(keep.run("XMountUtilityDrive"), 1u);
    EXPECT_EQ(keep.ctx.r[ESP], keep.stack + 8);
    EXPECT_TRUE(stdfs::exists(part3 / "top.bin"));
    std::string target;
    EXPECT_TRUE(zr4rt::fs::query_symlink("\\??\\Z:", target));
    EXPECT_EQ(target, "\\Device\\Harddisk0\\Partition3");

    Call format(0x55555, {1});
    EXPECT_EQ(format.run("XMountUtilityDrive"), 1u);
    EXPECT_TRUE(stdfs::is_directory(part3));
    EXPECT_TRUE(stdfs::is_empty(part3));
    EXPECT_TRUE(stdfs::exists(outside / "precious.txt")) << "the link's target survives";
    EXPECT_TRUE(zr4rt::fs::query_symlink("\\??\\Z:", target));
    EXPECT_TRUE(log.has("hle: XMountUtilityDrive(keep) -> Z: = \\Device\\Harddisk0\\Partition3 (status 0x00000000)"));
    EXPECT_TRUE(
        log.has("hle: XMountUtilityDrive(format clean) -> Z: = \\Device\\Harddisk0\\Partition3 (status 0x00000000)"));
    stdfs::remove_all(root);
}

// ---- The wait for stopped voices, with the audio processor's idle-voice reports in the test's hands ----
bool g_idle_reports = false;
int g_trap_true_queries = 0;  // trap_pending answers true this many times, then false
}  // namespace
}  // namespace hle_test

// Interposed over the runtime's audio processor entries for this test program.
namespace zr4rt::hw::apu {
bool idle_reports() { return hle_test::g_idle_reports; }
uint32_t vector() { return 53; }
bool trap_pending() { return hle_test::g_trap_true_queries-- > 0; }
}  // namespace zr4rt::hw::apu

namespace hle_test {
namespace {

// The game's interrupt routine for vector 53 (stdcall: interrupt, context): counts its calls in the
// context block and marks the voices stopped on the call the block asks for (0: never).
constexpr uint32_t kIsr = 0x00027000;
void f_00027000(GuestContext* ctx) {
    const uint32_t block = kworld::stack_arg(ctx, 1);
    wr(block, rd(block) + 1);
    if (rd(block + 4) != 0 && rd(block) == rd(block + 4)) {
        const uint32_t object = rd(block + 8);
        uint16_t flags = 0x8001;
        std::memcpy(zr4_mem + object + 0x12, &flags, 2);
    }
    // Compiled code uses the scratch registers and flags freely.
    ctx->r[EAX] = 0xAAAA0001u;
    ctx->r[ECX] = 0xDEADBEEFu;
    ctx->r[EDX] = 0x12345678u;
    ctx->zf = 1;
    ctx->cf = 1;
    kworld::guest_ret(ctx, 8);
}
// A guest thread's start routine (stdcall: context) whose function begins with the hooked wait: the
// handler needs a real guest thread, as the routine runs at the interrupt's level.
constexpr uint32_t kWaiter = 0x00027100;
void f_00027100(GuestContext* ctx) {
    const uint32_t block = kworld::stack_arg(ctx, 0);
    ctx->r[ECX] = rd(block + 8);
    ctx->r[EAX] = 0x0000A000u;
    ctx->r[EDX] = 0x0000D000u;
    ctx->zf = 0;
    ctx->cf = 0;
    ctx->eip = kWaiter;
    const GuestContext before = *ctx;
    zr4_hle(ctx, kWaiter, "DsoundStopWait");
    // The hooked function goes on with its object in ECX and everything else as it was.
    const bool same = std::memcmp(before.r, ctx->r, sizeof before.r) == 0 && before.zf == ctx->zf &&
                      before.cf == ctx->cf && before.eflags == ctx->eflags && before.eip == ctx->eip;
    wr(block + 12, same ? 1u : 0u);
    kworld::guest_ret(ctx, 4);
}
const kworld::GuestFunction r27000(kIsr, f_00027000), r27100(kWaiter, f_00027100);

TEST(HleAudio, DsoundStopWaitServicesInPlaceThenForcesTheStamp) {
    LogCapture log;
    kworld::HostCaller host;
    const uint32_t block = kworld::galloc(64), interrupt = kworld::galloc(64);
    host.call("KeInitializeInterrupt", {interrupt, kIsr, block, 53, 8, 0, 0});
    ASSERT_EQ(host.call("KeConnectInterrupt", {interrupt}), 1u);
    const uint32_t ram_end = zr4rt::mem::kRamView + zr4rt::mem::ram_size();
    struct Case {
        const char* what;
        bool idle;
        int trap_true;
        uint32_t finish_on;  // the routine call that stops the voices, 0 never
        uint16_t flags;      // at entry
        bool place_at_ram_end;
        uint32_t services;
        bool stamped;
    } cases[] = {
        {"reports off", false, 0, 0, 0, false, 0, true},
        {"routine never finishes, trap stays pending", true, 1000, 0, 0, false, 32, true},
        {"routine never finishes, trap clears at the last pass", true, 31, 0, 0, false, 33, true},
        {"trap clears early: one more service", true, 3, 0, 0, false, 5, true},
        {"answered by the second service", true, 1000, 2, 0, false, 2, false},
        {"already done", true, 1000, 0, 0x8001, false, 0, false},
        {"one flag only is not done", false, 0, 0, 0x8000, false, 0, true},
        {"stamp would pass the end of RAM", true, 1000, 0, 0, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t object = c.place_at_ram_end ? ram_end - 0x7C : kworld::galloc(0x80);
        std::memcpy(zr4_mem + object + 0x12, &c.flags, 2);
        const int64_t sentinel = 0x1122334455667788;
        if (!c.place_at_ram_end) std::memcpy(zr4_mem + object + 0x78, &sentinel, 8);
        wr(block, 0);
        wr(block + 4, c.finish_on);
        wr(block + 8, object);
        g_idle_reports = c.idle;
        g_trap_true_queries = c.trap_true;
        wr(block + 12, 0);
        zr4rt::GuestThread* waiter = kworld::start_guest(kWaiter, block);
        ASSERT_NE(waiter, nullptr);
        ASSERT_TRUE(kworld::join_guest(waiter));
        EXPECT_EQ(rd(block), c.services);
        EXPECT_EQ(rd(block + 12), 1u) << "a hook leaves the registers, flags and EIP alone";
        if (c.place_at_ram_end) continue;
        int64_t stamp;
        std::memcpy(&stamp, zr4_mem + object + 0x78, 8);
        if (c.stamped) {
            // Just over half a second before the guest's system time now.
            const int64_t now = zr4rt::clock::system_time();
            EXPECT_LE(stamp, now - 5000001);
            EXPECT_GT(stamp, now - 5000001 - 10000000);
        } else {
            EXPECT_EQ(stamp, sentinel);
        }
    }
    g_idle_reports = false;
    EXPECT_TRUE(log.has("dsound: stopped voices forced: 1 (answered 0)"));
    EXPECT_TRUE(log.has("dsound: stopped voices answered at once: 1 (forced"));
}

}  // namespace
}  // namespace hle_test
