// Binding kernel export handlers and data-export initialisers by name, and the dispatcher that serves
// one kernel call of the guest.
#include "kernel/dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "guest/functable.hpp"
#include "kernel/exports.hpp"
#include "sched/clock.hpp"
#include "sched/token.hpp"
#include "zr4rt/context.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt {
namespace kernel {
namespace {

// One slot per ordinal 0-366 (0 never binds). Filled by static initialisers while the library loads,
// before any guest thread exists; read with plain acquire loads afterwards. std::atomic's constexpr
// constructor makes these constant-initialised, so registrations from other units' static
// initialisers never run before the slots exist.
std::atomic<Handler> g_handlers[kExportCount + 1];
struct KdataSlot {
    std::atomic<KdataInitializer> initializer;
    std::atomic<uint32_t> size_override;
};
KdataSlot g_kdata[kExportCount + 1];

[[noreturn]] void bad_registration(const char* reason, const char* name) {
    std::fprintf(stderr, "zr4rt: bad kernel registration: %s '%s'\n", reason, name);
    std::fflush(stderr);
    fatal(72, std::string("bad kernel registration: ") + reason + " '" + name + "'");
}

// Diagnostic switches, read once at the first kernel call.
struct Switches {
    bool statistics = false;
    bool trace = false;
    uint64_t trace_start_ns = 0;
};

Switches read_switches() {
    Switches s;
    s.statistics = std::getenv("ZR4_KERNEL_STATS") != nullptr;
    const char* trace = std::getenv("ZR4_TRACE_KERNEL");
    const char* after = std::getenv("ZR4_TRACE_KERNEL_AFTER");
    s.trace = (trace != nullptr && trace[0] != '\0' && trace[0] != '0') || after != nullptr;
    if (after != nullptr) {
        double seconds = std::strtod(after, nullptr);
        // A start past what 64 bits of nanoseconds hold never comes (converting it would be undefined).
        if (seconds > 0) s.trace_start_ns = seconds * 1e9 < 1.8e19 ? static_cast<uint64_t>(seconds * 1e9) : UINT64_MAX;
    }
    return s;
}

const Switches& switches() {
    static const Switches s = read_switches();
    return s;
}

std::mutex g_statistics_mutex;
CallStatistics& statistics() {
    static auto* stats = new CallStatistics();  // never destroyed: guest threads outlive static teardown
    return *stats;
}

// The device tick runs at the start of every kernel call as at every safepoint.
inline void run_tick_hook() {
    if (auto hook = token::tick_hook()) hook();
}

// Start of the generated function that holds a guest address, 0 when none does.
uint32_t function_containing(uint32_t guest_address) {
    const ZR4FuncEntry* entry = find_func_containing(guest_address);
    return entry != nullptr ? entry->address : 0;
}

inline uint32_t guest_u32(uint32_t address) {
    uint32_t value;
    std::memcpy(&value, zr4_mem + address, sizeof value);
    return value;
}

std::string fatal_context_provider() { return fatal_context(); }

// The fatal stop appends the kernel call in progress to every message.
[[maybe_unused]] const bool g_fatal_context_installed = (set_fatal_context(&fatal_context_provider), true);

}  // namespace

const ExportRow* export_row(uint32_t ordinal) {
    if (ordinal < 1 || ordinal > kExportCount) return nullptr;
    const ExportRow& row = kExportTable[ordinal - 1];
    return row.ordinal == ordinal ? &row : nullptr;
}

const ExportRow* find_export(const char* name) {
    if (name == nullptr) return nullptr;
    for (const ExportRow& row : kExportTable) {
        if (std::strcmp(row.name, name) == 0) return &row;
    }
    return nullptr;
}

uint32_t popped_bytes(const ExportRow& row) {
    switch (row.convention) {
    case kFastcall:
        // ECX and EDX carry the first two arguments; the callee pops the rest and the return address.
        return row.arg_count >= 3 ? 4u * row.arg_count - 4u : 4u;
    case kCdecl:
        return 4;  // the caller removes its own arguments
    default:
        return 4u + 4u * row.arg_count;
    }
}

uint32_t register_handler(const char* name, Handler handler, bool replace) {
    const char* shown = name != nullptr ? name : "";
    const ExportRow* row = find_export(name);
    if (row == nullptr) bad_registration("no such export", shown);
    if (row->is_data) bad_registration("data export given a handler", shown);
    std::atomic<Handler>& slot = g_handlers[row->ordinal];
    if (replace) {
        slot.store(handler, std::memory_order_release);
    } else {
        Handler expected = nullptr;
        if (!slot.compare_exchange_strong(expected, handler, std::memory_order_release, std::memory_order_relaxed))
            bad_registration("duplicate handler for", shown);
    }
    return row->ordinal;
}

Handler clear_handler(const char* name) {
    const ExportRow* row = find_export(name);
    if (row == nullptr || row->is_data) return nullptr;
    return g_handlers[row->ordinal].exchange(nullptr, std::memory_order_acq_rel);
}

void register_kdata(const char* name, uint32_t size, KdataInitializer initializer) {
    const char* shown = name != nullptr ? name : "";
    const ExportRow* row = find_export(name);
    if (row == nullptr) bad_registration("no such export", shown);
    if (!row->is_data) bad_registration("function export given KDATA contents", shown);
    KdataSlot& slot = g_kdata[row->ordinal];
    KdataInitializer expected = nullptr;
    if (!slot.initializer.compare_exchange_strong(expected, initializer, std::memory_order_release,
                                                  std::memory_order_relaxed))
        bad_registration("duplicate KDATA initializer for", shown);
    slot.size_override.store(size, std::memory_order_release);
}

bool kdata_has_initializer(uint32_t ordinal) { return kdata_initializer(ordinal) != nullptr; }

KdataInitializer kdata_initializer(uint32_t ordinal) {
    if (ordinal > kExportCount) return nullptr;
    return g_kdata[ordinal].initializer.load(std::memory_order_acquire);
}

uint32_t kdata_size(uint32_t ordinal) {
    const ExportRow* row = export_row(ordinal);
    if (row == nullptr || !row->is_data) return 0;
    uint32_t size = g_kdata[ordinal].size_override.load(std::memory_order_acquire);
    return size != 0 ? size : row->data_size;
}

bool CallStatistics::count(uint32_t ordinal, const char* name, uint32_t return_address, uint64_t now_ns,
                           std::string& report) {
    ++calls_[(static_cast<uint64_t>(ordinal) << 32) | return_address];
    names_[ordinal] = name;
    ++total_;
    if (!started_) {
        started_ = true;
        last_report_ns_ = now_ns;
        return false;
    }
    if (now_ns - last_report_ns_ < kReportIntervalNs) return false;

    std::vector<std::pair<uint64_t, uint64_t>> sites(calls_.begin(), calls_.end());  // key, count
    size_t shown = std::min(sites.size(), kReportedSites);
    // Busiest first; equal counts in key order so the report does not depend on the hash map's order.
    std::partial_sort(sites.begin(), sites.begin() + shown, sites.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::string list;
    char item[160];
    for (size_t i = 0; i < shown; ++i) {
        uint32_t site_ordinal = static_cast<uint32_t>(sites[i].first >> 32);
        auto named = names_.find(site_ordinal);
        std::snprintf(item, sizeof item, " %s@%08x=%llu", named != names_.end() ? named->second : "?",
                      static_cast<uint32_t>(sites[i].first), static_cast<unsigned long long>(sites[i].second));
        list += item;
    }
    char head[96];
    std::snprintf(head, sizeof head, "kernel: %llu calls in %.0f s:", static_cast<unsigned long long>(total_),
                  static_cast<double>(now_ns - last_report_ns_) / 1e9);
    report = head + list;
    calls_.clear();
    total_ = 0;
    last_report_ns_ = now_ns;
    return true;
}

std::string trace_arguments(const KArgs& args, uint8_t arg_count) {
    char text[65] = {};
    size_t used = 0;
    uint32_t shown = std::min<uint32_t>(arg_count, 4);
    for (uint32_t i = 0; i < shown && used < 64; ++i) {
        int n = std::snprintf(text + used, sizeof text - used, i == 0 ? "%x" : ", %x", args.arg(i));
        if (n < 0) break;
        used = std::min<size_t>(used + static_cast<size_t>(n), 64);
    }
    std::string result(text, used);
    if (arg_count >= 5) result += ", ...";
    return result;
}

void dispatch(GuestContext& ctx, uint32_t ordinal) {
    const ExportRow* row = export_row(ordinal);
    if (row == nullptr) {
        char message[96];
        std::snprintf(message, sizeof message, "kernel call to ordinal %u, which is not in the export table", ordinal);
        fatal(70, message);
    }
    Handler handler = g_handlers[ordinal].load(std::memory_order_acquire);
    if (handler == nullptr || row->is_data) fatal_unimplemented_export(ordinal, row->name);

    run_tick_hook();
    CallFrameScope frame;
    const uint32_t return_address = guest_u32(ctx.r[ESP]);

    const Switches& sw = switches();
    if (sw.statistics) {
        std::string report;
        bool due;
        {
            std::lock_guard<std::mutex> lock(g_statistics_mutex);
            due = statistics().count(ordinal, row->name, return_address, clock::mono_ns(), report);
        }
        if (due) log("%s", report.c_str());
    }

    frame.frame().export_name = row->name;
    frame.frame().export_return_address = return_address;
    KArgs args;
    args.ecx = ctx.r[ECX];
    args.edx = ctx.r[EDX];
    args.stack_args = ctx.r[ESP] + 4;
    args.convention = row->convention;
    const uint64_t result = handler(ctx, args);

    ctx.r[EAX] = static_cast<uint32_t>(result);
    ctx.r[EDX] = static_cast<uint32_t>(result >> 32);
    ctx.r[ESP] += popped_bytes(*row);
    ctx.eip = return_address;

    if (sw.trace && clock::mono_ns() >= sw.trace_start_ns) {
        log("k %s(%s) = 0x%x  [from 0x%08x]", row->name, trace_arguments(args, row->arg_count).c_str(), ctx.r[EAX],
            return_address);
    }
}

std::string fatal_context() {
    // The innermost kernel call on this thread's chain; nested calls (guest code called back from a
    // handler) report the innermost one, and a call left by an exception landing is off the chain.
    const CallFrame* call = current_frame();
    while (call != nullptr && call->export_name == nullptr) call = call->prev;
    if (call == nullptr) return {};
    char text[192];
    std::snprintf(text, sizeof text, " [in %s, called from guest 0x%08x in f_%08x]", call->export_name,
                  call->export_return_address, function_containing(call->export_return_address));
    return text;
}

}  // namespace kernel

void fatal_unimplemented_export(uint32_t ordinal, const char* name) {
    const kernel::ExportRow* row = kernel::export_row(ordinal);
    const bool is_data = row != nullptr && row->is_data;
    char message[160];
    std::snprintf(message, sizeof message, "unimplemented kernel export: ordinal %u %s%s", ordinal,
                  name != nullptr ? name : "", is_data ? " (a data export, called as a function)" : "");
    fatal(70, message);
}

}  // namespace zr4rt
