// The dispatcher against a guest stack in a real guest memory window: every calling convention's
// arguments and stack pops, EDX:EAX, the return, the floating-point frame around the handler, nesting,
// unwinding, and the fatal stops for ordinals the table cannot serve.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <xmmintrin.h>

#include "zr4test/child.hpp"
#include "zr4test/host_fp.hpp"
#include "guest/functable.hpp"
#include "sched/token.hpp"
#include "guest_call.hpp"
#include "zr4rt/context.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"

namespace {

using namespace kerneltest;
using kworld::ChildResult;
using kworld::run_in_child;
using kworld::run_program;
using zr4rt::KArgs;
using zr4rt::kernel::ExportRow;
using zr4rt::kernel::Handler;

// What the capturing handler saw on its last call.
struct Seen {
    // Counts handler entries; SetUp and each loop case reset it, so a value above one shows a
    // repeated dispatch.
    int calls = 0;
    GuestContext* ctx = nullptr;
    KArgs args;
    // Filled only up to arg_count, which the test sets before dispatching; KArgs is not asked how
    // many arguments there are.
    std::vector<uint32_t> arg_values;
    uint32_t arg_count = 0;
    // The host's x87 control word and MXCSR at handler time, read from the processor rather than
    // from ctx.
    uint16_t fcw = 0;
    uint32_t mxcsr = 0;
    // Whether the dispatcher had a floating-point frame open while the handler ran.
    bool in_frame = false;
    // The fatal_context text during the call, i.e. the suffix a fatal stop would append.
    std::string context;
};
// The handlers bound here are plain functions or captureless lambdas, so they report through these
// globals.
Seen g_seen;
// Returned by capture; the dispatcher splits it into EDX (high half) and EAX (low half).
uint64_t g_result = 0;

using zr4test::host_fcw;
using zr4test::set_host_fcw;
using zr4test::host_fsw;

// Records one call into g_seen and returns g_result; arg_values is cleared first so repeated calls
// do not append to an earlier list.
uint64_t capture(GuestContext& ctx, const KArgs& args) {
    ++g_seen.calls;
    g_seen.ctx = &ctx;
    g_seen.args = args;
    g_seen.arg_values.clear();
    for (uint32_t i = 0; i < g_seen.arg_count; ++i) g_seen.arg_values.push_back(args.arg(i));
    g_seen.fcw = host_fcw();
    g_seen.mxcsr = _mm_getcsr();
    g_seen.in_frame = zr4rt::kernel::current_frame() != nullptr;
    g_seen.context = zr4rt::kernel::fatal_context();
    return g_result;
}

// Binds a test handler for the test's duration and puts back whatever the runtime had bound.
class Bound {
public:
    // clear_handler hands back whatever was bound, and previous_ is initialised after name_ by
    // declaration order, so the old handler is saved before the test one is registered.
    Bound(const char* name, Handler handler) : name_(name), previous_(zr4rt::kernel::clear_handler(name)) {
        zr4rt::kernel::register_handler(name, handler);
    }
    // If nothing was bound before, the name is left unbound after the test.
    ~Bound() {
        zr4rt::kernel::clear_handler(name_);
        if (previous_ != nullptr) zr4rt::kernel::register_handler(name_, previous_);
    }

private:
    // Not owned: callers pass string literals or export-table names that outlive the Bound.
    const char* name_;
    Handler previous_;
};

class DispatchTest : public ::testing::Test {
protected:
    // Every test starts with ESP at kStackTop, a guest FPU state of 0x27F / 0x1F80 in ctx, and a
    // clean capture record.
    void SetUp() override {
        ensure_guest_memory();
        ctx.r[ESP] = kStackTop;
        ctx.fcw = 0x27F;
        ctx.mxcsr = 0x1F80;
        g_seen = Seen{};
        g_result = 0;
    }
    // Looks the export up by name; a missing name is reported as a test failure carrying the name.
    const ExportRow& row(const char* name) {
        const ExportRow* r = zr4rt::kernel::find_export(name);
        EXPECT_NE(r, nullptr) << name;
        return *r;
    }
    alignas(16) GuestContext ctx{};
};

struct ConventionCase {
    const char* name;
    uint32_t esp_rise;  // ESP after the call minus ESP at the call (the return address on top)
};

TEST_F(DispatchTest, EachConventionPopsItsBytesAndReturnsThroughEdxEax) {
    const ConventionCase cases[] = {
        {"KeSetEvent", 16},                 // stdcall, 3 arguments
        {"KeGetCurrentIrql", 4},            // stdcall, none
        {"NtQueryDirectoryFile", 44},       // stdcall, 10
        {"KfLowerIrql", 4},                 // fastcall, 1: ECX only
        {"InterlockedExchange", 4},         // fastcall, 2: ECX and EDX
        {"InterlockedCompareExchange", 8},  // fastcall, 3: the third on the stack
        {"DbgPrint", 4},                    // cdecl: the caller removes its arguments
        {"RtlVsnprintf", 4},                // cdecl, 4
    };
    for (const ConventionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ExportRow& r = row(c.name);
        Bound bound(c.name, &capture);
        g_seen.arg_count = r.arg_count;
        // EDX should come back as 5 and EAX as 7, so a swapped pair is visible.
        g_result = (uint64_t{5} << 32) | 7;
        const std::vector<uint32_t> args = distinct_args(r.ordinal, r.arg_count);
        // A distinct return address per ordinal, which is checked in EIP and printed in the fatal
        // context.
        const uint32_t ret = 0x00011000 + r.ordinal;
        guest_call(ctx, r, args, ret);
        // ESP with the return address on top and the arguments above it.
        const uint32_t esp_at_call = ctx.r[ESP];
        const uint32_t ebx = ctx.r[EBX], esi = ctx.r[ESI];

        zr4rt::kernel::dispatch(ctx, r.ordinal);

        ASSERT_EQ(g_seen.calls, 1);
        EXPECT_EQ(g_seen.ctx, &ctx);
        // stack_args points just past the return address, where the first stack argument sits.
        EXPECT_EQ(g_seen.args.stack_args, esp_at_call + 4);
        EXPECT_EQ(g_seen.args.convention, r.convention);
        EXPECT_EQ(g_seen.arg_values, args) << "arguments as the guest passed them";
        EXPECT_EQ(ctx.r[ESP], esp_at_call + c.esp_rise);
        EXPECT_EQ(ctx.eip, ret);
        EXPECT_EQ(ctx.r[EAX], 7u);
        EXPECT_EQ(ctx.r[EDX], 5u);
        // EBX and ESI are compared to show the dispatcher leaves callee-saved registers as the
        // guest had them.
        EXPECT_EQ(ctx.r[EBX], ebx);
        EXPECT_EQ(ctx.r[ESI], esi);
        // The address is printed as eight lowercase hex digits, e.g. 0x00011000 + ordinal.
        char expected_context[128];
        std::snprintf(expected_context, sizeof expected_context, " [in %s, called from guest 0x%08x in f_00000000]",
                      c.name, ret);
        EXPECT_EQ(g_seen.context, expected_context);
        // SetUp runs once per test, so each case restores ESP and the record itself.
        ctx.r[ESP] = kStackTop;
        g_seen = Seen{};
    }
}

// The callee's share of the stack by convention, in the form generated code relies on: the return
// address, plus 4 per argument for stdcall, plus 4 per argument past the two register ones for fastcall.
uint32_t callee_pops(const ExportRow& r) {
    // KeSetEvent (stdcall, 3): 4 + 12 = 16; InterlockedCompareExchange (fastcall, 3): 4 + 4 = 8;
    // KfLowerIrql (fastcall, 1): 4; cdecl: 4.
    uint32_t arg_bytes = 0;
    if (r.convention == zr4rt::kernel::kStdcall) arg_bytes = 4 * r.arg_count;
    if (r.convention == zr4rt::kernel::kFastcall) arg_bytes = r.arg_count < 3 ? 0 : 4 * (r.arg_count - 2);
    return 4 + arg_bytes;
}

// Walks ordinals 1 to kExportCount and dispatches every row that is not a data export.
TEST_F(DispatchTest, EveryFunctionExportLeavesTheStackAsItsCallerExpects) {
    int functions = 0;
    for (uint32_t ordinal = 1; ordinal <= zr4rt::kernel::kExportCount; ++ordinal) {
        const ExportRow* r = zr4rt::kernel::export_row(ordinal);
        ASSERT_NE(r, nullptr);
        if (r->is_data) continue;
        ++functions;
        SCOPED_TRACE(r->name);
        Bound bound(r->name, &capture);
        g_seen = Seen{};
        g_seen.arg_count = r->arg_count;
        // XOR with the ordinal gives each export a different 64-bit result, so EDX:EAX must come
        // from this call.
        g_result = 0x1122334455667788ull ^ ordinal;
        const std::vector<uint32_t> args = distinct_args(ordinal, r->arg_count);
        // guest_call returns ESP as it was before its pushes; after a stdcall or fastcall return
        // ESP is back there.
        const uint32_t before_pushes = guest_call(ctx, *r, args, 0x00020000 + 4 * ordinal);
        zr4rt::kernel::dispatch(ctx, ordinal);
        EXPECT_EQ(g_seen.arg_values, args);
        // After the callee's pops only a cdecl caller's own arguments are left on the stack.
        const uint32_t left_for_caller = r->convention == zr4rt::kernel::kCdecl ? 4 * r->arg_count : 0;
        // For a cdecl export with 4 arguments ESP ends 16 bytes below before_pushes, the caller's
        // arguments still on the stack.
        EXPECT_EQ(ctx.r[ESP], before_pushes - left_for_caller);
        EXPECT_EQ(zr4rt::kernel::popped_bytes(*r), callee_pops(*r));
        EXPECT_EQ(ctx.eip, 0x00020000 + 4 * ordinal);
        EXPECT_EQ((uint64_t{ctx.r[EDX]} << 32) | ctx.r[EAX], g_result);
        ctx.r[ESP] = kStackTop;
    }
    // Counts function rows only; the literal has to follow any change to the table's function or
    // data rows.
    EXPECT_EQ(functions, 366 - 34);
}

TEST_F(DispatchTest, FastcallWithFourArgumentsWouldPopTwelve) {
    // No export takes four fastcall arguments, but the rule must still hold for the table's convention.
    ExportRow four{0, 0, "four", 0, zr4rt::kernel::kFastcall, 4, 0, 0};
    // By the fastcall rule: 4 for the return address plus 4 for each of the two arguments past ECX
    // and EDX, 4 + 8 = 12.
    EXPECT_EQ(zr4rt::kernel::popped_bytes(four), 12u);
}

TEST_F(DispatchTest, HandlerRunsInTheRuntimeFloatingPointStateAndTheGuestGetsItsOwnBack) {
    Bound bound("KeQueryPerformanceCounter", [](GuestContext& c, const KArgs& a) -> uint64_t {
        capture(c, a);
        volatile double x = 1.0, y = 3.0;
        // The division also raises the SSE inexact flag, which the guest's MXCSR must not show
        // afterwards.
        volatile double z = x / y;  // leaves the inexact flag set in the runtime's state
        (void)z;
        // A long double division goes through the x87 unit, setting its status-word inexact flag
        // inside the handler.
        volatile long double lx = 2.0L;
        lx = lx / 3.0L;
        return 0;
    });
    const ExportRow& r = row("KeQueryPerformanceCounter");
    const uint16_t guest_fcw = 0x0A7F;     // round up, 53-bit precision
    const uint32_t guest_mxcsr = 0x7F80;   // round toward zero
    const uint16_t saved_fcw = host_fcw();
    const uint32_t saved_mxcsr = _mm_getcsr();
    // Clears x87 exception flags so the guest status word is read from a known state.
    asm volatile("fnclex");
    set_host_fcw(guest_fcw);
    _mm_setcsr(guest_mxcsr);
    // The guest's status word before the call; the status word after must equal it.
    const uint16_t guest_fsw = host_fsw();
    guest_call(ctx, r, {}, 0x00013000);
    zr4rt::kernel::dispatch(ctx, r.ordinal);
    const uint16_t fcw_after = host_fcw(), fsw_after = host_fsw();
    const uint32_t mxcsr_after = _mm_getcsr();
    // The test process's own state is put back before any expectation runs.
    set_host_fcw(saved_fcw);
    _mm_setcsr(saved_mxcsr);

    // 0x37F, although both ctx.fcw (0x27F) and the host word at the call (0x0A7F) differ, so the
    // handler's control word comes from neither.
    EXPECT_EQ(g_seen.fcw, 0x37F);
    EXPECT_EQ(g_seen.mxcsr, 0x1F80u);
    EXPECT_TRUE(g_seen.in_frame);
    // The frame is closed once dispatch returns.
    EXPECT_EQ(zr4rt::kernel::current_frame(), nullptr);
    EXPECT_EQ(fcw_after, guest_fcw);
    EXPECT_EQ(fsw_after, guest_fsw) << "the handler's exception flags do not leak into the guest";
    EXPECT_EQ(mxcsr_after, guest_mxcsr);
}

// A handler that makes a kernel call of its own, as guest code called back from a handler would.
uint64_t outer_handler(GuestContext& ctx, const KArgs&) {
    // Captures the context before and after a nested dispatch, with 0x00015555 pushed as the
    // nested call's return address.
    const std::string before = zr4rt::kernel::fatal_context();
    push(ctx, 0x00015555);
    zr4rt::kernel::dispatch(ctx, zr4rt::kernel::find_export("KeGetCurrentThread")->ordinal);
    const std::string after = zr4rt::kernel::fatal_context();
    // arg_values carries out whether the outer context was restored after the inner call returned.
    g_seen.arg_values = {before == after ? 1u : 0u};
    g_seen.context = before;
    return 0x42;
}
std::string g_inner_context;
// Records the context seen by the inner export.
uint64_t inner_handler(GuestContext&, const KArgs&) {
    g_inner_context = zr4rt::kernel::fatal_context();
    return 0x99;
}

// Outside any dispatch the context is empty.
TEST_F(DispatchTest, NestedCallsReportTheInnermostExportAndRestoreTheOuter) {
    Bound outer("NtClose", &outer_handler);
    Bound inner("KeGetCurrentThread", &inner_handler);
    EXPECT_EQ(zr4rt::kernel::fatal_context(), "");
    guest_call(ctx, row("NtClose"), {0x10}, 0x00012345);
    const uint32_t esp_at_call = ctx.r[ESP];
    zr4rt::kernel::dispatch(ctx, row("NtClose").ordinal);

    EXPECT_EQ(g_seen.context, " [in NtClose, called from guest 0x00012345 in f_00000000]");
    EXPECT_EQ(g_inner_context, " [in KeGetCurrentThread, called from guest 0x00015555 in f_00000000]");
    EXPECT_EQ(g_seen.arg_values, std::vector<uint32_t>{1u}) << "the outer call is named again after the inner";
    EXPECT_EQ(zr4rt::kernel::fatal_context(), "");
    EXPECT_EQ(ctx.r[EAX], 0x42u);
    EXPECT_EQ(ctx.eip, 0x00012345u);
    // NtClose pops 4 + 4 = 8; the inner dispatch pops its own return address, so its push leaves
    // no net change.
    EXPECT_EQ(ctx.r[ESP], esp_at_call + 8);
}

TEST_F(DispatchTest, AHandlerLeavingByExceptionUnwindsTheCallState) {
    Bound bound("NtYieldExecution",
                [](GuestContext&, const KArgs&) -> uint64_t { throw std::runtime_error("handler gave up"); });
    // A guest word of 0x27F can be told apart from the handler's 0x37F when checking the restore.
    const uint16_t saved_fcw = host_fcw();
    set_host_fcw(0x27F);
    guest_call(ctx, row("NtYieldExecution"), {}, 0x00016000);
    const uint32_t esp_at_call = ctx.r[ESP];
    // A sentinel showing that a call ended by an exception writes no result.
    ctx.r[EAX] = 0xAAAA;
    EXPECT_THROW(zr4rt::kernel::dispatch(ctx, row("NtYieldExecution").ordinal), std::runtime_error);
    const uint16_t fcw_after = host_fcw();
    set_host_fcw(saved_fcw);
    EXPECT_EQ(zr4rt::kernel::fatal_context(), "");
    EXPECT_EQ(zr4rt::kernel::current_frame(), nullptr);
    EXPECT_EQ(fcw_after, 0x27F) << "the guest's control word is back";
    EXPECT_EQ(ctx.r[ESP], esp_at_call) << "no pop for a call that did not complete";
    EXPECT_EQ(ctx.r[EAX], 0xAAAAu);
}

int g_ticks = 0;
bool g_tick_in_frame = false;
// Counts ticks and notes whether the dispatcher's frame was already open when the hook ran.
void count_tick() {
    ++g_ticks;
    g_tick_in_frame = zr4rt::kernel::current_frame() != nullptr;
}

TEST_F(DispatchTest, TheTickHookRunsBeforeEveryHandler) {
    // Returns the tick count, so EAX on call n shows whether the nth tick came before this
    // handler.
    Bound bound("KeQueryInterruptTime", [](GuestContext&, const KArgs&) -> uint64_t { return uint64_t(g_ticks); });
    // The previous hook is saved so the runtime's own can be reinstated after the loop.
    void (*previous)() = zr4rt::token::tick_hook();
    zr4rt::token::set_tick_hook(&count_tick);
    g_ticks = 0;
    for (uint32_t call = 1; call <= 3; ++call) {
        guest_call(ctx, row("KeQueryInterruptTime"), {}, 0x00018000);
        zr4rt::kernel::dispatch(ctx, row("KeQueryInterruptTime").ordinal);
        EXPECT_EQ(ctx.r[EAX], call) << "the handler saw this call's tick already";
    }
    zr4rt::token::set_tick_hook(previous);
    EXPECT_EQ(g_ticks, 3);
    EXPECT_FALSE(g_tick_in_frame) << "the tick runs before the floating-point frame is set up";
}

// ---- Fatal stops, watched from outside ----------------------------------------------------------------

struct FatalCase {
    const char* what;
    std::function<void(GuestContext&)> call;
    // Only the text after the "zr4-run: fatal: " prefix.
    std::string message;
};

// A fatal stop ends the process, so each case runs in a child whose exit code and stderr are
// compared; the expected lines carry no context suffix.
TEST_F(DispatchTest, CallsTheTableCannotServeStopWithCode70) {
    const FatalCase cases[] = {
        {"ordinal 0", [](GuestContext& c) { zr4rt::kernel::dispatch(c, 0); },
         "kernel call to ordinal 0, which is not in the export table"},
        {"ordinal 367", [](GuestContext& c) { zr4rt::kernel::dispatch(c, 367); },
         "kernel call to ordinal 367, which is not in the export table"},
        {"ordinal 0xFFFFFFFF", [](GuestContext& c) { zr4rt::kernel::dispatch(c, 0xFFFFFFFFu); },
         "kernel call to ordinal 4294967295, which is not in the export table"},
        {"data export", [](GuestContext& c) { zr4rt::kernel::dispatch(c, 156); },
         "unimplemented kernel export: ordinal 156 KeTickCount (a data export, called as a function)"},
        {"no handler",
         [](GuestContext& c) {
             // The handler is cleared inside the child's callback, right before the dispatch that
             // must fail.
             zr4rt::kernel::clear_handler("XcSHAInit");
             zr4rt::kernel::dispatch(c, 335);
         },
         "unimplemented kernel export: ordinal 335 XcSHAInit"},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A return address on the stack, as a guest call would leave.
        push(ctx, 0x00017000);
        ChildResult child = run_in_child([&] {
            c.call(ctx);
            return 0;
        });
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.code, 70);
        EXPECT_EQ(child.err, "zr4-run: fatal: " + c.message + "\n");
        ctx.r[ESP] = kStackTop;
    }
}

