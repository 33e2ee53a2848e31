// The execution token under real host threads: exclusion, progress under preemption, ticket order,
// suspension, deferred yields and the discipline checks. Nothing here measures time; a broken hand-off
// shows up as a wrong count or as a hang that the test's timeout ends.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sched/clock.hpp"
#include "sched/token.hpp"
#include "zr4rt/log.hpp"

namespace token = zr4rt::token;

namespace {

// One guest thread's records as the thread unit lays them out: token state first, then the context.
struct Participant {
  token::ThreadState state;
  alignas(16) GuestContext ctx{};
};

// Registers the calling thread for the lifetime of the object.
class Registered {
 public:
  explicit Registered(Participant& p) { token::register_thread(&p.state, &p.ctx); }
  ~Registered() { token::register_thread(nullptr, nullptr); }
};

// What the thread unit's resume does: drop the count and wake the sleeper.
void resume(Participant& p) {
  p.state.suspend_count.store(0, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&p.state.suspend_count), FUTEX_WAKE_PRIVATE, 0x7FFFFFFF,
          nullptr, nullptr, 0);
}

void wait_until_waiting(uint32_t n) {
  while (token::waiting() != n) std::this_thread::yield();
}

uint64_t stat(int which) { return __atomic_load_n(&token::stats()[which], __ATOMIC_RELAXED); }

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token::set_checks(true);
    token::set_quantum_us(2000);
    token::set_tick_hook(nullptr);
  }
  void TearDown() override { token::set_quantum_us(2000); }
};

// Eight threads hammer one plain counter; they switch only where generated code would (a safepoint after
// the quantum timer marked the context), and some drop and retake the token as blocking calls do. Any
// overlap loses increments, and ThreadSanitizer sees it as a race.
TEST_F(TokenTest, PreemptedThreadsKeepAnExactPlainCount) {
  constexpr int kThreads = 8;
  constexpr uint64_t kIterations = 200000;
  token::set_quantum_us(20);
  std::atomic<int> ready{0};
  uint64_t counter = 0;
  int inside = 0;
  int overlaps = 0;
  std::vector<std::unique_ptr<Participant>> parts;
  for (int i = 0; i < kThreads; ++i) parts.push_back(std::make_unique<Participant>());
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Participant& p = *parts[i];
      Registered reg(p);
      // Everyone queues at about the same moment, so the work really overlaps.
      ready.fetch_add(1);
      while (ready.load() != kThreads) std::this_thread::yield();
      token::acquire();
      for (uint64_t k = 0; k < kIterations; ++k) {
        if (inside++ != 0) ++overlaps;
        counter = counter + 1;
        --inside;
        // Generated code reaches a safepoint when the timer marked the context. ThreadSanitizer holds
        // signals back until the thread enters an intercepted call, so safepoints also come regularly.
        if (p.ctx.preempt || (k & 255) == 0) token::safepoint(&p.ctx);
        if (i % 2 == 1 && k % 5000 == 4999) {  // a blocking call: give the token up and queue again
          token::release();
          token::acquire();
        }
      }
      token::release();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kIterations);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(token::waiting(), 0u);
}

// No thread may finish until every thread has done its share, so a holder that never lets go at a
// safepoint, or a waiter that is never served, hangs here.
TEST_F(TokenTest, EveryPreemptedThreadProgresses) {
  constexpr int kThreads = 8;
  constexpr uint64_t kShare = 2000;
  token::set_quantum_us(50);
  uint64_t done[kThreads] = {};
  int switches = 0;
  int last = -1;
  uint64_t yields_before = stat(token::kSafepointYields);
  std::vector<std::unique_ptr<Participant>> parts;
  for (int i = 0; i < kThreads; ++i) parts.push_back(std::make_unique<Participant>());
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Participant& p = *parts[i];
      Registered reg(p);
      token::acquire();
      for (;;) {
        if (last != i) {
          last = i;
          ++switches;
        }
        ++done[i];
        bool all = true;
        for (int j = 0; j < kThreads; ++j) all = all && done[j] >= kShare;
        if (all) break;
        if (p.ctx.preempt || (done[i] & 255) == 0) token::safepoint(&p.ctx);
      }
      token::release();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_GE(done[i], kShare) << "thread " << i;
  EXPECT_GE(switches, kThreads);
  // Nobody released the token before the end, so every switch was a safepoint yield.
  EXPECT_GE(stat(token::kSafepointYields), yields_before + kThreads - 1);
}

