// Guest threads in process: creation limits, the stack and TLS layout, suspension, waits for a thread's
// end, runtime calls of guest code and the suspension-count export. Guest functions are host functions
// in the function table, written as generated code would be.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "guest/functable.hpp"
#include "sched/thread.hpp"
#include "sched/token.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/mem.hpp"

namespace {

using zr4rt::GuestThread;
using zr4rt::ThreadParams;

// Copies through memcpy so that any guest address, aligned or not, can be read from the host view
// zr4_mem.
uint32_t get32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, zr4_mem + a, 4);
    return v;
}
void put32(uint32_t a, uint32_t v) { std::memcpy(zr4_mem + a, &v, 4); }

// Works like x86 `ret n`: pops the return address at ESP into eip, then drops pop_bytes of
// arguments. For a stdcall function with one argument, ESP rises by 8.
void guest_ret(GuestContext* ctx, uint32_t pop_bytes) {
    ctx->eip = get32(ctx->r[ESP]);
    ctx->r[ESP] += 4 + pop_bytes;
}

// Atomic because the guest functions run on other host threads while the test thread reads these.
std::atomic<int> g_ran{0};
std::atomic<bool> g_release_spinner{false};

// Returns at once (stdcall, one argument: the start context).
void f_returns(GuestContext* ctx) {
    g_ran.fetch_add(1);
    guest_ret(ctx, 4);
}
// Spins at safepoints until the test lets it go.
void f_spins(GuestContext* ctx) {
    while (!g_release_spinner.load()) zr4_safepoint(ctx);
    guest_ret(ctx, 4);
}
// cdecl with two arguments: EAX = a - b; the arguments stay for the caller.
void f_subtracts(GuestContext* ctx) {
    ctx->r[EAX] = get32(ctx->r[ESP] + 4) - get32(ctx->r[ESP] + 8);
    guest_ret(ctx, 0);
}
// stdcall with two arguments: EAX = a + b.
void f_adds(GuestContext* ctx) {
    ctx->r[EAX] = get32(ctx->r[ESP] + 4) + get32(ctx->r[ESP] + 8);
    guest_ret(ctx, 8);
}

// Guest addresses the tests start threads at or call. The count passed to set_func_table must
// match the four entries here.
const ZR4FuncEntry kTable[] = {{0x1000, f_returns}, {0x2000, f_spins}, {0x3000, f_subtracts}, {0x4000, f_adds}};

class ThreadTest : public ::testing::Test {
protected:
    // Order matters: guest memory comes first, then the physical allocator, which the virtual
    // allocator, the kernel and the thread module all take. The static locals outlive the suite,
    // and virt_ keeps the allocator for tests that reserve scratch stacks or query page states.
    static void SetUpTestSuite() {
        zr4rt::mem::init(0x4000000);
        static zr4rt::mem::PhysAlloc phys;
        phys.init();
        static zr4rt::mem::VirtAlloc virt(phys);
        zr4rt::kernel::init(phys);
        zr4rt::thread::init(phys, virt);
        zr4rt::set_func_table(kTable, 4);
        virt_ = &virt;
    }

    // Sets the routine last, so a start_routine already set in p is overridden.
    static GuestThread* start(uint32_t routine, ThreadParams p = {}) {
        p.start_routine = routine;
        return zr4rt::thread::create(p);
    }

    static zr4rt::mem::VirtAlloc* virt_;
};
zr4rt::mem::VirtAlloc* ThreadTest::virt_ = nullptr;

TEST_F(ThreadTest, ParametersOutsideTheLimitsMakeNoThread) {
    struct Case {
        const char* what;
        ThreadParams params;
    };
    // backwards has its TLS end below its start; huge differs from it only in its last field.
    Zr4XbeTls backwards{0x2000, 0x1000, 0, 0, 0};
    Zr4XbeTls huge{0x1000, 0x2000, 0, 0, 0x1000000};
    Case cases[] = {{"stack above 0x10000000", {}}, {"extension above 0x100000", {}},
                    {"TLS end below its start", {}}, {"TLS above 0x1000000", {}}, {"plain TLS above 0x1000000", {}}};
    cases[0].params.stack_size = 0x10000001;
    cases[1].params.extension_size = 0x100001;
    cases[2].params.tls = &backwards;
    cases[3].params.tls = &huge;
    cases[4].params.tls_size = 0x1000001;
    // Taken before the loop, so a failed create that left a thread behind would show as a higher
    // count.
    const uint32_t live = zr4rt::thread::live_guest_threads();
    for (Case& c : cases) {
        c.params.start_routine = 0x1000;
        EXPECT_EQ(zr4rt::thread::create(c.params), nullptr) << c.what;
    }
    EXPECT_EQ(zr4rt::thread::live_guest_threads(), live);
}

