// Guest threads: creation (stack, TLS block, KPCR and KTHREAD in guest RAM), the host thread body, the
// thread registry, suspension, runtime calls of guest code and the guest thread kernel exports.
#include "sched/thread.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <linux/futex.h>
#include <map>
#include <mutex>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "core/crash.hpp"
#include "guest/functable.hpp"
#include "guest/landing.hpp"
#include "sched/clock.hpp"
#include "services/memory.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/context.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/objects.hpp"

namespace zr4rt {
namespace thread {
namespace {

// Limits on the guest's request; create returns null above them.
constexpr uint32_t kMaxExtension = 0x100000;
constexpr uint32_t kMaxTls = 0x1000000;
constexpr uint32_t kMaxStack = 0x10000000;
// Stacks are rounded up to whole pages and raised to at least 64 KiB.
constexpr uint32_t kMinStack = 0x10000;
// The lowest page of every reservation stays uncommitted, so running off the stack's end faults.
constexpr uint32_t kGuardPage = 0x1000;
// Generated code runs on this host stack, so it is sized well above the pthread default.
constexpr size_t kHostStackBytes = 16u << 20;

// Set by init; create and descriptor_table stop the process if they run before it.
mem::PhysAlloc* g_phys = nullptr;
mem::VirtAlloc* g_virt = nullptr;
std::atomic<bool> g_initialised{false};

std::mutex g_map_mutex;
// Keyed by the KTHREAD's guest address. Entries are added by create and removed only when
// pthread_create fails, so ended threads stay in the map and all_threads filters them out.
std::map<uint32_t, GuestThread*>& thread_map() {
    static auto* map = new std::map<uint32_t, GuestThread*>();  // never destroyed: threads outlive exit
    return *map;
}
// Thread ids start at 4 and step by 4; taken under g_map_mutex.
uint32_t g_next_thread_id = 4;

// Counts only threads running guest code; host-routine threads are not included. The decrement
// that reaches zero wakes wait_all_guest_threads.
std::atomic<uint32_t> g_live_guest_threads{0};

thread_local GuestThread* t_current = nullptr;

std::mutex g_descriptor_mutex;
// The descriptor page is allocated on the first descriptor_table call.
uint32_t g_descriptor_page = 0;  // guest address, 0 until first use

// Raw futex call on the 32-bit atomic's storage; the private operations suffice because every
// waiter is in this process.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}
void futex_wake_all(std::atomic<uint32_t>* word) { futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr); }

inline void put_u32(uint32_t address, uint32_t value) { std::memcpy(zr4_mem + address, &value, 4); }
inline void put_u8(uint32_t address, uint8_t value) { zr4_mem[address] = value; }

// The stack grows down, so ESP moves before the store.
void push(GuestContext& ctx, uint32_t value) {
    ctx.r[ESP] -= 4;
    put_u32(ctx.r[ESP], value);
}

// Whether every page of [address, address + length) maps guest RAM.
bool guest_range_mapped(uint32_t address, uint64_t length) {
    // An empty range needs no pages.
    if (length == 0) return true;
    // A range past 4 GiB fails outright: 0xFFFFF000 with length 0x2000 ends at 0x100001000.
    if (address + length > 0x100000000ull) return false;
    for (uint64_t page = address & ~0xFFFull; page < address + length; page += 0x1000)
        if (mem::translate(static_cast<uint32_t>(page)) == mem::kNoPage) return false;
    return true;
}

// The TLS block size the parameters ask for, or -1 when they are unusable.
int64_t tls_block_size(const ThreadParams& params) {
    // With a template: raw data plus zero fill rounded up to 16, plus 4 for the leading pointer
    // (10 raw and 20 fill give 32 + 4 = 36). Without one: tls_size rounded up to 4 (5 gives 8).
    uint64_t size;
    if (params.tls != nullptr) {
        // A reversed template range would wrap in the subtraction below.
        if (params.tls->data_end < params.tls->data_start) return -1;
        uint64_t raw = uint64_t(params.tls->data_end) - params.tls->data_start;
        size = ((raw + params.tls->zero_fill + 15) & ~uint64_t(15)) + 4;
    } else {
        size = (uint64_t(params.tls_size) + 3) & ~uint64_t(3);
    }
    if (size > kMaxTls) return -1;
    return int64_t(size);
}

// Copies the executable's TLS template into the block: the pointer to the data, the raw data, the zero
// fill. False when the template's data lies outside guest memory.
bool build_tls_block(const GuestThread& t) {
    const Zr4XbeTls* tls = t.params.tls;
    if (t.tls_size == 0) return true;
    // Zeroing the whole block first leaves the zero fill and the padding at 0.
    std::memset(zr4_mem + t.tls_block, 0, t.tls_size);
    if (tls == nullptr) return true;
    uint32_t raw = tls->data_end - tls->data_start;
    if (!guest_range_mapped(tls->data_start, raw)) return false;
    if (tls->index_address != 0 && !guest_range_mapped(tls->index_address, 4)) return false;
    // The block's first word points at the data copied right behind it.
    put_u32(t.tls_block, t.tls_block + 4);
    if (raw != 0) std::memcpy(zr4_mem + t.tls_block + 4, zr4_mem + tls->data_start, raw);
    // The index slot receives minus the block size in 4-byte words: a 36-byte block gives -9
    // (0xFFFFFFF7).
    if (tls->index_address != 0) put_u32(tls->index_address, static_cast<uint32_t>(-int32_t(t.tls_size / 4)));
    return true;
}

// Fills the KPCR and KTHREAD at fixed offsets in the zeroed kernel area: stack bounds, self
// pointers, KPCR+0x28 holding the KTHREAD, the level byte at 0x24 set to 0, the TLS addresses and
// the id. The bytes at 0x31, 0x32 and 0x70 are the priority fields the priority exports use; 0x70
// = 8 reads back as increment 0.
void write_kernel_blocks(const GuestThread& t) {
    const uint32_t kpcr = t.kpcr, kthread = t.kthread;
    put_u32(kpcr + 0x00, 0xFFFFFFFFu);
    put_u32(kpcr + 0x04, t.stack_top);
    put_u32(kpcr + 0x08, t.stack_limit);
    put_u32(kpcr + 0x18, kpcr);
    put_u32(kpcr + 0x1C, kpcr);
    put_u32(kpcr + 0x20, kpcr + 0x28);
    put_u8(kpcr + 0x24, 0);
    put_u32(kpcr + 0x28, kthread);
    put_u32(kpcr + 0x58, 0);
    put_u8(kthread + 0x00, 6);
    put_u8(kthread + 0x02, 0x44);
    put_u32(kthread + 0x04, 0);
    put_u32(kthread + 0x1C, t.stack_top);
    put_u32(kthread + 0x20, t.stack_limit);
    // The TLS block address aligned down to 16 is stored even when the block is empty.
    put_u32(kthread + 0x24, t.tls_block & ~0xFu);
    put_u32(kthread + 0x28, t.tls_size != 0 ? t.tls_block : 0);
    put_u8(kthread + 0x31, 0);
    put_u8(kthread + 0x32, 8);
    put_u8(kthread + 0x70, 8);
    put_u8(kthread + 0x77, 0);
    put_u32(kthread + 0x12C, t.thread_id);
    put_u32(kthread + 0x130, t.params.start_routine);
}

// Gives back what create() took; the record itself is freed by the caller.
void undo_memory(GuestThread* t) {
    if (t->reservation != 0) g_virt->release(t->reservation);
    if (t->kernel_area != 0xFFFFFFFFu) g_phys->free(t->kernel_area);
}

// Runs the thread's start routine (guest code) and checks that it came back to the sentinel.
void run_start_routine(GuestThread* t) {
    // The stack is built as for a call: the start context, then the start routine when a system
    // routine wraps it, then the sentinel as the return address. The routine returns to the
    // sentinel, and the check afterwards stops the process if it returned anywhere else.
    GuestContext& ctx = t->ctx;
    const ThreadParams& p = t->params;
    push(ctx, p.start_context);
    if (p.system_routine != 0) push(ctx, p.start_routine);
    push(ctx, kThreadReturnSentinel);
    const uint32_t target = p.system_routine != 0 ? p.system_routine : p.start_routine;
    const ZR4FuncEntry* entry = find_func(target);
    if (entry == nullptr) indirect_miss(target, nullptr);
    fp::enter_guest(ctx);
    // A yield deferred while the thread was in runtime code runs before guest code starts.
    token::run_deferred_yield(&t->token);
    entry->fn(&ctx);
    // Marks the thread as back in runtime code for the token.
    t->token.in_runtime = 1;
    if (ctx.eip != kThreadReturnSentinel) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "return-address mismatch: thread start routine 0x%08x returned to 0x%08x, expected 0x%08x",
                      target, ctx.eip, kThreadReturnSentinel);
        fatal(78, text);
    }
}

}  // namespace

