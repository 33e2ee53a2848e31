// x87 registers kept in locals across a loop's back edge: tests/lifter/guest/x87loop.S lifted by the built
// tarvex, compiled with clang and with gcc, and run; the same loops run on the processor in 64-bit mode
// (x87_native) are the reference. What each loop records in memory and the whole x87 stack it leaves
// (registers, tags, top, condition codes, stack-fault bits) must be the processor's: through faulting
// passes, a call in the loop whose callee reads and changes the caller's registers, and an exit from the
// middle of the loop. With every safepoint taken, each one must see the stack as the last pass left it.
#include <cstring>
#include <map>

#include "exec_support.h"

using namespace lifter_exec;

extern "C" void x87_native(const void* fn, void* buf, uint32_t n, uint32_t k, void* save);
extern "C" void x87_sum();
extern "C" void x87_split();
extern "C" void x87_overflow();
extern "C" void x87_underflow();
extern "C" void x87_call();
extern "C" void x87_exit();

namespace {

constexpr size_t kBuffer = 1024;

std::map<std::string, uint32_t> x87loop_symbols() { return elf_symbols(ZR4_X87LOOP_GUEST_ELF); }

const Lift& x87loop_lift() {
    static const Lift lift =
        run_lift(ZR4_X87LOOP_GUEST_ISO, scratch("x87loop"), {},
                 guest_profiles(ZR4_X87LOOP_GUEST_ISO, "x87loop").string());
    return lift;
}

// The x87 state as FNSAVE stores it: status word (TOP in bits 11-13), tag word, ST(0)..ST(7).
struct X87State {
    uint32_t top = 0;
    uint32_t valid = 0;  // by data register
    uint32_t fsw = 0;    // condition codes, stack fault, invalid operation
    uint8_t st[8][10] = {};
};

constexpr uint32_t kComparedStatus = 0x4741;  // C3 C2 C1 C0, SF, IE

X87State from_fnsave(const uint8_t* image) {
    X87State s;
    uint16_t sw, tw;
    std::memcpy(&sw, image + 4, 2);
    std::memcpy(&tw, image + 8, 2);
    s.top = sw >> 11 & 7u;
    s.fsw = sw & kComparedStatus;
    for (unsigned p = 0; p < 8; ++p)
        if ((tw >> (2 * p) & 3u) != 3u) s.valid |= 1u << p;
    for (unsigned i = 0; i < 8; ++i)
        if (s.valid >> ((s.top + i) & 7u) & 1u) std::memcpy(s.st[i], image + 28 + 10 * i, 10);
    return s;
}

X87State from_context(uint32_t top, uint32_t valid, uint32_t fsw, const long double* st) {
    X87State s;
    s.top = top & 7u;
    s.valid = valid & 0xFFu;
    s.fsw = fsw & kComparedStatus;
    for (unsigned i = 0; i < 8; ++i)
        if (s.valid >> ((s.top + i) & 7u) & 1u) std::memcpy(s.st[i], &st[(s.top + i) & 7u], 10);
    return s;
}

std::string describe(const X87State& s) {
    std::ostringstream out;
    out << std::hex << "top " << s.top << " valid " << s.valid << " fsw " << s.fsw;
    for (unsigned i = 0; i < 8; ++i) {
        if (!(s.valid >> ((s.top + i) & 7u) & 1u)) continue;
        out << " st" << i << "=";
        for (int b = 9; b >= 0; --b) out << (s.st[i][b] >> 4 & 15) << (s.st[i][b] & 15);
    }
    return out.str();
}

bool same(const X87State& a, const X87State& b) {
    return a.top == b.top && a.valid == b.valid && a.fsw == b.fsw && std::memcmp(a.st, b.st, sizeof a.st) == 0;
}

class X87LoopExec : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(X87LoopExec, LoopsLeaveTheStackTheProcessorLeaves) {
    const std::string compiler = GetParam();
    if (compiler_path(compiler).empty()) GTEST_SKIP() << "no " << compiler;
    const Lift& lift = x87loop_lift();
    ASSERT_EQ(lift.child.exit_code, 0) << lift.child.err;
    const fs::path library = scratch("x87loop_" + compiler + ".so");
    auto failure = build_library(lift.out, compiler_path(compiler),
                                 compiler == "clang" ? clang_flags(lift.out) : gcc_flags(lift.out), library);
    ASSERT_FALSE(failure.has_value()) << *failure;
    ASSERT_EQ(zr4t_open_window(), 0);
    ASSERT_TRUE(load_guest_elf(ZR4_X87LOOP_GUEST_ELF));
    GameLibrary game(library);
    auto symbols = x87loop_symbols();
    const uint32_t buffer = symbols.at("x87_buffer");

