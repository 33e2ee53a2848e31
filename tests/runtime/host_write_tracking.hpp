// Whether this host's kernel can track guest RAM writes at all: userfaultfd with asynchronous write
// protection (Linux 6.7 and later) and the pagemap scan. Tests that expect tracking on skip where the host
// lacks it (an older kernel, or userfaultfd refused) instead of failing; the runtime then hashes every frame,
// which the full-hashing runs cover.
#pragma once

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zr4test {

inline bool host_can_track_writes() {
    int fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (fd < 0 && errno == EPERM) fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | 1 /* user mode only */));
    if (fd < 0) return false;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = (1ull << 15) | (1ull << 12);  // asynchronous write protection, also of shared memory
    const bool api_ok = ioctl(fd, UFFDIO_API, &api) == 0;
    close(fd);
    if (!api_ok) return false;
    struct ScanArg {
        uint64_t size, flags, start, end, walk_end, vec, vec_len, max_pages;
        uint64_t category_inverted, category_mask, category_anyof_mask, return_mask;
    };
    struct Region {
        uint64_t start, end, categories;
    };
    const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) return false;
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool scan_ok = false;
    if (page != MAP_FAILED) {
        Region regions[1];
        ScanArg arg{};
        arg.size = sizeof arg;
        arg.start = reinterpret_cast<uintptr_t>(page);
        arg.end = arg.start + 4096;
        arg.vec = reinterpret_cast<uintptr_t>(regions);
        arg.vec_len = 1;
        arg.category_mask = arg.return_mask = 1ull << 1;  // written pages
        scan_ok = ioctl(pagemap, _IOWR('f', 16, ScanArg), &arg) >= 0;
        munmap(page, 4096);
    }
    close(pagemap);
    return scan_ok;
}

}  // namespace zr4test