// The exit code is the one the handler passed to fatal, not 70, and the message gains the context
// suffix.
TEST_F(DispatchTest, AFatalStopInsideAHandlerNamesTheExportAndItsCaller) {
    Bound bound("NtClose", [](GuestContext&, const KArgs&) -> uint64_t { zr4rt::fatal(74, "handle table broken"); });
    guest_call(ctx, row("NtClose"), {4}, 0x0001ABCD);
    ChildResult child = run_in_child([&] {
        zr4rt::kernel::dispatch(ctx, row("NtClose").ordinal);
        return 0;
    });
    EXPECT_EQ(child.code, 74);
    EXPECT_EQ(child.err, "zr4-run: fatal: handle table broken [in NtClose, called from guest 0x0001abcd in f_00000000]\n");
}

// An empty target for function-table entries, which only need an address.
void guest_function(GuestContext*) {}

TEST_F(DispatchTest, GeneratedCodeReachesTheDispatcherByOrdinalAndThroughImportSlots) {
    Bound bound("KeSetEvent", &capture);
    const ExportRow& r = row("KeSetEvent");
    g_seen.arg_count = r.arg_count;
    // Splits into EAX 0xFFFFFFFF and EDX 3.
    g_result = 0x00000003FFFFFFFFull;
    const std::vector<uint32_t> args = {0x80001000, 1, 0};

    const uint32_t before_direct = guest_call(ctx, r, args, 0x00019000);
    zr4_kernel_call(&ctx, r.ordinal);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.arg_values, args);
    // KeSetEvent is stdcall, so ESP returns to where it was before the pushes.
    EXPECT_EQ(ctx.r[ESP], before_direct);
    EXPECT_EQ(ctx.eip, 0x00019000u);
    EXPECT_EQ(ctx.r[EAX], 0xFFFFFFFFu);
    EXPECT_EQ(ctx.r[EDX], 3u);

    // `call [slot]` after init_thunks: the slot holds 0xFFFE0000 + 4 x ordinal.
    const uint32_t before_slot = guest_call(ctx, r, args, 0x00019010);
    // The slot address kThunkBase + 4 × ordinal leads to the same handler as the direct call.
    zr4_call_indirect(&ctx, zr4rt::kernel::kThunkBase + 4 * r.ordinal);
    EXPECT_EQ(g_seen.calls, 2);
    EXPECT_EQ(g_seen.arg_values, args);
    EXPECT_EQ(ctx.r[ESP], before_slot);
    EXPECT_EQ(ctx.eip, 0x00019010u);

    push(ctx, 0x00019020);
    ChildResult child = run_in_child([&] {
        // kThunkBase itself stands for ordinal 0, which stops with code 70.
        zr4_call_indirect(&ctx, zr4rt::kernel::kThunkBase);
        return 0;
    });
    EXPECT_EQ(child.code, 70);
    EXPECT_EQ(child.err, "zr4-run: fatal: kernel call to ordinal 0, which is not in the export table\n");
}

