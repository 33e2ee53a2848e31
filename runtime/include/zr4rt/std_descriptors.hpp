// Standard descriptors closed by whoever started the program.
#pragma once

#include <cerrno>
#include <fcntl.h>

namespace zr4rt {

// A standard descriptor that the caller closed would be taken by the first file or socket the program
// opens (a log, the guest RAM file, a save file, the display connection), and text meant for the terminal
// would be written into it; in the X11 connection that stalls the display's replies for good. Each closed
// one is held on /dev/null opened for reading only: nothing else can take its number, and writes to it
// still fail as they would on the closed descriptor. Called first thing in main; header-only, as the
// runner and the launcher both use it.
inline void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY);
}

}  // namespace zr4rt