// Four threads queued in a known order yield in turn: the sequence of holders is strictly round-robin,
// because a yielding thread queues behind everyone already waiting.
TEST_F(TokenTest, YieldQueuesBehindEveryWaiterInTicketOrder) {
  constexpr int kRounds = 200;
  std::vector<int> order;  // written only by the token holder
  Participant a;
  Registered reg(a);
  token::acquire();
  EXPECT_FALSE(token::yield()) << "nobody waits yet";
  EXPECT_EQ(token::waiting(), 0u);

  std::vector<std::unique_ptr<Participant>> parts;
  std::vector<std::thread> threads;
  for (int id = 1; id <= 3; ++id) {
    parts.push_back(std::make_unique<Participant>());
    Participant* p = parts.back().get();
    threads.emplace_back([&order, p, id] {
      Registered r(*p);
      token::acquire();
      for (int k = 0; k < kRounds; ++k) {
        order.push_back(id);
        token::yield();
      }
      token::release();
    });
    wait_until_waiting(static_cast<uint32_t>(id));  // fixes the ticket order 1, 2, 3
  }
  for (int k = 0; k < kRounds; ++k) {
    order.push_back(0);
    EXPECT_TRUE(token::yield());
  }
  token::release();
  for (auto& t : threads) t.join();

  ASSERT_EQ(order.size(), 4u * kRounds);
  for (size_t k = 0; k < order.size(); ++k) ASSERT_EQ(order[k], static_cast<int>(k % 4)) << "position " << k;
}

// With three threads waiting, one yield lets each of them run once, in ticket order, before the caller.
TEST_F(TokenTest, YieldReturnsAfterAllThreeWaitersRan) {
  std::vector<int> ran;
  Participant a;
  Registered reg(a);
  token::acquire();
  std::vector<std::thread> threads;
  for (int id = 1; id <= 3; ++id) {
    threads.emplace_back([&ran, id] {
      token::acquire();  // unregistered host threads get the bare ticket lock
      ran.push_back(id);
      token::release();
    });
    wait_until_waiting(static_cast<uint32_t>(id));
  }
  EXPECT_TRUE(token::yield());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(a.state.holding, 1);
  token::release();
  for (auto& t : threads) t.join();
}

// A suspended thread that reaches the token hands it straight back and sleeps; others keep running
// until it is resumed.
TEST_F(TokenTest, SuspendedThreadStaysParkedUntilResumed) {
  Participant main_part;
  Registered reg(main_part);
  token::acquire();

  Participant sleeper;
  sleeper.state.suspend_count.store(1);
  bool sleeper_ran = false;  // written under the token
  std::thread s([&] {
    Registered r(sleeper);
    token::acquire();
    sleeper_ran = true;
    token::release();
  });
  wait_until_waiting(1);

  // Two more threads take and give back the token many times while the sleeper is parked.
  uint64_t turns = 0;
  std::vector<std::thread> others;
  for (int i = 0; i < 2; ++i) {
    others.emplace_back([&] {
      Participant p;
      Registered r(p);
      for (int k = 0; k < 2000; ++k) {
        token::acquire();
        ++turns;
        EXPECT_FALSE(sleeper_ran);
        token::release();
      }
    });
  }
  token::release();
  for (auto& t : others) t.join();
  token::acquire();
  EXPECT_EQ(turns, 4000u);
  EXPECT_FALSE(sleeper_ran);
  EXPECT_EQ(sleeper.state.holding, 0);
  token::release();

  resume(sleeper);
  s.join();
  token::acquire();
  EXPECT_TRUE(sleeper_ran);
  token::release();
}

TEST_F(TokenTest, ZeroQuantumIsOneMicrosecond) {
  token::set_quantum_us(0);
  EXPECT_EQ(token::quantum_us(), 1u);
  token::set_quantum_us(7);
  EXPECT_EQ(token::quantum_us(), 7u);
}

