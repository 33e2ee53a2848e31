// The one thing the crash fixture's game needs from the runtime that no guest code can ask for: guest
// RAM behind the top page of the 4 GiB window, where a stack pointer of 0xFFFFFFF8 leaves two words.
#include <new>

#include "zr4rt/mem.hpp"

extern "C" void crash_game_map_top_page() {
    // The last page of guest RAM: the fixture's few allocations never come near it.
    zr4rt::mem::map(0xFFFFF000u, zr4rt::mem::ram_size() - zr4rt::mem::kPageSize, zr4rt::mem::kPageSize,
                    zr4rt::mem::kProtReadWrite);
}

// The host refusing memory to runtime code on a guest thread, as a full address space does.
extern "C" void crash_game_host_out_of_memory() { throw std::bad_alloc(); }
