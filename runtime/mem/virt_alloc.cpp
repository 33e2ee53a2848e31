// Guest user-range region allocator: regions reserved in 0x10000-0x80000000 whose pages are committed
// one by one to physical pages of the PhysAlloc and mapped into the window.
#include "zr4rt/mem.hpp"

#include <cstring>

namespace zr4rt::mem {
namespace {

// Works in 64 bits so that a span ending near 4 GiB does not wrap to 0. An exact page multiple
// stays unchanged.
uint64_t round_up_page(uint64_t v) { return (v + kPageSize - 1) & ~uint64_t(kPageSize - 1); }

}  // namespace

// regions_ is ordered by base address, so the last region starting at or below va is the only one
// that can hold it. The end test is done in 64 bits so that base + size cannot wrap.
VirtAlloc::RegionMap::iterator VirtAlloc::region_containing(uint32_t va) {
    auto it = regions_.upper_bound(va);
    if (it == regions_.begin()) return regions_.end();
    --it;
    return uint64_t(va) < uint64_t(it->first) + it->second.size ? it : regions_.end();
}

// Widens [va, va+size) to whole pages, returned in first and end. The whole span must lie inside
// one region that is not an image region: image regions carry no per-page phys/prot vectors, so
// commit, decommit and protect cannot index them.
VirtAlloc::RegionMap::iterator VirtAlloc::ordinary_region_for(uint32_t va, uint32_t size, uint32_t& first,
                                                              uint64_t& end) {
    first = va & ~(kPageSize - 1);
    end = round_up_page(uint64_t(va) + size);
    auto it = region_containing(first);
    if (it == regions_.end() || it->second.image) return regions_.end();
    if (end > uint64_t(it->first) + it->second.size) return regions_.end();
    return it;
}

// The size is rounded to pages, and the alignment is raised to at least 0x10000 and must be a
// power of two. An explicit base is only checked for page alignment, not against align. Its span
// must end by the next region's base and start at or after the previous region's end.
uint32_t VirtAlloc::reserve(uint32_t base, uint32_t size, uint32_t align) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size == 0) return kNoPage;
    uint64_t bytes = round_up_page(size);
    if (align < 0x10000) align = 0x10000;
    if ((align & (align - 1)) != 0) return kNoPage;
    if (bytes > kUserTop - kUserBottom) return kNoPage;

    uint32_t chosen = kNoPage;
    if (base != 0) {
        if (base < kUserBottom || base % kPageSize || uint64_t(base) + bytes > kUserTop) return kNoPage;
        auto next = regions_.lower_bound(base);
        if (next != regions_.end() && uint64_t(next->first) < uint64_t(base) + bytes) return kNoPage;
        if (next != regions_.begin()) {
            auto prev = std::prev(next);
            if (uint64_t(prev->first) + prev->second.size > base) return kNoPage;
        }
        chosen = base;
    } else {
        // Highest fit, walking the gaps from the top of the user range down.
        uint64_t top = kUserTop;
        // Places the region at the highest address in [bottom, top) that is a multiple of align.
        // For example, top 0x80000000, bytes 0x3000 and align 0x10000 give (0x7FFFD000 & ~0xFFFF)
        // = 0x7FFF0000.
        auto try_gap = [&](uint64_t bottom) {
            if (top > bottom && top - bottom >= bytes) {
                uint64_t candidate = (top - bytes) & ~uint64_t(align - 1);
                if (candidate >= bottom) {
                    chosen = uint32_t(candidate);
                    return true;
                }
            }
            return false;
        };
        bool found = false;
        // Each step tries the gap between a region's end and the current top, then lowers top to
        // that region's base. The gap below the lowest region is tried last, down to kUserBottom.
        for (auto it = regions_.rbegin(); it != regions_.rend() && !found; ++it) {
            found = try_gap(uint64_t(it->first) + it->second.size);
            top = it->first;
        }
        if (!found && !try_gap(kUserBottom)) return kNoPage;
    }
    // A new region starts fully reserved with nothing committed: every phys entry is kNoPage and
    // every prot entry is 0.
    Region& region = regions_[chosen];
    region.size = uint32_t(bytes);
    region.image = false;
    region.phys.assign(bytes / kPageSize, kNoPage);
    region.prot.assign(bytes / kPageSize, 0);
    return chosen;
}

// Pages that are already committed keep their physical page and contents; only their protection is
// applied again. Both the whole span and each page are rounded outward to pages.
bool VirtAlloc::commit(uint32_t va, uint32_t size, int prot) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size == 0) return false;
    uint32_t first;
    uint64_t end;
    auto it = ordinary_region_for(va, size, first, end);
    if (it == regions_.end()) return false;
    Region& region = it->second;
    uint32_t first_index = (first - it->first) / kPageSize;
    uint32_t count = uint32_t((end - first) / kPageSize);

    // Take every missing physical page before touching any mapping, so that running out of memory
    // halfway leaves the region exactly as it was: no page committed, no protection changed.
    std::vector<uint32_t> fresh(count, kNoPage);
    for (uint32_t i = 0; i < count; ++i) {
        if (region.phys[first_index + i] != kNoPage) continue;
        fresh[i] = phys_.alloc(kPageSize, 0, 0xFFFFFFFFu, kPageSize);
        if (fresh[i] == kNoPage) {
            for (uint32_t j = 0; j < i; ++j)
                if (fresh[j] != kNoPage) phys_.free(fresh[j]);
            return false;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = first_index + i;
        if (fresh[i] != kNoPage) {
            // Zeroing goes through the kRamView linear view of physical RAM rather than through
            // va. The page is not mapped at va yet, and it may be mapped without write access.
            std::memset(zr4_mem + kRamView + fresh[i], 0, kPageSize);
            region.phys[index] = fresh[i];
        }
        region.prot[index] = uint32_t(prot);
        map(first + i * kPageSize, region.phys[index], kPageSize, prot);
    }
    return true;
}