// The named function is the greatest table start at or below the return address: 0x0001ABCD and
// 0x00012000 give f_00012000, 0x00011004 gives f_00011000, and 0x00010FFF, below every entry,
// gives f_00000000.
TEST_F(DispatchTest, TheFatalContextNamesTheGeneratedFunctionHoldingTheReturnAddress) {
    Bound bound("NtClose", [](GuestContext&, const KArgs&) -> uint64_t { zr4rt::fatal(74, "stop"); });
    struct Case {
        uint32_t return_address;
        const char* suffix;
    };
    const Case cases[] = {
        {0x0001ABCD, " [in NtClose, called from guest 0x0001abcd in f_00012000]"},
        {0x00012000, " [in NtClose, called from guest 0x00012000 in f_00012000]"},
        {0x00011004, " [in NtClose, called from guest 0x00011004 in f_00011000]"},
        {0x00010FFF, " [in NtClose, called from guest 0x00010fff in f_00000000]"},
    };
    for (const Case& c : cases) {
        guest_call(ctx, row("NtClose"), {4}, c.return_address);
        ChildResult child = run_in_child([&] {
            // A two-entry table, sorted by address and set inside the child's callback before the
            // dispatch.
            static const ZR4FuncEntry table[] = {{0x00011000, &guest_function}, {0x00012000, &guest_function}};
            zr4rt::set_func_table(table, 2);
            zr4rt::kernel::dispatch(ctx, row("NtClose").ordinal);
            return 0;
        });
        EXPECT_EQ(child.code, 74);
        EXPECT_EQ(child.err, std::string("zr4-run: fatal: stop") + c.suffix + "\n");
        ctx.r[ESP] = kStackTop;
    }
}

}  // namespace
