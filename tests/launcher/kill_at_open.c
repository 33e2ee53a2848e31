// Preloaded into a launcher process of the tests: the process is killed (SIGKILL, nothing of it runs
// after) at the moment it opens for writing a file whose name ends in $ZR4_KILL_AT_OPEN, the way a power
// cut or a kill would stop it between two of its steps.
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

static int open_refused(const char* path, int flags) {
    const char* suffix = getenv("ZR4_KILL_AT_OPEN");
    if (suffix == NULL || *suffix == '\0' || path == NULL || (flags & O_ACCMODE) == O_RDONLY) return 0;
    const size_t length = strlen(path), wanted = strlen(suffix);
    if (length >= wanted && strcmp(path + length - wanted, suffix) == 0) raise(SIGKILL);
    return 0;
}

#include "open_hooks.h"
