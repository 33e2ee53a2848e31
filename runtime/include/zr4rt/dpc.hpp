// Guest interrupts, deferred procedure calls and kernel timers. Device threads raise interrupts; all the
// guest-side work (interrupt service routines, timer expiries, DPC routines) runs on one runtime guest
// thread, the DPC thread, at interrupt level 2 under the execution token. A plain host thread, the timer
// thread, only watches due times and hands expiries to it.
#pragma once

#include <cstdint>

#include "zr4rt/guest.h"

namespace zr4rt::kernel {

// Vectors the devices raise.
inline constexpr uint32_t kVectorGpu = 51;
inline constexpr uint32_t kVectorNetwork = 52;
inline constexpr uint32_t kVectorAudio = 53;
inline constexpr uint32_t kVectorAc97 = 54;

// Offsets of the guest DPC and timer objects.
inline constexpr uint32_t kDpcType = 0, kDpcInserted = 2, kDpcRoutine = 12, kDpcContext = 16;
inline constexpr uint32_t kDpcArgument1 = 20, kDpcArgument2 = 24;
inline constexpr uint32_t kTimerDueTime = 16, kTimerListEntry = 24, kTimerDpc = 32, kTimerPeriod = 36;

// Queues the vector for the DPC thread (a vector already pending is not queued twice). Any thread.
void raise_interrupt(uint32_t vector);
// Runs the vector's connected routine now on the caller's context; false when nothing is connected.
bool service_interrupt_here(GuestContext& ctx, uint32_t vector);
// A host function run before the routine of the vector (mod 256); null removes it.
void set_interrupt_prologue(uint32_t vector, void (*prologue)());
// True while interrupts, expired timers or DPCs wait for the DPC thread.
bool dpc_work_pending();
// Arms a guest timer: due < 0 relative in 100 ns units, else absolute system time; period in ms (<= 0:
// one-shot); dpc 0 for none. Returns whether it was armed before.
bool set_timer(uint32_t timer, int64_t due, int32_t period_ms, uint32_t dpc);
// Dispatcher lock held for these two.
bool cancel_timer(uint32_t timer);
void schedule_timer(uint32_t timer, int64_t due_ns, uint64_t generation);
// Diagnostics: the host monotonic time (clock::mono_ns) at which an armed timer next expires, -1 when it is
// not armed.
int64_t timer_due_ns(uint32_t timer);
void start_dpc_thread();
void start_timer_thread();

}  // namespace zr4rt::kernel
