// Memory exports: the kernel pool, contiguous and system memory, kernel stacks, the graphics
// processor's instance memory, address translation, page protection, statistics and the guest's
// virtual-memory calls, all over the allocators boot handed to the thread layer.
//
// Kernel-side memory is physical memory seen through the RAM view (guest address = physical +
// 0x80000000); user-side memory is the reserved regions below 0x80000000. Every base + size and end is
// computed in 64 bits so that a size near 4 GiB is refused instead of wrapping round to a small range.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "sched/token.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/thread.hpp"
#include "services/memory.hpp"

namespace zr4rt {
namespace {

using mem::kPageSize;
using mem::kRamView;

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
constexpr uint32_t kStatusNoMemory = 0xC0000017u;
constexpr uint32_t kStatusConflictingAddresses = 0xC0000018u;
constexpr uint32_t kStatusInvalidPageProtection = 0xC0000045u;
constexpr uint32_t kStatusMemoryNotAllocated = 0xC00000A0u;

constexpr uint32_t kMemCommit = 0x1000, kMemReserve = 0x2000, kMemDecommit = 0x4000, kMemRelease = 0x8000;
constexpr uint32_t kMemFree = 0x10000, kMemReset = 0x80000, kMemTopDown = 0x100000, kMemNoZero = 0x800000;
constexpr uint32_t kMemPrivate = 0x20000, kMemImage = 0x1000000;
constexpr uint32_t kPageReadWrite = 0x04;

constexpr std::array<uint32_t, 8> kPoolClasses = {16, 32, 64, 128, 256, 512, 1024, 2048};
constexpr uint32_t kPoolChunk = 0x10000;
constexpr uint32_t kInstanceBytes = 0x10000;

uint64_t round_up_page(uint64_t v) { return (v + kPageSize - 1) & ~uint64_t(kPageSize - 1); }

uint32_t g32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, zr4_mem + a, 4);
    return v;
}
void p32(uint32_t a, uint32_t v) { std::memcpy(zr4_mem + a, &v, 4); }

// ---- protection codes ----------------------------------------------------------------------------

bool valid_code(uint32_t code) {
    if (code >= 0x800) return false;
    switch (code & 0xFF) {
    case 0x01: case 0x02: case 0x04: case 0x08: case 0x10: case 0x20: case 0x40: case 0x80: return true;
    default: return false;
    }
}

int host_prot(uint32_t code) {
    switch (code & 0xFF) {
    case 0x01: return mem::kProtNone;
    case 0x02: case 0x10: case 0x20: return mem::kProtRead;
    default: return mem::kProtReadWrite;
    }
}

uint32_t code_of(int prot) {
    if (prot == mem::kProtNone) return 0x01;
    return (prot & 2) != 0 ? 0x04 : 0x02;
}

// Codes whose pages were mapped without write access, which freeing has to undo.
bool restricts_access(uint32_t code) {
    const uint32_t low = code & 0xFF;
    return low == 0x01 || low == 0x02 || low == 0x10 || low == 0x20;
}

// ---- shared state --------------------------------------------------------------------------------

struct MemoryExports {
    token::RuntimeMutex mutex;
    std::array<std::vector<uint32_t>, kPoolClasses.size()> free_lists;  // LIFO of free block addresses
    std::map<uint32_t, uint32_t> pool;                                  // block -> class size, 0 = large
    std::map<uint32_t, uint32_t> protection;                            // page -> code asked for
    uint32_t instance_end = 0;
};

MemoryExports& state() {
    static auto* s = new MemoryExports();
    return *s;
}

struct Allocators {
    mem::PhysAlloc& phys;
    mem::VirtAlloc& virt;
};

Allocators allocators() {
    mem::PhysAlloc* phys = thread::phys_alloc();
    mem::VirtAlloc* virt = thread::virt_alloc();
    if (phys == nullptr || virt == nullptr) fatal(74, "memory manager used before boot set up the allocators");
    return {*phys, *virt};
}

uint64_t ram_end() { return uint64_t(kRamView) + mem::ram_size(); }

