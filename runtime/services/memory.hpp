// The kernel pool as other runtime units use it: the run-time library's string conversions hand the
// game buffers that it later gives back with ExFreePool, so they must come from the same pool.
#pragma once

#include <cstdint>

namespace zr4rt::services {

// A zeroed pool block of at least `bytes` bytes, exactly as ExAllocatePoolWithTag hands it out; 0 when
// the pool is exhausted.
uint32_t pool_allocate(uint32_t bytes);

// Forgets the protection codes the game gave the pages of [address, address + length), for memory that
// is given back outside the memory exports (a thread's stack at the thread's end).
void forget_protection(uint32_t address, uint64_t length);

}  // namespace zr4rt::services