TEST_F(TokenTest, AloneNeverYieldsAtASafepoint) {
  token::set_quantum_us(20);
  Participant p;
  Registered reg(p);
  token::acquire();
  uint64_t yields = stat(token::kSafepointYields), deferred = stat(token::kDeferredRequests);
  // Keep reaching safepoints well past several quanta.
  const uint64_t until = zr4rt::clock::mono_ns() + 200000;
  while (zr4rt::clock::mono_ns() < until) {
    p.ctx.preempt = 1;
    token::safepoint(&p.ctx);
  }
  EXPECT_EQ(token::waiting(), 0u);
  EXPECT_FALSE(token::yield());
  EXPECT_EQ(stat(token::kSafepointYields), yields);
  EXPECT_EQ(stat(token::kDeferredRequests), deferred);
  EXPECT_EQ(p.state.yield_pending, 0);
  token::release();
}

int g_hook_calls = 0;
void count_hook() { ++g_hook_calls; }

TEST_F(TokenTest, SafepointRunsTheTickHookEvenWithoutState) {
  alignas(16) GuestContext ctx{};
  ctx.preempt = 1;
  g_hook_calls = 0;
  token::set_tick_hook(count_hook);
  token::safepoint(&ctx);
  token::set_tick_hook(nullptr);
  token::safepoint(&ctx);
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(ctx.preempt, 0u);
}

// The quantum timer of a registered holder marks its context, and releasing the token stops it.
TEST_F(TokenTest, QuantumTimerMarksTheHolderContext) {
  token::set_quantum_us(100);
  Participant p;
  Registered reg(p);
  token::acquire();
  while (p.ctx.preempt == 0) usleep(10);  // a sleep also lets ThreadSanitizer deliver the signal
  token::release();
  p.ctx.preempt = 0;
  token::acquire();
  EXPECT_EQ(p.ctx.preempt, 0u) << "taking the token clears a stale mark";
  token::release();
}

struct DeferCase {
  const char* name;
  uint8_t irql;
  uint8_t interrupts_enabled;
  bool yields_at_once;
};

void PrintTo(const DeferCase& c, std::ostream* os) { *os << c.name; }

class DeferredYieldTest : public TokenTest, public ::testing::WithParamInterface<DeferCase> {};

// A quantum that ran out where the guest cannot be interrupted is only recorded; the yield comes at the
// first safepoint after the level drops and interrupts are on again.
TEST_P(DeferredYieldTest, SafepointDefersUntilTheGuestMayBeInterrupted) {
  const DeferCase& c = GetParam();
  token::set_quantum_us(20);
  Participant p;
  Registered reg(p);
  token::acquire();
  bool other_ran = false;
  std::thread other([&] {
    token::acquire();
    other_ran = true;
    token::release();
  });
  wait_until_waiting(1);
  p.state.irql = c.irql;
  p.state.interrupts_enabled = c.interrupts_enabled;
  uint64_t yields = stat(token::kSafepointYields), deferred = stat(token::kDeferredRequests),
           done = stat(token::kDeferredYieldsDone);
  // Safepoints keep coming until half a quantum has passed.
  while (stat(token::kSafepointYields) == yields && stat(token::kDeferredRequests) == deferred)
    token::safepoint(&p.ctx);
  if (c.yields_at_once) {
    EXPECT_TRUE(other_ran);
    EXPECT_EQ(p.state.yield_pending, 0);
  } else {
    EXPECT_FALSE(other_ran);
    EXPECT_EQ(p.state.yield_pending, 1);
    EXPECT_EQ(stat(token::kDeferredRequests), deferred + 1);
    token::safepoint(&p.ctx);  // still not allowed: nothing happens
    EXPECT_FALSE(other_ran);
    p.state.irql = 0;
    p.state.interrupts_enabled = 1;
    token::safepoint(&p.ctx);
    EXPECT_TRUE(other_ran);
    EXPECT_EQ(p.state.yield_pending, 0);
    EXPECT_EQ(stat(token::kDeferredYieldsDone), done + 1);
  }
  token::release();
  other.join();
}

