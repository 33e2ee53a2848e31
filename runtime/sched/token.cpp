// The execution token: a FIFO ticket lock over two futex words, with per-thread quantum timers that mark
// the running context for preemption, and the safepoint that decides when a thread gives the token away.
#include "sched/token.hpp"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "zr4rt/log.hpp"

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace zr4rt::token {

__thread ThreadState* detail::t_current_state __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// `serving` is the ticket allowed to run, `next` the next ticket to hand out. They live on separate cache
// lines: waiters spin-read `serving` in the kernel's futex path while newcomers bump `next`.
alignas(64) std::atomic<uint32_t> g_serving{0};
alignas(64) std::atomic<uint32_t> g_next{0};

std::atomic<uint32_t> g_quantum_us{2000};
std::atomic<void (*)()> g_tick_hook{nullptr};
uint64_t g_stats[3] = {0, 0, 0};

// The signal handler reads the context through this slot, so it must be in static TLS: a dynamic TLS
// access may allocate on first use, which a signal handler must not do.
__attribute__((tls_model("initial-exec"))) thread_local GuestContext* t_context = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local int t_runtime_locks = 0;

// On by default where assertions are on; "ZR4_SCHED_CHECKS" (read once, at load) switches them on in any
// build when it is set to a value that is not empty and does not begin with "0".
bool checks_from_environment() {
#ifdef NDEBUG
  bool on = false;
#else
  bool on = true;
#endif
  if (const char* v = std::getenv("ZR4_SCHED_CHECKS"); v != nullptr && v[0] != '\0') on = v[0] != '0';
  return on;
}
std::atomic<bool> g_checks{checks_from_environment()};

std::mutex g_participants_mutex;  // a leaf: nothing else is taken under it
std::vector<ThreadState*>& participants() {
  static auto* list = new std::vector<ThreadState*>();  // never destroyed: threads outlive static teardown
  return *list;
}
std::unordered_map<ThreadState*, int64_t>& previous_totals() {
  static auto* map = new std::unordered_map<ThreadState*, int64_t>();
  return *map;
}

std::once_flag g_signal_once;

inline uint32_t* futex_word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, 0x7FFFFFFF, nullptr, nullptr, 0);
}

inline int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void count(StatIndex which) { __atomic_fetch_add(&g_stats[which], 1, __ATOMIC_RELAXED); }

void check_failed(const char* text) {
  zr4rt::fatal(74, std::string("sched: token check failed: ") + text);
}

void check_may_wait_for_token() {
  if (!g_checks.load(std::memory_order_relaxed)) return;
  if (t_runtime_locks != 0)
    check_failed("waiting for the execution token while holding a runtime lock (the token comes first)");
  if (detail::t_current_state != nullptr && detail::t_current_state->holding)
    check_failed("waiting for the execution token while already holding it");
}

void wait_for_ticket(uint32_t ticket) {
  for (;;) {
    uint32_t s = g_serving.load(std::memory_order_acquire);
    if (s == ticket) return;
    futex_wait(g_serving, s);
  }
}

// Gives up the ticket being served without touching any per-thread state.
void pass_on() {
  uint32_t now_serving = g_serving.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (g_next.load(std::memory_order_acquire) != now_serving) futex_wake_all(g_serving);
}

void arm_timer(ThreadState* st) {
  if (!st->has_timer) return;
  uint32_t q = g_quantum_us.load(std::memory_order_relaxed);
  itimerspec spec{};
  spec.it_value.tv_sec = q / 1000000;
  spec.it_value.tv_nsec = static_cast<long>(q % 1000000) * 1000;
  spec.it_interval = spec.it_value;
  timer_settime(st->timer, 0, &spec, nullptr);
}

void disarm_timer(ThreadState* st) {
  if (!st->has_timer) return;
  itimerspec spec{};
  timer_settime(st->timer, 0, &spec, nullptr);
}