mem::PhysAlloc* phys_alloc() { return g_phys; }
mem::VirtAlloc* virt_alloc() { return g_virt; }

// Must run before create and descriptor_table; the release store pairs with their acquire loads,
// so they also see g_phys and g_virt.
void init(mem::PhysAlloc& phys, mem::VirtAlloc& virt) {
    g_phys = &phys;
    g_virt = &virt;
    token::set_quantum_us(config().quantum_us);
    token::install_preemption_handler();
    g_initialised.store(true, std::memory_order_release);
}

// One 64 KiB-aligned reservation holds, from the bottom up, the guard page, the stack and the TLS
// block. Stack 0x3000 becomes 0x10000; with a 36-byte block, 0x24 + 0x10000 + 0x1000 rounds up to
// 0x20000. Returns null when a limit is exceeded or memory or the host thread cannot be had,
// undoing every step already taken.
GuestThread* create(const ThreadParams& params) {
    if (!g_initialised.load(std::memory_order_acquire)) fatal(74, "thread::create before thread::init");
    if (params.extension_size > kMaxExtension) return nullptr;
    const int64_t tls_size = tls_block_size(params);
    if (tls_size < 0) return nullptr;
    if (params.stack_size > kMaxStack) return nullptr;
    uint32_t stack = (params.stack_size + 0xFFFu) & ~0xFFFu;
    if (stack < kMinStack) stack = kMinStack;
    const uint64_t reservation_size = (uint64_t(tls_size) + stack + kGuardPage + 0xFFFF) & ~uint64_t(0xFFFF);

    auto* t = new GuestThread();
    t->token.in_runtime = 1;
    t->token.interrupts_enabled = 1;
    // A thread created suspended starts with count 1, so it parks when it first acquires the token
    // until NtResumeThread brings the count to 0.
    t->token.suspend_count.store(params.create_suspended ? 1 : 0);
    t->params = params;

    t->reservation = g_virt->reserve(0, uint32_t(reservation_size), 0x10000);
    if (t->reservation == mem::kNoPage) {
        t->reservation = 0;
        delete t;
        return nullptr;
    }
    // Everything but the guard page is committed read-write.
    if (!g_virt->commit(t->reservation + kGuardPage, uint32_t(reservation_size) - kGuardPage, mem::kProtReadWrite)) {
        undo_memory(t);
        delete t;
        return nullptr;
    }
    // The KPCR sits at the start of the physical kernel area, the KTHREAD at kKthreadOffset and
    // the extension after kKernelAreaBase; the sum is rounded up to whole pages.
    const uint32_t area_size = (params.extension_size + kKernelAreaBase + 0xFFF) & ~0xFFFu;
    t->kernel_area = g_phys->alloc(area_size, 0, mem::ram_size(), 4096);
    if (t->kernel_area == mem::kNoPage) {
        t->kernel_area = 0xFFFFFFFFu;
        undo_memory(t);
        delete t;
        return nullptr;
    }
    t->kpcr = mem::kRamView + t->kernel_area;
    // Zeroed so that every field write_kernel_blocks leaves alone reads 0.
    std::memset(zr4_mem + t->kpcr, 0, area_size);
    t->kthread = t->kpcr + kKthreadOffset;
    t->stack_top = t->reservation + uint32_t(reservation_size);
    t->stack_limit = t->reservation + kGuardPage;
    t->tls_size = uint32_t(tls_size);
    // The TLS block takes the top of the reservation, and the stack grows down from just below it.
    t->tls_block = t->stack_top - t->tls_size;
    if (!build_tls_block(*t)) {
        log("thread: the TLS template 0x%08x-0x%08x lies outside guest memory", params.tls->data_start,
            params.tls->data_end);
        undo_memory(t);
        delete t;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_map_mutex);
        t->thread_id = g_next_thread_id;
        g_next_thread_id += 4;
    }
    write_kernel_blocks(*t);
    reset_guest_context(t->ctx, t->tls_block, t->kpcr);
    const bool guest_code = params.host_routine == nullptr;
    // Host-routine threads get no kernel handle.
    if (guest_code) t->handle = kernel::create_thread_handle(t);
    {
        std::lock_guard<std::mutex> lock(g_map_mutex);
        // Registered before the host thread starts, so from_kthread finds it from the thread's
        // first instruction on.
        thread_map()[t->kthread] = t;
    }

    // Counted before the thread starts, so its own decrement at the end can never come first.
    if (guest_code) g_live_guest_threads.fetch_add(1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kHostStackBytes);
    // Detached: no join; the end is observed through `terminated`.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int error = pthread_create(&t->host, &attr, &thread_main, t);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        // Undoes the count and wakes waiters when this was the last guest thread.
        if (guest_code && g_live_guest_threads.fetch_sub(1) == 1) futex_wake_all(&g_live_guest_threads);
        log("pthread_create for a guest thread failed: %s", std::strerror(error));
        {
            std::lock_guard<std::mutex> lock(g_map_mutex);
            thread_map().erase(t->kthread);
        }
        if (t->handle != 0) kernel::close_handle(t->handle);
        undo_memory(t);
        delete t;
        return nullptr;
    }
    return t;
}

