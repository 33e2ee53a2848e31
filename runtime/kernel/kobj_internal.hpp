// What the kernel object units share among themselves: guest memory accessors for the dispatcher
// headers and the host tables behind the waits.
#pragma once

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "zr4rt/dispatcher.hpp"
#include "zr4rt/mem.hpp"

namespace zr4rt::kernel {

inline uint8_t g8(uint32_t a) { return zr4_mem[a]; }
inline uint16_t g16(uint32_t a) {
    uint16_t v;
    std::memcpy(&v, zr4_mem + a, 2);
    return v;
}
inline uint32_t g32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, zr4_mem + a, 4);
    return v;
}
inline int32_t gi32(uint32_t a) { return int32_t(g32(a)); }
inline uint64_t g64(uint32_t a) {
    uint64_t v;
    std::memcpy(&v, zr4_mem + a, 8);
    return v;
}
inline void p8(uint32_t a, uint8_t v) { zr4_mem[a] = v; }
inline void p32(uint32_t a, uint32_t v) { std::memcpy(zr4_mem + a, &v, 4); }
inline void pi32(uint32_t a, int32_t v) { p32(a, uint32_t(v)); }
inline void p64(uint32_t a, uint64_t v) { std::memcpy(zr4_mem + a, &v, 8); }

// Writes a dispatcher header: type, size in words, signal state, empty wait list.
void init_header(uint32_t object, uint8_t type, uint8_t size_words, int32_t signal_state);

// Object VA -> the waiters blocked on it, in registration order (dispatcher lock).
using WaiterRegistry = std::unordered_map<uint32_t, std::vector<Waiter*>>;
WaiterRegistry& waiter_registry();
using ThreadRecords = std::unordered_map<uint32_t, ThreadWaitRecord>;
ThreadRecords& thread_records();

}  // namespace zr4rt::kernel
