// Host thread starts that the system refuses, as it does when it is out of threads or of memory for a
// stack. Include in one source file of a test executable: its pthread_create takes the place of the C
// library's for the runtime library too (the executable's symbols come first).
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace zr4test {
// How many of the next thread starts are refused with EAGAIN.
inline std::atomic<int> refused_thread_starts{0};
}  // namespace zr4test

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    // Under ThreadSanitizer the sanitizer's own pthread_create must start the thread, or the thread runs
    // without the sanitizer's per-thread state and its first instrumented call crashes.
    static const auto real = reinterpret_cast<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
        dlsym(RTLD_DEFAULT, "__interceptor_pthread_create") != nullptr
            ? dlsym(RTLD_DEFAULT, "__interceptor_pthread_create")
            : dlsym(RTLD_NEXT, "pthread_create"));
    for (int n = zr4test::refused_thread_starts.load(); n > 0;)
        if (zr4test::refused_thread_starts.compare_exchange_weak(n, n - 1)) return EAGAIN;
    return real(thread, attr, start, arg);
}
