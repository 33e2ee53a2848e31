// Preloaded into a launcher process of the tests (and inherited by what it starts): every open for
// writing, and every removal, of a file whose name ends in $ZR4_REFUSE_OPEN fails with EACCES, as for a
// file the player cannot write (left behind by a run under another user, or on a file system mounted
// read-only).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

static int open_refused(const char* path, int flags) {
    const char* suffix = getenv("ZR4_REFUSE_OPEN");
    if (suffix == NULL || *suffix == '\0' || path == NULL || (flags & O_ACCMODE) == O_RDONLY) return 0;
    const size_t length = strlen(path), wanted = strlen(suffix);
    if (length < wanted || strcmp(path + length - wanted, suffix) != 0) return 0;
    errno = EACCES;
    return 1;
}

#include "open_hooks.h"

int unlink(const char* path) {
    if (open_refused(path, O_WRONLY)) return -1;
    FORWARD("unlink", const char*)
    return real(path);
}

int unlinkat(int dir, const char* path, int flags) {
    if (open_refused(path, O_WRONLY)) return -1;
    FORWARD("unlinkat", int, const char*, int)
    return real(dir, path, flags);
}

int remove(const char* path) {
    if (open_refused(path, O_WRONLY)) return -1;
    FORWARD("remove", const char*)
    return real(path);
}