// Sets up crash handling, registers with the token and acquires it before any thread code runs.
// After the routine returns or thread_exit jumps back, it records the end in the KTHREAD, releases
// the stack and only then gives up the token.
void* thread_main(void* record) {
    auto* t = static_cast<GuestThread*>(record);
    // Generated code runs deep on this host stack: its overflow must still reach the crash report.
    boot::install_thread_crash_stack();
    t_current = t;
    // The token sees either a fixed host label or the guest start routine.
    t->token.start_address = t->params.host_routine != nullptr ? token::kHostRoutineLabel : t->params.start_routine;
    token::register_thread(&t->token, &t->ctx);
    token::acquire();

    // thread_exit() comes back here with the status it was given.
    if (sigsetjmp(t->exit_point, 1) == 0) {
        if (t->params.host_routine != nullptr) {
            t->params.host_routine(t);
        } else {
            run_start_routine(t);
        }
        // Reached only when the routine returns; after thread_exit, the status it stored stands.
        t->exit_status = 0;
    }

    const bool guest_code = t->params.host_routine == nullptr;
    if (!guest_code) log("runtime thread (host routine) ended, status 0x%08x", uint32_t(t->exit_status));
    t->token.in_runtime = 1;
    // The thread is back in runtime code for good, so a pending yield is dropped.
    t->token.yield_pending = 0;
    fp::end_thread();
    eh::reset_thread();
    // Marks the KTHREAD as ended with its status at 0x120; nt_suspend_thread reads the byte at
    // 0x77.
    put_u8(t->kthread + 0x77, 1);
    put_u32(t->kthread + 0x04, 1);
    put_u32(t->kthread + 0x120, uint32_t(t->exit_status));
    kernel::thread_ended(t);
    // The stack goes, and with it any protection the game gave its pages: a later region there starts clean.
    const uint32_t stack_bytes = g_virt->query(t->reservation).region_size;
    g_virt->release(t->reservation);
    services::forget_protection(t->reservation, stack_bytes);

    // `terminated` is set only after the token is released, so wait_terminated returns only once
    // this thread holds no token.
    token::release();
    token::register_thread(nullptr, nullptr);
    t_current = nullptr;
    t->terminated.store(1);
    futex_wake_all(&t->terminated);
    // The last guest thread to end wakes wait_all_guest_threads.
    if (guest_code && g_live_guest_threads.fetch_sub(1) == 1) futex_wake_all(&g_live_guest_threads);
    return nullptr;
}

