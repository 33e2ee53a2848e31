// The open calls of a preloaded test shim, each asking the includer's `open_refused(path, flags)` first:
// non-zero fails the call with -1 and the errno the hook set. Include it once, after defining the hook.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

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
    if (open_refused(path, flags)) return -1;
    FORWARD("open", const char*, int, ...)
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    TAKE_MODE(flags)
    if (open_refused(path, flags)) return -1;
    FORWARD("open64", const char*, int, ...)
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    TAKE_MODE(flags)
    if (open_refused(path, flags)) return -1;
    FORWARD("openat", int, const char*, int, ...)
    return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    TAKE_MODE(flags)
    if (open_refused(path, flags)) return -1;
    FORWARD("openat64", int, const char*, int, ...)
    return real(dir, path, flags, mode);
}

// What fortified callers reach in place of a two-argument open.
int __open_2(const char* path, int flags) {
    if (open_refused(path, flags)) return -1;
    FORWARD("__open_2", const char*, int)
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (open_refused(path, flags)) return -1;
    FORWARD("__open64_2", const char*, int)
    return real(path, flags);
}