// Records the code for every page of [start, end) (mutex held).
void record_code(MemoryExports& s, uint64_t start, uint64_t end, uint32_t code) {
    for (uint64_t page = start & ~uint64_t(kPageSize - 1); page < end; page += kPageSize) s.protection[uint32_t(page)] = code;
}

// Forgets the codes over [address rounded down, address + length); kernel-side pages that were mapped
// without write access are mapped read-write again once the mutex is released.
void clear_protection(uint32_t address, uint64_t length) {
    MemoryExports& s = state();
    std::vector<uint32_t> remap;
    {
        std::lock_guard<token::RuntimeMutex> lock(s.mutex);
        const uint64_t end = uint64_t(address) + length;
        auto it = s.protection.lower_bound(address & ~(kPageSize - 1));
        while (it != s.protection.end() && it->first < end) {
            if (it->first >= kRamView && uint64_t(it->first) + kPageSize <= ram_end() && restricts_access(it->second))
                remap.push_back(it->first);
            it = s.protection.erase(it);
        }
    }
    for (uint32_t page : remap) mem::map(page, page - kRamView, kPageSize, mem::kProtReadWrite);
}

// ---- pool ----------------------------------------------------------------------------------------

// A zeroed block of at least n bytes from the size classes (whole pages above the largest), or 0.
uint32_t pool_block(uint32_t n) {
    Allocators a = allocators();
    MemoryExports& s = state();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    if (n > kPoolClasses.back()) {
        const uint32_t phys = a.phys.alloc(n, 0, mem::ram_size(), kPageSize);
        if (phys == mem::kNoPage) return 0;
        s.pool[kRamView + phys] = 0;
        return kRamView + phys;
    }
    size_t index = 0;
    while (kPoolClasses[index] < std::max<uint32_t>(n, 1)) ++index;
    const uint32_t size = kPoolClasses[index];
    std::vector<uint32_t>& list = s.free_lists[index];
    if (list.empty()) {
        const uint32_t phys = a.phys.alloc(kPoolChunk, 0, mem::ram_size(), kPageSize);
        if (phys == mem::kNoPage) return 0;
        // Pushed from the top down so the blocks come out in ascending address order.
        for (uint32_t offset = kPoolChunk; offset >= size; offset -= size) list.push_back(kRamView + phys + offset - size);
    }
    const uint32_t block = list.back();
    list.pop_back();
    s.pool[block] = size;
    std::memset(zr4_mem + block, 0, size);
    return block;
}

uint64_t ex_allocate_pool_with_tag(GuestContext&, const KArgs& args) { return pool_block(args.arg(0)); }

uint32_t free_contiguous(uint32_t address);

uint64_t ex_free_pool(GuestContext&, const KArgs& args) {
    const uint32_t block = args.arg(0);
    MemoryExports& s = state();
    bool large = false;
    {
        std::lock_guard<token::RuntimeMutex> lock(s.mutex);
        auto it = s.pool.find(block);
        if (it != s.pool.end()) {
            large = it->second == 0;
            if (!large) {
                const size_t index = size_t(std::find(kPoolClasses.begin(), kPoolClasses.end(), it->second) - kPoolClasses.begin());
                s.free_lists[index].push_back(block);
            }
            s.pool.erase(it);
            if (!large) return 0;
        }
    }
    // A large block has pages of its own, which the game may have protected: they go back to the
    // allocator read-write, as every other free of memory leaves them.
    if (large) {
        free_contiguous(block);
        return 0;
    }
    char text[96];
    std::snprintf(text, sizeof text, "ExFreePool of 0x%08x, which is not a pool block", block);
    fatal(74, text);
}

uint64_t ex_query_pool_block_size(GuestContext&, const KArgs& args) {
    const uint32_t block = args.arg(0);
    Allocators a = allocators();
    MemoryExports& s = state();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    auto it = s.pool.find(block);
    if (it == s.pool.end()) return 0;
    return it->second != 0 ? it->second : a.phys.size_of(block - kRamView);
}