GuestThread* current() { return t_current; }

// Copied under the map mutex so callers can walk the list without holding it; threads already
// ended are left out.
std::vector<std::pair<GuestThread*, pthread_t>> all_threads() {
    std::vector<std::pair<GuestThread*, pthread_t>> snapshot;
    std::lock_guard<std::mutex> lock(g_map_mutex);
    for (const auto& [kthread, t] : thread_map())
        if (t->terminated.load() == 0) snapshot.emplace_back(t, t->host);
    return snapshot;
}

uint32_t live_guest_threads() { return g_live_guest_threads.load(); }

// The futex waits only while the count still equals n; a change in between makes it return at once
// and the loop reads again, so no wake-up is lost.
void wait_all_guest_threads() {
    for (uint32_t n = g_live_guest_threads.load(); n != 0; n = g_live_guest_threads.load()) {
        token::note_blocking("waiting for every guest thread to end");
        futex(&g_live_guest_threads, FUTEX_WAIT_PRIVATE, n, nullptr);
    }
}

// A negative timeout waits without limit; otherwise returns false at the deadline. 1.5 s of
// timeout with 0.4 s gone leaves a wait of 1 s + 100000000 ns. Early futex returns just loop.
bool wait_terminated(GuestThread* t, int64_t timeout_ns) {
    const bool forever = timeout_ns < 0;
    const uint64_t deadline = forever ? 0 : clock::mono_ns() + uint64_t(timeout_ns);
    while (t->terminated.load() == 0) {
        timespec remaining{};
        if (!forever) {
            const uint64_t now = clock::mono_ns();
            if (now >= deadline) return false;
            const uint64_t left = deadline - now;
            remaining.tv_sec = time_t(left / 1000000000u);
            remaining.tv_nsec = long(left % 1000000000u);
        }
        token::note_blocking("waiting for a guest thread to end");
        futex(&t->terminated, FUTEX_WAIT_PRIVATE, 0, forever ? nullptr : &remaining);
    }
    return true;
}

