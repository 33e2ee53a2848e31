// The crash report: a host fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) writes what faulted, and for a guest
// thread its registers, guest stack and generated functions on the host stack, to standard error, then
// ends the process with 74. Only write(), snprintf(), dladdr(), backtrace() and a fault-free memory copy
// run here, on stack buffers, on an alternate stack so that a blown host stack can still be reported.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <execinfo.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "core/crash.hpp"
#include "core/diag.hpp"
#include "sched/thread.hpp"
#include "zr4rt/boot.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"

namespace zr4rt::boot {
namespace {

constexpr size_t kAltStackBytes = 64 * 1024;
alignas(16) uint8_t g_alt_stack[kAltStackBytes];
// The first fault's report is the only one: a fault during it, on any thread, ends the process with 75.
std::atomic<int> g_reporting{0};
// Whoever takes this first ends the process: the report with 74, or a fault that came during the report
// with 75. A thread that finds it taken waits for that exit, so the status always matches the last word.
std::atomic<int> g_ending{0};

void take_the_end() {
    if (g_ending.exchange(1) != 0)
        for (;;) pause();
}

using diag::write_stderr;

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        default: return "SIGFPE";
    }
}

void report_guest_thread(GuestThread* t) {
    char line[512];
    const GuestContext& c = t->ctx;
    std::snprintf(line, sizeof line,
                  "  guest thread %u: eax=%08x ecx=%08x edx=%08x ebx=%08x esp=%08x ebp=%08x esi=%08x edi=%08x "
                  "eip=%08x\n",
                  t->thread_id, c.r[EAX], c.r[ECX], c.r[EDX], c.r[EBX], c.r[ESP], c.r[EBP], c.r[ESI], c.r[EDI], c.eip);
    write_stderr(line);
    write_stderr("  guest stack:");
    // Sixteen words from ESP, none reaching past 4 GiB. A word on a page that is not mapped is left out:
    // a broken stack pointer is often the very fault being reported, and the call stack below still
    // tells where it happened.
    for (uint64_t i = 0, address = c.r[ESP]; i < 16 && address + 4 <= 0x100000000ull; ++i, address += 4) {
        uint32_t word;
        if (!diag::read_guest_u32(address, &word)) continue;
        std::snprintf(line, sizeof line, " %08x", word);
        write_stderr(line);
    }
    write_stderr("\n  guest call stack:");
    void* frames[64];
    const int count = backtrace(frames, 64);
    for (int i = 0; i < count; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr && std::strncmp(info.dli_sname, "f_", 2) == 0) {
            write_stderr(" ");
            write_stderr(info.dli_sname);
        }
    }
    write_stderr("\n");
}

void on_fault(int sig, siginfo_t* si, void* uc) {
    if (g_reporting.exchange(1) != 0) {
        take_the_end();
        write_stderr("zr4-run: fault while reporting a fault\n");
        _exit(75);
    }
    const auto* context = static_cast<const ucontext_t*>(uc);
    const uintptr_t pc = uintptr_t(context->uc_mcontext.gregs[REG_RIP]);
    const uintptr_t fault = uintptr_t(si->si_addr);
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void*>(pc), &info) != 0;
    const bool named = found && info.dli_sname != nullptr;
    const char* symbol = named ? info.dli_sname : "?";
    const unsigned long offset = named && info.dli_saddr != nullptr ? pc - uintptr_t(info.dli_saddr) : pc;
    const char* object = found && info.dli_fname != nullptr ? info.dli_fname : "?";
    char line[512];
    const uintptr_t window = uintptr_t(zr4_mem);
    if (zr4_mem != nullptr && fault >= window && fault - window < 0x100000000ull) {
        std::snprintf(line, sizeof line, "zr4-run: %s: guest access fault at VA 0x%08x in %s (+0x%lx) [%s]\n",
                      signal_name(sig), uint32_t(fault - window), symbol, offset, object);
    } else {
        std::snprintf(line, sizeof line, "zr4-run: %s: runtime fault at host address %p in %s (+0x%lx) [%s]\n",
                      signal_name(sig), si->si_addr, symbol, offset, object);
    }
    write_stderr(line);
    if (GuestThread* t = thread::current()) report_guest_thread(t);
    take_the_end();
    _exit(74);
}

// Alternate stacks of threads other than the main one, released at the thread's end.
pthread_key_t g_thread_stack_key;
std::once_flag g_thread_stack_key_once;

void release_thread_stack(void* memory) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kAltStackBytes);
}

}  // namespace

void install_thread_crash_stack() {
    std::call_once(g_thread_stack_key_once, [] { pthread_key_create(&g_thread_stack_key, &release_thread_stack); });
    if (pthread_getspecific(g_thread_stack_key) != nullptr) return;
    void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t alt{};
    alt.ss_sp = memory;
    alt.ss_size = kAltStackBytes;
    if (sigaltstack(&alt, nullptr) != 0) {
        munmap(memory, kAltStackBytes);
        return;
    }
    pthread_setspecific(g_thread_stack_key, memory);
}

void install_crash_handler() {
    diag::preload_backtrace();
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = kAltStackBytes;
    sigaltstack(&alt, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = &on_fault;
    // SA_NODEFER: a fault inside the report enters the handler again and ends the process with 75.
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);
    // An exception that nothing catches (above all the host refusing memory: std::bad_alloc) would end
    // the run through abort() with an empty log; it is the exhausted-resource stop instead. The text is
    // made here: in the handler the host may have no memory left for it.
    static const std::string out_of_memory = "uncaught exception: out of host memory";
    static const std::string other = "uncaught exception";
    std::set_terminate([] {
        try {
            if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            fatal(74, out_of_memory);
        } catch (const std::exception& e) {
            fatal(74, other + ": " + e.what());
        } catch (...) {
        }
        fatal(74, other);
    });
}

}  // namespace zr4rt::boot