// ---- contiguous and system memory, kernel stacks --------------------------------------------------

uint32_t allocate_contiguous(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t alignment, uint32_t code) {
    if (size == 0) return 0;
    if (alignment < kPageSize + 1) alignment = kPageSize;
    if ((alignment & (alignment - 1)) != 0) return 0;
    Allocators a = allocators();
    const uint64_t bound = std::min<uint64_t>(uint64_t(highest) + 1, mem::ram_size());
    const uint32_t phys = a.phys.alloc(size, lowest, uint32_t(bound), alignment);
    if (phys == mem::kNoPage) return 0;
    const uint64_t bytes = round_up_page(size);
    std::memset(zr4_mem + kRamView + phys, 0, bytes);
    MemoryExports& s = state();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    record_code(s, kRamView + phys, uint64_t(kRamView) + phys + bytes, code);
    return kRamView + phys;
}

// Frees the physical allocation that starts at address (a RAM-view address), forgetting the codes over
// it; the number of bytes freed, 0 when no allocation starts there.
uint32_t free_contiguous(uint32_t address) {
    if (address < kRamView) return 0;
    Allocators a = allocators();
    const uint32_t bytes = a.phys.size_of(address - kRamView);
    if (bytes == 0) return 0;
    clear_protection(address, bytes);
    a.phys.free(address - kRamView);
    return bytes;
}

uint64_t mm_allocate_contiguous_memory(GuestContext&, const KArgs& args) {
    return allocate_contiguous(args.arg(0), 0, mem::ram_size() - 1, kPageSize, kPageReadWrite);
}

uint64_t mm_allocate_contiguous_memory_ex(GuestContext&, const KArgs& args) {
    const uint32_t code = args.arg(4);
    if (!valid_code(code)) return 0;
    return allocate_contiguous(args.arg(0), args.arg(1), args.arg(2), args.arg(3), code);
}

uint64_t mm_free_contiguous_memory(GuestContext&, const KArgs& args) {
    const uint32_t address = args.arg(0);
    if (free_contiguous(address) == 0) log("MmFreeContiguousMemory(0x%08x): not a contiguous allocation", address);
    return 0;
}

uint64_t mm_allocate_system_memory(GuestContext&, const KArgs& args) {
    const uint32_t code = args.arg(1);
    if (!valid_code(code)) return 0;
    return allocate_contiguous(args.arg(0), 0, mem::ram_size() - 1, kPageSize, code);
}

uint64_t mm_free_system_memory(GuestContext&, const KArgs& args) { return free_contiguous(args.arg(0)) / kPageSize; }

uint64_t mm_create_kernel_stack(GuestContext&, const KArgs& args) {
    const uint64_t size = round_up_page(args.arg(0));
    if (size == 0 || size > mem::ram_size()) return 0;
    const uint32_t limit = allocate_contiguous(uint32_t(size), 0, mem::ram_size() - 1, kPageSize, kPageReadWrite);
    return limit == 0 ? 0 : limit + size;
}

uint64_t mm_delete_kernel_stack(GuestContext&, const KArgs& args) {
    // The allocation starting at the limit is the whole stack; its own size bounds what is forgotten,
    // whatever base the caller names.
    free_contiguous(args.arg(1));
    return 0;
}

uint64_t mm_claim_gpu_instance_memory(GuestContext&, const KArgs& args) {
    const uint32_t size = args.arg(0), padding = args.arg(1);
    Allocators a = allocators();
    MemoryExports& s = state();
    uint32_t end;
    {
        std::lock_guard<token::RuntimeMutex> lock(s.mutex);
        if (s.instance_end == 0) {
            const uint32_t ram = mem::ram_size();
            const uint32_t phys = a.phys.alloc(kInstanceBytes, ram - kInstanceBytes, ram, kPageSize);
            if (phys != ram - kInstanceBytes) fatal(74, "MmClaimGpuInstanceMemory: the top 64 KiB of RAM is already in use");
            s.instance_end = kRamView + ram;
            log("MmClaimGpuInstanceMemory(0x%x): instance memory 0x%08x-0x%08x", size, kRamView + phys, s.instance_end - 1);
        }
        end = s.instance_end;
    }
    if (padding != 0) p32(padding, 0);
    return end;
}

