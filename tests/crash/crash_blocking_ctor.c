/* Loaded by the crash tests to hold the dynamic loader's lock: its constructor, which runs under that
   lock, says it has started on the pipe named by CRASH_CTOR_READY, then waits until the socket named by
   CRASH_CTOR_FD has something to read (without reading it). */
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

__attribute__((constructor)) static void wait_for_words(void) {
  const char *ready = getenv("CRASH_CTOR_READY");
  const char *fd = getenv("CRASH_CTOR_FD");
  char byte = 'r';
  if (ready != NULL && write(atoi(ready), &byte, 1) != 1) return;
  if (fd != NULL) recv(atoi(fd), &byte, 1, MSG_PEEK);
}
