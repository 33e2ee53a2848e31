// Preloaded into a launcher process of the tests: the process is killed (SIGKILL, nothing of it runs
// after) at the moment it opens for writing a file whose name ends in $ZR4_KILL_AT_OPEN, the way a power
// cut or a kill would stop it between two of its steps.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static void kill_if_wanted(const char* path, int flags) {
    const char* suffix = getenv("ZR4_KILL_AT_OPEN");
    if (suffix == NULL || *suffix == '\0' || path == NULL || (flags & O_ACCMODE) == O_RDONLY) return;
    const size_t length = strlen(path), wanted = strlen(suffix);
    if (length >= wanted && strcmp(path + length - wanted, suffix) == 0) raise(SIGKILL);
}

#define FORWARD(name, ...)                                                   \
    static int (*real)(__VA_ARGS__) = NULL;                                  \
    if (real == NULL) real = (int (*)(__VA_ARGS__))dlsym(RTLD_NEXT, name);

// The mode argument of a variadic open: there only when the flags create a file.
#define TAKE_MODE(flags)                                                                 \
    va_list list;                                                                        \
    va_start(list, flags);                                                               \
    const mode_t mode = ((flags) & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(list, int) : 0; \
    va_end(list);

int open(const char* path, int flags, ...) {
    TAKE_MODE(flags)
    kill_if_wanted(path, flags);
    FORWARD("open", const char*, int, ...)
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    TAKE_MODE(flags)
    kill_if_wanted(path, flags);
    FORWARD("open64", const char*, int, ...)
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    TAKE_MODE(flags)
    kill_if_wanted(path, flags);
    FORWARD("openat", int, const char*, int, ...)
    return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    TAKE_MODE(flags)
    kill_if_wanted(path, flags);
    FORWARD("openat64", int, const char*, int, ...)
    return real(dir, path, flags, mode);
}

// What fortified callers reach in place of a two-argument open.
int __open_2(const char* path, int flags) {
    kill_if_wanted(path, flags);
    FORWARD("__open_2", const char*, int)
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    kill_if_wanted(path, flags);
    FORWARD("__open64_2", const char*, int)
    return real(path, flags);
}