// ---- translation, protection, statistics ----------------------------------------------------------

uint64_t mm_get_physical_address(GuestContext&, const KArgs& args) {
    const uint32_t address = args.arg(0);
    const uint32_t phys = mem::translate(address);
    if (phys == mem::kNoPage) {
        log("MmGetPhysicalAddress(0x%08x): not mapped to RAM", address);
        return 0;
    }
    return phys;
}

uint64_t no_effect(GuestContext&, const KArgs&) { return 0; }

uint64_t mm_query_address_protect(GuestContext&, const KArgs& args) {
    const uint32_t address = args.arg(0);
    Allocators a = allocators();
    {
        MemoryExports& s = state();
        std::lock_guard<token::RuntimeMutex> lock(s.mutex);
        auto it = s.protection.find(address & ~(kPageSize - 1));
        if (it != s.protection.end()) return it->second;
    }
    if (address >= kRamView) return mem::translate(address) != mem::kNoPage ? kPageReadWrite : 0;
    const mem::RegionInfo info = a.virt.query(address);
    return info.state == 2 ? code_of(int(info.prot)) : 0;
}

uint64_t mm_set_address_protect(GuestContext&, const KArgs& args) {
    const uint32_t address = args.arg(0), size = args.arg(1), code = args.arg(2);
    if (!valid_code(code)) return 0;
    Allocators a = allocators();
    uint64_t start = address & ~uint64_t(kPageSize - 1);
    uint64_t end = round_up_page(uint64_t(address) + size);
    if (address >= kRamView) {
        // Only the RAM view changes: never the mirror, the device windows or anything past RAM's end.
        end = std::min(end, ram_end());
        if (start >= end) return 0;
        mem::map(uint32_t(start), uint32_t(start - kRamView), uint32_t(end - start), host_prot(code));
    } else if (!a.virt.protect(address, size, host_prot(code))) {
        log("MmSetAddressProtect(0x%08x, 0x%x): not committed", address, size);
        return 0;
    }
    MemoryExports& s = state();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    record_code(s, start, end, code);
    return 0;
}

uint64_t mm_query_allocation_size(GuestContext&, const KArgs& args) {
    const uint32_t address = args.arg(0);
    Allocators a = allocators();
    if (address >= kRamView) return a.phys.size_of(address - kRamView);
    const mem::RegionInfo info = a.virt.query(address);
    return info.state != 0 && info.region_base == address ? info.region_size : 0;
}

uint64_t mm_query_statistics(GuestContext&, const KArgs& args) {
    const uint32_t stats = args.arg(0);
    if (stats == 0 || g32(stats) != 36) return kStatusInvalidParameter;
    Allocators a = allocators();
    const uint32_t total = mem::ram_size() / kPageSize, available = a.phys.free_bytes() / kPageSize;
    p32(stats + 4, total);
    p32(stats + 8, available);
    p32(stats + 12, (total - available) * kPageSize);
    for (uint32_t at = 16; at <= 32; at += 4) p32(stats + at, 0);
    return kStatusSuccess;
}

// ---- virtual memory ------------------------------------------------------------------------------

uint32_t recorded_code(uint32_t page) {
    MemoryExports& s = state();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    auto it = s.protection.find(page);
    return it == s.protection.end() ? 0 : it->second;
}

void record_range(uint64_t start, uint64_t end, uint32_t code) {
    MemoryExports& s = state();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    record_code(s, start, end, code);
}

