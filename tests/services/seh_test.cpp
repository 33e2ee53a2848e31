// Guest structured exception dispatch on real guest threads: frames linked at fs:[0] by functions written
// the way the recompiler writes them, handlers called back through the function table, continuation
// through RtlUnwind and an exception landing, and the report of an exception nobody takes. The functions
// are exported (extern "C", the executable links with exports on) so that the report can name them.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/landing.hpp"
#include "sched/token.hpp"
#include "zr4rt/log.hpp"
#include "zr4test/child.hpp"
#include "zr4test/kernel_world.hpp"
#include "zr4test/token_probe.hpp"

using namespace kworld;

namespace {

constexpr uint32_t kMain = 0xE0001234u, kNested = 0xE0005678u, kCxx = 0xE06D7363u;
constexpr uint32_t kMarker = 0xFEE1DEADu, kEnd = 0xFFFFFFFFu;
constexpr uint32_t kReturnHere = 0x00041000u;  // return address the guest functions push for their calls

// Shared between the test and its guest functions; lives in guest RAM, so what a forked child's guest
// threads write is seen by the parent too (guest RAM is a shared memory file).
struct Shared {
    uint32_t frames, marker_frame, nested, noncontinuable;
    uint32_t disposition[3], calls[3], flags[3], code[3], address[3], sane[3];
    uint32_t order[8], order_n;
    uint32_t returned, eax, edx, ebx, esi, edi, ebp, esp_ok, head_after;
    uint32_t unwind_target, unwind_own_record, unwind_result, frame_address[3];
    uint32_t landed, fell_through, caught_code, raises;
    uint32_t record[20], nested_record[20];
    uint32_t handler_fcw, fcw_after, host_fcw_after;
    uint32_t handler_flips_if, call_routine, if_at_call, if_after, yielded;
};

uint16_t host_fcw() {
    uint16_t cw;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}

uint32_t g_block = 0;  // the block of the case in progress
Shared* shared() { return reinterpret_cast<Shared*>(zr4_mem + g_block); }
// A new zeroed block for the next case.
Shared* fresh_shared() {
    g_block = galloc(sizeof(Shared));
    return shared();
}
uint32_t guest_address_of(const void* p) { return uint32_t(static_cast<const uint8_t*>(p) - zr4_mem); }

uint32_t link_frame(GuestContext* ctx, uint32_t handler) {
    push(ctx, handler);
    push(ctx, M32(ctx->fs_base));
    M32(ctx->fs_base) = ctx->r[ESP];
    return ctx->r[ESP];
}

// Links the case's frames, outermost first: handler i at 0x40100 + 0x10 * i; a marker frame between
// handlers 1 and 0 when asked.
void link_case_frames(GuestContext* ctx) {
    Shared* s = shared();
    for (uint32_t i = s->frames; i-- > 0;) {
        if (i == 0 && s->marker_frame) link_frame(ctx, kMarker);
        s->frame_address[i] = link_frame(ctx, 0x40100 + 0x10 * i);
    }
}

void fill_record(uint32_t* record, uint32_t code, uint32_t flags) {
    std::memset(record, 0, 80);
    record[0] = code;
    record[1] = flags;
}

uint32_t start_and_join(uint32_t routine) {
    zr4rt::GuestThread* t = start_guest(routine, g_block);
    if (t == nullptr || !join_guest(t)) return 0;
    return 1;
}

}  // namespace

