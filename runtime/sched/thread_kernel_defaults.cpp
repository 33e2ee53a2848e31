// What the thread unit needs of the object manager and the wait unit, in its least form: thread handles
// in a table of their own (multiples of 4 from 4, the smallest closed one reused first) and a thread end
// that has no waiters to wake. Every definition here is weak: the object manager and the wait unit
// replace them with their own at link time.
#include <map>
#include <mutex>
#include <set>

#include "sched/thread.hpp"

namespace zr4rt::kernel {
namespace {

struct ThreadHandles {
    std::mutex mutex;
    std::map<uint32_t, GuestThread*> threads;
    std::set<uint32_t> closed;
    uint32_t next = 4;
};

ThreadHandles& handles() {
    static auto* table = new ThreadHandles();  // never destroyed: guest threads may outlive exit handlers
    return *table;
}

constexpr uint32_t kStatusInvalidHandle = 0xC0000008u;

}  // namespace

__attribute__((weak)) uint32_t create_thread_handle(GuestThread* t) {
    ThreadHandles& h = handles();
    std::lock_guard<std::mutex> lock(h.mutex);
    uint32_t handle;
    if (!h.closed.empty()) {
        handle = *h.closed.begin();
        h.closed.erase(h.closed.begin());
    } else {
        if (h.next > 0x7FFFFFFBu) return 0;
        handle = h.next;
        h.next += 4;
    }
    h.threads[handle] = t;
    return handle;
}

__attribute__((weak)) GuestThread* thread_by_handle(uint32_t handle) {
    ThreadHandles& h = handles();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.threads.find(handle);
    return it == h.threads.end() ? nullptr : it->second;
}

__attribute__((weak)) uint32_t close_handle(uint32_t handle) {
    if (handle == 0xFFFFFFFEu) return 0;
    ThreadHandles& h = handles();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.threads.erase(handle) == 0) return kStatusInvalidHandle;
    h.closed.insert(handle);
    return 0;
}

// Nobody can wait for a thread or own a mutant before the wait unit exists: nothing to wake or abandon.
__attribute__((weak)) void thread_ended(GuestThread*) {}

}  // namespace zr4rt::kernel
