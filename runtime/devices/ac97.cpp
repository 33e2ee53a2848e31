// The AC97 controller's bus-master channels. No sound is taken from them (the audible mix comes from the
// audio processor); what matters to the game's driver is that its registers and completion interrupts
// behave. A 1 ms DMA thread consumes descriptors at the rate their length implies at 48 kHz stereo;
// register stores start, stop, reset and acknowledge channels.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "devices/devices_internal.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/host_thread.hpp"

namespace zr4rt::hw::ac97 {

using namespace detail;

namespace {

constexpr uint32_t kChannels = 8;
constexpr uint16_t kSrHalted = 1, kSrCelv = 2, kSrLvbci = 4, kSrBcis = 8, kSrFifoe = 16;
constexpr uint8_t kCrRun = 1, kCrReset = 2, kCrLvbie = 4, kCrFeie = 8, kCrIoce = 16;
constexpr int64_t kCatchUpLimitNs = 100000000;  // a channel this far behind goes on from now
// Descriptors and buffers are read through the mirror of physical memory, which stays readable: the
// controller reads by physical address, whatever protection the game gave its kernel view of a page.
constexpr uint32_t kDeviceRam = mem::kRamMirror;

struct Channel {
    uint16_t sr = kSrHalted;
    bool running = false;
    int64_t started_at = 0;
    double duration = 0;
};

// Never destroyed: the detached DMA thread holds it until the process is gone.
std::mutex& g_mutex = *new std::mutex;
// The DMA thread sleeps on it while no channel runs, so an idle controller costs no wake-ups.
std::condition_variable& g_channel_started = *new std::condition_variable;
Channel g_channels[kChannels];
Sink g_sink = nullptr;
uint32_t g_started = 0;
uint64_t g_interrupt_ticks = 0;
int64_t (*g_clock)() = nullptr;

// Guest register access. The guest may store to these words while the DMA thread updates them, so every
// access is a single atomic load or store of the register's own width.
template <typename T>
T rd(uint32_t address) {
    return __atomic_load_n(reinterpret_cast<T*>(zr4_mem + address), __ATOMIC_RELAXED);
}
template <typename T>
void wr(uint32_t address, T value) {
    __atomic_store_n(reinterpret_cast<T*>(zr4_mem + address), value, __ATOMIC_RELAXED);
}

inline uint32_t reg(uint32_t channel, uint32_t offset) { return kChannelBase + 16 * channel + offset; }

int64_t now_ns() {
    if (g_clock != nullptr) return g_clock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The channel's bit in the global status; channels 3 to 6 have none.
uint32_t status_bit(uint32_t channel) {
    switch (channel) {
    case 0: return 0x20;
    case 1: return 0x40;
    case 2: return 0x80;
    case 7: return 0x10;
    default: return 0;
    }
}

bool interrupt_condition(uint32_t channel) {
    const uint16_t sr = g_channels[channel].sr;
    const uint8_t cr = rd<uint8_t>(reg(channel, kCr));
    return ((sr & kSrBcis) && (cr & kCrIoce)) || ((sr & kSrLvbci) && (cr & kCrLvbie)) ||
           ((sr & kSrFifoe) && (cr & kCrFeie));
}

bool update_status_bit(uint32_t channel) {
    const bool condition = interrupt_condition(channel);
    const uint32_t bit = status_bit(channel);
    if (bit != 0) {
        uint32_t* word = reinterpret_cast<uint32_t*>(zr4_mem + kGlobalStatus);
        if (condition)
            __atomic_fetch_or(word, bit, __ATOMIC_RELAXED);
        else
            __atomic_fetch_and(word, ~bit, __ATOMIC_RELAXED);
    }
    return condition;
}

// The global status as the channels' conditions make it; what was stored there is discarded.
void rebuild_global_status() {
    uint32_t status = 0x100;
    for (uint32_t c = 0; c < kChannels; ++c)
        if (interrupt_condition(c)) status |= status_bit(c);
    wr<uint32_t>(kGlobalStatus, status);
}

struct Descriptor {
    uint32_t address = 0;
    uint16_t length = 0;
    bool ioc = false;
};

// Entry `index` of the channel's list. The list address comes from a guest register: an entry that does
// not lie within RAM reads as an empty buffer without an interrupt.
Descriptor descriptor(uint32_t channel, uint32_t index) {
    const uint32_t at = (rd<uint32_t>(reg(channel, kBdbar)) + 8 * (index & 31)) & 0x0FFFFFF8u;
    Descriptor d;
    if (uint64_t(at) + 8 > mem::ram_size()) return d;
    d.address = rd<uint32_t>(kDeviceRam + at);
    d.length = rd<uint16_t>(kDeviceRam + at + 4);
    d.ioc = (rd<uint16_t>(kDeviceRam + at + 6) & 0x8000u) != 0;
    return d;
}

double duration_of(uint16_t samples) {
    const uint32_t frames = samples / 2u;
    return double(frames > 1 ? frames : 1) / 48000.0;
}

// Begins the buffer at CIV: its length, the prefetch index and the timing.
void begin_current(uint32_t c, int64_t now) {
    Channel& ch = g_channels[c];
    const uint8_t civ = rd<uint8_t>(reg(c, kCiv)) & 31;
    const uint16_t picb = descriptor(c, civ).length;
    wr<uint16_t>(reg(c, kPicb), picb);
    wr<uint8_t>(reg(c, kPiv), (civ + 1) & 31);
    ch.started_at = now;
    ch.duration = duration_of(picb);
}

void reset_channel(uint32_t c) {
    Channel& ch = g_channels[c];
    ch = Channel{};
    wr<uint16_t>(reg(c, kSr), kSrHalted);
}

bool any_running() {
    for (const Channel& ch : g_channels)
        if (ch.running) return true;
    return false;
}

void dma_thread_main() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            g_channel_started.wait(lock, [] { return any_running(); });
        }
        timespec request{0, 1000000}, remaining{};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
        dma_pass(now_ns());
    }
}

}  // namespace