extern "C" {

void f_00040000(GuestContext* ctx);

// The case's handlers: record what they saw, then answer with the case's disposition.
void seh_handler(GuestContext* ctx, uint32_t i) {
    Shared* s = shared();
    const uint32_t record = stack_arg(ctx, 0), context = stack_arg(ctx, 2), word = stack_arg(ctx, 3);
    ++s->calls[i];
    s->flags[i] = M32(record + 4);
    s->code[i] = M32(record);
    s->address[i] = M32(record + 12);
    if (s->order_n < 8) s->order[s->order_n++] = i;
    // The dispatch runs handlers below its context record (itself 0x300 under the raiser's aligned stack
    // pointer), with a marker record at the chain head and the dispatcher word cleared.
    const uint32_t head = M32(ctx->fs_base);
    s->sane[i] = M32(head + 4) == kMarker && M32(word) == 0 && context == ((M32(context + 560) - 4) & ~15u) - 0x300 &&
                 ctx->r[ESP] < context && M32(context) == 0x10007 && M32(context + 552) == 8;
    uint32_t disposition = s->disposition[i];
    if (s->handler_fcw != 0) zr4_x87_fldcw(ctx, uint16_t(s->handler_fcw));  // a handler's FLDCW
    if (s->handler_flips_if) zr4_privileged(ctx, 0x40104, (ctx->eflags & 0x200) != 0 ? "Cli" : "Sti");
    if (s->code[i] == kNested) {
        disposition = i == 0 ? 1 : 0;
    } else if (i == 0 && s->nested && (s->flags[i] & 6) == 0) {
        // A raise of its own while handling: it walks past the dispatch in progress to the outer frames.
        uint32_t* nested = s->nested_record;
        fill_record(nested, kNested, 0);
        kcall(ctx, "RtlRaiseException", {guest_address_of(nested)});
    }
    if (disposition == 0) {
        // Registers for the raiser to continue with; Eip and Esp are not taken back.
        M32(context + 540) = 0xA0A0A0A0 + i;
        M32(context + 532) = 0xD0D0D0D0;
        M32(context + 528) = 0xB0B0B0B0;
        M32(context + 520) = 0xE0E0E0E0;
        M32(context + 548) = 0x12345678;
        M32(context + 560) = 0x9999;
    }
    ctx->r[EAX] = disposition;
    guest_ret(ctx, 0);
}
void f_00040100(GuestContext* ctx) { seh_handler(ctx, 0); }
void f_00040110(GuestContext* ctx) { seh_handler(ctx, 1); }
void f_00040120(GuestContext* ctx) { seh_handler(ctx, 2); }

// Raiser: stdcall (block). Links the case's frames and raises the case's exception once.
void f_00040000(GuestContext* ctx) {
    Shared* s = shared();
    const uint32_t head = M32(ctx->fs_base), esp = ctx->r[ESP];
    ctx->r[EBX] = 0x1111;
    ctx->r[ESI] = 0x2222;
    ctx->r[EDI] = 0x3333;
    ctx->r[EBP] = 0x4444;
    link_case_frames(ctx);
    const uint32_t frames_esp = ctx->r[ESP];
    for (uint32_t n = 0; n < std::max<uint32_t>(s->raises, 1); ++n) {
        fill_record(s->record, kMain + n, s->noncontinuable);
        kcall(ctx, "RtlRaiseException", {guest_address_of(s->record)});
    }
    s->returned = 1;
    s->fcw_after = ctx->fcw;
    s->host_fcw_after = host_fcw();
    s->eax = ctx->r[EAX];
    s->edx = ctx->r[EDX];
    s->ebx = ctx->r[EBX];
    s->esi = ctx->r[ESI];
    s->edi = ctx->r[EDI];
    s->ebp = ctx->r[EBP];
    s->esp_ok = ctx->r[ESP] == frames_esp;
    s->head_after = M32(ctx->fs_base);
    M32(ctx->fs_base) = head;
    ctx->r[ESP] = esp;
    guest_ret(ctx, 4);
}

// Unwinder: stdcall (block). Links the case's frames and unwinds to the chosen one (3: to 0).
void f_00040300(GuestContext* ctx) {
    Shared* s = shared();
    const uint32_t head = M32(ctx->fs_base), esp = ctx->r[ESP];
    link_case_frames(ctx);
    const uint32_t target = s->unwind_target < 3 ? s->frame_address[s->unwind_target] : s->unwind_target == 3 ? 0 : 0x7FF0;
    uint32_t record = 0;
    if (s->unwind_own_record) {
        fill_record(s->record, kCxx, 1);
        record = guest_address_of(s->record);
    }
    s->unwind_result = kcall(ctx, "RtlUnwind", {target, 0x00012340, record, 0x77});
    s->head_after = M32(ctx->fs_base);
    s->returned = 1;
    s->fcw_after = ctx->fcw;
    s->host_fcw_after = host_fcw();
    M32(ctx->fs_base) = head;
    ctx->r[ESP] = esp;
    guest_ret(ctx, 4);
}

// A guarded function (it owns the continuation 0x40440) in the recompiler's pattern: stdcall (block).
// Frame: EBP, then the registration record at EBP - 8 (handler 0x40480), then a call of the thrower.
void f_00040500(GuestContext* ctx);
void f_00040400(GuestContext* ctx) {
    ZR4Landing landing;
    zr4_land_push(ctx, &landing);
    if (setjmp(landing.jb) != 0) {
        zr4_land_resume(ctx, &landing);
        return;
    }
    push(ctx, ctx->r[EBP]);
    ctx->r[EBP] = ctx->r[ESP];
    link_frame(ctx, 0x40480);
    push(ctx, kReturnHere);
    f_00040500(ctx);
    shared()->fell_through = 1;  // the thrower never returns here
    ctx->r[ESP] = ctx->r[EBP];
    ctx->r[EBP] = M32(ctx->r[ESP]);
    ctx->r[ESP] += 4;
    guest_ret(ctx, 4);
}
// The continuation: the __except body of f_00040400, then its epilogue.
void f_00040440(GuestContext* ctx) {
    shared()->landed = 1;
    M32(ctx->fs_base) = M32(ctx->r[EBP] - 8);
    ctx->r[ESP] = ctx->r[EBP];
    ctx->r[EBP] = M32(ctx->r[ESP]);
    ctx->r[ESP] += 4;
    guest_ret(ctx, 4);
}
// The guarded function's handler: accepts, unwinds the frames above its own and jumps to the body.
void f_00040480(GuestContext* ctx) {
    const uint32_t record = stack_arg(ctx, 0), frame = stack_arg(ctx, 1);
    if ((M32(record + 4) & 6) != 0) {
        ctx->r[EAX] = 1;
        guest_ret(ctx, 0);
        return;
    }
    shared()->caught_code = M32(record);
    kcall(ctx, "RtlUnwind", {frame, 0, record, 0});
    ctx->r[EBP] = frame + 8;
    ctx->r[ESP] = frame;
    zr4_jump_indirect(ctx, 0x40440);
}
// Thrower: a frame of its own (handler 0, passing) and a raise.
void f_00040500(GuestContext* ctx) {
    Shared* s = shared();
    link_frame(ctx, 0x40100);
    s->disposition[0] = 1;
    fill_record(s->record, kMain, 1);
    kcall(ctx, "RtlRaiseException", {guest_address_of(s->record)});
    s->returned = 1;
}

// Catches the guarded function's exception as many times as the block's raise count says, noting the host
// heap in use once the first catches have warmed up the runtime: stdcall (block).
size_t g_heap_before = 0, g_heap_after = 0;
void f_00040900(GuestContext* ctx) {
    for (uint32_t n = 0; n < shared()->raises; ++n) {
        if (n == 16) g_heap_before = mallinfo2().uordblks;
        push(ctx, g_block);
        push(ctx, kReturnHere);
        f_00040400(ctx);
    }
    g_heap_after = mallinfo2().uordblks;
    guest_ret(ctx, 4);
}

// Report cases: an outer function calls an inner one that raises the prepared record. Not inlined, so
// both stay frames of their own on the host stack.
__attribute__((noinline)) void f_00040800(GuestContext* ctx) {
    kcall(ctx, "RtlRaiseException", {guest_address_of(shared()->record)});
    guest_ret(ctx, 0);
}
__attribute__((noinline)) void f_00040700(GuestContext* ctx) {
    link_frame(ctx, 0x40110);
    shared()->disposition[1] = 1;
    push(ctx, kReturnHere);
    f_00040800(ctx);
    guest_ret(ctx, 4);
}

// Calls the case's raiser or unwinder with the interrupt flag as the case says, then notes the flag PUSHFD
// reads afterwards and whether the thread lets a waiting thread have the token at its safepoints: stdcall
// (block).
void f_00040A00(GuestContext* ctx) {
    Shared* s = shared();
    if (!s->if_at_call) zr4_privileged(ctx, 0x40A00, "Cli");
    push(ctx, g_block);
    push(ctx, kReturnHere);
    if (s->call_routine == 0x40000)
        f_00040000(ctx);
    else
        f_00040300(ctx);
    s->if_after = (zr4_eflags_get(ctx) >> 9) & 1;

    s->yielded = zr4test::yields_at_safepoints(ctx, 0x40A08) ? 1 : 0;
    guest_ret(ctx, 4);
}

}  // extern "C"

