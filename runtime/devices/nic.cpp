// The network card: its registers in the page 0xFEF00000 and the transmit and receive descriptor rings
// in guest memory. Transmit kicks gather the guest's fragments into Ethernet frames for the relay;
// frames the relay queued go into the receive ring on the hardware tick or the guest's poll.
//
// Every ring, descriptor, fragment and buffer is checked to lie within guest RAM (sums in 64 bits)
// before a byte of it is touched: the registers and descriptors are whatever the guest wrote.
// All of this runs on guest threads holding the execution token, which serialises it.
#include "devices/nic.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zr4rt/dpc.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/net.hpp"

namespace zr4rt {
namespace {

constexpr uint32_t kStatus = 0xFEF00000u;
constexpr uint32_t kMask = 0xFEF00004u;
constexpr uint32_t kTransmitRing = 0xFEF00100u;
constexpr uint32_t kReceiveRing = 0xFEF00104u;
constexpr uint32_t kRingSizes = 0xFEF00108u;
constexpr uint32_t kControl = 0xFEF00144u;
constexpr uint32_t kStatusWord = 0xFEF00180u;
constexpr uint32_t kVector = 52;
constexpr uint32_t kOwned = 0x80000000u;
constexpr uint32_t kLastFragment = 0x00010000u;
constexpr size_t kGatherLimit = 1518;
constexpr size_t kMinFrame = 14;
constexpr size_t kMaxFrame = 1514;
constexpr int kPumpBatch = 64;

struct Card {
    uint32_t shadow = 0;
    uint32_t transmit_index = 0;
    uint32_t receive_index = 0;
    void (*hook)(const uint8_t*, size_t) = nullptr;  // null: the relay
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t refused = 0;
    uint32_t empty_kicks = 0;
    std::vector<uint8_t> gathered;
    // A fragment of the frame being gathered was skipped (unreadable, or past the gather limit): the frame
    // is dropped whole when it completes rather than sent with a piece missing.
    bool spoiled = false;
};

Card& card() {
    static Card* c = new Card;  // guest threads may still use it while the process ends
    return *c;
}

const bool frame_logging = [] {
    const char* v = std::getenv("ZR4_NET_LOG");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}();

uint32_t& reg(uint32_t address) { return *reinterpret_cast<uint32_t*>(zr4_mem + address); }

// Host bytes of [physical, physical + length) in the mirror of physical memory, or null when the span leaves
// RAM. The card works by physical address: the protection the game gave its kernel view of a page does not
// apply (a read-only or no-access page would fault the host).
uint8_t* ram_span(uint32_t physical, uint64_t length) {
    const uint64_t start = physical & 0x0FFFFFFFu;
    if (start + length > mem::ram_size()) return nullptr;
    return zr4_mem + mem::kRamMirror + start;
}

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

void publish_status(Card& c) {
    reg(kStatus) = c.shadow;
    if (c.shadow & reg(kMask)) kernel::raise_interrupt(kVector);
}

void log_frame(const char* direction, uint64_t n, const uint8_t* f, size_t length) {
    const Card& c = card();
    if (frame_logging && n <= 2000 && length >= kMinFrame) {
        char suffix[96] = "";
        const unsigned type = unsigned(f[12]) << 8 | f[13];
        if (length > 33 && type == 0x0800) {
            const unsigned proto = f[23];
            unsigned sport = 0, dport = 0;
            const size_t at = 14 + 4 * size_t(f[14] & 0x0F);
            if ((proto == 6 || proto == 17) && at + 4 <= length) {
                sport = unsigned(f[at]) << 8 | f[at + 1];
                dport = unsigned(f[at + 2]) << 8 | f[at + 3];
            }
            std::snprintf(suffix, sizeof suffix, " ip %u.%u.%u.%u:%u -> %u.%u.%u.%u:%u proto %u", f[26], f[27], f[28],
                          f[29], sport, f[30], f[31], f[32], f[33], dport, proto);
        }
        log("nic: %s #%llu %zu bytes %02x:%02x:%02x:%02x:%02x:%02x -> %02x:%02x:%02x:%02x:%02x:%02x type %04x%s",
            direction, (unsigned long long)n, length, f[6], f[7], f[8], f[9], f[10], f[11], f[0], f[1], f[2], f[3],
            f[4], f[5], type, suffix);
    }
    if (n == 1 || n % 5000 == 0)
        log("nic: %s frame %llu (%zu bytes; %llu sent, %llu received, %llu refused for want of a buffer)", direction,
            (unsigned long long)n, length, (unsigned long long)c.sent, (unsigned long long)c.received,
            (unsigned long long)c.refused);
}

void log_empty_kick(Card& c, const uint8_t* ring, uint32_t base, uint32_t size) {
    if (!frame_logging || c.empty_kicks >= 20) return;
    ++c.empty_kicks;
    std::string owned;
    // Slots 0 to size + 1, as far as they lie within RAM.
    for (uint64_t i = 0; i <= uint64_t(size) + 1; ++i) {
        if (ram_span(base, 8 * i + 8) == nullptr) break;
        if (load32(ring + 8 * i + 4) & kOwned) {
            const std::string item = " " + std::to_string(i);
            if (owned.size() + item.size() > 160) break;
            owned += item;
        }
    }
    log("nic: kick with nothing at %u: ring 0x%x, sizes 0x%08x (transmit count %u); owned slots:%s", c.transmit_index,
        base, reg(kRingSizes), size, owned.c_str());
}

void transmit_kick() {
    Card& c = card();
    const uint32_t base = reg(kTransmitRing);
    const uint32_t size = (reg(kRingSizes) & 0xFFFF) + 1;
    uint8_t* ring = base == 0 ? nullptr : ram_span(base, 8ull * size);
    if (ring == nullptr) return;
    bool completed = false;
    for (uint32_t taken = 0; taken < size; ++taken) {
        uint8_t* d = ring + 8ull * (c.transmit_index % size);
        const uint32_t control = load32(d + 4);
        if (!(control & kOwned)) break;
        const uint32_t length = (control & 0xFFFF) + 1;
        const uint8_t* fragment = ram_span(load32(d), length);
        if (fragment != nullptr && c.gathered.size() + length <= kGatherLimit)
            c.gathered.insert(c.gathered.end(), fragment, fragment + length);
        else
            c.spoiled = true;
        store32(d + 4, control & 0x7FFFFFFFu);
        c.transmit_index = (c.transmit_index % size + 1) % size;
        if (control & kLastFragment) {
            const size_t n = c.gathered.size();
            if (!c.spoiled && n >= kMinFrame && n <= kMaxFrame) {
                if (c.hook != nullptr) c.hook(c.gathered.data(), n);
                else net::send_frame(c.gathered.data(), n);
            }
            ++c.sent;
            log_frame("sent", c.sent, c.gathered.data(), n);
            c.gathered.clear();
            c.spoiled = false;
            completed = true;
        }
    }
    if (completed) {
        c.shadow |= 0x10;
        publish_status(c);
    } else {
        log_empty_kick(c, ring, base, size);
    }
}

void pump(int limit) {
    if (!net::enabled()) return;
    std::vector<uint8_t> frame;
    for (int i = 0; i < limit && net::pop_frame(&frame); ++i) hw::nic_receive_frame(frame.data(), frame.size());
}

}  // namespace

namespace hw {

bool nic_receive_frame(const uint8_t* frame, size_t length) {
    Card& c = card();
    const uint32_t base = reg(kReceiveRing);
    const uint32_t size = (reg(kRingSizes) >> 16) + 1;
    if (base == 0 || frame == nullptr || length < kMinFrame || length > kMaxFrame) return false;
    uint8_t* ring = ram_span(base, 8ull * size);
    if (ring == nullptr) return false;
    uint8_t* d = ring + 8ull * (c.receive_index % size);
    const uint32_t control = load32(d + 4);
    uint8_t* buffer = ram_span(load32(d), length);
    bool delivered = false;
    if (!(control & kOwned) || (control & 0xFFFF) + 1 < length || buffer == nullptr) {
        ++c.refused;
        c.shadow |= 0x04;
    } else {
        std::memcpy(buffer, frame, length);
        store32(d + 4, uint32_t(length) | 0x00010000u);
        c.receive_index = (c.receive_index % size + 1) % size;
        ++c.received;
        log_frame("received", c.received, frame, length);
        c.shadow |= 0x02;
        delivered = true;
    }
    publish_status(c);
    return delivered;
}

void nic_reset() {
    Card& c = card();
    std::memset(zr4_mem + kMask, 0, 0x400 - 4);
    reg(kStatus) = 0;
    c.shadow = 0;
    c.transmit_index = 0;
    c.receive_index = 0;
    c.gathered.clear();
    c.spoiled = false;
}

void nic_register_write(uint32_t address, uint32_t value, uint32_t width) {
    if (width != 4) return;
    Card& c = card();
    switch (address) {
    case kStatus:
        c.shadow &= ~value;
        reg(kStatus) = c.shadow;
        break;
    case kMask:
        if (value & c.shadow) kernel::raise_interrupt(kVector);
        break;
    case kTransmitRing:
        // A new ring starts with no frame half gathered from the old one.
        c.transmit_index = 0;
        c.gathered.clear();
        c.spoiled = false;
        break;
    case kReceiveRing:
        c.receive_index = 0;
        break;
    case kControl:
        if (value & 0x10) {
            c.transmit_index = 0;
            c.gathered.clear();
            c.spoiled = false;
            c.receive_index = 0;
            c.shadow = 0;
            reg(kStatus) = 0;
        }
        if (value & 0x04) reg(kControl) = value | 0x08;
        if (value & 0x01) {
            reg(kControl) = value & ~1u;
            transmit_kick();
        }
        if (value & 0x02) pump(kPumpBatch);
        break;
    case kStatusWord:
        reg(kStatusWord) = 0;
        break;
    default:
        break;
    }
}

void nic_pump_receive() { pump(kPumpBatch); }

NicCounters nic_counters() {
    const Card& c = card();
    return NicCounters{c.sent, c.received, c.refused};
}

}  // namespace hw

namespace net {
void set_transmit_hook(void (*hook)(const uint8_t* frame, size_t length)) { card().hook = hook; }
}  // namespace net

}  // namespace zr4rt
