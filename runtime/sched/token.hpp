// The execution token: the one lock that lets a single guest thread at a time run guest code or touch
// guest-visible kernel state. The guest was written for one processor; every guest thread runs on its own
// host thread, and the token serialises them first-come-first-served, with quantum-based preemption at
// safepoints.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "zr4rt/guest.h"

namespace zr4rt::token {

// Per-thread token and interrupt state. It is the first part of every guest thread record, so the field
// order matters to the code that lays those records out.
struct ThreadState {
  uint8_t in_runtime = 1;          // 1 while runtime code (not generated code) runs on this thread
  uint8_t holding = 0;             // this thread holds the token
  uint8_t yield_pending = 0;       // a yield was due while it could not be taken
  uint8_t irql = 0;                // mirror of the guest interrupt level
  uint8_t interrupts_enabled = 1;  // mirror of the guest interrupt flag
  std::atomic<uint32_t> suspend_count{0};  // also a futex word: a suspended thread sleeps on it
  int64_t acquired_at = 0;                 // monotonic ns when the token was last taken
  std::atomic<int64_t> held_total{0};      // ns held in total; read by the hold-time report
  uint32_t start_address = 0;              // guest start routine, 0xD0C0D0C0 for host-routine threads
  timer_t timer{};
  bool has_timer = false;
};

// Label used for threads that run a host routine rather than a guest start routine.
inline constexpr uint32_t kHostRoutineLabel = 0xD0C0D0C0u;

// Index of the counters behind stats().
enum StatIndex : int { kSafepointYields = 0, kDeferredRequests = 1, kDeferredYieldsDone = 2 };

void acquire();
void release();
bool yield();
uint32_t waiting();
void safepoint(GuestContext* ctx);
void set_quantum_us(uint32_t us);
uint32_t quantum_us();
void set_tick_hook(void (*hook)());
// The installed hook or null; the kernel dispatcher runs it at the start of every kernel call.
void (*tick_hook())();
// Three u64 counters (see StatIndex), updated atomically; read them with atomic loads.
uint64_t* stats();

namespace detail {
// The calling thread's state. Static TLS without a dynamic initialiser, so reading it is one load; the
// preemption signal handler and every runtime entry read it.
extern __thread ThreadState* t_current_state __attribute__((tls_model("initial-exec")));
}  // namespace detail
inline ThreadState* current_state() { return detail::t_current_state; }
GuestContext* current_context();
// The runtime put an EFLAGS image back into the calling thread's context (the end of an exception
// dispatch or of an interrupt serviced on it): the interrupt-flag mirror follows its IF bit, or the thread
// would be preempted inside a CLI section, or never again while PUSHFD reads interrupts on.
inline void mirror_interrupt_flag(uint32_t eflags) {
  if (ThreadState* st = current_state()) st->interrupts_enabled = (eflags >> 9) & 1u;
}
// Installs the quantum timer's signal handler, once for the process; thread set-up calls it, so that a
// failure stops the run at boot rather than on the first guest thread.
void install_preemption_handler();
// Registers the calling host thread (quantum timer, participant list); two nulls unregister it.
void register_thread(ThreadState* state, GuestContext* ctx);
// The end of the outermost runtime entry: performs a deferred yield when it is allowed now.
void run_deferred_yield(ThreadState* state);
// The periodic scheduling report (only with ZR4_SCHED_LOG set).
void log_hold_times();

// Discipline checks. Waiting for the token while holding a runtime lock inverts the lock order (the token
// always comes first) and deadlocks; sleeping while holding the token stalls every other guest thread.
// Runtime mutexes report themselves through RuntimeMutex, blocking code through note_blocking. The checks
// are on by default in builds without NDEBUG, in any build with ZR4_SCHED_CHECKS=1, and can be switched
// at run time; a violation ends the run with fatal 74 naming what happened.
void set_checks(bool on);
bool checks_enabled();
// Called by runtime code right before it blocks (a futex wait, a sleep, a condition wait).
void note_blocking(const char* what);
// Number of RuntimeMutex locks the calling thread holds.
int runtime_locks_held();

// The exit of a token-released scope: takes the token back when this scope gave it up.
void reacquire_if_released(bool released_here);

// Gives up the execution token for a blocking stretch when the calling thread is registered and holds it,
// and takes it back on every way out, exceptions included.
class ReleasedScope {
 public:
  ReleasedScope();
  ~ReleasedScope() { reacquire_if_released(released_); }
  ReleasedScope(const ReleasedScope&) = delete;
  ReleasedScope& operator=(const ReleasedScope&) = delete;
  bool released() const { return released_; }

 private:
  bool released_ = false;
};

// A std::mutex that the token's checks can see. Every runtime unit's own mutex should be one of these.
class RuntimeMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex m_;
};

}  // namespace zr4rt::token
