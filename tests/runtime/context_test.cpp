// The guest's floating-point state across kernel calls, checked on the real host unit.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <xmmintrin.h>

#include "zr4rt/context.hpp"

namespace {

using zr4rt::kernel::CallFrame;

uint16_t fcw() {
    uint16_t cw;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
uint16_t fsw() {
    uint16_t sw;
    asm volatile("fnstsw %0" : "=m"(sw));
    return sw;
}
void set_fcw(uint16_t cw) { asm volatile("fldcw %0" : : "m"(cw)); }

// x87 division by zero with the exception masked: sets ZE (bit 2) and leaves the stack empty.
void raise_x87_zero_divide() {
    asm volatile("fld1\n\tfldz\n\tfdivrp\n\tfstp %%st(0)" ::: "st");
}
// Runtime code doing ordinary long double arithmetic: 1/3 is inexact and sets PE (bit 5).
long double runtime_arithmetic() {
    volatile long double a = 1.0L, b = 3.0L;
    return a / b;
}

constexpr uint16_t kGuestFcw = 0x027F;
constexpr uint32_t kGuestMxcsr = 0x3FA0;  // round down, PE flag set

class GuestFpTest : public ::testing::Test {
protected:
    // The state generated code would leave in the unit: its own control word, one exception flag.
    void SetUp() override {
        asm volatile("fninit");
        set_fcw(kGuestFcw);
        raise_x87_zero_divide();
        _mm_setcsr(kGuestMxcsr);
        guest_fsw = fsw();
        ASSERT_EQ(guest_fsw & 0x3F, 0x04);
    }
    void TearDown() override { zr4rt::fp::end_thread(); }
    uint16_t guest_fsw = 0;
};

TEST_F(GuestFpTest, KernelCallRunsInTheRuntimeStateAndRestoresTheGuestExactly) {
    CallFrame frame;
    zr4rt::kernel::enter_frame(frame);
    EXPECT_EQ(zr4rt::kernel::current_frame(), &frame);
    EXPECT_EQ(fcw(), zr4rt::kRuntimeFcw);
    EXPECT_EQ(_mm_getcsr(), zr4rt::kRuntimeMxcsr);
    EXPECT_EQ(frame.fcw, kGuestFcw);
    EXPECT_EQ(frame.fsw, guest_fsw);
    EXPECT_EQ(frame.mxcsr, kGuestMxcsr);

    EXPECT_GT(runtime_arithmetic(), 0.3L);
    EXPECT_NE(fsw(), guest_fsw) << "the handler's arithmetic left its own flags";

    zr4rt::kernel::leave_frame(frame);
    EXPECT_TRUE(frame.env_saved) << "a changed status word needs the full environment";
    EXPECT_EQ(fcw(), kGuestFcw);
    EXPECT_EQ(fsw(), guest_fsw);
    EXPECT_EQ(_mm_getcsr(), kGuestMxcsr);
    EXPECT_EQ(zr4rt::kernel::current_frame(), nullptr);
}

TEST_F(GuestFpTest, QuietKernelCallRestoresOnlyTheControlWords) {
    CallFrame frame;
    zr4rt::kernel::enter_frame(frame);
    volatile int integer_work = 6 * 7;
    (void)integer_work;
    zr4rt::kernel::leave_frame(frame);
    EXPECT_FALSE(frame.env_saved);
    EXPECT_EQ(fcw(), kGuestFcw);
    EXPECT_EQ(fsw(), guest_fsw);
    EXPECT_EQ(_mm_getcsr(), kGuestMxcsr);
}

TEST_F(GuestFpTest, GuestCodeCalledFromAKernelCallSeesAndLeavesItsOwnState) {
    CallFrame outer;
    zr4rt::kernel::enter_frame(outer);
    runtime_arithmetic();

    zr4rt::fp::enter_guest_from_frame(outer);
    EXPECT_EQ(fcw(), kGuestFcw);
    EXPECT_EQ(fsw(), guest_fsw);
    EXPECT_EQ(_mm_getcsr(), kGuestMxcsr);
    // The callback changes the rounding mode and raises PE in guest state.
    set_fcw(0x067F);
    runtime_arithmetic();
    _mm_setcsr(0x1F80 | 0x01);
    uint16_t callback_fsw = fsw();
    zr4rt::fp::leave_guest_to_frame(outer);
    EXPECT_EQ(fcw(), zr4rt::kRuntimeFcw);
    EXPECT_EQ(_mm_getcsr(), zr4rt::kRuntimeMxcsr);

    runtime_arithmetic();
    zr4rt::kernel::leave_frame(outer);
    EXPECT_EQ(fcw(), 0x067F) << "the kernel call's exit gives back what the callback left";
    EXPECT_EQ(fsw(), callback_fsw);
    EXPECT_EQ(_mm_getcsr(), 0x1F81u);
}

TEST_F(GuestFpTest, NestedFramesAndUnwindingRestoreEachLevel) {
    try {
        zr4rt::kernel::CallFrameScope outer;
        EXPECT_EQ(zr4rt::kernel::current_frame(), &outer.frame());
        zr4rt::fp::enter_guest_from_frame(outer.frame());
        set_fcw(0x0E7F);  // the guest changes precision and rounding, then calls the kernel again
        {
            zr4rt::kernel::CallFrameScope inner;
            EXPECT_EQ(inner.frame().prev, &outer.frame());
            EXPECT_EQ(inner.frame().fcw, 0x0E7F);
            runtime_arithmetic();
        }
        EXPECT_EQ(fcw(), 0x0E7F);
        zr4rt::fp::leave_guest_to_frame(outer.frame());
        runtime_arithmetic();
        throw std::runtime_error("unwinds through the kernel call");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(zr4rt::kernel::current_frame(), nullptr);
    EXPECT_EQ(fcw(), 0x0E7F);
    EXPECT_EQ(fsw() & 0x3F, guest_fsw & 0x3F);
    EXPECT_EQ(_mm_getcsr(), kGuestMxcsr);
}

TEST(GuestContextTest, NewThreadStartsFromTheDocumentedValues) {
    GuestContext ctx;
    std::memset(&ctx, 0xAB, sizeof ctx);
    zr4rt::reset_guest_context(ctx, 0x80123457, 0x80001000);
    GuestContext expected;
    std::memset(&expected, 0, sizeof expected);
    expected.r[ESP] = 0x80123450;
    expected.eflags = 0x202;
    expected.fcw = 0x27F;
    expected.mxcsr = 0x1F80;
    expected.fs_base = 0x80001000;
    EXPECT_EQ(std::memcmp(&ctx, &expected, sizeof ctx), 0);

    // Guest code started outside a kernel call gets a clean unit with the context's words.
    zr4rt::fp::enter_guest(ctx);
    EXPECT_EQ(fcw(), 0x27F);
    EXPECT_EQ(_mm_getcsr(), 0x1F80u);
    EXPECT_EQ(fsw(), 0);
    zr4rt::fp::runtime_state();
    EXPECT_EQ(fcw(), zr4rt::kRuntimeFcw);
}

}  // namespace
