// The device-register store dispatcher, the hardware tick, the DSP mailboxes and the device start-up.
//
// Device registers are guest memory. Guest threads store to them with plain stores (holding the token);
// the vertical-blank thread sets interrupt bits without the token. Every read-modify-write of an interrupt
// word here is therefore an atomic operation on the guest word, so a bit the thread sets while a guest
// store is being handled is never overwritten.
#include <atomic>
#include <mutex>

#include "devices/devices_internal.hpp"
#include "sched/token.hpp"
#include "zr4rt/context.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/gpu.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"

namespace zr4rt::hw {

void start_vblank_thread();  // vblank.cpp

namespace {

inline uint32_t* word(uint32_t address) { return reinterpret_cast<uint32_t*>(zr4_mem + address); }
inline uint32_t load(uint32_t address) { return __atomic_load_n(word(address), __ATOMIC_RELAXED); }
inline void store(uint32_t address, uint32_t value) { __atomic_store_n(word(address), value, __ATOMIC_RELAXED); }

// Writes the summary into the PMC word. A compare-and-swap loop: when the vertical-blank thread ORs its
// bit in between, the summary is computed again from registers that already show the new PCRTC bit (the
// thread sets that one first), so the master bit is never lost.
uint32_t write_pmc_summary() {
    uint32_t current = load(kPmcInterrupt);
    for (;;) {
        const uint32_t summary = detail::pmc_summary();
        if (__atomic_compare_exchange_n(word(kPmcInterrupt), &current, summary, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            return summary;
    }
}

// A store to a unit's interrupt status acknowledges every pending bit: the register ends up 0. Bits a
// device thread set after the guest's store had landed (those the stored bytes do not hold) are new
// events, not acknowledged ones, and stay.
void acknowledge(uint32_t address, uint32_t value, uint32_t width) {
    const uint32_t stored = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    uint32_t current = load(address);
    while (!__atomic_compare_exchange_n(word(address), &current, current & stored & ~value, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
}

// DSP mailboxes: appended under the mutex by the game-function handler, read by every tick without it.
constexpr uint32_t kMaxMailboxes = 8;
std::mutex g_mailbox_mutex;
std::atomic<uint32_t> g_mailboxes[kMaxMailboxes];
std::atomic<uint32_t> g_mailbox_count{0};

}  // namespace

uint32_t detail::pmc_summary() {
    uint32_t summary = 0;
    if (load(kPfifoInterrupt) & load(kPfifoEnable)) summary |= 1u << 8;
    if (load(kPgraphInterrupt) & load(kPgraphEnable)) summary |= 1u << 12;
    if (load(kPtimerInterrupt) & load(kPtimerEnable)) summary |= 1u << 20;
    if (load(kPcrtcInterrupt) & load(kPcrtcEnable)) summary |= 1u << 24;
    return summary;
}

void dispatch_mmio_write(uint32_t address, uint32_t value, uint32_t width) {
    if ((address & 0xFFF80000u) == 0xFE800000u) {
        apu::register_write(address, value, width);
        return;
    }
    if ((address >> 24) != 0xFDu) {
        const uint32_t page = address & 0xFFFFF000u;
        if (page == 0xFEF00000u)
            nic_register_write(address, value, width);
        else if (page == 0xFEC00000u)
            ac97::register_write(address, value, width);
        return;
    }
    switch (address) {
    case kFramebufferControl:
        if (value & 0x10000u) store(address, value & ~0x10000u);
        return;
    case kPfifoInterrupt:
    case kPvideoInterrupt:
    case kPtimerInterrupt:
    case kPgraphInterrupt:
    case kPcrtcInterrupt:
        acknowledge(address, value, width);
        write_pmc_summary();
        return;
    case kPmcInterrupt:
        write_pmc_summary();
        return;
    case kPfifoStatus:
    case kCache1Status:
        __atomic_fetch_or(word(address), 0x10u, __ATOMIC_RELAXED);
        return;
    case kPgraphFifoAccess:
        if (value & 1u) gpu::resume_pusher();
        return;
    case kDmaPut:
        if (width == 4) gpu::kick_off(value);
        return;
    default:
        return;
    }
}

void raise_gpu_interrupt() {
    if (write_pmc_summary() != 0 && (load(kPmcEnable) & 1u)) kernel::raise_interrupt(kernel::kVectorGpu);
}

void apu_keep_alive() {
    if (load(kApuKeepAlive) != kApuKeepAliveValue) store(kApuKeepAlive, kApuKeepAliveValue);
}

void tick() {
    // Safepoints and kernel calls run the tick before anything has left the guest's floating-point state:
    // the push buffer it may parse must not compute with the guest's words (nor trap on exceptions the
    // guest unmasked), and the guest must not see the flags that parse raises.
    kernel::CallFrameScope runtime_fp;
    const uint32_t count = g_mailbox_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t address = g_mailboxes[i].load(std::memory_order_relaxed);
        if (load(address) != 0) store(address, 0);
    }
    gpu::poll_dma_put();
    hle::poll_gamepad_ports();
    apu_keep_alive();
    nic_pump_receive();
}

void add_dsp_mailbox(uint32_t address) {
    // The handler takes the address from game records; one that names no guest RAM would make every
    // tick fault. The tick clears the word through the mirror of its physical bytes, as the game may
    // later make its own mapping of the page read-only.
    const uint32_t phys = mem::translate(address);
    if (phys == mem::kNoPage || mem::translate(address + 3) != phys + 3 || uint64_t(phys) + 4 > mem::ram_size())
        return;
    const uint32_t mirror = mem::kRamMirror + phys;
    std::lock_guard<std::mutex> lock(g_mailbox_mutex);
    const uint32_t count = g_mailbox_count.load(std::memory_order_relaxed);
    if (count >= kMaxMailboxes) return;
    for (uint32_t i = 0; i < count; ++i)
        if (g_mailboxes[i].load(std::memory_order_relaxed) == mirror) return;
    g_mailboxes[count].store(mirror, std::memory_order_relaxed);
    g_mailbox_count.store(count + 1, std::memory_order_release);
    log("hw: audio DSP command mailbox at 0x%08x (commands acknowledged without a DSP)", address);
}

void detail::clear_dsp_mailboxes() {
    std::lock_guard<std::mutex> lock(g_mailbox_mutex);
    g_mailbox_count.store(0, std::memory_order_release);
}

void init() {
    store(kApuState, 0xFC);
    log("hw: 0x%08x = 0x%08x (%s)", kApuState, 0xFCu, "APU state: running");
    ac97::init();
    nic_reset();
    store(kCache1Status, 0x10);
    store(kPfifoStatus, 0x10);
    store(kCache1DmaPush, 0x10);
    token::set_tick_hook(&tick);
    start_vblank_thread();
}

}  // namespace zr4rt::hw