void detail::reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    wr<uint32_t>(kGlobalStatus, 0x100);
    for (uint32_t c = 0; c < kChannels; ++c) reset_channel(c);
}

void detail::set_clock(int64_t (*clock)()) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_clock = clock;
}

void init() {
    detail::reset();
    start_runtime_thread("AC97 DMA", dma_thread_main);
}

void set_sink(Sink sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = sink;
}

bool detail::dma_pass(int64_t now) {
    bool raise = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (uint32_t c = 0; c < kChannels; ++c) {
            Channel& ch = g_channels[c];
            // Held up for long (a stopped process, a suspended machine): the buffers due meanwhile are not
            // played out in a burst; the current one completes now and the timing goes on from here.
            const int64_t length_ns = static_cast<int64_t>(ch.duration * 1e9);
            if (ch.running && now - ch.started_at - length_ns > kCatchUpLimitNs) ch.started_at = now - length_ns;
            for (int completed = 0; completed < 4 && ch.running &&
                                    now - ch.started_at >= static_cast<int64_t>(ch.duration * 1e9);
                 ++completed) {
                const uint8_t civ = rd<uint8_t>(reg(c, kCiv)) & 31;
                const uint8_t lvi = rd<uint8_t>(reg(c, kLvi)) & 31;
                const Descriptor d = descriptor(c, civ);
                if (g_sink != nullptr && d.length >= 2) {
                    const uint32_t buffer = d.address & 0x0FFFFFFEu;
                    if (uint64_t(buffer) + 2u * d.length <= mem::ram_size())
                        g_sink(16 * c, reinterpret_cast<const int16_t*>(zr4_mem + kDeviceRam + buffer), d.length / 2u);
                }
                if (d.ioc) ch.sr |= kSrBcis;
                if (civ != lvi) {
                    wr<uint8_t>(reg(c, kCiv), (civ + 1) & 31);
                } else {
                    // The last valid buffer is done: the channel halts there, as the controller does, until
                    // the driver moves LVI on.
                    ch.sr |= kSrLvbci | kSrHalted | kSrCelv;
                    ch.running = false;
                }
                const uint8_t now_civ = rd<uint8_t>(reg(c, kCiv)) & 31;
                const uint16_t picb = descriptor(c, now_civ).length;
                wr<uint16_t>(reg(c, kPicb), picb);
                wr<uint8_t>(reg(c, kPiv), (now_civ + 1) & 31);
                ch.started_at += static_cast<int64_t>(ch.duration * 1e9);
                ch.duration = duration_of(picb);
                wr<uint16_t>(reg(c, kSr), ch.sr);
                if (update_status_bit(c)) raise = true;
            }
        }
        if (raise) {
            ++g_interrupt_ticks;
            if (g_interrupt_ticks % 500 == 1)
                log("ac97: %llu buffer interrupts", static_cast<unsigned long long>(g_interrupt_ticks));
        }
    }
    if (raise) kernel::raise_interrupt(kernel::kVectorAc97);
    return raise;
}

