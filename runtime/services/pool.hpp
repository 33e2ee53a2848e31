// The guest pool (ExAllocatePoolWithTag) for kernel-side records other units make on the guest's behalf.
#pragma once

#include <cstdint>

namespace zr4rt::services {

// A zeroed pool block of at least that many bytes in guest RAM; 0 when guest memory is exhausted.
uint32_t pool_allocate(uint32_t bytes);

}  // namespace zr4rt::services
