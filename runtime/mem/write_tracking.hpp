// Write tracking over guest RAM, the window's side: every call is made with the window's mutex held, so
// the page table matches the mappings while they are scanned.
#pragma once

#include <cstdint>

namespace zr4rt::mem::tracking {

struct Window {
    uint8_t* base;                // host address of guest address 0
    const uint32_t* page_table;   // physical address per guest page, or kNoPage
    uint32_t ram_size;
};

// Gathers the pages written since the last call (starting tracking when it is allowed and off); returns the
// generation the caller's later reads belong to, or 0 when tracking is off.
uint64_t collect(const Window& w);
// Before guest pages [va, va + len) are mapped again or unmapped: keeps what was written through them.
void before_remap(const Window& w, uint32_t va, uint32_t len);
// After RAM was mapped at [va, va + len): tracks writes through the new mapping too.
void after_map(const Window& w, uint32_t va, uint32_t len);
// Switches tracking on (from the next collect) or off (now).
void allow(bool allowed);
// Tests only: the next collect returns `next` (a game gets to large counts only after weeks of kick-offs).
void set_next_generation_for_test(uint64_t next);

}  // namespace zr4rt::mem::tracking
