// Guest memory: the 4 GiB window in which guest address a is host byte zr4_mem + a, the guest RAM
// file seen at 0x80000000 and 0xF0000000, and the physical-page and user-region allocators.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

extern "C" {
// Host address of guest address 0; set once by zr4rt::mem::init.
extern uint8_t* zr4_mem;
struct Zr4Xbe;
}

namespace zr4rt::mem {

inline constexpr uint32_t kPageSize = 4096;
inline constexpr uint32_t kNoPage = 0xFFFFFFFFu;   // page table entry of a page that maps no RAM
inline constexpr uint32_t kRamView = 0x80000000u;  // guest address of physical 0 (kernel view)
inline constexpr uint32_t kRamMirror = 0xF0000000u;
inline constexpr uint32_t kUserBottom = 0x00010000u;
inline constexpr uint32_t kUserTop = 0x80000000u;
// The mirror at 0xF0000000 must end below the device windows at 0xFD000000.
inline constexpr uint32_t kMaxRam = 0x0D000000u;

// Host protection bits accepted by map/commit/protect.
inline constexpr int kProtNone = 0;
inline constexpr int kProtRead = 1;
inline constexpr int kProtReadWrite = 3;

// Builds the window; a second call does nothing. Bad size or host failure: fatal 70.
void init(uint32_t ram_bytes);
// The RAM size given to init (0 before it).
uint32_t ram_size();
// Maps len bytes of RAM from physical phys at guest va, replacing what was there.
void map(uint32_t va, uint32_t phys, uint32_t len, int prot);
// Makes the range inaccessible again.
void unmap(uint32_t va, uint32_t len);
// Physical address backing va, or kNoPage.
uint32_t translate(uint32_t va);
// Whether every page of [address, address + length) maps RAM with at least the access `prot` (kProtRead,
// or kProtReadWrite for a span the host writes); true for length 0, false past 4 GiB. A page the guest
// made read-only or inaccessible still has a translation, but a host store (or any access) there faults,
// so a translation alone does not make a span safe to touch.
bool span_allows(uint32_t address, uint64_t length, int prot);

// Write tracking: which pages of RAM may have been written, through any mapping, by any thread or by the
// kernel on the process's behalf, without reading them. Callers that keep something made from RAM bytes
// (the texture cache) watch those pages, call collect_writes once per round (a frame) and then ask
// written_since. Pages that are not watched are never protected, so they count as written at every round.
// Gathers the writes made since the last call and returns the generation that reads made after it belong
// to; 0 when tracking is off (unavailable on this host, or ZR4_NO_WRITE_TRACKING is set).
uint64_t collect_writes();
// Whether a page of physical [phys, phys + bytes) may have been written after generation `since` was
// returned (as far as the last collect_writes knows); always true for generation 0 or with tracking off.
bool written_since(uint32_t phys, uint64_t bytes, uint64_t since);
bool write_tracking_on();
// Asks for writes to the pages of physical [phys, phys + bytes) to be told apart from now on; until the
// next collect_writes has protected them, they still count as written.
void watch_writes(uint32_t phys, uint64_t bytes);
// Allows tracking again (it starts at the next collect_writes) or switches it off now.
void allow_write_tracking(bool allowed);

// Guest physical page allocator over the RAM.
class PhysAlloc {
public:
    void init(uint32_t bytes = 0);  // 0: the whole RAM
    // Start of a new allocation of size (rounded up to pages) inside [lowest, highest), or kNoPage.
    uint32_t alloc(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t align);
    void free(uint32_t phys);
    uint32_t size_of(uint32_t phys);
    uint32_t free_bytes();

private:
    bool used(uint32_t page) const { return (bitmap_[page >> 6] >> (page & 63)) & 1; }
    void set_used(uint32_t first, uint32_t count, bool in_use);

    std::mutex mutex_;
    std::vector<uint64_t> bitmap_;
    std::map<uint32_t, uint32_t> allocations_;  // physical start -> bytes
    uint32_t pages_ = 0;
    uint32_t hint_ = 0;  // no page below it is free
    uint32_t free_pages_ = 0;
};

struct RegionInfo {
    uint32_t page = 0;
    uint32_t length = 0;
    uint32_t region_base = 0;
    uint32_t region_size = 0;
    uint32_t state = 0;  // 0 free, 1 reserved, 2 committed
    bool image = false;
    uint32_t prot = 0;
};

// Reserved regions of the user range 0x10000-0x80000000 whose pages are committed one by one.
class VirtAlloc {
public:
    explicit VirtAlloc(PhysAlloc& phys) : phys_(phys) {}
    uint32_t reserve(uint32_t base, uint32_t size, uint32_t align);
    bool commit(uint32_t va, uint32_t size, int prot);
    bool decommit(uint32_t va, uint32_t size);
    bool release(uint32_t base);
    RegionInfo query(uint32_t va);
    bool protect(uint32_t va, uint32_t size, int prot);
    bool add_image_region(uint32_t base, uint32_t size);

private:
    struct Region {
        uint32_t size = 0;
        bool image = false;
        std::vector<uint32_t> phys;  // per page; kNoPage while not committed
        std::vector<uint32_t> prot;  // per page; 0 while not committed
    };
    using RegionMap = std::map<uint32_t, Region>;
    RegionMap::iterator region_containing(uint32_t va);
    // The region that holds all of [first, end) and is not an image region, else end().
    RegionMap::iterator ordinary_region_for(uint32_t va, uint32_t size, uint32_t& first, uint64_t& end);
    void decommit_pages(uint32_t base, Region& region, uint32_t first_page, uint32_t page_count);

    PhysAlloc& phys_;
    std::mutex mutex_;
    RegionMap regions_;
};

}  // namespace zr4rt::mem

namespace zr4rt {
// Copies the executable image into guest memory at its base; returns its end address or 0xFFFFFFFF.
uint32_t load_xbe(Zr4Xbe* xbe, mem::PhysAlloc& phys);
}  // namespace zr4rt
