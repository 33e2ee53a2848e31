// Fault-free guest reads, standard-error writes and sleeps for the diagnostics.
#include "core/diag.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "zr4rt/mem.hpp"

namespace zr4rt::diag {

void write_stderr(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(2, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= size_t(n);
    }
}

void write_stderr(const char* text) { write_stderr(text, std::strlen(text)); }

bool read_guest_u32(uint64_t address, uint32_t* value) {
    uint8_t* const window = zr4_mem;
    if (window == nullptr || address > 0x100000000ull - 4) return false;
    // The kernel copies the word for us and answers EFAULT for a page that is not mapped (or mapped
    // without read access), where a plain load would raise SIGSEGV.
    iovec local{value, 4};
    iovec remote{window + address, 4};
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == 4) return true;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        // A sandbox or kernel without process_vm_readv: the word goes through a pipe instead, whose
        // write answers EFAULT for a page that is not mapped just as well. A plain load would fault.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return false;
        const bool copied = ::write(ends[1], window + address, 4) == 4 && ::read(ends[0], value, 4) == 4;
        close(ends[0]);
        close(ends[1]);
        return copied;
    }
    return false;
}

void preload_backtrace() {
    void* frame[1];
    backtrace(frame, 1);
}

void sleep_seconds(double seconds) {
    if (!(seconds > 0)) return;
    // A delay of decades is as good as for ever and keeps the deadline inside time_t.
    if (seconds > 1e9) seconds = 1e9;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const double whole = double(time_t(seconds));
    deadline.tv_sec += time_t(seconds);
    deadline.tv_nsec += long((seconds - whole) * 1e9);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace zr4rt::diag
