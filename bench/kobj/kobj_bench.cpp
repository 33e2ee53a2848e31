// Timer lateness (how long after its due time a timer's waiter wakes, and its DPC runs) and event
// hand-off latency (from KeSetEvent on one guest thread to the return of the waiting guest thread's
// wait, token hand-off included). Prints median and 99th percentile.
//
//   kobj_bench [samples]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zr4test/kernel_world.hpp"
#include "sched/clock.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/objects.hpp"

using namespace kworld;
namespace k = zr4rt::kernel;

namespace {

uint32_t g_samples = 2000;

void report(const char* what, std::vector<int64_t> ns) {
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) { return ns[std::min(ns.size() - 1, size_t(q * double(ns.size())))]; };
    std::printf("%-44s n=%-6zu median %8.1f us   p99 %8.1f us   max %8.1f us\n", what, ns.size(), at(0.5) / 1000.0,
                at(0.99) / 1000.0, ns.back() / 1000.0);
}

// DPC of the periodic timer: records how far past the latest due time of the schedule it runs.
// stdcall (dpc, context, a1, a2); context: {count, due0 low/high, period ns low/high, samples address}.
void f_00030000(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 1);
    const int64_t now = int64_t(zr4rt::clock::mono_ns());
    const int64_t due0 = int64_t(M64(block + 8)), period = int64_t(M64(block + 16));
    const uint32_t n = M32(block);
    if (n < g_samples && now >= due0) {
        M64(M32(block + 24) + 8 * n) = uint64_t((now - due0) % period);
        M32(block) = n + 1;
    }
    guest_ret(ctx, 16);
}

// Ping: stores the time, sets E1, waits for E2; pong waits for E1, stores the wake time, sets E2.
// Context: {E1, E2, rounds, t_set address, t_woken address}.
void f_00030100(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    for (uint32_t i = 0; i < M32(block + 8); ++i) {
        M64(M32(block + 12) + 8 * i) = zr4rt::clock::mono_ns();
        kcall(ctx, "KeSetEvent", {M32(block), 0, 0});
        kcall(ctx, "KeWaitForSingleObject", {M32(block + 4), 0, 0, 0, 0});
    }
    guest_ret(ctx, 4);
}
void f_00030180(GuestContext* ctx) {
    const uint32_t block = stack_arg(ctx, 0);
    for (uint32_t i = 0; i < M32(block + 8); ++i) {
        kcall(ctx, "KeWaitForSingleObject", {M32(block), 0, 0, 0, 0});
        M64(M32(block + 16) + 8 * i) = zr4rt::clock::mono_ns();
        kcall(ctx, "KeSetEvent", {M32(block + 4), 0, 0});
    }
    guest_ret(ctx, 4);
}
const GuestFunction r30000(0x30000, f_00030000), r30100(0x30100, f_00030100), r30180(0x30180, f_00030180);

void one_shot_timer_lateness(HostCaller& host, int64_t relative_100ns, const char* label) {
    const uint32_t timer = galloc(40);
    host.call("KeInitializeTimerEx", {timer, 1});
    std::vector<int64_t> late;
    for (uint32_t i = 0; i < g_samples / 4; ++i) {
        host.call("KeSetTimer", {timer, uint32_t(uint64_t(-relative_100ns)), uint32_t(uint64_t(-relative_100ns) >> 32), 0});
        const int64_t due = k::timer_due_ns(timer);
        host.call("KeWaitForSingleObject", {timer, 0, 0, 0, 0});
        late.push_back(int64_t(zr4rt::clock::mono_ns()) - due);
    }
    report(label, late);
}

void periodic_dpc_lateness(HostCaller& host) {
    const uint32_t timer = galloc(40), dpc = galloc(28), block = galloc(32);
    const uint32_t samples = galloc(8 * g_samples);
    M32(block + 24) = samples;
    host.call("KeInitializeDpc", {dpc, 0x30000, block});
    host.call("KeInitializeTimerEx", {timer, 0});
    const int64_t period_ms = 2;
    M64(block + 16) = uint64_t(period_ms * 1000000);
    const int64_t first = -int64_t(period_ms) * 10000;
    // The schedule's first due time is stored before the DPC can run: the timer thread needs the lock.
    host.call("KeSetTimerEx", {timer, uint32_t(uint64_t(first)), uint32_t(uint64_t(first) >> 32), uint32_t(period_ms), dpc});
    M64(block + 8) = uint64_t(k::timer_due_ns(timer));
    while (__atomic_load_n(reinterpret_cast<uint32_t*>(zr4_mem + block), __ATOMIC_ACQUIRE) < g_samples)
        host.call("NtYieldExecution", {});
    host.call("KeCancelTimer", {timer});
    std::vector<int64_t> late;
    for (uint32_t i = 0; i < g_samples; ++i) late.push_back(int64_t(M64(samples + 8 * i)));
    report("periodic 2 ms timer, DPC run after due", late);
}

void event_handoff(HostCaller& host) {
    const uint32_t out = galloc(8), block = galloc(32);
    host.call("NtCreateEvent", {out, 0, 1, 0});
    host.call("NtCreateEvent", {out + 4, 0, 1, 0});
    M32(block) = k::handle_target(M32(out));
    M32(block + 4) = k::handle_target(M32(out + 4));
    M32(block + 8) = g_samples;
    M32(block + 12) = galloc(8 * g_samples);
    M32(block + 16) = galloc(8 * g_samples);
    auto* pong = start_guest(0x30180, block);
    auto* ping = start_guest(0x30100, block);
    if (!join_guest(ping, 120000) || !join_guest(pong, 120000)) {
        std::fprintf(stderr, "event hand-off did not finish\n");
        std::exit(1);
    }
    std::vector<int64_t> ns;
    for (uint32_t i = 0; i < g_samples; ++i) ns.push_back(int64_t(M64(M32(block + 16) + 8 * i) - M64(M32(block + 12) + 8 * i)));
    report("event hand-off, guest thread to guest thread", ns);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_samples = uint32_t(std::max(16, std::atoi(argv[1])));
    init_runtime();
    HostCaller host;
    one_shot_timer_lateness(host, 10000, "one-shot 1 ms timer, waiter woken after due");
    one_shot_timer_lateness(host, 1000, "one-shot 100 us timer, waiter woken after due");
    periodic_dpc_lateness(host);
    event_handoff(host);
    return 0;
}