uint64_t nt_allocate_virtual_memory(GuestContext&, const KArgs& args) {
    const uint32_t base_ptr = args.arg(0), size_ptr = args.arg(2), type = args.arg(3), code = args.arg(4);
    if (base_ptr == 0 || size_ptr == 0) return kStatusInvalidParameter;
    if ((type & (kMemCommit | kMemReserve | kMemReset)) == 0 ||
        (type & ~(kMemCommit | kMemReserve | kMemReset | kMemTopDown | kMemNoZero)) != 0)
        return kStatusInvalidParameter;
    if (!valid_code(code)) return kStatusInvalidPageProtection;
    const uint32_t base = g32(base_ptr), size = g32(size_ptr);
    if (size == 0) return kStatusInvalidParameter;
    if ((type & kMemReset) != 0) return kStatusSuccess;
    Allocators a = allocators();

    uint32_t start;
    uint64_t length;
    if ((type & kMemReserve) != 0 || base == 0) {
        const uint64_t end = round_up_page(uint64_t(base) + size);
        if (end > mem::kUserTop) return kStatusInvalidParameter;
        const uint32_t wanted = base & ~0xFFFFu;
        // A base in the first 64 KiB rounds down to 0, which would place the region anywhere: the caller
        // asked for that address, and nothing can be reserved there.
        if (base != 0 && wanted == 0) return kStatusConflictingAddresses;
        length = end - wanted;
        start = a.virt.reserve(wanted, uint32_t(length), 0x10000);
        if (start == mem::kNoPage) return base != 0 ? kStatusConflictingAddresses : kStatusNoMemory;
        if ((type & kMemCommit) != 0) {
            if (!a.virt.commit(start, uint32_t(length), host_prot(code))) {
                a.virt.release(start);
                return kStatusNoMemory;
            }
            record_range(start, uint64_t(start) + length, code);
        }
    } else {
        start = base & ~(kPageSize - 1);
        if (a.virt.query(start).state == 0) return kStatusConflictingAddresses;
        length = round_up_page(uint64_t(base) + size) - start;
        if (length > 0xFFFFFFFFu || !a.virt.commit(start, uint32_t(length), host_prot(code))) return kStatusNoMemory;
        record_range(start, uint64_t(start) + length, code);
    }
    p32(base_ptr, start);
    p32(size_ptr, uint32_t(length));
    return kStatusSuccess;
}

uint64_t nt_free_virtual_memory(GuestContext&, const KArgs& args) {
    const uint32_t base_ptr = args.arg(0), size_ptr = args.arg(1), type = args.arg(2);
    if (base_ptr == 0 || size_ptr == 0) return kStatusInvalidParameter;
    if (type != kMemRelease && type != kMemDecommit) return kStatusInvalidParameter;
    const uint32_t base = g32(base_ptr), size = g32(size_ptr);
    Allocators a = allocators();
    const mem::RegionInfo info = a.virt.query(base);
    if (base >= mem::kUserTop || info.state == 0) return kStatusMemoryNotAllocated;

    uint32_t start;
    uint64_t length;
    if (type == kMemRelease) {
        if (size != 0 || base != info.region_base) return kStatusInvalidParameter;
        if (!a.virt.release(base)) return kStatusMemoryNotAllocated;
        start = base;
        length = info.region_size;
    } else {
        if (size == 0) {
            // Size 0 names the whole region, so it must be given from the region's first page (the page
            // the address lies in is what counts, as for any decommit): from a later page it would take
            // away the pages below the caller's, and their contents with them.
            if ((base & ~(kPageSize - 1)) != info.region_base) return kStatusInvalidParameter;
            start = info.region_base;
            length = info.region_size;
        } else {
            start = base & ~(kPageSize - 1);
            length = round_up_page(uint64_t(base) + size) - start;
        }
        if (length > 0xFFFFFFFFu || !a.virt.decommit(start, uint32_t(length))) return kStatusMemoryNotAllocated;
    }
    clear_protection(start, length);
    p32(base_ptr, start);
    p32(size_ptr, uint32_t(length));
    return kStatusSuccess;
}