// Returns the previous count. For another thread only the count rises. A thread suspending itself
// while holding the token releases it and acquires it again so that it parks at once.
uint32_t suspend(GuestThread* t) {
    const uint32_t previous = t->token.suspend_count.fetch_add(1);
    if (t == t_current && t->token.holding) {
        // Parks in the token's on-acquire steps until resumed.
        token::release();
        token::acquire();
    }
    return previous;
}

// Decrements unless the count is already 0; a failed exchange reloads `count` and retries. Returns
// the previous count, and the step from 1 to 0 wakes the parked thread.
uint32_t resume(GuestThread* t) {
    uint32_t count = t->token.suspend_count.load();
    while (count != 0 && !t->token.suspend_count.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1) futex_wake_all(&t->token.suspend_count);
    return count;
}

GuestThread* from_handle(uint32_t handle) {
    // This pseudo-handle stands for the calling thread.
    if (handle == 0xFFFFFFFEu) return t_current;
    return kernel::thread_by_handle(handle);
}

GuestThread* from_kthread(uint32_t kthread) {
    std::lock_guard<std::mutex> lock(g_map_mutex);
    auto it = thread_map().find(kthread);
    return it == thread_map().end() ? nullptr : it->second;
}

// On first use allocates one physical page, zeroes it and writes two 8-byte descriptors at offsets
// 8 and 16. Table 0 starts at the page, any other table 2048 bytes in; both report limit 2047.
// Stops the process when no page can be had, so it returns true whenever it returns.
bool descriptor_table(int which, uint32_t* base, uint16_t* limit) {
    std::lock_guard<std::mutex> lock(g_descriptor_mutex);
    if (g_descriptor_page == 0) {
        if (!g_initialised.load(std::memory_order_acquire)) fatal(74, "sgdt/sidt before thread::init");
        const uint32_t phys = g_phys->alloc(mem::kPageSize, 0, mem::ram_size(), mem::kPageSize);
        if (phys == mem::kNoPage) fatal(74, "no physical memory for the descriptor tables");
        const uint32_t page = mem::kRamView + phys;
        std::memset(zr4_mem + page, 0, mem::kPageSize);
        const uint64_t code = 0x00CF9B000000FFFFull, data = 0x00CF93000000FFFFull;
        std::memcpy(zr4_mem + page + 8, &code, 8);
        std::memcpy(zr4_mem + page + 16, &data, 8);
        g_descriptor_page = page;
    }
    *base = which == 0 ? g_descriptor_page : g_descriptor_page + 2048;
    *limit = 2047;
    return true;
}

uint32_t kthread_of(const GuestThread* t) { return t->kthread; }
uint32_t thread_id_of(const GuestThread* t) { return t->thread_id; }
uint32_t handle_of(const GuestThread* t) { return t->handle; }
GuestContext* context_of(GuestThread* t) { return &t->ctx; }

}  // namespace thread

