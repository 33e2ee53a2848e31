// The guest thread record and the kernel services the thread unit relies on.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <pthread.h>

#include "sched/token.hpp"
#include "zr4rt/thread.hpp"

namespace zr4rt {

struct alignas(16) GuestThread {
    token::ThreadState token;  // first: the token's code relies on it
    GuestContext ctx;
    uint32_t kpcr = 0;
    uint32_t kthread = 0;               // kpcr + 0x400
    uint32_t kernel_area = 0xFFFFFFFFu;  // physical address of the kernel area
    uint32_t reservation = 0;
    uint32_t stack_top = 0;
    uint32_t stack_limit = 0;
    uint32_t tls_block = 0;
    uint32_t tls_size = 0;
    uint32_t handle = 0;
    uint32_t thread_id = 0;
    ThreadParams params;
    int32_t exit_status = 0;
    std::atomic<uint32_t> terminated{0};  // futex word: 0, then 1
    sigjmp_buf exit_point;
    pthread_t host{};
};

namespace thread {
// Offsets inside the kernel area (from the KPCR) that other units read or write.
inline constexpr uint32_t kKthreadOffset = 0x400;
inline constexpr uint32_t kKernelAreaBase = 0x540;
// The host thread body.
void* thread_main(void* record);
}  // namespace thread

}  // namespace zr4rt
