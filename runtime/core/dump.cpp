// State dumps for a game that hangs or misbehaves with no debugger attached. A detached dump thread
// writes rounds to standard error: a separator, the guest memory words ZR4_DUMP_MEM names, and then each
// live guest thread, signalled with SIGRTMIN+2, writes where its host thread is and the guest registers
// of its last kernel return from its own signal handler.
#include "core/dump.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <map>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <ucontext.h>
#include <unistd.h>

#include "core/boot_services.hpp"
#include "core/diag.hpp"
#include "sched/thread.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"

namespace zr4rt {
namespace dump {
namespace {

constexpr uint32_t kDefaultWords = 8;
constexpr uint32_t kMostWords = 64;

using diag::write_stderr;

void write_memory_words() {
    const MemorySpec spec = parse_memory_spec(std::getenv("ZR4_DUMP_MEM"));
    char line[128];
    uint64_t address = spec.address;
    for (uint32_t i = 0; i < spec.count; ++i, address += 4) {
        // Only words that lie wholly inside the 4 GiB guest window are read, and a page that is not
        // mapped is named as such rather than faulting the run.
        if (address > 0x100000000ull - 4) break;
        uint32_t word;
        if (diag::read_guest_u32(address, &word))
            std::snprintf(line, sizeof line, "dump: mem %08lx = %08x\n", (unsigned long)address, word);
        else
            std::snprintf(line, sizeof line, "dump: mem %08lx not mapped\n", (unsigned long)address);
        write_stderr(line);
    }
}

// Host thread ids of the token's thread-directed preemption timers, by kernel timer id, read from
// /proc/self/timers. A guest thread deletes its timer before it ends, so a thread found here had not
// ended when the file was read; one that ends afterwards makes tgkill fail with ESRCH rather than
// reaching freed thread memory, which pthread_kill on an ended detached thread would. False when the
// file cannot be read.
bool read_timer_threads(std::map<long, pid_t>& by_timer) {
    FILE* file = std::fopen("/proc/self/timers", "r");
    if (file == nullptr) return false;
    char text[256];
    long id = -1;
    while (std::fgets(text, sizeof text, file) != nullptr) {
        long value = 0;
        if (std::sscanf(text, "ID: %ld", &value) == 1) {
            id = value;
        } else if (id >= 0 && std::sscanf(text, "notify: signal/tid.%ld", &value) == 1) {
            by_timer[id] = pid_t(value);
            id = -1;
        }
    }
    std::fclose(file);
    return true;
}

void signal_guest_threads() {
    const auto threads = thread::all_threads();
    std::map<long, pid_t> by_timer;
    if (!read_timer_threads(by_timer)) {
        // Without the timer list no thread can be told apart from one that has just ended, and
        // pthread_kill on an ended detached thread reads freed memory: the threads stay unsignalled.
        static bool noted = false;
        if (!noted) {
            noted = true;
            log("dump: /proc/self/timers cannot be read; guest threads are not asked for their state");
        }
        return;
    }
    const pid_t process = getpid();
    for (const auto& entry : threads) {
        GuestThread* t = entry.first;
        // The record is never freed; its timer fields are written once by its own thread when it
        // registers with the token. A thread that has not registered yet, or no longer is, is skipped.
        if (!__atomic_load_n(&t->token.has_timer, __ATOMIC_ACQUIRE)) continue;
        const long id = long(intptr_t(__atomic_load_n(&t->token.timer, __ATOMIC_RELAXED)));
        const auto found = by_timer.find(id);
        if (found != by_timer.end()) syscall(SYS_tgkill, process, found->second, SIGRTMIN + 2);
    }
}

// SIGRTMIN+2, in the signalled thread.
void on_thread_dump(int, siginfo_t*, void* uc) {
    const int saved_errno = errno;
    const auto* context = static_cast<const ucontext_t*>(uc);
    const uintptr_t pc = uintptr_t(context->uc_mcontext.gregs[REG_RIP]);
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void*>(pc), &info) != 0;
    const bool named = found && info.dli_sname != nullptr;
    const char* symbol = named ? info.dli_sname : "?";
    char line[400];
    GuestThread* t = thread::current();
    if (t == nullptr) {
        std::snprintf(line, sizeof line, "dump: host thread in %s\n", symbol);
        write_stderr(line);
        errno = saved_errno;
        return;
    }
    void* frames[48];
    const int count = backtrace(frames, 48);
    for (int i = 0; i < count; ++i) {
        Dl_info frame{};
        if (dladdr(frames[i], &frame) == 0) continue;
        std::snprintf(line, sizeof line, "dump:   #%d %s+0x%lx %s\n", i,
                      frame.dli_fname != nullptr ? frame.dli_fname : "?",
                      (unsigned long)(uintptr_t(frames[i]) - uintptr_t(frame.dli_fbase)),
                      frame.dli_sname != nullptr ? frame.dli_sname : "");
        write_stderr(line);
    }
    if (found && !named) {
        std::snprintf(line, sizeof line, "dump: guest thread %u in %s+0x%lx\n", t->thread_id,
                      info.dli_fname != nullptr ? info.dli_fname : "?",
                      (unsigned long)(pc - uintptr_t(info.dli_fbase)));
        write_stderr(line);
    }
    const GuestContext& c = t->ctx;
    uint32_t words[4] = {};
    for (int i = 0; i < 4; ++i) diag::read_guest_u32(uint64_t(c.r[ESP]) + 4u * unsigned(i), &words[i]);
    std::snprintf(line, sizeof line,
                  "dump: guest thread %u in %s (+0x%lx); last kernel return eip=%08x esp=%08x eax=%08x ecx=%08x "
                  "edx=%08x ebx=%08x ebp=%08x esi=%08x edi=%08x stack: %08x %08x %08x %08x\n",
                  t->thread_id, symbol,
                  (unsigned long)(named && info.dli_saddr != nullptr ? pc - uintptr_t(info.dli_saddr) : pc), c.eip,
                  c.r[ESP], c.r[EAX], c.r[ECX], c.r[EDX], c.r[EBX], c.r[EBP], c.r[ESI], c.r[EDI], words[0], words[1],
                  words[2], words[3]);
    write_stderr(line);
    errno = saved_errno;
}

}  // namespace

MemorySpec parse_memory_spec(const char* text) {
    MemorySpec spec;
    if (text == nullptr || *text == '\0') return spec;
    char* end = nullptr;
    spec.address = std::strtoul(text, &end, 16);
    spec.count = kDefaultWords;
    if (*end == ':') {
        const long count = std::strtol(end + 1, nullptr, 10);
        spec.count = count <= 0 ? 0 : count > long(kMostWords) ? kMostWords : uint32_t(count);
    }
    return spec;
}

long parse_repeat(const char* text) {
    if (text == nullptr || *text == '\0') return 3;
    const long repeat = std::strtol(text, nullptr, 10);
    return repeat < 1 ? 1 : repeat;
}

void run_rounds(long delay, long repeat) {
    for (long round = 0; round < repeat; ++round) {
        diag::sleep_seconds(round == 0 ? double(delay) : 1.0);
        write_stderr("dump: ---\n");
        write_memory_words();
        signal_guest_threads();
        // The threads write their lines before the next round starts.
        diag::sleep_seconds(0.2);
    }
}

void install_thread_dump_handler() {
    diag::preload_backtrace();
    struct sigaction sa{};
    sa.sa_sigaction = &on_thread_dump;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGRTMIN + 2, &sa, nullptr);
}

}  // namespace dump

void start_state_dumps() {
    const char* after = std::getenv("ZR4_DUMP_AFTER");
    if (after == nullptr || *after == '\0') return;
    const long delay = std::strtol(after, nullptr, 10);
    const long repeat = dump::parse_repeat(std::getenv("ZR4_DUMP_REPEAT"));
    dump::install_thread_dump_handler();
    try {
        std::thread(&dump::run_rounds, delay, repeat).detach();
    } catch (const std::system_error& e) {
        log("dump: cannot start the dump thread: %s", e.what());
    }
}

}  // namespace zr4rt
