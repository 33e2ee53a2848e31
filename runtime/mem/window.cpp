// The guest memory window: 4 GiB of host address space reserved inaccessible, guest RAM as one
// memory file mapped twice into it, and the device windows as private scratch memory.
#include "mem/write_tracking.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
// Base of the 4 GiB window; guest address va is host address zr4_mem + va. It stays null until
// init succeeds.
__attribute__((visibility("default"))) uint8_t* zr4_mem = nullptr;
}

namespace zr4rt::mem {
namespace {

constexpr uint64_t kWindowBytes = 0x100000000ull;
// One entry per 4 KiB guest page: 0x100000 pages cover the whole 32-bit space.
constexpr uint32_t kGuestPages = 0x100000;

std::mutex g_mem_mutex;
uint32_t g_ram_size = 0;
int g_ram_fd = -1;
uint32_t* g_page_table = nullptr;  // never freed; guest memory lives until the process ends
uint8_t* g_page_prot = nullptr;    // per page: the host protection it is mapped with (kProtNone when unmapped)

// Each window is backed by private anonymous memory, not the RAM file, so its bytes are never
// shared with guest RAM and it gets no page-table entries.
struct ScratchWindow {
    const char* name;
    uint32_t address;
    uint32_t size;
};
constexpr ScratchWindow kScratchWindows[] = {
    {"NV2A", 0xFD000000u, 0x01000000u},
    {"APU", 0xFE800000u, 0x00080000u},
    {"0xFEC00000", 0xFEC00000u, 0x1000u},
    {"USB", 0xFED00000u, 0x1000u},
    {"NIC", 0xFEF00000u, 0x1000u},
};

[[noreturn]] void fatal_errno(const char* what) {
    fatal(70, std::string(what) + ": " + std::strerror(errno));
}

tracking::Window tracked_window() { return {zr4_mem, g_page_table, g_ram_size}; }

// The caller holds g_mem_mutex. MAP_SHARED over the RAM memfd makes every view of the same
// physical offset share its bytes. before_remap runs first so that writes to the old mapping are
// recorded before it disappears. after_map registers the new range with tracking.
void map_locked(uint32_t va, uint32_t phys, uint32_t len, int prot) {
    tracking::before_remap(tracked_window(), va, len);
    void* at = mmap(zr4_mem + va, len, prot, MAP_SHARED | MAP_FIXED, g_ram_fd, off_t(phys));
    if (at == MAP_FAILED) fatal_errno("mmap(guest pages)");
    for (uint32_t i = 0; i < len / kPageSize; ++i) {
        g_page_table[(va >> 12) + i] = phys + i * kPageSize;
        g_page_prot[(va >> 12) + i] = uint8_t(prot);
    }
    tracking::after_map(tracked_window(), va, len);
}

// Bad ranges end the process instead of returning an error. phys is null for unmap, which has no
// physical side.
void check_range(const char* op, uint32_t va, uint32_t len, const uint32_t* phys) {
    if (!zr4_mem) fatal(74, std::string(op) + ": guest memory is not set up yet");
    if (va % kPageSize || len % kPageSize || (phys && *phys % kPageSize))
        fatal(70, std::string(op) + ": unaligned range");
    if (uint64_t(va) + len > kWindowBytes) fatal(70, std::string(op) + ": range beyond 4 GiB");
    if (phys && uint64_t(*phys) + len > g_ram_size) fatal(70, std::string(op) + ": beyond physical RAM");
}

}  // namespace

// Only the first call has any effect, so a later call with a different size is ignored. The order
// matters: reserve the window, size the memfd, build the tables, and set zr4_mem and g_ram_size
// before map_locked uses them.
void init(uint32_t ram_bytes) {
    std::lock_guard<std::mutex> lock(g_mem_mutex);
    if (zr4_mem) return;
    // Above kMaxRam the mirror at 0xF0000000 would overlap the device windows or run past the end of
    // the window into unrelated host memory.
    if (ram_bytes == 0 || ram_bytes > kMaxRam || ram_bytes % kPageSize)
        fatal(70, "mem::init: bad physical RAM size");
    // Reserving everything inaccessible makes a stray guest access fault instead of reaching other
    // host memory.
    void* window = mmap(nullptr, kWindowBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (window == MAP_FAILED) fatal_errno("mmap(4 GiB guest reservation)");
    g_ram_fd = memfd_create("zr4-guest-ram", MFD_CLOEXEC);
    if (g_ram_fd < 0) fatal_errno("memfd_create");
    if (ftruncate(g_ram_fd, off_t(ram_bytes)) != 0) fatal_errno("ftruncate(guest RAM)");

    g_page_table = new (std::nothrow) uint32_t[kGuestPages];
    g_page_prot = new (std::nothrow) uint8_t[kGuestPages]();
    if (!g_page_table || !g_page_prot) {
        errno = ENOMEM;
        fatal_errno("guest page table");
    }
    std::fill(g_page_table, g_page_table + kGuestPages, kNoPage);
    zr4_mem = static_cast<uint8_t*>(window);
    g_ram_size = ram_bytes;

    // The kernel view and the mirror both map physical offset 0, so a byte written through one is
    // seen through the other.
    map_locked(kRamView, 0, ram_bytes, PROT_READ | PROT_WRITE);
    map_locked(kRamMirror, 0, ram_bytes, PROT_READ | PROT_WRITE);
    // These mappings stay out of g_page_table, so translate returns kNoPage for them and
    // span_allows rejects them.
    for (const ScratchWindow& w : kScratchWindows) {
        void* at = mmap(zr4_mem + w.address, w.size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (at == MAP_FAILED) fatal_errno("mmap(MMIO scratch)");
        log("mmio scratch %s at 0x%08X, %u bytes", w.name, w.address, w.size);
    }
    log("guest memory: %u MiB physical, 4 GiB reserved at %p", ram_bytes >> 20, static_cast<void*>(zr4_mem));
}

uint32_t ram_size() {
    std::lock_guard<std::mutex> lock(g_mem_mutex);
    return g_ram_size;
}

void map(uint32_t va, uint32_t phys, uint32_t len, int prot) {
    std::lock_guard<std::mutex> lock(g_mem_mutex);
    check_range("mem::map", va, len, &phys);
    map_locked(va, phys, len, prot);
}

// The range is replaced with fresh inaccessible anonymous memory rather than released, so the 4
// GiB reservation has no hole where another host mapping could land.
void unmap(uint32_t va, uint32_t len) {
    std::lock_guard<std::mutex> lock(g_mem_mutex);
    check_range("mem::unmap", va, len, nullptr);
    tracking::before_remap(tracked_window(), va, len);
    void* at = mmap(zr4_mem + va, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) fatal_errno("mmap(unmap guest pages)");
    for (uint32_t i = 0; i < len / kPageSize; ++i) {
        g_page_table[(va >> 12) + i] = kNoPage;
        g_page_prot[(va >> 12) + i] = uint8_t(kProtNone);
    }
}

// Adds the offset within the page to the page's physical base. For example, entry 0x5000 and va
// 0x12345678 give 0x5678.
uint32_t translate(uint32_t va) {
    std::lock_guard<std::mutex> lock(g_mem_mutex);
    if (!g_page_table) return kNoPage;
    uint32_t entry = g_page_table[va >> 12];
    return entry == kNoPage ? kNoPage : entry + (va & 0xFFF);
}

// Every page the span touches must be mapped, and its protection must include every requested bit.
// For example, address 0xFFF with length 2 checks pages 0 and 1.
bool span_allows(uint32_t address, uint64_t length, int prot) {
    if (length == 0) return true;
    if (uint64_t(address) + length > kWindowBytes) return false;
    std::lock_guard<std::mutex> lock(g_mem_mutex);
    if (!g_page_table) return false;
    for (uint64_t page = address >> 12; page <= (uint64_t(address) + length - 1) >> 12; ++page)
        if (g_page_table[page] == kNoPage || (g_page_prot[page] & prot) != prot) return false;
    return true;
}

uint64_t collect_writes() {
    std::lock_guard<std::mutex> lock(g_mem_mutex);
    return tracking::collect(tracked_window());
}

void allow_write_tracking(bool allowed) {
    std::lock_guard<std::mutex> lock(g_mem_mutex);
    tracking::allow(allowed);
}

}  // namespace zr4rt::mem