    struct Case {
        const char* function;
        void (*native)();
        uint32_t n, k;
    };
    const Case cases[] = {
        {"x87_sum", x87_sum, 0, 0},          {"x87_sum", x87_sum, 1, 0},
        {"x87_sum", x87_sum, 7, 2},          {"x87_sum", x87_sum, 24, 5},
        {"x87_split", x87_split, 6, 3},
        {"x87_overflow", x87_overflow, 3, 1},  // no fault
        {"x87_overflow", x87_overflow, 8, 1},  // a full stack, no fault
        {"x87_overflow", x87_overflow, 9, 1},  // the last pass faults
        {"x87_overflow", x87_overflow, 12, 3},
        {"x87_underflow", x87_underflow, 6, 9},  // c is never freed
        {"x87_underflow", x87_underflow, 6, 2},  // passes 3.. read the freed register
        {"x87_underflow", x87_underflow, 3, 1},
        {"x87_call", x87_call, 1, 1},         {"x87_call", x87_call, 5, 2},
        {"x87_exit", x87_exit, 10, 20},  // the loop's own end
        {"x87_exit", x87_exit, 10, 4},   // the exit in the middle, after five passes
        {"x87_exit", x87_exit, 10, 0},   // the exit on the first pass
    };
    for (const bool watch : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.function) + " n=" + std::to_string(c.n) + " k=" + std::to_string(c.k) +
                         (watch ? " (every safepoint taken)" : ""));
            alignas(16) uint8_t native_buf[kBuffer] = {};
            alignas(16) uint8_t image[512] = {};
            x87_native(reinterpret_cast<const void*>(c.native), native_buf, c.n, c.k, image);
            const X87State expected = from_fnsave(image);

            std::memset(zr4_mem + buffer, 0, kBuffer);
            auto fn = game.find(symbols.at(c.function));
            ASSERT_TRUE(fn);
            GuestContext ctx{};
            ctx.eflags = 0x202;
            ctx.fcw = 0x27F;
            ctx.mxcsr = 0x1F80;
            ctx.preempt = watch ? 1u : 0u;
            uint32_t sp = kStackTop;
            for (uint32_t arg : {c.k, c.n, buffer}) {
                sp -= 4;
                M32(sp) = arg;
            }
            sp -= 4;
            M32(sp) = kReturnSentinel;
            ctx.r[ESP] = sp;
            zr4t_set_table(game.table, game.count);
            zr4t_reset_counters();
            zr4t_watch_safepoints(watch);
            const int rc = zr4t_run(fn, &ctx);
            zr4t_watch_safepoints(0);
            ASSERT_EQ(rc, 0) << zr4t_error();
            EXPECT_EQ(ctx.eip, kReturnSentinel);
            EXPECT_EQ(std::memcmp(zr4_mem + buffer, native_buf, kBuffer), 0) << "memory the loop wrote differs";
            const X87State got = from_context(ctx.x87_top, ctx.x87_valid, ctx.fsw, ctx.st);
            EXPECT_TRUE(same(got, expected)) << "lifted:    " << describe(got) << "\nprocessor: " << describe(expected);

            if (watch && std::string(c.function) == "x87_sum") {
                // The entry, then the loop's head on every pass: ST(0) there is the s the last pass recorded.
                const Zr4tX87Record* records;
                const uint32_t count = zr4t_x87_records(&records);
                ASSERT_EQ(count, 1 + c.n);
                EXPECT_EQ(records[0].valid & 0xFFu, 0u);
                for (uint32_t pass = 1; pass < c.n; ++pass) {
                    const Zr4tX87Record& r = records[1 + pass];
                    const uint8_t* recorded = native_buf + 16 + 16 * (pass - 1);
                    EXPECT_TRUE(r.valid >> (r.top & 7u) & 1u) << "pass " << pass;
                    EXPECT_EQ(std::memcmp(&r.st[r.top & 7u], recorded, 10), 0) << "pass " << pass;
                }
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Compilers, X87LoopExec, ::testing::Values("clang", "gcc"));
