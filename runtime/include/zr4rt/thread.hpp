// Guest threads: every guest thread is one detached host thread with a guest stack, a TLS block and the
// guest-visible processor and thread blocks (KPCR, KTHREAD) in guest RAM. Start-up creates the game's
// main thread here; the guest creates more through the thread exports; the runtime's own guest-level
// threads (the DPC thread) run a host routine instead of guest code.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <pthread.h>
#include <utility>
#include <vector>

#include "zr4rt/guest.h"
#include "zr4rt/reader.h"

namespace zr4rt {

namespace mem {
class PhysAlloc;
class VirtAlloc;
}  // namespace mem

struct GuestThread;

// What the creator of a thread asks for.
struct ThreadParams {
    uint32_t stack_size = 0;         // requested stack bytes (0: the 64 KiB minimum)
    uint32_t tls_size = 0;           // TLS bytes when there is no template
    const Zr4XbeTls* tls = nullptr;  // the executable's TLS directory, or null
    uint32_t extension_size = 0;     // extra bytes after the ETHREAD
    uint32_t start_routine = 0;
    uint32_t start_context = 0;
    uint32_t system_routine = 0;  // when not 0, called with (start_routine, start_context)
    bool create_suspended = false;
    void (*host_routine)(GuestThread*) = nullptr;  // runs instead of guest code when not null
};

// Return address pushed under a thread's start routine, and under a runtime call of guest code.
inline constexpr uint32_t kThreadReturnSentinel = 0xFFFDF000u;
inline constexpr uint32_t kCallGuestReturnSentinel = 0xFFFDF010u;

namespace thread {

// Stores the allocators every thread takes its memory from and sets the token quantum from the
// configuration. Must come before the first create.
void init(mem::PhysAlloc& phys, mem::VirtAlloc& virt);
// The allocators init stored (null before it): the kernel services allocate guest memory from them too.
mem::PhysAlloc* phys_alloc();
mem::VirtAlloc* virt_alloc();
// Builds and starts a thread; null on bad parameters or exhausted memory (nothing stays allocated).
GuestThread* create(const ThreadParams& params);
// The calling host thread's record, null on threads that are no guest threads.
GuestThread* current();
// Threads not yet ended, in KTHREAD address order, with their host threads.
std::vector<std::pair<GuestThread*, pthread_t>> all_threads();
// Guest-code threads that have not ended (host-routine threads are not counted).
uint32_t live_guest_threads();
void wait_all_guest_threads();
// Waits until the thread ended; a negative timeout waits for ever. False when the time ran out.
bool wait_terminated(GuestThread* t, int64_t timeout_ns);
// Both return the previous suspension count.
uint32_t suspend(GuestThread* t);
uint32_t resume(GuestThread* t);
// 0xFFFFFFFE is the calling thread; anything else goes through the thread handles.
GuestThread* from_handle(uint32_t handle);
// Exact lookup by KTHREAD guest address.
GuestThread* from_kthread(uint32_t kthread);
// Base and limit of the guest GDT (which 0) or IDT (otherwise), made on first use.
bool descriptor_table(int which, uint32_t* base, uint16_t* limit);

// Fields of a record that other units read.
uint32_t kthread_of(const GuestThread* t);
uint32_t thread_id_of(const GuestThread* t);
uint32_t handle_of(const GuestThread* t);
GuestContext* context_of(GuestThread* t);

}  // namespace thread

// Runs the guest function at `address` with the arguments (pushed last to first) on the calling guest
// thread's stack and returns its EAX. With caller_pops the callee may leave its arguments on the stack.
uint32_t call_guest(GuestContext& ctx, uint32_t address, std::initializer_list<uint32_t> args, bool caller_pops);
// Ends the calling guest thread with the status; does not return.
[[noreturn]] void thread_exit(int32_t status);

}  // namespace zr4rt