uint64_t nt_query_virtual_memory(GuestContext&, const KArgs& args) {
    const uint32_t address = args.arg(0), out = args.arg(1);
    if (address < mem::kUserBottom) return kStatusInvalidParameter;
    Allocators a = allocators();
    const uint32_t page = address & ~(kPageSize - 1);
    if (address >= mem::kUserTop) {
        // The user-range map does not describe the kernel side: reported as free up to the top of the
        // address space.
        const uint32_t record[7] = {page, 0, 0, 0u - page, kMemFree, 0, 0};
        std::memcpy(zr4_mem + out, record, sizeof record);
        return kStatusSuccess;
    }
    const mem::RegionInfo info = a.virt.query(address);
    uint32_t allocation_protect = 0, state_code = kMemFree, protect = 0, kind = 0;
    if (info.state != 0) {
        const uint32_t first = recorded_code(info.region_base);
        allocation_protect = first != 0 ? first : kPageReadWrite;
        kind = info.image ? kMemImage : kMemPrivate;
    }
    if (info.state == 1) state_code = kMemReserve;
    uint32_t length = info.length;
    if (info.state == 2) {
        state_code = kMemCommit;
        // The run shares one host protection, but codes with the same host protection (0x04, 0x404, 0x40)
        // are told apart: the run ends at the first page whose code differs from this page's.
        const uint32_t host_code = code_of(int(info.prot));
        MemoryExports& s = state();
        std::lock_guard<token::RuntimeMutex> lock(s.mutex);
        auto code_at = [&](uint32_t at) {
            auto it = s.protection.find(at);
            return it != s.protection.end() ? it->second : host_code;
        };
        protect = code_at(page);
        for (uint64_t at = uint64_t(page) + kPageSize; at < uint64_t(page) + length; at += kPageSize) {
            if (code_at(uint32_t(at)) != protect) {
                length = uint32_t(at - page);
                break;
            }
        }
    }
    const uint32_t record[7] = {page, info.region_base, allocation_protect, length, state_code, protect, kind};
    std::memcpy(zr4_mem + out, record, sizeof record);
    return kStatusSuccess;
}

const bool g_memory_bound = [] {
    kernel::register_handler("ExAllocatePoolWithTag", &ex_allocate_pool_with_tag);
    kernel::register_handler("ExFreePool", &ex_free_pool);
    kernel::register_handler("ExQueryPoolBlockSize", &ex_query_pool_block_size);
    kernel::register_handler("MmAllocateContiguousMemory", &mm_allocate_contiguous_memory);
    kernel::register_handler("MmAllocateContiguousMemoryEx", &mm_allocate_contiguous_memory_ex);
    kernel::register_handler("MmFreeContiguousMemory", &mm_free_contiguous_memory);
    kernel::register_handler("MmAllocateSystemMemory", &mm_allocate_system_memory);
    kernel::register_handler("MmFreeSystemMemory", &mm_free_system_memory);
    kernel::register_handler("MmCreateKernelStack", &mm_create_kernel_stack);
    kernel::register_handler("MmDeleteKernelStack", &mm_delete_kernel_stack);
    kernel::register_handler("MmClaimGpuInstanceMemory", &mm_claim_gpu_instance_memory);
    kernel::register_handler("MmGetPhysicalAddress", &mm_get_physical_address);
    kernel::register_handler("MmLockUnlockBufferPages", &no_effect);
    kernel::register_handler("MmLockUnlockPhysicalPage", &no_effect);
    kernel::register_handler("MmPersistContiguousMemory", &no_effect);
    kernel::register_handler("MmQueryAddressProtect", &mm_query_address_protect);
    kernel::register_handler("MmSetAddressProtect", &mm_set_address_protect);
    kernel::register_handler("MmQueryAllocationSize", &mm_query_allocation_size);
    kernel::register_handler("MmQueryStatistics", &mm_query_statistics);
    kernel::register_handler("NtAllocateVirtualMemory", &nt_allocate_virtual_memory);
    kernel::register_handler("NtFreeVirtualMemory", &nt_free_virtual_memory);
    kernel::register_handler("NtQueryVirtualMemory", &nt_query_virtual_memory);
    return true;
}();

}  // namespace

uint32_t services::pool_allocate(uint32_t bytes) { return pool_block(bytes); }

void services::forget_protection(uint32_t address, uint64_t length) { clear_protection(address, length); }

}  // namespace zr4rt