// Pushes the arguments from last to first, so the first lies lowest, with the sentinel as return
// address. Inside a kernel call frame the FP state switches through the frame; otherwise the
// guest's control words are saved into the context after the call and the runtime's state is
// restored.
uint32_t call_guest(GuestContext& ctx, uint32_t address, std::initializer_list<uint32_t> args, bool caller_pops) {
    const uint32_t saved_esp = ctx.r[ESP];
    for (auto it = std::rbegin(args); it != std::rend(args); ++it) thread::push(ctx, *it);
    thread::push(ctx, kCallGuestReturnSentinel);
    const ZR4FuncEntry* entry = find_func(address);
    if (entry == nullptr) indirect_miss(address, __builtin_return_address(0));

    token::ThreadState* state = token::current_state();
    kernel::CallFrame* frame = kernel::current_frame();
    if (frame != nullptr)
        fp::enter_guest_from_frame(*frame);
    else
        fp::enter_guest(ctx);
    if (state != nullptr) token::run_deferred_yield(state);
    entry->fn(&ctx);
    if (state != nullptr) state->in_runtime = 1;
    if (frame != nullptr) {
        fp::leave_guest_to_frame(*frame);
    } else {
        uint16_t fcw;
        asm volatile("fnstcw %0" : "=m"(fcw));
        ctx.fcw = fcw;
        uint32_t mxcsr;
        asm volatile("stmxcsr %0" : "=m"(mxcsr));
        ctx.mxcsr = mxcsr;
        fp::runtime_state();
    }

    const uint32_t count = uint32_t(args.size());
    // With caller_pops the callee leaves its arguments behind: two arguments and saved ESP 0x1000
    // come back with ESP 0x0FF8, which is reset to 0x1000. Any other ESP or return address stops
    // the process.
    if (caller_pops && ctx.eip == kCallGuestReturnSentinel && ctx.r[ESP] == saved_esp - 4 * count)
        ctx.r[ESP] = saved_esp;
    if (ctx.eip != kCallGuestReturnSentinel || ctx.r[ESP] != saved_esp) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "return-address mismatch: runtime call of guest function 0x%08x returned to 0x%08x with ESP "
                      "0x%08x, expected 0x%08x with ESP 0x%08x",
                      address, ctx.eip, ctx.r[ESP], kCallGuestReturnSentinel, saved_esp);
        fatal(78, text);
    }
    return ctx.r[EAX];
}

// Jumps back to thread_main's sigsetjmp and never returns; host frames in between are left without
// their destructors running.
void thread_exit(int32_t status) {
    GuestThread* t = thread::current();
    if (t == nullptr) fatal(77, "PsTerminateSystemThread (thread exit) on a thread that is not a guest thread");
    t->exit_status = status;
    siglongjmp(t->exit_point, 1);
}

