// The handler framework: the stdcall return of replacements, the guest's floating-point state around a
// handler (also when it throws), fatal stops for duplicate and unknown names, and the call tracer's lines.
#include <xmmintrin.h>

#include <stdexcept>
#include <vector>

#include "hle/hle_internal.hpp"
#include "hle_fixture.hpp"
#include "zr4test/child.hpp"
#include "zr4test/host_fp.hpp"

namespace hle_test {
namespace {

using zr4rt::hle::Tracer;

using zr4test::host_fcw;
using zr4test::set_host_fcw;

uint16_t g_seen_fcw = 0;
uint32_t g_seen_mxcsr = 0;

void changes_fpu(GuestContext&, unsigned) {
    g_seen_fcw = host_fcw();
    g_seen_mxcsr = _mm_getcsr();
    set_host_fcw(0x0C7F);
    _mm_setcsr(0x7F80);
}
void changes_fpu_and_throws(GuestContext& ctx, unsigned address) {
    changes_fpu(ctx, address);
    throw std::runtime_error("handler failed");
}
void returns_one(GuestContext& ctx, unsigned) { zr4rt::hle::hle_return(ctx, 1, 8); }

[[maybe_unused]] const bool g_registered = [] {
    zr4rt::hle::register_handler("TestChangesFpu", &changes_fpu);
    zr4rt::hle::register_handler("TestChangesFpuAndThrows", &changes_fpu_and_throws);
    zr4rt::hle::register_handler("TestReturnsOne", &returns_one);
    return true;
}();

TEST(HleFramework, ReplacementReturnPopsTheStdcallFrame) {
    map_low(0xC000, 0x2000);
    GuestContext ctx{};
    ctx.r[ESP] = 0xD000;
    wr(0xD000, 0x00012345);
    zr4_hle(&ctx, 0x11000, "TestReturnsOne");
    EXPECT_EQ(ctx.r[EAX], 1u);
    EXPECT_EQ(ctx.r[ESP], 0xD00Cu);
    EXPECT_EQ(ctx.eip, 0x00012345u);
}

TEST(HleFramework, GuestFloatingPointStateComesBackAroundAHandler) {
    kworld::init_runtime();
    const uint16_t saved_fcw = host_fcw();
    const uint32_t saved_mxcsr = _mm_getcsr();
    for (const char* name : {"TestChangesFpu", "TestChangesFpuAndThrows"}) {
        SCOPED_TRACE(name);
        GuestContext ctx{};
        ctx.r[ESP] = kworld::galloc(64) + 32;
        // The guest's own state while its code runs: 53-bit precision, round down, flush to zero.
        set_host_fcw(0x067F);
        _mm_setcsr(0x9FC0 | 0x2000);
        g_seen_fcw = 0;
        bool threw = false;
        try {
            zr4rt::hle::dispatch(&ctx, 0x11000, name);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        const uint16_t after_fcw = host_fcw();
        const uint32_t after_mxcsr = _mm_getcsr();
        set_host_fcw(saved_fcw);
        _mm_setcsr(saved_mxcsr);
        EXPECT_EQ(threw, std::string(name).find("Throws") != std::string::npos);
        EXPECT_EQ(g_seen_fcw, 0x37F) << "the handler runs with the runtime's control word";
        EXPECT_EQ(g_seen_mxcsr, 0x1F80u);
        EXPECT_EQ(after_fcw, 0x067F);
        EXPECT_EQ(after_mxcsr, 0x9FC0u | 0x2000u);
    }
}

TEST(HleFramework, DuplicateAndUnknownNamesStopTheRun) {
    const kworld::ChildResult duplicate = kworld::run_in_child([] {
        zr4rt::hle::register_handler("HasContent", &returns_one);
        return 0;
    });
    EXPECT_TRUE(duplicate.exited);
    EXPECT_EQ(duplicate.code, 73);
    EXPECT_NE(duplicate.err.find("duplicate HLE handler 'HasContent'"), std::string::npos) << duplicate.err;

    const kworld::ChildResult unknown = kworld::run_in_child([] {
        GuestContext ctx{};
        zr4rt::hle::dispatch(&ctx, 0x0001ABCD, "NoSuchHandler");
        return 0;
    });
    EXPECT_TRUE(unknown.exited);
    EXPECT_EQ(unknown.code, 73);
    EXPECT_NE(unknown.err.find("HLE 'NoSuchHandler' at 0x0001abcd not implemented"), std::string::npos) << unknown.err;
    // Every handler of the game is there.
    for (const char* name : {"SkipMovie", "XMountUtilityDrive", "DspCommandMailbox", "DsoundStopWait",
                             "XactStreamInFlight", "XInputOpen", "XInputClose", "XInputGetState", "XInputSetState",
                             "ProjectionEntry", "ProjectionExit", "CanvasUpdateEntry", "CanvasUpdateExit",
                             "CanvasFlush", "MovieOpen", "MovieDecode", "BootSleep", "HasContent"})
        EXPECT_NE(zr4rt::hle::find_handler(name), nullptr) << name;
    EXPECT_EQ(zr4rt::hle::find_handler("hascontent"), nullptr);
}

// ---- Tracer ----
std::vector<std::string> g_lines;
uint64_t g_now = 0;
void sink(const std::string& line) { g_lines.push_back(line); }
uint64_t clock_now() { return g_now; }

struct TraceCall {
    GuestContext ctx{};
    explicit TraceCall(std::initializer_list<uint32_t> args, uint32_t ecx = 0) {
        const uint32_t stack = kworld::galloc(64);
        wr(stack, 0x00012345);
        uint32_t at = stack;
        for (uint32_t a : args) wr(at += 4, a);
        ctx.r[ESP] = stack;
        ctx.r[ECX] = ecx;
        ctx.r[EAX] = 0x77;
        ctx.eip = 0x00012345;
    }
};

class HleTrace : public ::testing::Test {
protected:
    void SetUp() override {
        kworld::init_runtime();
        g_lines.clear();
        g_now = 0;
        unsetenv("ZR4_TRACE_AFTER");
        unsetenv("ZR4_TRACE_HEX");
    }
    void TearDown() override {
        unsetenv("ZR4_TRACE_AFTER");
        unsetenv("ZR4_TRACE_HEX");
        unsetenv("ZR4_TRACE_LIMIT");
    }
};

TEST_F(HleTrace, LimitCountsEntriesAndSilencesTheExitOfTheCallPastIt) {
    Tracer tracer(40, &clock_now, &sink);
    TraceCall call({1, 2, 3, 4, 5, 6});
    for (int i = 0; i < 41; ++i) {
        tracer.enter(call.ctx, 0x11000);
        tracer.leave(call.ctx, 0x11000);
    }
    ASSERT_EQ(g_lines.size(), 80u);
    EXPECT_EQ(g_lines[0].rfind("trace f_00011000 #1 from 0x00012345 (f_00000000): eax=77 ecx=0 edx=0 ebx=0 esi=0 "
                               "edi=0 args 1 2 3 4 5 6",
                               0),
              0u)
        << g_lines[0];
    EXPECT_EQ(g_lines[1], "trace f_00011000 returns eax=77 (to 0x00012345)");
    EXPECT_NE(g_lines[78].find("#40 from"), std::string::npos);

    struct Case {
        const char* value;
        uint32_t limit;
    } cases[] = {{"0x10", 16}, {"020", 16}, {"16", 16}, {"0", 0}, {nullptr, 40}, {"4294967296", 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        if (c.value) setenv("ZR4_TRACE_LIMIT", c.value, 1);
        else unsetenv("ZR4_TRACE_LIMIT");
        EXPECT_EQ(zr4rt::hle::trace_limit_from_env(), c.limit) << (c.value ? c.value : "unset");
    }
    // Limit 0: no entry line, but the exit of a function never entered through the tracer still shows.
    g_lines.clear();
    Tracer silent(0, &clock_now, &sink);
    silent.enter(call.ctx, 0x22000);
    silent.leave(call.ctx, 0x33000);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "trace f_00033000 returns eax=77 (to 0x00012345)");
}

TEST_F(HleTrace, StartDelayHoldsEveryLineBack) {
    setenv("ZR4_TRACE_AFTER", "2.5", 1);
    Tracer tracer(40, &clock_now, &sink);
    TraceCall call({});
    g_now = 2'499'999'999;
    tracer.enter(call.ctx, 0x11000);
    tracer.leave(call.ctx, 0x11000);
    EXPECT_TRUE(g_lines.empty());
    g_now = 2'500'000'000;
    tracer.enter(call.ctx, 0x11000);
    tracer.leave(call.ctx, 0x11000);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[0].find("#1 from"), std::string::npos) << "calls during the delay are not counted";
}

// A start delay that is no positive number of seconds is no delay.
TEST_F(HleTrace, ADelayThatIsNoPositiveNumberStartsAtOnce) {
    for (const char* value : {"-1", "-0.5", "nan", "0"}) {
        g_lines.clear();
        setenv("ZR4_TRACE_AFTER", value, 1);
        Tracer tracer(40, &clock_now, &sink);
        TraceCall call({});
        tracer.enter(call.ctx, 0x11000);
        EXPECT_EQ(g_lines.size(), 1u) << value;
    }
}

// Stack words past a mapped page (a start routine's stack top next to another stack's guard page) read
// as 0 instead of faulting.
TEST_F(HleTrace, StackWordsOnAnUnmappedPageReadAsZero) {
    map_low(0x00030000u, 0x1000);
    ASSERT_EQ(zr4rt::mem::translate(0x00031000u), zr4rt::mem::kNoPage);
    wr(0x00030FF8u, 0x00012345);
    wr(0x00030FFCu, 0x5);
    TraceCall call({});
    call.ctx.r[ESP] = 0x00030FF8u;
    Tracer tracer(40, &clock_now, &sink);
    tracer.enter(call.ctx, 0x11000);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("args 5 0 0 0 0 0"), std::string::npos) << g_lines[0];
}

TEST_F(HleTrace, TextAndHexPiecesOfArguments) {
    // The window's top page, filled with printable bytes that run into the top.
    map_low(0xFFFFF000u, 0x1000);
    std::memset(zr4_mem + 0xFFFFFFF0u, 'x', 16);
    const uint32_t abc = kworld::galloc(16), ab = kworld::galloc(16), maps = kworld::galloc(16);
    std::memcpy(zr4_mem + abc, "abc", 4);
    std::memcpy(zr4_mem + ab, "ab\0\x7f\x01\x02", 6);
    std::memcpy(zr4_mem + maps, "M\0a\0p\0s\0\0", 10);
    const uint32_t unmapped = 0x00020000u, top = 0xFFFFFFF8u;
    ASSERT_EQ(zr4rt::mem::translate(unmapped), zr4rt::mem::kNoPage);
    TraceCall call({ab, abc, unmapped, top, 0x1234, 0}, maps);

    Tracer plain(40, &clock_now, &sink);
    plain.enter(call.ctx, 0x11000);
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string& line = g_lines[0];
    EXPECT_NE(line.find(" ecx=\"Maps\""), std::string::npos) << line;
    EXPECT_NE(line.find(" arg2=\"abc\""), std::string::npos) << line;
    EXPECT_EQ(line.find("arg1"), std::string::npos) << line;
    EXPECT_EQ(line.find("arg3"), std::string::npos) << line;
    EXPECT_EQ(line.find("arg4"), std::string::npos) << line;
    EXPECT_EQ(line.find("=["), std::string::npos) << line;

    setenv("ZR4_TRACE_HEX", "", 1);
    Tracer hex(40, &clock_now, &sink);
    hex.enter(call.ctx, 0x11000);
    ASSERT_EQ(g_lines.size(), 2u);
    const std::string& dumped = g_lines[1];
    EXPECT_NE(dumped.find(" arg1=[6162007f010200000000000000000000]"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find(" arg2=\"abc\""), std::string::npos) << dumped;
    // Unmapped, below 0x10000 or running past the window's top: no piece, no fault.
    EXPECT_EQ(dumped.find("arg3"), std::string::npos) << dumped;
    EXPECT_EQ(dumped.find("arg4"), std::string::npos) << dumped;
    EXPECT_EQ(dumped.find("arg5"), std::string::npos) << dumped;
}

// A page the game committed and then took all access from (a guard page after a buffer) has a guest
// translation but faults on every load: pointers into it, in ECX or on the stack, give no piece, and stack
// words on it read as 0.
TEST_F(HleTrace, PointersIntoANoAccessPageGiveNoPiece) {
    kworld::HostCaller host;
    const uint32_t base_at = kworld::galloc(4), size_at = kworld::galloc(4);
    wr(base_at, 0);
    wr(size_at, 0x2000);
    ASSERT_EQ(host.call("NtAllocateVirtualMemory", {base_at, 0, size_at, 0x3000, 0x04}), 0u);
    const uint32_t guard = rd(base_at) + 0x1000;
    std::memcpy(zr4_mem + guard, "guarded text", 13);
    wr(guard - 8, 0x00012345);
    wr(guard - 4, guard);  // the first stack argument points into the guard page
    host.call("MmSetAddressProtect", {guard, 0x1000, 0x01});
    ASSERT_EQ(host.call("MmQueryAddressProtect", {guard}), 0x01u);
    ASSERT_NE(zr4rt::mem::translate(guard), zr4rt::mem::kNoPage);

    TraceCall call({}, guard + 4);
    call.ctx.r[ESP] = guard - 8;
    setenv("ZR4_TRACE_HEX", "", 1);
    Tracer tracer(40, &clock_now, &sink);
    tracer.enter(call.ctx, 0x11000);
    ASSERT_EQ(g_lines.size(), 1u);
    char args[48];
    std::snprintf(args, sizeof args, "args %x 0 0 0 0 0", guard);
    EXPECT_NE(g_lines[0].find(args), std::string::npos) << g_lines[0];
    EXPECT_EQ(g_lines[0].find("ecx=\""), std::string::npos) << g_lines[0];
    EXPECT_EQ(g_lines[0].find("ecx0=["), std::string::npos) << g_lines[0];
    EXPECT_EQ(g_lines[0].find("arg1"), std::string::npos) << g_lines[0];
}

TEST_F(HleTrace, DispatchRoutesTheTraceNamesWithoutTouchingTheGuest) {
    LogCapture log;
    TraceCall call({1});
    const GuestContext before = call.ctx;
    // The guest rounds down with clear flags: the tracer's own arithmetic (times in its log lines) must
    // neither run in that mode nor leave an inexact flag behind for the guest to read.
    const uint32_t saved_mxcsr = _mm_getcsr();
    _mm_setcsr(0x3F80);
    zr4_hle(&call.ctx, 0x44000, "@trace");
    zr4_hle(&call.ctx, 0x44000, "@traceret");
    const uint32_t guest_mxcsr = _mm_getcsr();
    _mm_setcsr(saved_mxcsr);
    EXPECT_EQ(guest_mxcsr, 0x3F80u);
    EXPECT_EQ(std::memcmp(&before, &call.ctx, sizeof before), 0);
    EXPECT_TRUE(log.has("trace f_00044000 #1 from 0x00012345"));
    EXPECT_TRUE(log.has("trace f_00044000 returns eax=77 (to 0x00012345)"));
}

}  // namespace
}  // namespace hle_test