INSTANTIATE_TEST_SUITE_P(Cases, DeferredYieldTest,
                         ::testing::Values(DeferCase{"passive", 0, 1, true}, DeferCase{"apc", 1, 1, true},
                                           DeferCase{"dispatch", 2, 1, false},
                                           DeferCase{"device", 5, 1, false},
                                           DeferCase{"cli", 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenTest, OutermostEntryEndPerformsTheDeferredYield) {
  Participant p;
  Registered reg(p);
  token::acquire();
  bool other_ran = false;
  std::thread other([&] {
    token::acquire();
    other_ran = true;
    token::release();
  });
  wait_until_waiting(1);
  uint64_t done = stat(token::kDeferredYieldsDone);

  p.state.in_runtime = 1;
  p.state.yield_pending = 1;
  p.state.irql = 2;
  token::run_deferred_yield(&p.state);  // still at dispatch level: kept for later
  EXPECT_FALSE(other_ran);
  EXPECT_EQ(p.state.yield_pending, 1);
  EXPECT_EQ(p.state.in_runtime, 0);

  p.state.in_runtime = 1;
  p.state.irql = 0;
  token::run_deferred_yield(&p.state);
  EXPECT_TRUE(other_ran);
  EXPECT_EQ(p.state.yield_pending, 0);
  EXPECT_EQ(p.state.in_runtime, 0);
  EXPECT_EQ(stat(token::kDeferredYieldsDone), done + 1);
  token::release();
  other.join();
}

using TokenDeathTest = TokenTest;

TEST_F(TokenDeathTest, WaitingForTheTokenUnderARuntimeLockIsCaught) {
  token::RuntimeMutex m;
  EXPECT_EXIT(
      {
        token::set_checks(true);
        std::lock_guard<token::RuntimeMutex> lock(m);
        token::acquire();
      },
      ::testing::ExitedWithCode(74), "waiting for the execution token while holding a runtime lock");
}

TEST_F(TokenDeathTest, BlockingWhileHoldingTheTokenIsCaught) {
  EXPECT_EXIT(
      {
        token::set_checks(true);
        Participant p;
        token::register_thread(&p.state, &p.ctx);
        token::acquire();
        token::note_blocking("frame pacing wait");
      },
      ::testing::ExitedWithCode(74), "blocking \\(frame pacing wait\\) while holding the execution token");
}

// The switch is read when the library loads, so each setting gets a freshly started child.
TEST(TokenSwitchDeathTest, ChecksFollowTheEnvironmentSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* value : {"1", "0"}) {
    setenv("ZR4_SCHED_CHECKS", value, 1);
    EXPECT_EXIT(
        _exit(token::checks_enabled() == (value[0] == '1') ? 0 : 1),
        ::testing::ExitedWithCode(0), "")
        << "ZR4_SCHED_CHECKS=" << value;
  }
  unsetenv("ZR4_SCHED_CHECKS");
  GTEST_FLAG_SET(death_test_style, "fast");
}

TEST_F(TokenTest, ChecksStayQuietOnTheRightOrder) {
  Participant p;
  Registered reg(p);
  token::acquire();
  {
    token::RuntimeMutex m;  // the token first, then a runtime lock: the documented order
    std::lock_guard<token::RuntimeMutex> lock(m);
    EXPECT_EQ(token::runtime_locks_held(), 1);
  }
  EXPECT_EQ(token::runtime_locks_held(), 0);
  token::release();
  token::note_blocking("a wait after releasing");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The report goes to the log only with ZR4_SCHED_LOG set; the switch is read once per process, so each
// setting is tried in a child of its own.
TEST_F(TokenDeathTest, HoldTimeReportFollowsTheSwitch) {
  std::string dir = ::testing::TempDir();
  std::string off_log = dir + "/sched_off.log", on_log = dir + "/sched_on.log";
  auto run = [](const char* path, bool on) {
    if (on)
      setenv("ZR4_SCHED_LOG", "1", 1);
    else
      unsetenv("ZR4_SCHED_LOG");
    std::string err;
    if (!zr4rt::log_open(path, err)) _exit(2);
    Participant p;
    p.state.start_address = 0x00012340;
    token::register_thread(&p.state, &p.ctx);
    token::acquire();
    token::release();
    token::log_hold_times();
    zr4rt::log_close();
    _exit(0);
  };
  EXPECT_EXIT(run(off_log.c_str(), false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run(on_log.c_str(), true), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(off_log), "");
  std::string on = read_file(on_log);
  EXPECT_NE(on.find("sched: token held (ms) by start routine: 00012340="), std::string::npos) << on;
}

}  // namespace