// Steps that follow every token acquisition on a registered thread.
void on_acquire(ThreadState* st) {
  // A suspended thread must not run guest code: hand the token straight back and sleep until resumed.
  while (st->suspend_count.load(std::memory_order_acquire) != 0) {
    pass_on();
    for (;;) {
      uint32_t c = st->suspend_count.load(std::memory_order_acquire);
      if (c == 0) break;
      futex_wait(st->suspend_count, c);
    }
    uint32_t ticket = g_next.fetch_add(1, std::memory_order_acq_rel);
    wait_for_ticket(ticket);
  }
  st->yield_pending = 0;
  // holding and acquired_at are also read by the hold-time report on another thread.
  __atomic_store_n(&st->acquired_at, now_ns(), __ATOMIC_RELAXED);
  if (t_context != nullptr) t_context->preempt = 0;
  __atomic_store_n(&st->holding, uint8_t{1}, __ATOMIC_RELAXED);
  arm_timer(st);
}

// The part of giving up the token that touches the caller's own state.
void stop_holding(ThreadState* st) {
  if (st->holding) st->held_total.fetch_add(now_ns() - st->acquired_at, std::memory_order_relaxed);
  __atomic_store_n(&st->holding, uint8_t{0}, __ATOMIC_RELAXED);
  disarm_timer(st);
}

void preempt_signal(int, siginfo_t*, void*) {
  GuestContext* ctx = t_context;
  if (ctx != nullptr) ctx->preempt = 1;
}

void install_signal_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = preempt_signal;
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  // The profiler's sample and the state dump's signal read where the thread was. Pending together with this
  // one (a thread the host took off the processor past its quantum, or expiries that fall on the host's ticks),
  // they would be delivered on top of this handler's frame and name its first instruction for the code it
  // interrupted; held while it runs, they come once it returns, on the guest's own code.
  sigaddset(&sa.sa_mask, SIGPROF);
  sigaddset(&sa.sa_mask, SIGRTMIN + 2);
  if (sigaction(SIGRTMIN + 1, &sa, nullptr) != 0)
    zr4rt::fatal(74, std::string("sigaction(SIGRTMIN+1) failed: ") + std::strerror(errno));
}

bool sched_log_enabled() {
  static const bool on = std::getenv("ZR4_SCHED_LOG") != nullptr;
  return on;
}

}  // namespace

void acquire() {
  check_may_wait_for_token();
  uint32_t ticket = g_next.fetch_add(1, std::memory_order_acq_rel);
  wait_for_ticket(ticket);
  if (detail::t_current_state != nullptr) on_acquire(detail::t_current_state);
}

void release() {
  if (detail::t_current_state != nullptr) stop_holding(detail::t_current_state);
  pass_on();
}

bool yield() {
  ThreadState* st = detail::t_current_state;
  if (st == nullptr || !st->holding) return false;
  uint32_t s = g_serving.load(std::memory_order_acquire);
  uint32_t n = g_next.load(std::memory_order_acquire);
  if (n == s || n == s + 1) return false;
  stop_holding(st);
  // Queue up before letting the next one in, so the caller lands behind every thread already waiting.
  uint32_t ticket = g_next.fetch_add(1, std::memory_order_acq_rel);
  pass_on();
  wait_for_ticket(ticket);
  on_acquire(st);
  return true;
}

uint32_t waiting() {
  uint32_t s = g_serving.load(std::memory_order_acquire);
  uint32_t n = g_next.load(std::memory_order_acquire);
  return n == s ? 0 : n - s - 1;
}

void safepoint(GuestContext* ctx) {
  ctx->preempt = 0;
  if (auto hook = g_tick_hook.load(std::memory_order_acquire)) hook();
  ThreadState* st = detail::t_current_state;
  if (st == nullptr || !st->holding) return;
  if (st->yield_pending && st->irql < 2 && st->interrupts_enabled) {
    st->yield_pending = 0;
    if (yield()) count(kDeferredYieldsDone);
    return;
  }
  // Both tests only decide whether to go on; the cheaper one (two loads) goes first so that a thread
  // running alone never reads the clock.
  if (waiting() == 0) return;
  int64_t half_quantum = static_cast<int64_t>(g_quantum_us.load(std::memory_order_relaxed)) * 500;
  if (now_ns() - st->acquired_at < half_quantum) return;
  if (st->irql < 2 && st->interrupts_enabled) {
    count(kSafepointYields);
    yield();
  } else {
    count(kDeferredRequests);
    st->yield_pending = 1;
  }
}

