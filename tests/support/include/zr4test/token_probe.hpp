// Whether a guest thread gives the token away at its safepoints: what the scheduler's copy of the
// interrupt flag decides, seen from outside. Needs the runtime's own headers ("sched/token.hpp").
#pragma once

#include <atomic>
#include <thread>

#include "sched/token.hpp"
#include "zr4rt/guest.h"

namespace zr4test {

// Runs safepoints on the calling guest thread (which holds the token) for half a short quantum while
// another thread waits for the token, and answers whether that thread got it. Afterwards interrupts are
// turned on (STI at `sti_eip`) so the waiter gets the token in any case and ends before this returns.
inline bool yields_at_safepoints(GuestContext* ctx, uint32_t sti_eip) {
    namespace token = zr4rt::token;
    const uint32_t quantum = token::quantum_us();
    token::set_quantum_us(20);
    std::atomic<bool> other_ran{false};
    std::thread other([&] {
        token::acquire();
        other_ran = true;
        token::release();
    });
    while (token::waiting() == 0) std::this_thread::yield();
    const uint64_t* stats = token::stats();
    const uint64_t yields = __atomic_load_n(&stats[token::kSafepointYields], __ATOMIC_ACQUIRE);
    const uint64_t deferred = __atomic_load_n(&stats[token::kDeferredRequests], __ATOMIC_ACQUIRE);
    // Safepoints keep coming until half a quantum has passed and the thread either yields or defers.
    while (__atomic_load_n(&stats[token::kSafepointYields], __ATOMIC_ACQUIRE) == yields &&
           __atomic_load_n(&stats[token::kDeferredRequests], __ATOMIC_ACQUIRE) == deferred)
        token::safepoint(ctx);
    const bool yielded = other_ran;
    zr4_privileged(ctx, sti_eip, "Sti");
    while (!other_ran) token::yield();
    other.join();
    token::set_quantum_us(quantum);
    return yielded;
}

}  // namespace zr4test
