// The sampling profiler. A detached thread waits for the chosen delay, then arms the process CPU-time
// interval timer at 1 ms; each SIGPROF stores the interrupted host program counter and the thread id in
// a fixed array. After the sampling time the timer is disarmed and the samples are written with
// /proc/self/maps, which names the object (and so the generated function) behind every counter.
#include "core/profiler.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <system_error>
#include <thread>
#include <ucontext.h>
#include <unistd.h>

#include "core/boot_services.hpp"
#include "core/diag.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt {
namespace profiler {
namespace {

struct Sample {
    uint64_t pc;
    uint32_t thread_id;
};

// Allocated once and kept: the handler may still run on another thread after sampling has ended.
Sample* g_samples = nullptr;
std::atomic<uint64_t> g_sample_counter{0};

void on_sample(int, siginfo_t*, void* uc) {
    const auto* context = static_cast<const ucontext_t*>(uc);
    record_sample(uint64_t(context->uc_mcontext.gregs[REG_RIP]), uint32_t(syscall(SYS_gettid)));
}

void set_timer(long microseconds) {
    itimerval timer{};
    timer.it_value.tv_usec = microseconds;
    timer.it_interval.tv_usec = microseconds;
    setitimer(ITIMER_PROF, &timer, nullptr);
}

void run(Window window) {
    diag::sleep_seconds(window.delay);
    log("profiler: sampling for %.0f s", window.seconds);
    set_timer(1000);
    diag::sleep_seconds(window.seconds);
    set_timer(0);
    const std::string path = output_path();
    const size_t n = sample_count();
    if (write_profile(path, n))
        log("profiler: %zu samples written to %s", n, path.c_str());
    else
        log("profiler: could not write %zu samples to %s: %s", n, path.c_str(), std::strerror(errno));
}

}  // namespace

void record_sample(uint64_t pc, uint32_t thread_id) {
    const uint64_t index = g_sample_counter.fetch_add(1, std::memory_order_relaxed);
    if (index >= kMostSamples) return;
    g_samples[index].pc = pc;
    g_samples[index].thread_id = thread_id;
}

Window parse_window(const char* text) {
    Window window;
    if (text == nullptr) return window;
    char* end = nullptr;
    window.delay = std::strtod(text, &end);
    if (*end == ',') window.seconds = std::strtod(end + 1, nullptr);
    return window;
}

bool install() {
    if (g_samples == nullptr) {
        void* memory = mmap(nullptr, kMostSamples * sizeof(Sample), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return false;
        g_samples = static_cast<Sample*>(memory);
    }
    struct sigaction sa{};
    sa.sa_sigaction = &on_sample;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPROF, &sa, nullptr);
    return true;
}

size_t sample_count() {
    const uint64_t taken = g_sample_counter.load();
    return taken < kMostSamples ? size_t(taken) : kMostSamples;
}

std::string output_path() {
    const char* out = std::getenv("ZR4_PROFILE_OUT");
    return out != nullptr && *out != '\0' ? out : "zr4-profile.txt";
}

bool write_profile(const std::string& path, size_t n) {
    if (n > sample_count()) n = sample_count();
    const std::string twin = path + ".zr4tmp";
    FILE* file = std::fopen(twin.c_str(), "w");
    if (file == nullptr) return false;
    std::fprintf(file, "samples %zu\n", n);
    for (size_t i = 0; i < n; ++i)
        std::fprintf(file, "%llx %u\n", (unsigned long long)g_samples[i].pc, g_samples[i].thread_id);
    std::fputs("maps\n", file);
    if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t length;
        while ((length = getline(&line, &capacity, maps)) > 0) {
            if (line[length - 1] == '\n') line[--length] = '\0';
            std::fputs(line, file);
            std::fputc('\n', file);
        }
        std::free(line);
        std::fclose(maps);
    }
    const bool written = std::ferror(file) == 0;
    if (std::fclose(file) != 0 || !written || std::rename(twin.c_str(), path.c_str()) != 0) {
        const int error = errno;  // the reason the caller reports, not the clean-up's
        std::remove(twin.c_str());
        errno = error;
        return false;
    }
    return true;
}

}  // namespace profiler

void start_profiler() {
    const char* text = std::getenv("ZR4_PROFILE");
    if (text == nullptr) return;
    const profiler::Window window = profiler::parse_window(text);
    if (!profiler::install()) {
        log("profiler: no memory for the sample array; not sampling");
        return;
    }
    try {
        std::thread(&profiler::run, window).detach();
    } catch (const std::system_error& e) {
        log("profiler: cannot start the profiler thread: %s", e.what());
    }
}

}  // namespace zr4rt