void set_quantum_us(uint32_t us) { g_quantum_us.store(us == 0 ? 1 : us, std::memory_order_relaxed); }
uint32_t quantum_us() { return g_quantum_us.load(std::memory_order_relaxed); }
void set_tick_hook(void (*hook)()) { g_tick_hook.store(hook, std::memory_order_release); }
void (*tick_hook())() { return g_tick_hook.load(std::memory_order_acquire); }
uint64_t* stats() { return g_stats; }

GuestContext* current_context() { return t_context; }

void install_preemption_handler() { std::call_once(g_signal_once, install_signal_handler); }

void register_thread(ThreadState* state, GuestContext* ctx) {
  if (state == nullptr) {
    ThreadState* st = detail::t_current_state;
    if (st != nullptr) {
      {
        std::lock_guard<std::mutex> lock(g_participants_mutex);
        auto& list = participants();
        list.erase(std::remove(list.begin(), list.end(), st), list.end());
        previous_totals().erase(st);
      }
      // The dump thread reads the flag and the timer without a lock: the flag goes before the timer does.
      if (st->has_timer) {
        __atomic_store_n(&st->has_timer, false, __ATOMIC_RELEASE);
        timer_delete(st->timer);
      }
    }
    detail::t_current_state = nullptr;
    t_context = nullptr;
    return;
  }
  install_preemption_handler();
  sigevent sev;
  std::memset(&sev, 0, sizeof sev);
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = SIGRTMIN + 1;
  sev.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
  if (timer_create(CLOCK_MONOTONIC, &sev, &state->timer) != 0)
    zr4rt::fatal(74, std::string("timer_create for a guest thread failed: ") + std::strerror(errno));
  __atomic_store_n(&state->has_timer, true, __ATOMIC_RELEASE);  // publishes the timer to the dump thread
  {
    std::lock_guard<std::mutex> lock(g_participants_mutex);
    participants().push_back(state);
  }
  t_context = ctx;
  detail::t_current_state = state;
}

void run_deferred_yield(ThreadState* st) {
  if (st->yield_pending && st->holding && st->irql < 2 && st->interrupts_enabled) {
    st->yield_pending = 0;
    if (yield()) count(kDeferredYieldsDone);
  }
  st->in_runtime = 0;
}

void log_hold_times() {
  if (!sched_log_enabled()) return;
  std::string text = "sched: token held (ms) by start routine:";
  {
    std::lock_guard<std::mutex> lock(g_participants_mutex);
    int64_t now = now_ns();
    auto& previous = previous_totals();
    for (ThreadState* st : participants()) {
      int64_t total = st->held_total.load(std::memory_order_relaxed);
      // Only the owner writes these two; a torn view costs one report line at most.
      if (__atomic_load_n(&st->holding, __ATOMIC_RELAXED))
        total += now - __atomic_load_n(&st->acquired_at, __ATOMIC_RELAXED);
      int64_t& before = previous[st];
      char item[40];
      std::snprintf(item, sizeof item, " %08x=%lld", st->start_address,
                    static_cast<long long>((total - before) / 1000000));
      before = total;
      text += item;
    }
  }
  zr4rt::log("%s", text.c_str());
}

void set_checks(bool on) { g_checks.store(on, std::memory_order_relaxed); }
bool checks_enabled() { return g_checks.load(std::memory_order_relaxed); }

void note_blocking(const char* what) {
  if (!g_checks.load(std::memory_order_relaxed)) return;
  if (detail::t_current_state != nullptr && detail::t_current_state->holding)
    check_failed((std::string("blocking (") + what + ") while holding the execution token").c_str());
}

int runtime_locks_held() { return t_runtime_locks; }

ReleasedScope::ReleasedScope() {
  ThreadState* st = current_state();
  if (st != nullptr && st->holding) {
    release();
    released_ = true;
  }
}

void reacquire_if_released(bool released_here) {
  if (released_here) acquire();
}

void RuntimeMutex::lock() {
  m_.lock();
  ++t_runtime_locks;
}

void RuntimeMutex::unlock() {
  --t_runtime_locks;
  m_.unlock();
}

bool RuntimeMutex::try_lock() {
  if (!m_.try_lock()) return false;
  ++t_runtime_locks;
  return true;
}

}  // namespace zr4rt::token
