// Rewriting the executable's kernel import slots before the guest runs. A function import becomes a
// kernel thunk address that no guest code occupies, so the indirect-call entries recognise a call
// through it as a kernel call; a data import becomes the guest address of the kernel's data object,
// placed in guest RAM and filled by the initialiser its owning unit registered.
#include "kernel/imports.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/reader.h"

namespace zr4rt::kernel {
namespace {

// Guards the allocator pointer and the placement map.
std::mutex g_kdata_mutex;
mem::PhysAlloc* g_kernel_alloc = nullptr;
// Ordinal -> guest address of each placed data export; entries are never removed, so a data export is
// placed at most once per process.
std::map<uint32_t, uint32_t>& placements() {
    static auto* map = new std::map<uint32_t, uint32_t>();  // never destroyed: read by guest threads
    return *map;
}

constexpr uint64_t round_up(uint64_t value, uint64_t to) { return (value + to - 1) & ~(to - 1); }

struct PendingInitializer {
    KdataInitializer initializer;
    uint32_t guest_address;
    uint32_t size;
};

}  // namespace

void init(mem::PhysAlloc& phys) {
    std::lock_guard<std::mutex> lock(g_kdata_mutex);
    g_kernel_alloc = &phys;
}

mem::PhysAlloc* kernel_alloc() {
    std::lock_guard<std::mutex> lock(g_kdata_mutex);
    return g_kernel_alloc;
}

uint32_t kdata_va(uint32_t ordinal) {
    std::lock_guard<std::mutex> lock(g_kdata_mutex);
    auto it = placements().find(ordinal);
    return it != placements().end() ? it->second : 0;
}

void init_thunks(const Zr4Xbe* xbe) {
    Zr4XbeInfo info{};
    zr4_xbe_info(xbe, &info);
    std::vector<uint32_t> ordinals(info.imports);
    for (uint32_t i = 0; i < info.imports; ++i) ordinals[i] = zr4_xbe_kernel_ordinal(xbe, i);
    init_thunks(info.thunk, ordinals.data(), ordinals.size());
}

void init_thunks(uint32_t thunk_address, const uint32_t* ordinals, size_t count) {
    if (count == 0) return;
    std::vector<PendingInitializer> pending;
    {
        std::lock_guard<std::mutex> lock(g_kdata_mutex);
        auto& placed = placements();

        // Every import must be known before any slot changes.
        std::vector<uint32_t> to_place;
        uint64_t total = 0;
        for (size_t slot = 0; slot < count; ++slot) {
            const uint32_t ordinal = ordinals[slot];
            const ExportRow* row = export_row(ordinal);
            if (row == nullptr) {
                char message[128];
                std::snprintf(message, sizeof message,
                              "the XBE imports kernel ordinal %u (thunk slot %zu), which is not in the export table",
                              ordinal, slot);
                fatal(73, message);
            }
            if (!row->is_data || placed.count(ordinal) != 0) continue;
            bool listed = false;
            for (uint32_t o : to_place) listed = listed || o == ordinal;
            if (listed) continue;
            to_place.push_back(ordinal);
            total += round_up(kdata_size(ordinal), 16);
        }

        if (!to_place.empty()) {
            if (g_kernel_alloc == nullptr) fatal(74, "kernel::init was not called before init_thunks");
            const uint64_t block_bytes = round_up(total, mem::kPageSize);
            uint32_t phys = mem::kNoPage;
            if (block_bytes <= mem::ram_size())
                phys = g_kernel_alloc->alloc(static_cast<uint32_t>(block_bytes), 0, mem::ram_size(), mem::kPageSize);
            if (phys == mem::kNoPage) fatal(74, "no physical memory for the kernel data objects");
            const uint32_t block = mem::kRamView + phys;
            std::memset(zr4_mem + block, 0, block_bytes);

            uint64_t offset = 0;
            for (uint32_t ordinal : to_place) {
                const uint32_t address = block + static_cast<uint32_t>(offset);
                const uint32_t size = kdata_size(ordinal);
                const KdataInitializer initializer = kdata_initializer(ordinal);
                placed[ordinal] = address;
                log("kernel data %s at 0x%08x (%u bytes)%s", export_row(ordinal)->name, address, size,
                    initializer != nullptr ? "" : ", zeros");
                if (initializer != nullptr) pending.push_back({initializer, address, size});
                offset += round_up(size, 16);
            }
        }

        for (size_t slot = 0; slot < count; ++slot) {
            const uint32_t ordinal = ordinals[slot];
            const uint32_t value = export_row(ordinal)->is_data ? placed[ordinal] : kThunkBase + 4 * ordinal;
            std::memcpy(zr4_mem + static_cast<uint32_t>(thunk_address + 4 * slot), &value, sizeof value);
        }
    }
    // Initialisers may start threads or call back into the kernel layer (kdata_va among others), so they
    // run after the lock is released.
    for (const PendingInitializer& p : pending) p.initializer(zr4_mem + p.guest_address, p.guest_address, p.size);
}

}  // namespace zr4rt::kernel