// ---- Guest thread kernel exports ----
namespace {

constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
constexpr uint32_t kStatusNoMemory = 0xC000009Au;
constexpr uint32_t kStatusInvalidHandle = 0xC0000008u;
constexpr uint32_t kStatusThreadIsTerminating = 0xC000004Bu;
constexpr uint32_t kStatusSuspendCountExceeded = 0xC000004Au;
constexpr uint32_t kStatusNoYieldPerformed = 0x40000024u;

// Arguments: handle out, extension, stack, TLS, id out, start routine, start context,
// create-suspended flag (low byte), and system routine at index 9. Every create failure, limits
// included, is reported as no memory.
uint64_t ps_create_system_thread_ex(GuestContext&, const KArgs& a) {
    const uint32_t handle_out = a.arg(0), extension = a.arg(1), stack = a.arg(2), tls = a.arg(3);
    const uint32_t id_out = a.arg(4);
    if (handle_out == 0 || extension > thread::kMaxExtension) return kStatusInvalidParameter;
    ThreadParams p;
    p.extension_size = extension;
    p.stack_size = stack;
    p.tls_size = tls;
    p.start_routine = a.arg(5);
    p.start_context = a.arg(6);
    p.create_suspended = (a.arg(7) & 0xFF) != 0;
    p.system_routine = a.arg(9);
    GuestThread* t = thread::create(p);
    if (t == nullptr) {
        log("PsCreateSystemThreadEx: no memory for a thread (stack %u, TLS %u, extension %u)", stack, tls, extension);
        return kStatusNoMemory;
    }
    thread::put_u32(handle_out, t->handle);
    if (id_out != 0) thread::put_u32(id_out, t->thread_id);
    return 0;
}

// Never returns; thread_exit jumps back into thread_main.
uint64_t ps_terminate_system_thread(GuestContext&, const KArgs& a) { thread_exit(int32_t(a.arg(0))); }

// When the token yields to no one, the guest gets the success-class status that no yield took
// place.
uint64_t nt_yield_execution(GuestContext&, const KArgs&) { return token::yield() ? 0 : kStatusNoYieldPerformed; }

// 0 on host threads that are not guest threads.
uint64_t ke_get_current_thread(GuestContext&, const KArgs&) {
    GuestThread* t = thread::current();
    return t != nullptr ? t->kthread : 0;
}

// The priority increment a thread's KTHREAD describes.
int32_t priority_increment(uint32_t kthread) {
    const int8_t saturation = int8_t(zr4_mem[kthread + 0x31]);
    if (saturation != 0) return saturation * 16;
    return int32_t(zr4_mem[kthread + 0x70]) - 8;
}

// n = 20 gives saturation 1 and base 15 and reads back as 16; n = -3 gives base 5 and reads back
// -3; n = -10 gives base 1 and reads back -7; n = -20 gives saturation -1 and reads back -16.
// Returns the increment before the change.
uint64_t ke_set_base_priority_thread(GuestContext&, const KArgs& a) {
    const uint32_t kthread = a.arg(0);
    const int32_t n = int32_t(a.arg(1));
    const int32_t previous = priority_increment(kthread);
    const int8_t saturation = n >= 16 ? 1 : (n < -15 ? -1 : 0);
    const uint8_t base = n < -7 ? 1 : (n < 7 ? uint8_t(n + 8) : 15);
    zr4_mem[kthread + 0x31] = uint8_t(saturation);
    zr4_mem[kthread + 0x70] = base;
    zr4_mem[kthread + 0x32] = n >= 16 ? 15 : base;
    return uint32_t(previous);
}

uint64_t ke_query_base_priority_thread(GuestContext&, const KArgs& a) {
    return uint32_t(priority_increment(a.arg(0)));
}

uint64_t nt_suspend_thread(GuestContext&, const KArgs& a) {
    GuestThread* t = thread::from_handle(a.arg(0));
    if (t == nullptr) return kStatusInvalidHandle;
    // A thread that has ended (its KTHREAD marked and its waiters woken, all under the token) sets
    // `terminated` only after it has given the token back, so a waiter it woke can get here first.
    if (t->terminated.load() != 0 || zr4_mem[t->kthread + 0x77] != 0) return kStatusThreadIsTerminating;
    // Counts above 126 are refused, so this export never raises the count beyond 127.
    if (t->token.suspend_count.load() > 126) return kStatusSuspendCountExceeded;
    const uint32_t previous = thread::suspend(t);
    if (a.arg(1) != 0) thread::put_u32(a.arg(1), previous);
    return 0;
}

// No termination check: resuming an ended thread only lowers its count. The previous count goes to
// the optional output pointer.
uint64_t nt_resume_thread(GuestContext&, const KArgs& a) {
    GuestThread* t = thread::from_handle(a.arg(0));
    if (t == nullptr) return kStatusInvalidHandle;
    const uint32_t previous = thread::resume(t);
    if (a.arg(1) != 0) thread::put_u32(a.arg(1), previous);
    return 0;
}

// The handlers are registered while static objects are initialised, before any guest code can call
// them.
const bool g_exports_bound = [] {
    kernel::register_handler("PsCreateSystemThreadEx", &ps_create_system_thread_ex);
    kernel::register_handler("PsTerminateSystemThread", &ps_terminate_system_thread);
    kernel::register_handler("NtYieldExecution", &nt_yield_execution);
    kernel::register_handler("KeGetCurrentThread", &ke_get_current_thread);
    kernel::register_handler("KeSetBasePriorityThread", &ke_set_base_priority_thread);
    kernel::register_handler("KeQueryBasePriorityThread", &ke_query_base_priority_thread);
    kernel::register_handler("NtSuspendThread", &nt_suspend_thread);
    kernel::register_handler("NtResumeThread", &nt_resume_thread);
    return true;
}();

}  // namespace
}  // namespace zr4rt
