// Which guest RAM pages were written, without reading them: every RAM mapping in the window is registered
// with a userfaultfd in asynchronous write-protect mode, so the first write to a protected page (a store
// from any thread, or the kernel copying into it for read()) only clears the page's protection in the page
// table, with no signal and no waiting. A scan of /proc/self/pagemap lists the pages without protection,
// which counts them as written. A page of RAM is seen through several mappings (the kernel view, the
// mirror, user mappings), each with page-table entries of its own, so every mapping is scanned and its
// pages are translated to physical pages.
//
// Only watched pages (those a caller keeps something made from, such as cached textures) are protected
// again after a scan: other pages stay writable at full speed and simply count as written at every scan.
//
// When the host cannot do this (older kernel, no permission, a mapping it refuses) tracking stays off and
// every range counts as written, so callers fall back to reading the bytes.
#include "mem/write_tracking.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"

namespace zr4rt::mem {
namespace {

// Kernel interfaces newer than the system headers (Linux 6.7): fixed numbers of the kernel's ABI.
constexpr uint64_t kFeatureWpAsync = 1ull << 15;
constexpr uint64_t kFeatureWpShmem = 1ull << 12;
constexpr uint64_t kPageIsWritten = 1ull << 1;

struct PageRegion {
    uint64_t start, end, categories;
};
struct ScanArg {
    uint64_t size, flags, start, end, walk_end, vec, vec_len, max_pages;
    uint64_t category_inverted, category_mask, category_anyof_mask, return_mask;
};
constexpr unsigned long kPagemapScan = _IOWR('f', 16, ScanArg);

constexpr uint64_t kWindowBytes = 0x100000000ull;

struct State {
    int uffd = -1;
    int pagemap = -1;
    std::atomic<bool> on{false};
    int allowed = -1;     // -1: not decided yet (the environment decides at the first collect)
    bool broken = false;  // the host refused once: not tried again
    // 64 bits: a gathering at every kick-off that draws a texture would pass 2^32 within weeks, and a count
    // that wrapped would leave every page written after it older than the generations cached before it.
    std::atomic<uint64_t> generation{1};
    uint32_t pages = 0;
    std::unique_ptr<std::atomic<uint64_t>[]> written;  // per physical page: generation it was last seen written
    std::unique_ptr<std::atomic<uint64_t>[]> watched;  // bit per physical page: protected again after scans
};

bool is_watched(const State& s, uint32_t page) {
    return (s.watched[page >> 6].load(std::memory_order_relaxed) >> (page & 63)) & 1;
}

State& state() {
    static State* s = new State();  // lives until the process ends, like guest memory
    return *s;
}

void mark_all(State& s, uint64_t generation) {
    for (uint32_t p = 0; p < s.pages; ++p) s.written[p].store(generation, std::memory_order_relaxed);
}

void stop(State& s, const std::string& why) {
    s.on.store(false);  // from now on every range counts as written, until tracking starts again
    if (s.uffd >= 0) close(s.uffd);  // unregisters every range
    s.uffd = -1;
    if (!why.empty()) {
        s.broken = true;
        log("guest RAM write tracking off (%s): cached textures are hashed every frame", why.c_str());
    }
}

bool protect(State& s, uint64_t start, uint64_t end) {
    if (start == end) return true;
    uffdio_writeprotect wp{};
    wp.range.start = start;
    wp.range.len = end - start;
    wp.mode = UFFDIO_WRITEPROTECT_MODE_WP;
    return ioctl(s.uffd, UFFDIO_WRITEPROTECT, &wp) == 0;
}

// Scans [va, end) of the window, marking the physical pages of every unprotected page as written after the
// current generation; with `reprotect`, watched ones are protected again. Unregistered mappings (the
// reservation, device windows) are skipped.
bool scan(State& s, const tracking::Window& w, uint64_t va, uint64_t end, bool reprotect) {
    PageRegion regions[256];
    const uint64_t mark = s.generation.load() + 1;
    const uint64_t base = uint64_t(reinterpret_cast<uintptr_t>(w.base));
    uint64_t at = base + va;
    const uint64_t stop_at = base + end;
    while (at < stop_at) {
        ScanArg arg{};
        arg.size = sizeof arg;
        arg.start = at;
        arg.end = stop_at;
        arg.vec = reinterpret_cast<uintptr_t>(regions);
        arg.vec_len = sizeof regions / sizeof regions[0];
        arg.category_mask = arg.return_mask = kPageIsWritten;
        const long n = ioctl(s.pagemap, kPagemapScan, &arg);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (long i = 0; i < n; ++i) {
            uint64_t run_start = 0, run_end = 0;  // host range of watched pages to protect again
            for (uint64_t page = (regions[i].start - base) >> 12; page < (regions[i].end - base) >> 12; ++page) {
                const uint32_t phys = w.page_table[page];
                if (phys == kNoPage || phys >= w.ram_size) continue;
                s.written[phys >> 12].store(mark, std::memory_order_relaxed);
                if (!reprotect || !is_watched(s, phys >> 12)) continue;
                const uint64_t host = base + (page << 12);
                if (host != run_end) {
                    if (!protect(s, run_start, run_end)) return false;
                    run_start = host;
                }
                run_end = host + 4096;
            }
            if (!protect(s, run_start, run_end)) return false;
        }
        if (arg.walk_end <= at || arg.walk_end > stop_at) return false;  // no progress: never loop for ever
        at = arg.walk_end;
    }
    return true;
}

bool register_range(State& s, const tracking::Window& w, uint64_t va, uint64_t len) {
    uffdio_register reg{};
    reg.range.start = uint64_t(reinterpret_cast<uintptr_t>(w.base)) + va;
    reg.range.len = len;
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    return ioctl(s.uffd, UFFDIO_REGISTER, &reg) == 0;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Opens the userfaultfd and registers every RAM mapping (watched pages are protected by the scan).
// Everything counts as written once.
bool start(State& s, const tracking::Window& w) {
    int fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    // Without privilege only user-mode faults may be handled; asynchronous protection never hands a fault
    // over, so writes the kernel makes still clear the protection.
    if (fd < 0 && errno == EPERM) fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (fd < 0) {
        stop(s, errno_text("userfaultfd"));
        return false;
    }
    s.uffd = fd;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = kFeatureWpAsync | kFeatureWpShmem;
    if (ioctl(fd, UFFDIO_API, &api) != 0) {
        stop(s, errno_text("asynchronous write protection"));
        return false;
    }
    if (s.pagemap < 0) s.pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (s.pagemap < 0) {
        stop(s, errno_text("/proc/self/pagemap"));
        return false;
    }
    if (!s.written) {
        s.pages = w.ram_size >> 12;
        s.written.reset(new std::atomic<uint64_t>[s.pages]);
        s.watched.reset(new std::atomic<uint64_t>[(s.pages + 63) / 64]());
    }
    // Every run of mapped guest pages is RAM mapped by the window.
    for (uint64_t page = 0; page < (kWindowBytes >> 12);) {
        if (w.page_table[page] == kNoPage) {
            ++page;
            continue;
        }
        uint64_t end = page;
        while (end < (kWindowBytes >> 12) && w.page_table[end] != kNoPage) ++end;
        if (!register_range(s, w, page << 12, (end - page) << 12)) {
            stop(s, errno_text("registering guest RAM"));
            return false;
        }
        page = end;
    }
    s.on.store(true);
    if (!scan(s, w, 0, kWindowBytes, true)) {
        stop(s, errno_text("pagemap scan"));
        return false;
    }
    mark_all(s, s.generation.load() + 1);  // whatever happened before tracking began is unknown
    return true;
}

bool allowed(State& s) {
    if (s.allowed < 0) s.allowed = std::getenv("ZR4_NO_WRITE_TRACKING") ? 0 : 1;
    return s.allowed == 1;
}

}  // namespace

namespace tracking {

uint64_t collect(const Window& w) {
    State& s = state();
    if (!s.on.load()) {
        if (s.broken || !allowed(s) || !w.page_table) return 0;
        if (!start(s, w)) return 0;
        log("guest RAM write tracking on: cached textures are hashed only after their pages are written");
    } else if (!scan(s, w, 0, kWindowBytes, true)) {
        stop(s, errno_text("pagemap scan"));
        return 0;
    }
    return s.generation.fetch_add(1) + 1;
}

void before_remap(const Window& w, uint32_t va, uint32_t len) {
    State& s = state();
    if (!s.on.load()) return;
    bool mapped = false;
    for (uint32_t i = 0; i < len >> 12 && !mapped; ++i) mapped = w.page_table[(va >> 12) + i] != kNoPage;
    if (mapped && !scan(s, w, va, uint64_t(va) + len, false)) stop(s, errno_text("pagemap scan"));
}

void after_map(const Window& w, uint32_t va, uint32_t len) {
    State& s = state();
    if (!s.on.load()) return;
    if (!register_range(s, w, va, len)) {
        stop(s, errno_text("registering guest RAM"));
        return;
    }
    // The new mapping's pages start unprotected: the next scan reports every one it finds (and protects the
    // watched ones). Writes made before then cannot be told apart, so the mapped pages count as written.
    const uint64_t mark = s.generation.load() + 1;
    for (uint32_t i = 0; i < len >> 12; ++i) {
        const uint32_t phys = w.page_table[(va >> 12) + i];
        if (phys != kNoPage && phys < w.ram_size) s.written[phys >> 12].store(mark, std::memory_order_relaxed);
    }
}

void allow(bool allowed) {
    State& s = state();
    s.allowed = allowed ? 1 : 0;
    if (!allowed) stop(s, "");
}

void set_next_generation_for_test(uint64_t next) { state().generation.store(next - 1); }

}  // namespace tracking

bool write_tracking_on() { return state().on.load(); }

void watch_writes(uint32_t phys, uint64_t bytes) {
    State& s = state();
    if (!s.on.load() || bytes == 0) return;
    const uint64_t last = std::min<uint64_t>((uint64_t(phys) + bytes - 1) >> 12, uint64_t(s.pages) - 1);
    for (uint64_t p = phys >> 12; p <= last; ++p)
        s.watched[p >> 6].fetch_or(uint64_t(1) << (p & 63), std::memory_order_relaxed);
}

bool written_since(uint32_t phys, uint64_t bytes, uint64_t since) {
    State& s = state();
    if (since == 0 || !s.on.load()) return true;
    if (bytes == 0) return false;
    const uint64_t first = phys >> 12, last = (uint64_t(phys) + bytes - 1) >> 12;
    if (last >= s.pages) return true;
    for (uint64_t p = first; p <= last; ++p)
        if (s.written[p].load(std::memory_order_relaxed) > since) return true;
    return false;
}

}  // namespace zr4rt::mem
