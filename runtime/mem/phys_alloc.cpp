// Guest physical page allocator: first fit over a page bitmap, from a hint below which no page is free.
#include "zr4rt/mem.hpp"

namespace zr4rt::mem {

// Page p is bit p%64 of word p/64, so page 70 is bit 6 of bitmap_[1]. Callers hold mutex_ already:
// init, alloc and free lock before calling this.
void PhysAlloc::set_used(uint32_t first, uint32_t count, bool in_use) {
    for (uint32_t p = first; p < first + count; ++p) {
        uint64_t bit = uint64_t(1) << (p & 63);
        if (in_use) bitmap_[p >> 6] |= bit;
        else bitmap_[p >> 6] &= ~bit;
    }
}

// A size of 0 takes the RAM size from ram_size(), read before mutex_ is taken. Every earlier
// allocation is forgotten, since the bitmap, the allocation map and the hint are all rebuilt.
void PhysAlloc::init(uint32_t bytes) {
    if (bytes == 0) bytes = ram_size();
    std::lock_guard<std::mutex> lock(mutex_);
    pages_ = bytes / kPageSize;
    bitmap_.assign((size_t(pages_) + 63) / 64, 0);
    allocations_.clear();
    free_pages_ = 0;
    hint_ = 0;
    if (pages_ == 0) return;
    // Physical 0 is never handed out, so 0 can never be mistaken for a valid allocation.
    set_used(0, 1, true);
    hint_ = 1;
    free_pages_ = pages_ - 1;
}

// First fit from max(hint_, lowest rounded up to a page), stopping at min(pages_, highest /
// kPageSize). Alignment is raised to at least one page and must be a power of two. When page p of
// a candidate is busy, the search jumps to the next aligned page after p. For example, with align
// = 16 pages, n = 4 and candidate 16, a busy page 18 makes the next candidate align_up(19) = 32.
uint32_t PhysAlloc::alloc(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t align) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (align < kPageSize) align = kPageSize;
    if (size == 0 || (align & (align - 1)) != 0) return kNoPage;
    uint64_t n = (uint64_t(size) + kPageSize - 1) / kPageSize;
    // This only rejects early: having enough free pages does not mean a contiguous run of n exists
    // below limit.
    if (n > free_pages_) return kNoPage;
    uint64_t align_pages = align / kPageSize;
    uint64_t limit = std::min<uint64_t>(pages_, highest / kPageSize);
    auto align_up = [&](uint64_t page) { return (page + align_pages - 1) / align_pages * align_pages; };
    uint64_t candidate = align_up(std::max<uint64_t>(hint_, (uint64_t(lowest) + kPageSize - 1) / kPageSize));
    while (candidate + n <= limit) {
        uint64_t busy = candidate + n;
        for (uint64_t p = candidate; p < candidate + n; ++p) {
            if (used(uint32_t(p))) {
                busy = p;
                break;
            }
        }
        if (busy == candidate + n) {
            set_used(uint32_t(candidate), uint32_t(n), true);
            free_pages_ -= uint32_t(n);
            allocations_[uint32_t(candidate * kPageSize)] = uint32_t(n * kPageSize);
            while (hint_ < pages_ && used(hint_)) ++hint_;
            return uint32_t(candidate * kPageSize);
        }
        candidate = align_up(busy + 1);
    }
    return kNoPage;
}

// Only a base address returned by alloc is found here. Any other address, including a second free
// of the same base, is ignored. Lowering hint_ to first keeps the no-free-page-below-hint rule.
void PhysAlloc::free(uint32_t phys) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = allocations_.find(phys);
    if (it == allocations_.end()) return;
    uint32_t first = phys / kPageSize, count = it->second / kPageSize;
    set_used(first, count, false);
    free_pages_ += count;
    hint_ = std::min(hint_, first);
    allocations_.erase(it);
}

// Returns the page-rounded size recorded by alloc, or 0 for an address that is not an allocation
// base.
uint32_t PhysAlloc::size_of(uint32_t phys) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = allocations_.find(phys);
    return it == allocations_.end() ? 0 : it->second;
}

uint32_t PhysAlloc::free_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_pages_ * kPageSize;
}

}  // namespace zr4rt::mem