// When no page in the span is committed, nothing is unmapped. Otherwise the whole span is
// unmapped, reserved holes included, and each committed page is returned to phys_ and marked
// reserved again.
void VirtAlloc::decommit_pages(uint32_t base, Region& region, uint32_t first_page, uint32_t page_count) {
    bool any = false;
    for (uint32_t i = first_page; i < first_page + page_count; ++i) any |= region.phys[i] != kNoPage;
    if (!any) return;
    unmap(base + first_page * kPageSize, page_count * kPageSize);
    for (uint32_t i = first_page; i < first_page + page_count; ++i) {
        if (region.phys[i] == kNoPage) continue;
        phys_.free(region.phys[i]);
        region.phys[i] = kNoPage;
        region.prot[i] = 0;
    }
}

// The reservation stays. The call succeeds even when none of the pages were committed.
bool VirtAlloc::decommit(uint32_t va, uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size == 0) return false;
    uint32_t first;
    uint64_t end;
    auto it = ordinary_region_for(va, size, first, end);
    if (it == regions_.end()) return false;
    decommit_pages(it->first, it->second, (first - it->first) / kPageSize, uint32_t((end - first) / kPageSize));
    return true;
}

// Only an exact region base is accepted, and image regions cannot be released.
bool VirtAlloc::release(uint32_t base) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = regions_.find(base);
    if (it == regions_.end() || it->second.image) return false;
    decommit_pages(it->first, it->second, 0, it->second.size / kPageSize);
    regions_.erase(it);
    return true;
}

// All or nothing: if any page in the span is uncommitted, nothing changes and false is returned.
bool VirtAlloc::protect(uint32_t va, uint32_t size, int prot) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size == 0) return false;
    uint32_t first;
    uint64_t end;
    auto it = ordinary_region_for(va, size, first, end);
    if (it == regions_.end()) return false;
    Region& region = it->second;
    uint32_t first_index = (first - it->first) / kPageSize;
    uint32_t count = uint32_t((end - first) / kPageSize);
    for (uint32_t i = 0; i < count; ++i)
        if (region.phys[first_index + i] == kNoPage) return false;
    for (uint32_t i = 0; i < count; ++i) {
        region.prot[first_index + i] = uint32_t(prot);
        map(first + i * kPageSize, region.phys[first_index + i], kPageSize, prot);
    }
    return true;
}

// Uses the same overlap rules as reserve with an explicit base, but without the 0x10000 alignment.
// The region only blocks its address range: it keeps no per-page state, and its pages are mapped
// by the caller.
bool VirtAlloc::add_image_region(uint32_t base, uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t bytes = round_up_page(size);
    if (size == 0 || base < kUserBottom || base % kPageSize || uint64_t(base) + bytes > kUserTop) return false;
    auto next = regions_.lower_bound(base);
    if (next != regions_.end() && uint64_t(next->first) < uint64_t(base) + bytes) return false;
    if (next != regions_.begin()) {
        auto prev = std::prev(next);
        if (uint64_t(prev->first) + prev->second.size > base) return false;
    }
    Region& region = regions_[base];
    region.size = uint32_t(bytes);
    region.image = true;
    return true;
}

// Outside every region, length runs to the next region's base or to kUserTop. Inside an ordinary
// region, state is 1 for reserved and 2 for committed. Length covers the run of following pages
// with the same state and, when committed, the same protection. For example, pages RW, RW, RO
// starting at index 0 give a length of two pages.
RegionInfo VirtAlloc::query(uint32_t va) {
    std::lock_guard<std::mutex> lock(mutex_);
    RegionInfo info;
    info.page = va & ~(kPageSize - 1);
    // Nothing above the user range is managed here; a length counted to 0x80000000 would wrap.
    if (info.page >= kUserTop) return info;
    auto it = region_containing(info.page);
    if (it == regions_.end()) {
        auto next = regions_.upper_bound(info.page);
        info.length = (next == regions_.end() ? kUserTop : next->first) - info.page;
        return info;
    }
    const Region& region = it->second;
    uint32_t region_end_index = region.size / kPageSize;
    info.region_base = it->first;
    info.region_size = region.size;
    // An image region is reported as one committed read-write run up to its end, whatever is
    // actually mapped there.
    if (region.image) {
        info.state = 2;
        info.image = true;
        info.prot = kProtReadWrite;
        info.length = it->first + region.size - info.page;
        return info;
    }
    uint32_t index = (info.page - it->first) / kPageSize;
    bool committed = region.phys[index] != kNoPage;
    info.state = committed ? 2 : 1;
    info.prot = committed ? region.prot[index] : 0;
    uint32_t run_end = index + 1;
    while (run_end < region_end_index && (region.phys[run_end] != kNoPage) == committed &&
           (!committed || region.prot[run_end] == region.prot[index]))
        ++run_end;
    info.length = (run_end - index) * kPageSize;
    return info;
}

}  // namespace zr4rt::mem