namespace {

const GuestFunction r0(0x40000, f_00040000), r1(0x40100, f_00040100), r2(0x40110, f_00040110),
    r3(0x40120, f_00040120), r4(0x40300, f_00040300), r5(0x40400, f_00040400), r6(0x40440, f_00040440),
    r7(0x40480, f_00040480), r8(0x40500, f_00040500), r9(0x40700, f_00040700), r10(0x40900, f_00040900), r11(0x40A00, f_00040A00);

struct Seh : ::testing::Test {
    void SetUp() override {
        init_runtime();
        fresh_shared();
    }
};

TEST_F(Seh, DispositionsOnGuestThreads) {
    struct Case {
        const char* name;
        uint32_t frames, disposition0, disposition1, disposition2, marker_frame, nested;
        uint32_t calls0, calls1, calls2, continued_by;
    } cases[] = {
        {"first handler continues", 1, 0, 9, 9, 0, 0, 1, 0, 0, 0},
        {"search goes on past 1", 2, 1, 0, 9, 0, 0, 1, 1, 0, 1},
        {"and past 2", 2, 2, 0, 9, 0, 0, 1, 1, 0, 1},
        {"three frames", 3, 1, 1, 0, 0, 0, 1, 1, 1, 2},
        {"a marker frame is passed over", 2, 1, 0, 9, 1, 0, 1, 1, 0, 1},
        {"a raise inside a handler", 2, 0, 1, 9, 0, 1, 2, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shared* s = fresh_shared();
        s->frames = c.frames;
        s->disposition[0] = c.disposition0;
        s->disposition[1] = c.disposition1;
        s->disposition[2] = c.disposition2;
        s->marker_frame = c.marker_frame;
        s->nested = c.nested;
        ASSERT_TRUE(start_and_join(0x40000));
        ASSERT_EQ(s->returned, 1u);
        EXPECT_EQ(s->calls[0], c.calls0);
        EXPECT_EQ(s->calls[1], c.calls1);
        EXPECT_EQ(s->calls[2], c.calls2);
        for (uint32_t i = 0; i < c.frames; ++i) {
            if (s->calls[i] == 0) continue;
            EXPECT_TRUE(s->sane[i]) << "handler " << i;
        }
        EXPECT_EQ(s->code[c.continued_by], c.nested ? kNested : kMain);
        // The registers the handler put into the context record, and the stack and chain as they were.
        EXPECT_EQ(s->eax, 0xA0A0A0A0 + c.continued_by);
        EXPECT_EQ(s->edx, 0xD0D0D0D0u);
        EXPECT_EQ(s->ebx, 0xB0B0B0B0u);
        EXPECT_EQ(s->edi, 0xE0E0E0E0u);
        EXPECT_EQ(s->esi, 0x2222u);
        EXPECT_EQ(s->ebp, 0x4444u);
        EXPECT_TRUE(s->esp_ok);
        EXPECT_EQ(s->head_after, s->frame_address[0]) << "a handler call leaves the head as it found it";
    }
    // The nested case: the outer dispatch's handler 0 first, then both again for the nested raise.
    EXPECT_EQ(shared()->order_n, 3u);
    EXPECT_EQ(shared()->order[1], 0u);
    EXPECT_EQ(shared()->order[2], 1u);
}

std::string report_of(const ChildResult& r) {
    const std::string prefix = "zr4-run: fatal: ";
    const size_t at = r.err.find(prefix);
    return at == std::string::npos ? r.err : r.err.substr(at + prefix.size());
}

TEST_F(Seh, UnhandledRaisesStopWith74AfterTheHandlersThatRan) {
    struct Case {
        const char* name;
        uint32_t frames, disposition0, disposition1, noncontinuable, calls0, calls1;
    } cases[] = {
        {"empty chain", 0, 9, 9, 0, 0, 0},
        {"every handler passes", 2, 1, 2, 0, 1, 1},
        {"a disposition above 2", 2, 3, 0, 0, 1, 0},
        {"continue on a non-continuable exception", 2, 0, 0, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shared* s = fresh_shared();
        s->frames = c.frames;
        s->disposition[0] = c.disposition0;
        s->disposition[1] = c.disposition1;
        s->noncontinuable = c.noncontinuable;
        const ChildResult r = run_in_child([] {
            start_and_join(0x40000);
            return 0;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, 74) << r.err;
        EXPECT_EQ(report_of(r).rfind("RtlRaiseException: unhandled exception\n  ExceptionCode 0xe0001234", 0), 0u) << r.err;
        EXPECT_EQ(s->calls[0], c.calls0);
        EXPECT_EQ(s->calls[1], c.calls1);
        EXPECT_EQ(s->returned, 0u);
    }
}

TEST_F(Seh, UnwindCallsTheHandlersAboveTheTargetAndUnlinksThem) {
    struct Case {
        const char* name;
        uint32_t target, own_record, marker_frame;
        uint32_t calls0, calls1, calls2, flags, code;
    } cases[] = {
        {"to 0: every frame, exit unwind", 3, 0, 0, 1, 1, 1, 6, 0xC0000027},
        {"to the outermost frame", 2, 0, 1, 1, 1, 0, 2, 0xC0000027},
        {"to the head: nothing", 0, 0, 0, 0, 0, 0, 0, 0},
        {"with the caller's record", 1, 1, 0, 1, 0, 0, 3, kCxx},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shared* s = fresh_shared();
        s->frames = 3;
        s->unwind_target = c.target;
        s->unwind_own_record = c.own_record;
        s->marker_frame = c.marker_frame;
        ASSERT_TRUE(start_and_join(0x40300));
        ASSERT_EQ(s->returned, 1u);
        EXPECT_EQ(s->unwind_result, 0x77u);
        EXPECT_EQ(s->calls[0], c.calls0);
        EXPECT_EQ(s->calls[1], c.calls1);
        EXPECT_EQ(s->calls[2], c.calls2);
        EXPECT_EQ(s->order_n, c.calls0 + c.calls1 + c.calls2);
        for (uint32_t i = 0; i < s->order_n; ++i) EXPECT_EQ(s->order[i], i) << "innermost first";
        if (s->calls[0] != 0) {
            EXPECT_EQ(s->flags[0], c.flags);
            EXPECT_EQ(s->code[0], c.code);
            if (!c.own_record) EXPECT_EQ(s->address[0], 0x12340u);
            EXPECT_TRUE(s->sane[0]);
        }
        EXPECT_EQ(s->head_after, c.target == 3 ? kEnd : s->frame_address[c.target]);
    }

    // A target that is not on the chain: every frame is unwound, then the run stops.
    fresh_shared()->frames = 2;
    shared()->unwind_target = 4;
    const ChildResult r = run_in_child([] {
        start_and_join(0x40300);
        return 0;
    });
    EXPECT_EQ(r.code, 74) << r.err;
    EXPECT_EQ(report_of(r).rfind("RtlUnwind: the target frame is not on the chain\n  ExceptionCode 0xc0000027  Flags 0x00000002", 0), 0u)
        << r.err;
    EXPECT_EQ(shared()->calls[0] + shared()->calls[1], 2u);
}

// The raise and the unwind put back the registers of their call, but not the floating-point state: a
// handler's control word (a __finally putting the caller's back) stays in effect after the call, and FNSTCW
// must read that same word from the record.
TEST_F(Seh, AControlWordAHandlerLoadsStaysInTheRecordAndTheUnit) {
    struct Case {
        const char* name;
        uint32_t routine, target;
    } cases[] = {
        {"raise, continued by the handler", 0x40000, 0},
        {"unwind to 0", 0x40300, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shared* s = fresh_shared();
        s->frames = 1;
        s->disposition[0] = 0;
        s->unwind_target = c.target;
        s->handler_fcw = 0x007F;
        ASSERT_TRUE(start_and_join(c.routine));
        ASSERT_EQ(s->returned, 1u);
        ASSERT_EQ(s->calls[0], 1u);
        EXPECT_EQ(s->host_fcw_after, 0x007Fu);
        EXPECT_EQ(s->fcw_after, 0x007Fu);
    }
}

// The raise continued by a handler and the unwind put the interrupt flag of their call back, as the
// processor's return into the interrupted code does; the flag the scheduler goes by must follow, or the
// thread never gives way again while PUSHFD says interrupts are on (or gives way inside its CLI section).
TEST_F(Seh, TheInterruptFlagOfTheCallComesBackForTheSchedulerToo) {
    struct Case {
        const char* name;
        uint32_t routine, if_at_call;
    } cases[] = {
        {"raise with interrupts on, the handler runs CLI", 0x40000, 1},
        {"raise with interrupts off, the handler runs STI", 0x40000, 0},
        {"unwind with interrupts on, the handler runs CLI", 0x40300, 1},
        {"unwind with interrupts off, the handler runs STI", 0x40300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shared* s = fresh_shared();
        s->frames = 1;
        s->disposition[0] = 0;
        s->unwind_target = 3;
        s->handler_flips_if = 1;
        s->call_routine = c.routine;
        s->if_at_call = c.if_at_call;
        ASSERT_TRUE(start_and_join(0x40A00));
        ASSERT_EQ(s->returned, 1u);
        ASSERT_EQ(s->calls[0], 1u);
        EXPECT_EQ(s->if_after, c.if_at_call) << "PUSHFD after the call";
        EXPECT_EQ(s->yielded, c.if_at_call) << "a waiting thread gets the token exactly when interrupts are on";
    }
}

TEST_F(Seh, AnAcceptedExceptionLeavesThroughUnwindAndALanding) {
    static const uint32_t continuations[] = {0x40440};
    zr4rt::eh::set_continuations(continuations, 1);
    Shared* s = shared();
    ASSERT_TRUE(start_and_join(0x40400));
    zr4rt::eh::set_continuations(nullptr, 0);
    EXPECT_EQ(s->caught_code, kMain);
    EXPECT_EQ(s->landed, 1u);
    EXPECT_EQ(s->fell_through, 0u);
    EXPECT_EQ(s->returned, 0u) << "the raise never returned";
    EXPECT_EQ(s->calls[0], 2u) << "the thrower's frame: searched, then unwound";
    EXPECT_EQ(s->flags[0], 3u);
}

// The landing that takes a caught exception abandons the host frames of the raise without running their
// destructors, so the dispatch may own no host memory while guest handlers run: thousands of catches on
// one thread leave the heap as it was.
TEST_F(Seh, CaughtExceptionsLeaveNoHostMemoryBehind) {
    static const uint32_t continuations[] = {0x40440};
    zr4rt::eh::set_continuations(continuations, 1);
    Shared* s = shared();
    s->raises = 4000;
    ASSERT_TRUE(start_and_join(0x40900));
    zr4rt::eh::set_continuations(nullptr, 0);
    EXPECT_EQ(s->calls[0], 2 * 4000u) << "every raise searched, then unwound, the thrower's frame";
    EXPECT_EQ(s->fell_through, 0u);
    EXPECT_LT(g_heap_after, g_heap_before + 64 * 1024) << "host heap grew by " << (g_heap_after - g_heap_before)
                                                       << " bytes over 3984 caught exceptions";
}

// ---- the report ----------------------------------------------------------------------------------

struct ThrowFixture {
    uint32_t object, info;
};

uint32_t text_at(const std::string& text) {
    const uint32_t at = galloc(uint32_t(text.size()) + 2);
    std::memcpy(zr4_mem + at, text.data(), text.size());
    return at;
}
uint32_t type_record(const char* name) {
    const uint32_t descriptor = name != nullptr ? text_at(std::string(8, '\0') + name) : 0;
    const uint32_t record = galloc(28);
    M32(record + 4) = descriptor;
    return record;
}
// Throw information naming the catchable types (by their records), and the thrown object holding a pointer.
ThrowFixture throw_of(std::initializer_list<uint32_t> types, uint32_t pointer) {
    const uint32_t array = galloc(4 + 4 * uint32_t(types.size()));
    M32(array) = uint32_t(types.size());
    uint32_t i = 0;
    for (uint32_t t : types) M32(array + 4 + 4 * i++) = t;
    const uint32_t info = galloc(16);
    M32(info + 12) = array;
    const uint32_t object = galloc(4);
    M32(object) = pointer;
    return {object, info};
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

TEST_F(Seh, ReportsNameTheThrownTypeTextFunctionsAndChain) {
    std::u16string wide = u"wide \u00e9\u4e2d!";
    const uint32_t wide_text = galloc(64);
    std::memcpy(zr4_mem + wide_text, wide.data(), 2 * wide.size());

    const ThrowFixture pad = throw_of({type_record(".PAD"), type_record(".PAX")}, text_at("out of cheese"));
    const ThrowFixture pbg = throw_of({type_record(".PBG"), type_record(nullptr)}, wide_text);
    const ThrowFixture unreadable_types = throw_of({0x00004000, galloc(8) /* descriptor 0 */, type_record(".PAD")}, 0x00005000);
    const uint32_t unreadable_array = galloc(16);
    M32(unreadable_array + 12) = 0x00003000;

    struct Case {
        const char* name;
        uint32_t object, info, params;
        std::string types;
    } cases[] = {
        {".PAD", pad.object, pad.info, 3, "\n  C++ type .PAD = \"out of cheese\"\n  C++ type .PAX"},
        {".PBG", pbg.object, pbg.info, 3, "\n  C++ type .PBG = L\"wide i-!\"\n  C++ type "},
        {"garbage type records", 0x00001000, unreadable_types.info, 3, "\n  C++ type \n  C++ type \n  C++ type .PAD"},
        {"garbage throw information", 0x00001000, unreadable_array, 3, ""},
        {"garbage array", 0x00001000, 0x00002000, 3, ""},
        {"too few parameters", pad.object, pad.info, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shared* s = fresh_shared();
        fill_record(s->record, kCxx, 1);
        s->record[4] = c.params;
        s->record[5] = 0x19930520;
        s->record[6] = c.object;
        s->record[7] = c.info;
        const ChildResult r = run_in_child([] { return start_and_join(0x40700) ? 0 : 1; });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, 74) << r.err;
        std::string expected = "RtlRaiseException: unhandled exception\n  ExceptionCode 0xe06d7363  Flags 0x00000001  Address " +
                               hex(s->record[3]) + "  Parameters " + std::to_string(c.params) + ":";
        for (uint32_t i = 0; i < c.params; ++i) expected += " " + hex(s->record[5 + i]);
        expected += c.types;
        expected += "\n  guest call stack: f_00040800 f_00040700\n  SEH chain (fs:[0]):\n    frame ";
        EXPECT_EQ(report_of(r).substr(0, expected.size()), expected) << r.err;
        EXPECT_NE(r.err.find(" handler f_00040110 [in RtlRaiseException, called from guest"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("fault"), std::string::npos) << r.err;
    }
}

TEST_F(Seh, ReportReadsAChainThatLeadsIntoUnmappedMemoryWithoutFaulting) {
    Shared* s = fresh_shared();
    s->frames = 1;
    s->disposition[0] = 1;
    const ChildResult r = run_in_child([] {
        init_runtime();
        GuestContext ctx{};
        const uint32_t kpcr = galloc(16), frame = galloc(8), stack = galloc(0x1000);
        ctx.fs_base = kpcr;
        ctx.r[ESP] = stack + 0x1000 - 16;
        M32(kpcr) = frame;
        M32(frame) = 0x00006000;  // below the user range: never mapped
        M32(frame + 4) = 0x40100;
        fill_record(shared()->record, kMain, 0);
        kcall(&ctx, "RtlRaiseException", {guest_address_of(shared()->record)});
        return 0;
    });
    EXPECT_EQ(r.code, 74) << r.err;
    EXPECT_EQ(s->calls[0], 1u);
    EXPECT_NE(report_of(r).find("\n  SEH chain (fs:[0]):\n    frame 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" handler f_00040100\n    frame 0x00006000 (not readable guest memory)"), std::string::npos) << r.err;
}

// A record whose next is itself: the raise calls its handler once and stops with the report, and an
// unwind to a frame that is not on such a chain stops with its own; neither goes round for ever.
TEST_F(Seh, ACycleInTheChainEndsTheWalk) {
    for (const bool unwind : {false, true}) {
        SCOPED_TRACE(unwind ? "unwind" : "raise");
        Shared* s = fresh_shared();
        s->frames = 1;
        s->disposition[0] = 1;
        static bool g_unwind;
        g_unwind = unwind;
        const ChildResult r = run_in_child([] {
            alarm(20);  // without the cycle check the walk never ends
            init_runtime();
            GuestContext ctx{};
            const uint32_t kpcr = galloc(16), frame = galloc(8), elsewhere = galloc(8), stack = galloc(0x1000);
            ctx.fs_base = kpcr;
            ctx.r[ESP] = stack + 0x1000 - 16;
            M32(kpcr) = frame;
            M32(frame) = frame;
            M32(frame + 4) = 0x40100;
            fill_record(shared()->record, kMain, 0);
            if (g_unwind) kcall(&ctx, "RtlUnwind", {elsewhere, 0x12340, 0, 0x77});
            else kcall(&ctx, "RtlRaiseException", {guest_address_of(shared()->record)});
            return 0;
        });
        EXPECT_TRUE(r.exited) << "ended by signal " << r.code;
        EXPECT_EQ(r.code, 74) << r.err;
        EXPECT_EQ(s->calls[0], 1u);
        EXPECT_EQ(report_of(r).rfind(unwind ? "RtlUnwind: the target frame is not on the chain"
                                             : "RtlRaiseException: unhandled exception",
                                    0),
                  0u)
            << r.err;
    }
}

TEST_F(Seh, KeBugCheckStopsWithItsCode) {
    const ChildResult r = run_in_child([] {
        HostCaller host;
        host.call("KeBugCheck", {0xDEADBEEF});
        return 0;
    });
    EXPECT_EQ(r.code, 74);
    EXPECT_EQ(report_of(r).rfind("KeBugCheck(0xdeadbeef): the game stopped the system [in KeBugCheck", 0), 0u) << r.err;
}

// The first 20 raises of a process are logged, later ones only dispatched. The count is per process, so
// this runs in a fresh copy of the test program.
TEST_F(Seh, TheTwentyFirstRaiseIsDispatchedButNotLogged) {
    if (const char* log_path = std::getenv("ZR4_SEH_TEST_LOG")) {
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(log_path, error)) << error;
        Shared* s = shared();
        s->frames = 1;
        s->raises = 25;
        ASSERT_TRUE(start_and_join(0x40000));
        EXPECT_EQ(s->calls[0], 25u);
        return;
    }
    const std::string log = ::testing::TempDir() + "seh_raise_count.log";
    const ChildResult r = run_program({"/proc/self/exe", "--gtest_filter=Seh.TheTwentyFirstRaiseIsDispatchedButNotLogged"},
                                      {"ZR4_SEH_TEST_LOG=" + log});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::ifstream in(log);
    std::string line;
    std::vector<std::string> logged;
    while (std::getline(in, line))
        if (line.find(": dispatching") != std::string::npos) logged.push_back(line);
    ASSERT_EQ(logged.size(), 20u);
    EXPECT_NE(logged.front().find("exception 0xe0001234 raised from 0x"), std::string::npos) << logged.front();
    EXPECT_NE(logged.back().find("exception 0xe0001247 raised from 0x"), std::string::npos) << logged.back();
}

}  // namespace
