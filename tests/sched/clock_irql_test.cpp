// The clock conversions and the interrupt-level routine with its three export bodies.
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "sched/clock.hpp"
#include "sched/irql.hpp"
#include "sched/token.hpp"

namespace clk = zr4rt::clock;

namespace {

TEST(Clock, TimeStampCounterRunsAtTheGuestProcessorRate) {
  // With 10^9 ns giving 733333333 ticks, the conversion is ns * 733333333 / 10^9, truncated toward
  // zero.
  EXPECT_EQ(clk::tsc_from_ns(1000000000ull), 733333333ull);
  EXPECT_EQ(clk::tsc_from_ns(0), 0ull);
  EXPECT_EQ(clk::tsc_from_ns(3ull), 2ull);  // 2.199..., truncated
  // Ten years of run time: a 64-bit product would have overflowed long before.
  const uint64_t ten_years_s = 10ull * 365 * 24 * 3600;
  // Here ns is about 3.15e17, and times 733333333 that is about 2.3e26, far past 2^64, so the
  // result only matches if the product is kept wider.
  EXPECT_EQ(clk::tsc_from_ns(ten_years_s * 1000000000ull), ten_years_s * 733333333ull);
  // The largest input still gives the exact quotient.
  EXPECT_EQ(clk::tsc_from_ns(~0ull), static_cast<uint64_t>((static_cast<unsigned __int128>(~0ull) * 733333333u) / 1000000000u));
}

TEST(Clock, MonotonicCountAndCounterNeverGoBack) {
  uint64_t prev_ns = clk::mono_ns(), prev_tsc = clk::tsc();
  // Each sample is compared only with the one just before it, so a single step backwards anywhere
  // in the 100000 rounds fails.
  for (int i = 0; i < 100000; ++i) {
    uint64_t ns = clk::mono_ns(), t = clk::tsc();
    ASSERT_GE(ns, prev_ns);
    ASSERT_GE(t, prev_tsc);
    prev_ns = ns;
    prev_tsc = t;
  }
}

int64_t host_100ns_since_1601() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Converts the host's Unix-epoch real time to 100 ns units and adds the gap between 1601 and
  // 1970 in the same units.
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + 116444736000000000LL;
}

TEST(Clock, SystemTimeIsHostTimeSince1601PlusTheOffset) {
  EXPECT_EQ(clk::system_time_from(0, 0, 0), 116444736000000000LL);
  // Worked case: 1 s gives 10000000 units, 250 ns gives 2 (2.5 truncated), and the third argument
  // of 5 is added as it stands.
  EXPECT_EQ(clk::system_time_from(1, 250, 5), 116444736000000000LL + 10000000 + 2 + 5);
  // The bracketing checks below assume the offset starts at zero.
  ASSERT_EQ(clk::system_time_offset(), 0);
  int64_t before = host_100ns_since_1601();
  int64_t now = clk::system_time();
  int64_t after = host_100ns_since_1601();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);

  // 86400 s times 10^7 units per second.
  const int64_t day = 864000000000LL;
  clk::set_system_time_offset(-day);
  EXPECT_EQ(clk::system_time_offset(), -day);
  before = host_100ns_since_1601();
  now = clk::system_time();
  after = host_100ns_since_1601();
  // Reset before the checks, so the shifted offset is never left in place for later tests.
  clk::set_system_time_offset(0);
  EXPECT_LE(before - day, now);
  EXPECT_LE(now, after - day);
}

// The level byte lives in the KPCR at fs_base + 0x24; a small guest buffer stands in for the window.
class Irql : public ::testing::Test {
 protected:
  // Points the global guest memory base at a zeroed 4 KiB buffer, so the level starts at 0 and the
  // KPCR byte sits at 0x200 + 0x24.
  void SetUp() override {
    saved_mem_ = zr4_mem;
    memory_.assign(0x1000, 0);
    zr4_mem = memory_.data();
    ctx_.fs_base = 0x200;
    zr4rt::token::register_thread(&state_, &ctx_);
  }
  // Undoes SetUp so later tests see the real guest memory and no registered thread.
  void TearDown() override {
    zr4rt::irql::set_dpc_work_query(nullptr);
    zr4rt::token::register_thread(nullptr, nullptr);
    zr4_mem = saved_mem_;
  }
  uint8_t level_byte() const { return memory_[0x224]; }

  uint8_t* saved_mem_ = nullptr;
  std::vector<uint8_t> memory_;
  zr4rt::token::ThreadState state_;
  alignas(16) GuestContext ctx_{};
};

TEST_F(Irql, SetIrqlWritesTheKpcrByteAndTheMirror) {
  EXPECT_EQ(zr4rt::set_irql(ctx_, 2), 0);
  EXPECT_EQ(level_byte(), 2);
  EXPECT_EQ(state_.irql, 2);
  EXPECT_EQ(zr4rt::set_irql(ctx_, 1), 2);
  EXPECT_EQ(level_byte(), 1);
  EXPECT_EQ(state_.irql, 1);
}

TEST_F(Irql, RaiseToALowerLevelLowersItAndReturnsThePrevious) {
  zr4rt::set_irql(ctx_, 2);
  // The low byte 0x01 is below the current level 2, so this lowers to 1.
  EXPECT_EQ(zr4rt::irql::raise(ctx_, 0xABCD0001u), 2u);  // only the low byte of ECX counts
  EXPECT_EQ(level_byte(), 1);
  EXPECT_EQ(zr4rt::irql::raise_to_dpc_level(ctx_), 1u);
  EXPECT_EQ(state_.irql, 2);
}

bool work_waiting() { return true; }
bool nothing_waiting() { return false; }

TEST_F(Irql, LowerKeepsEdxEaxAndRequestsAYieldOnlyForPendingDpcWork) {
  struct Case {
    uint8_t to;
    bool (*query)();
    uint8_t pending;
  } cases[] = {{0, work_waiting, 1}, {1, work_waiting, 1}, {2, work_waiting, 0},
               {0, nothing_waiting, 0}, {0, nullptr, 0}};
  for (const Case& c : cases) {
    zr4rt::set_irql(ctx_, 2);
    state_.yield_pending = 0;
    zr4rt::irql::set_dpc_work_query(c.query);
    ctx_.r[EAX] = 0x11223344;
    ctx_.r[EDX] = 0x55667788;
    // The result packs EDX into the high half and EAX into the low half.
    EXPECT_EQ(zr4rt::irql::lower(ctx_, c.to), 0x5566778811223344ull);
    EXPECT_EQ(level_byte(), c.to);
    EXPECT_EQ(state_.yield_pending, c.pending) << "to level " << int(c.to);
  }
}

using IrqlDeathTest = Irql;

TEST_F(IrqlDeathTest, ContextWithoutKpcrStopsWith77) {
  ctx_.fs_base = 0;
  // The message is a regular expression, so the parentheses are escaped.
  EXPECT_EXIT(zr4rt::irql::raise_to_dpc_level(ctx_), ::testing::ExitedWithCode(77),
              "IRQL change on a guest context without a KPCR \\(fs_base = 0\\)");
}

}  // namespace