void register_write(uint32_t address, uint32_t value, uint32_t width) {
    if (width == 0) return;
    if (width > 4) width = 4;
    const uint64_t first = address, end = uint64_t(address) + width;
    auto covers = [&](uint32_t a) { return a >= first && a < end; };
    auto byte_at = [&](uint32_t a) { return uint8_t(value >> (8 * (a - address))); };
    bool raise = false, started = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (first < kGlobalStatus + 4 && end > kGlobalStatus) {
            // The guest cannot clear these bits by writing: they follow the channels' conditions.
            rebuild_global_status();
        }
        if ((address & 0xFFFFFF80u) == kChannelBase) {
            for (uint32_t c = 0; c < kChannels; ++c) {
                const uint32_t base = reg(c, 0);
                if (!(first < base + 16 && end > base)) continue;
                Channel& ch = g_channels[c];
                if (covers(base + kSr)) ch.sr &= ~(byte_at(base + kSr) & (kSrLvbci | kSrBcis | kSrFifoe));
                wr<uint16_t>(base + kSr, ch.sr);
                if (covers(base + kCr)) {
                    const uint8_t b = byte_at(base + kCr);
                    if (b & kCrReset) {
                        wr<uint8_t>(base + kCr, 0);
                        wr<uint32_t>(base + kBdbar, 0);
                        wr<uint8_t>(base + kCiv, 0);
                        wr<uint8_t>(base + kLvi, 0);
                        wr<uint16_t>(base + kPicb, 0);
                        wr<uint8_t>(base + kPiv, 0);
                        reset_channel(c);
                        // Rebuilt whole rather than this channel's bit alone: channel 3's list base, zeroed
                        // above, is the global status word itself.
                        rebuild_global_status();
                        continue;
                    }
                    if (b & kCrRun) {
                        if (!ch.running && !(ch.sr & kSrCelv)) {
                            if (g_started++ < 4) log("ac97: channel %u started", c);
                            ch.running = started = true;
                            ch.sr &= ~kSrHalted;
                            begin_current(c, now_ns());
                            wr<uint16_t>(base + kSr, ch.sr);
                        }
                    } else if (ch.running) {
                        ch.running = false;
                        ch.sr |= kSrHalted;
                        wr<uint16_t>(base + kSr, ch.sr);
                    }
                }
                // A channel halted at its last valid buffer goes on once the driver appends buffers: at
                // once while its run bit is set, else at the next start (a driver may stop the channel,
                // append, then run it again).
                if (covers(base + kLvi) && (ch.sr & kSrCelv)) {
                    const uint8_t civ = rd<uint8_t>(base + kCiv) & 31;
                    if (civ != (rd<uint8_t>(base + kLvi) & 31)) {
                        wr<uint8_t>(base + kCiv, (civ + 1) & 31);
                        ch.sr &= ~kSrCelv;
                        if (rd<uint8_t>(base + kCr) & kCrRun) {
                            ch.sr &= ~kSrHalted;
                            ch.running = started = true;
                            begin_current(c, now_ns());
                        }
                        wr<uint16_t>(base + kSr, ch.sr);
                    }
                }
                if (update_status_bit(c)) raise = true;
            }
        }
    }
    if (started) g_channel_started.notify_all();
    if (raise) kernel::raise_interrupt(kernel::kVectorAc97);
}

}  // namespace zr4rt::hw::ac97
