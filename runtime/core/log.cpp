// The run log and the fatal stop.
//
// All state here is plain globals with constant initialisation and trivial destructors, so nothing is
// torn down at process exit while runtime threads might still log.
#include "zr4rt/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <xmmintrin.h>

#include "zr4rt/context.hpp"

namespace zr4rt {
namespace {

std::mutex g_log_mutex;
// Read without the mutex by fatal(), which must never wait for a lock.
std::atomic<FILE*> g_log_file{nullptr};
std::atomic<int64_t> g_origin_ns{0};
std::atomic<std::string (*)()> g_fatal_context{nullptr};

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The stamps count from library load until the runner opens its log.
const bool g_origin_taken = [] {
    g_origin_ns.store(monotonic_ns(), std::memory_order_relaxed);
    return true;
}();

void write_line(FILE* file, const char* text, const char* tail = "") {
    double seconds = double(monotonic_ns() - g_origin_ns.load(std::memory_order_relaxed)) / 1e9;
    std::fprintf(file, "[%9.3f] %s%s\n", seconds, text, tail);
    std::fflush(file);
}

}  // namespace

bool log_open(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            error = "cannot create " + parent.string() + ": " + ec.message();
            return false;
        }
    }
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        error = "cannot open log " + path + ": " + std::strerror(errno);
        return false;
    }
    if (FILE* old = g_log_file.exchange(file)) std::fclose(old);
    g_origin_ns.store(monotonic_ns(), std::memory_order_relaxed);
    return true;
}

void log_close() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (FILE* old = g_log_file.exchange(nullptr)) std::fclose(old);
}

void log(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (FILE* file = g_log_file.load()) write_line(file, text);
}

void set_fatal_context(std::string (*provider)()) { g_fatal_context.store(provider); }

void fatal(int code, const std::string& message) {
    // Some stops come straight from generated code, with the guest's floating-point state in the unit: the
    // stop's own arithmetic (the time stamp) must not trap on an exception the game unmasked. Nothing of
    // the guest's runs after this, so its state need not be kept.
    asm volatile("fnclex");
    const uint16_t fcw = kRuntimeFcw;
    asm volatile("fldcw %0" : : "m"(fcw));
    _mm_setcsr(kRuntimeMxcsr);
    // Nothing here allocates but the context provider, and its failure only loses the context: a stop for
    // exhausted host memory must still be reported.
    std::string context;
    if (auto provider = g_fatal_context.load()) {
        try {
            context = provider();
        } catch (...) {
        }
    }
    if (FILE* file = g_log_file.load()) write_line(file, message.c_str(), context.c_str());
    std::fprintf(stderr, "zr4-run: fatal: %s%s\n", message.c_str(), context.c_str());
    std::fflush(stderr);
    _exit(code);
}

}  // namespace zr4rt