TEST_F(ThreadTest, StackTlsAndKernelBlocksAreLaidOut) {
    ThreadParams p;
    p.stack_size = 0;  // the 64 KiB minimum
    p.tls_size = 10;   // rounded up to 12
    p.create_suspended = true;
    GuestThread* t = start(0x1000, p);
    ASSERT_NE(t, nullptr);
    // 12 + 0x10000 + the guard page, rounded up to 64 KiB: 0x20000.
    EXPECT_EQ(t->stack_top - t->reservation, 0x20000u);
    EXPECT_EQ(t->reservation % 0x10000, 0u);
    EXPECT_EQ(t->stack_limit, t->reservation + 0x1000);
    EXPECT_EQ(t->tls_size, 12u);
    EXPECT_EQ(t->tls_block, t->stack_top - 12);
    EXPECT_EQ(virt_->query(t->reservation).state, 1u) << "the lowest page stays a guard";
    EXPECT_EQ(virt_->query(t->reservation + 0x1000).state, 2u);
    // ESP starts at the TLS block rounded down to 16. With stack_top on a 64 KiB boundary,
    // tls_block ends in ...FFF4 and ESP in ...FFF0.
    EXPECT_EQ(t->ctx.r[ESP], t->tls_block & ~0xFu);
    EXPECT_EQ(t->ctx.fs_base, t->kpcr);
    EXPECT_EQ(t->ctx.eflags, 0x202u);
    EXPECT_EQ(t->kthread, t->kpcr + 0x400);
    EXPECT_EQ(get32(t->kpcr + 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(get32(t->kpcr + 0x04), t->stack_top);
    EXPECT_EQ(get32(t->kpcr + 0x18), t->kpcr);
    // The word at 0x20 points 8 bytes further into the same block, at 0x28, where the kthread
    // address is stored.
    EXPECT_EQ(get32(t->kpcr + 0x20), t->kpcr + 0x28);
    EXPECT_EQ(get32(t->kpcr + 0x28), t->kthread);
    EXPECT_EQ(zr4_mem[t->kthread + 0x00], 6);
    EXPECT_EQ(zr4_mem[t->kthread + 0x02], 0x44);
    EXPECT_EQ(get32(t->kthread + 0x28), t->tls_block);
    EXPECT_EQ(zr4_mem[t->kthread + 0x32], 8);
    EXPECT_EQ(get32(t->kthread + 0x12C), t->thread_id);
    EXPECT_EQ(get32(t->kthread + 0x130), 0x1000u);
    EXPECT_EQ(zr4rt::thread::from_kthread(t->kthread), t);
    EXPECT_EQ(zr4rt::thread::from_handle(t->handle), t);
    zr4rt::thread::resume(t);
    // A timeout of -1 waits until the thread ends, so the checks below see the state the thread
    // left on termination.
    EXPECT_TRUE(zr4rt::thread::wait_terminated(t, -1));
    EXPECT_EQ(get32(t->kthread + 0x04), 1u);
    EXPECT_EQ(zr4_mem[t->kthread + 0x77], 1);
}

TEST_F(ThreadTest, SuspendedThreadRunsOnlyAfterResume) {
    const int before = g_ran.load();
    ThreadParams p;
    p.create_suspended = true;
    GuestThread* t = start(0x1000, p);
    ASSERT_NE(t, nullptr);
    // The wait must time out while the thread stays suspended, and g_ran must not move.
    EXPECT_FALSE(zr4rt::thread::wait_terminated(t, 50000000)) << "a suspended thread must not run";
    EXPECT_EQ(g_ran.load(), before);
    // resume returns the count before it lowers it: 1 for a thread created suspended.
    EXPECT_EQ(zr4rt::thread::resume(t), 1u);
    EXPECT_TRUE(zr4rt::thread::wait_terminated(t, -1));
    EXPECT_EQ(g_ran.load(), before + 1);
    EXPECT_EQ(zr4rt::thread::resume(t), 0u) << "resuming a count of 0 leaves it at 0";
}

TEST_F(ThreadTest, WaitWithTimeoutZeroOnARunningThreadFailsAtOnce) {
    g_release_spinner = false;
    GuestThread* t = start(0x2000);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(zr4rt::thread::wait_terminated(t, 0));
    bool listed = false;
    // The running spinner must be in all_threads; after it ends, the loop below must not find it.
    for (auto& [record, host] : zr4rt::thread::all_threads()) listed |= record == t;
    EXPECT_TRUE(listed);
    g_release_spinner = true;
    EXPECT_TRUE(zr4rt::thread::wait_terminated(t, -1));
    for (auto& [record, host] : zr4rt::thread::all_threads()) EXPECT_NE(record, t) << "an ended thread is not listed";
}

TEST_F(ThreadTest, SuspensionCountStopsAt127) {
    ThreadParams p;
    p.create_suspended = true;
    GuestThread* t = start(0x1000, p);
    ASSERT_NE(t, nullptr);
    // Setting the count directly puts the thread at the limit without 127 real suspends.
    t->token.suspend_count = 127;
    // NtSuspendThread(handle, previous-count pointer) through the dispatcher, on a scratch guest stack.
    const uint32_t stack = virt_->reserve(0, 0x10000, 0x10000);
    ASSERT_TRUE(virt_->commit(stack, 0x10000, zr4rt::mem::kProtReadWrite));
    GuestContext ctx{};
    ctx.r[ESP] = stack + 0x8000;
    const uint32_t previous = stack + 0x100;
    put32(previous, 0xAAAA);
    // Pushed last argument first, then the return address. The handle ends up at ESP+4 and the
    // previous-count pointer at ESP+8.
    for (uint32_t v : {previous, t->handle, 0x12345678u}) {  // arguments last to first, then the return address
        ctx.r[ESP] -= 4;
        put32(ctx.r[ESP], v);
    }
    zr4rt::kernel::dispatch(ctx, 231);  // NtSuspendThread
    // At the limit the call fails with this status. The count stays at 127, the previous-count
    // word keeps 0xAAAA, and ESP returns to where it was before the pushes.
    EXPECT_EQ(ctx.r[EAX], 0xC000004Au);
    EXPECT_EQ(ctx.r[ESP], stack + 0x8000);
    EXPECT_EQ(t->token.suspend_count.load(), 127u);
    EXPECT_EQ(get32(previous), 0xAAAAu);
    // Lowered to 1, so one resume lets the thread run and end before the test finishes.
    t->token.suspend_count = 1;
    zr4rt::thread::resume(t);
    EXPECT_TRUE(zr4rt::thread::wait_terminated(t, -1));
}

TEST_F(ThreadTest, CallGuestRestoresTheStackOfACallerCleansFunction) {
    const uint32_t stack = virt_->reserve(0, 0x10000, 0x10000);
    ASSERT_TRUE(virt_->commit(stack, 0x10000, zr4rt::mem::kProtReadWrite));
    GuestContext ctx{};
    ctx.fcw = 0x27F;
    ctx.mxcsr = 0x1F80;
    ctx.r[ESP] = stack + 0x8000;
    // With the caller-cleans flag, call_guest removes the two arguments itself: 10 - 3 = 7, and
    // ESP is back at its start.
    EXPECT_EQ(zr4rt::call_guest(ctx, 0x3000, {10, 3}, true), 7u);
    EXPECT_EQ(ctx.r[ESP], stack + 0x8000);
    // f_adds pops its own 8 bytes, so no extra cleanup is done: 10 + 3 = 13.
    EXPECT_EQ(zr4rt::call_guest(ctx, 0x4000, {10, 3}, false), 13u);
    EXPECT_EQ(ctx.r[ESP], stack + 0x8000);
    // f_subtracts pops nothing, but the call here says the callee cleans. ESP then differs from
    // what the runtime expects, and the process ends with 78 and a message naming both return
    // addresses and ESP values.
    EXPECT_EXIT(zr4rt::call_guest(ctx, 0x3000, {10, 3}, false), ::testing::ExitedWithCode(78),
                "runtime call of guest function 0x00003000 returned to 0xfffdf010 with ESP 0x[0-9a-f]+, expected "
                "0xfffdf010 with ESP");
}

TEST_F(ThreadTest, DescriptorTablesAreOneFlatPage) {
    uint32_t gdt = 0, idt = 0;
    uint16_t gdt_limit = 0, idt_limit = 0;
    ASSERT_TRUE(zr4rt::thread::descriptor_table(0, &gdt, &gdt_limit));
    ASSERT_TRUE(zr4rt::thread::descriptor_table(1, &idt, &idt_limit));
    EXPECT_EQ(gdt % 0x1000, 0u);
    EXPECT_GE(gdt, zr4rt::mem::kRamView);
    // Both tables share one page: the IDT starts 2048 bytes after the GDT, and each limit of 2047
    // covers 2048 bytes.
    EXPECT_EQ(idt, gdt + 2048);
    EXPECT_EQ(gdt_limit, 2047);
    EXPECT_EQ(idt_limit, 2047);
    uint64_t code, data, null_entry;
    std::memcpy(&null_entry, zr4_mem + gdt, 8);
    std::memcpy(&code, zr4_mem + gdt + 8, 8);
    std::memcpy(&data, zr4_mem + gdt + 16, 8);
    EXPECT_EQ(null_entry, 0u);
    // Flat descriptors with base 0, a 4 GiB limit in 4 KiB units, and 32-bit segments. 9B marks
    // code and 93 marks data.
    EXPECT_EQ(code, 0x00CF9B000000FFFFull);
    EXPECT_EQ(data, 0x00CF93000000FFFFull);
    uint32_t again = 0;
    uint16_t limit = 0;
    zr4rt::thread::descriptor_table(0, &again, &limit);
    // A second call must return the same address rather than build a new table.
    EXPECT_EQ(again, gdt) << "made once";
}

}  // namespace
