// Preloaded into a launcher process of the tests (and inherited by what it starts): every open for
// writing, and every removal, of a file whose name ends in $ZR4_REFUSE_OPEN fails with EACCES, as for a
// file the player cannot write (left behind by a run under another user, or on a file system mounted
// read-only).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static int refused(const char* path, int flags) {
    const char* suffix = getenv("ZR4_REFUSE_OPEN");
    if (suffix == NULL || *suffix == '\0' || path == NULL || (flags & O_ACCMODE) == O_RDONLY) return 0;
    const size_t length = strlen(path), wanted = strlen(suffix);
    if (length < wanted || strcmp(path + length - wanted, suffix) != 0) return 0;
    errno = EACCES;
    return 1;
}

#define FORWARD(name, ...)                                                   \
    static int (*real)(__VA_ARGS__) = NULL;                                  \
    if (real == NULL) real = (int (*)(__VA_ARGS__))dlsym(RTLD_NEXT, name);

#define TAKE_MODE(flags)                                                                 \
    va_list list;                                                                        \
    va_start(list, flags);                                                               \
    const mode_t mode = ((flags) & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(list, int) : 0; \
    va_end(list);

int open(const char* path, int flags, ...) {
    TAKE_MODE(flags)
    if (refused(path, flags)) return -1;
    FORWARD("open", const char*, int, ...)
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    TAKE_MODE(flags)
    if (refused(path, flags)) return -1;
    FORWARD("open64", const char*, int, ...)
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    TAKE_MODE(flags)
    if (refused(path, flags)) return -1;
    FORWARD("openat", int, const char*, int, ...)
    return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    TAKE_MODE(flags)
    if (refused(path, flags)) return -1;
    FORWARD("openat64", int, const char*, int, ...)
    return real(dir, path, flags, mode);
}

int __open_2(const char* path, int flags) {
    if (refused(path, flags)) return -1;
    FORWARD("__open_2", const char*, int)
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (refused(path, flags)) return -1;
    FORWARD("__open64_2", const char*, int)
    return real(path, flags);
}

int unlink(const char* path) {
    if (refused(path, O_WRONLY)) return -1;
    FORWARD("unlink", const char*)
    return real(path);
}

int unlinkat(int dir, const char* path, int flags) {
    if (refused(path, O_WRONLY)) return -1;
    FORWARD("unlinkat", int, const char*, int)
    return real(dir, path, flags);
}

int remove(const char* path) {
    if (refused(path, O_WRONLY)) return -1;
    FORWARD("remove", const char*)
    return real(path);
}
