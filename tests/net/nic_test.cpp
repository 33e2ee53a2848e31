// The network card on a real guest memory window: guest stores go through the device dispatcher,
// transmitted frames to a recording hook, received frames into descriptor rings in guest RAM; the
// interrupt path is replaced by a counting version (the executable's definition wins at load time).
// One case runs the receive poll against a fake relay on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devices/nic.hpp"
#include "fake_relay.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/net.hpp"

namespace calls {
int raised52 = 0;
std::vector<std::vector<uint8_t>> sent;
}  // namespace calls

namespace zr4rt::kernel {
void raise_interrupt(uint32_t vector) {
    if (vector == 52) ++calls::raised52;
}
}  // namespace zr4rt::kernel

namespace {

using namespace zr4rt;

constexpr uint32_t kRam = 64u << 20;
constexpr uint32_t kStatus = 0xFEF00000u, kMask = 0xFEF00004u, kTxRing = 0xFEF00100u, kRxRing = 0xFEF00104u,
                   kSizes = 0xFEF00108u, kControl = 0xFEF00144u, kStatusWord = 0xFEF00180u;

uint32_t& w32(uint32_t a) { return *reinterpret_cast<uint32_t*>(zr4_mem + a); }
// Guest physical address p through the RAM view.
uint8_t* phys(uint32_t p) { return zr4_mem + 0x80000000u + p; }
void put_phys32(uint32_t p, uint32_t v) { std::memcpy(phys(p), &v, 4); }
uint32_t get_phys32(uint32_t p) {
    uint32_t v;
    std::memcpy(&v, phys(p), 4);
    return v;
}

void store(uint32_t a, uint32_t v, uint32_t width = 4) {
    std::memcpy(zr4_mem + a, &v, width);
    hw::dispatch_mmio_write(a, v, width);
}

void record(const uint8_t* frame, size_t length) { calls::sent.emplace_back(frame, frame + length); }

// Descriptor i of a ring at physical `ring`.
void descriptor(uint32_t ring, uint32_t i, uint32_t buffer, uint32_t control) {
    put_phys32(ring + 8 * i, buffer);
    put_phys32(ring + 8 * i + 4, control);
}

std::vector<uint8_t> frame_bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
    return f;
}

class Nic : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mem::init(kRam);
        std::string error;
        ASSERT_TRUE(log_open("/tmp/zr4-nic-test." + std::to_string(::getpid()) + ".log", error)) << error;
    }
    void SetUp() override {
        hw::nic_reset();
        calls::raised52 = 0;
        calls::sent.clear();
        net::set_transmit_hook(&record);
    }
    void TearDown() override { net::set_transmit_hook(nullptr); }

    // A transmit ring of `count` descriptors at physical 0x10000, fragments from 0x20000 up.
    void transmit_ring(uint32_t count) {
        std::memset(phys(0x10000), 0, 8 * 64);
        store(kTxRing, 0x10000);
        store(kSizes, (w32(kSizes) & 0xFFFF0000u) | (count - 1));
    }
    // A receive ring of `count` descriptors at physical 0x30000, each owning a 2048-byte buffer.
    void receive_ring(uint32_t count, uint32_t control = 0x800007FFu) {
        for (uint32_t i = 0; i < count; ++i) descriptor(0x30000, i, 0x40000 + 0x800 * i, control);
        store(kRxRing, 0x30000);
        store(kSizes, (w32(kSizes) & 0xFFFFu) | (count - 1) << 16);
    }
};

TEST_F(Nic, TransmitGathersFragmentsIntoOneFrame) {
    transmit_ring(8);
    const auto f = frame_bytes(100, 3);
    // Three fragments: 40 + 40 + 20 bytes, the last with bit 16.
    std::memcpy(phys(0x20000), f.data(), 40);
    std::memcpy(phys(0x21000), f.data() + 40, 40);
    std::memcpy(phys(0x22000), f.data() + 80, 20);
    descriptor(0x10000, 0, 0x20000, 0x80000000u | 39);
    descriptor(0x10000, 1, 0x21000, 0x80000000u | 39);
    descriptor(0x10000, 2, 0x22000, 0x80010000u | 19);
    store(kMask, 0x10);
    store(kControl, 0x1);
    ASSERT_EQ(calls::sent.size(), 1u);
    EXPECT_EQ(calls::sent[0], f);
    // The descriptors go back to the guest, the status says "sent", the interrupt is raised.
    EXPECT_EQ(get_phys32(0x10000 + 4), 39u);
    EXPECT_EQ(get_phys32(0x10000 + 20), 0x00010000u | 19);
    EXPECT_EQ(w32(kStatus), 0x10u);
    EXPECT_EQ(calls::raised52, 1);
    EXPECT_EQ(w32(kControl), 0u);  // the kick bit reads back clear
    // The next kick starts at index 3: not owned, nothing sent, no interrupt.
    store(kControl, 0x1);
    EXPECT_EQ(calls::sent.size(), 1u);
    EXPECT_EQ(calls::raised52, 1);
}

// A frame left half gathered (its next fragment not yet the card's) is dropped by a reset and by a new
// transmit ring: the next frame goes out alone, not glued to its start.
TEST_F(Nic, ResetAndNewRingDropAHalfGatheredFrame) {
    for (const bool by_reset : {true, false}) {
        SCOPED_TRACE(by_reset ? "reset" : "new ring");
        calls::sent.clear();
        transmit_ring(8);
        std::memset(phys(0x20000), 0xAA, 100);
        descriptor(0x10000, 0, 0x20000, 0x80000000u | 99);  // not the last fragment
        descriptor(0x10000, 1, 0x21000, 0);                  // still the guest's
        store(kControl, 0x1);
        EXPECT_TRUE(calls::sent.empty());
        if (by_reset) store(kControl, 0x10);
        transmit_ring(8);
        const auto f = frame_bytes(60, 5);
        std::memcpy(phys(0x22000), f.data(), 60);
        descriptor(0x10000, 0, 0x22000, 0x80010000u | 59);
        store(kControl, 0x1);
        ASSERT_EQ(calls::sent.size(), 1u);
        EXPECT_EQ(calls::sent[0], f);
    }
}

TEST_F(Nic, TransmitLengthRules) {
    struct Case {
        std::vector<uint32_t> fragments;  // lengths, the last one ends the frame
        size_t handed;                    // bytes handed to the relay, 0 for none
    };
    const Case cases[] = {
        {{13}, 0},                // too short: counted, not sent
        {{14}, 14},               // the smallest frame
        {{1514}, 1514},           // the largest frame
        {{1515}, 0},              // too long
        {{1000, 518}, 0},         // gathered to 1518: a complete frame beyond 1514 is not sent
        {{1000, 519}, 0},         // the fragment that would pass 1518 is skipped: the frame is not sent cut short
        {{1000, 600, 20}, 0},     // nor with a skipped fragment missing from its middle
        {{1518, 1}, 0},           // 1518 then 1 more: 1519 stops, the 1518 bytes are not sent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        SetUp();
        transmit_ring(8);
        for (uint32_t i = 0; i < c.fragments.size(); ++i) {
            const bool last = i + 1 == c.fragments.size();
            descriptor(0x10000, i, 0x20000 + 0x1000 * i, 0x80000000u | (last ? 0x10000u : 0u) | (c.fragments[i] - 1));
        }
        const uint64_t before = hw::nic_counters().sent;
        store(kControl, 0x1);
        EXPECT_EQ(hw::nic_counters().sent, before + 1);
        if (c.handed == 0) {
            EXPECT_TRUE(calls::sent.empty());
        } else {
            ASSERT_EQ(calls::sent.size(), 1u);
            EXPECT_EQ(calls::sent[0].size(), c.handed);
        }
    }
}

TEST_F(Nic, TransmitOutsideRamIsRefused) {
    // A ring that does not end within RAM: nothing is read or written.
    store(kTxRing, kRam - 8);
    store(kSizes, 1);  // two descriptors, 16 bytes
    store(kControl, 0x1);
    EXPECT_TRUE(calls::sent.empty());
    // A fragment past RAM's end (high bits above the 28 used are ignored) is skipped.
    transmit_ring(4);
    descriptor(0x10000, 0, kRam - 10, 0x80010000u | 59);
    descriptor(0x10000, 1, 0xF0000000u | 0x20000, 0x80010000u | 59);
    store(kControl, 0x1);
    ASSERT_EQ(calls::sent.size(), 1u);  // only the second frame, read at 0x20000
    EXPECT_EQ(calls::sent[0].size(), 60u);
    // A frame whose middle fragment lies past RAM is dropped whole, not sent with the hole closed up; the
    // frame after it goes out intact.
    calls::sent.clear();
    transmit_ring(4);
    const auto f = frame_bytes(60, 8);
    std::memcpy(phys(0x20000), f.data(), 60);
    descriptor(0x10000, 0, 0x20000, 0x80000000u | 39);
    descriptor(0x10000, 1, kRam - 10, 0x80000000u | 39);
    descriptor(0x10000, 2, 0x20000, 0x80010000u | 19);
    descriptor(0x10000, 3, 0x20000, 0x80010000u | 59);
    store(kControl, 0x1);
    ASSERT_EQ(calls::sent.size(), 1u);
    EXPECT_EQ(calls::sent[0], f);
}

TEST_F(Nic, ReceiveIntoTheRing) {
    receive_ring(2);
    const auto f = frame_bytes(60, 9);
    store(kMask, 0x2);
    EXPECT_TRUE(hw::nic_receive_frame(f.data(), f.size()));
    EXPECT_EQ(get_phys32(0x30000 + 4), 0x0001003Cu);
    EXPECT_EQ(std::memcmp(phys(0x40000), f.data(), 60), 0);
    EXPECT_EQ(w32(kStatus), 0x2u);
    EXPECT_EQ(calls::raised52, 1);
    // A descriptor the guest still owns is refused: bit 2, nothing copied.
    descriptor(0x30000, 1, 0x40800, 0x0000003Bu);
    EXPECT_FALSE(hw::nic_receive_frame(f.data(), f.size()));
    EXPECT_EQ(w32(kStatus), 0x6u);
    EXPECT_EQ(get_phys32(0x30000 + 12), 0x0000003Bu);
    // Too small a buffer, and a buffer past RAM, are refused too.
    descriptor(0x30000, 1, 0x40800, 0x8000003Au);
    EXPECT_FALSE(hw::nic_receive_frame(f.data(), f.size()));
    descriptor(0x30000, 1, kRam - 59, 0x800007FFu);
    EXPECT_FALSE(hw::nic_receive_frame(f.data(), f.size()));
    // Frames outside 14..1514 bytes and a missing ring have no effect at all.
    const uint32_t status = w32(kStatus);
    const auto big = frame_bytes(1515, 1);
    EXPECT_FALSE(hw::nic_receive_frame(big.data(), 13));
    EXPECT_FALSE(hw::nic_receive_frame(big.data(), 1515));
    store(kRxRing, 0);
    EXPECT_FALSE(hw::nic_receive_frame(f.data(), f.size()));
    EXPECT_EQ(w32(kStatus), status);
    // A ring that does not end within RAM.
    store(kRxRing, kRam - 8);
    EXPECT_FALSE(hw::nic_receive_frame(f.data(), f.size()));
}

// The card reaches its rings and buffers by physical address: pages whose kernel view the game made
// no-access or read-only are read and written all the same.
TEST_F(Nic, RingsAndBuffersOnPagesTheGameProtectedInItsKernelView) {
    transmit_ring(4);
    const auto f = frame_bytes(60, 4);
    std::memcpy(phys(0x20000), f.data(), 60);
    descriptor(0x10000, 0, 0x20000, 0x80010000u | 59);
    receive_ring(2);
    mem::map(0x80010000u, 0x10000, 4096, mem::kProtNone);
    mem::map(0x80020000u, 0x20000, 4096, mem::kProtNone);
    mem::map(0x80030000u, 0x30000, 4096, mem::kProtRead);
    mem::map(0x80040000u, 0x40000, 4096, mem::kProtRead);
    store(kControl, 0x1);
    const bool received = hw::nic_receive_frame(f.data(), f.size());
    for (uint32_t p : {0x10000u, 0x20000u, 0x30000u, 0x40000u}) mem::map(0x80000000u + p, p, 4096, mem::kProtReadWrite);
    ASSERT_EQ(calls::sent.size(), 1u);
    EXPECT_EQ(calls::sent[0], f);
    EXPECT_EQ(get_phys32(0x10000 + 4), 0x00010000u | 59);
    EXPECT_TRUE(received);
    EXPECT_EQ(get_phys32(0x30000 + 4), 0x0001003Cu);
    EXPECT_EQ(std::memcmp(phys(0x40000), f.data(), 60), 0);
}

TEST_F(Nic, RegistersMaskAndReset) {
    receive_ring(1);
    const auto f = frame_bytes(60, 1);
    ASSERT_TRUE(hw::nic_receive_frame(f.data(), f.size()));
    EXPECT_EQ(calls::raised52, 0);  // mask 0
    store(kMask, 0x1);              // no overlap with the pending status
    EXPECT_EQ(calls::raised52, 0);
    store(kMask, 0x2);              // intersects: raised at once
    EXPECT_EQ(calls::raised52, 1);
    store(kStatus, 0x2);  // a store clears the written bits
    EXPECT_EQ(w32(kStatus), 0u);
    store(kStatus, 0x2, 2);  // only 4-byte stores act
    store(kControl, 0x4);
    EXPECT_EQ(w32(kControl), 0xCu);
    store(kStatusWord, 0x1234);
    EXPECT_EQ(w32(kStatusWord), 0u);
    // Reset (0x10) zeroes both indices and the status.
    receive_ring(2);
    ASSERT_TRUE(hw::nic_receive_frame(f.data(), f.size()));  // index 0 -> 1
    store(kControl, 0x10);
    EXPECT_EQ(w32(kStatus), 0u);
    descriptor(0x30000, 0, 0x40000, 0x800007FFu);
    ASSERT_TRUE(hw::nic_receive_frame(f.data(), f.size()));
    EXPECT_EQ(get_phys32(0x30000 + 4), 0x0001003Cu);  // index 0 again
    // nic_reset clears the register page.
    w32(0xFEF00200u) = 7;
    hw::nic_reset();
    EXPECT_EQ(w32(0xFEF00200u), 0u);
    EXPECT_EQ(w32(kMask), 0u);
}

TEST_F(Nic, RandomStoresNeverFaultTheHost) {
    std::mt19937 rng(52);
    const uint32_t registers[] = {kStatus, kMask, kTxRing, kRxRing, kSizes, kControl, kStatusWord};
    for (int i = 0; i < 20000; ++i) {
        const uint32_t a = registers[rng() % std::size(registers)];
        uint32_t v = rng();
        if (rng() % 2) v &= 0x1F;            // control bits and small sizes
        if (a == kSizes && rng() % 2) v &= 0x000F000F;
        store(a, v, (rng() % 4 == 0) ? 2 : 4);
        // Descriptors anywhere in the first pages, owned or not.
        put_phys32(rng() % 0x1000 * 4, rng());
    }
    // The card still works after all that: a reset and a fresh ring deliver a frame at index 0.
    store(kControl, 0x10);
    EXPECT_EQ(w32(kStatus), 0u);
    receive_ring(2);
    const auto f = frame_bytes(60, 2);
    EXPECT_TRUE(hw::nic_receive_frame(f.data(), f.size()));
    EXPECT_EQ(get_phys32(0x30000 + 4), 0x0001003Cu);
}

// The receive poll takes frames the relay queued: a fake relay on loopback forwards one.
TEST_F(Nic, ReceivePollTakesTheRelaysFrames) {
    FakeRelay relay(AF_INET);
    ASSERT_TRUE(relay.bound());
    std::string error;
    net::Settings s = net::parse_net_settings("127.0.0.1:" + std::to_string(relay.port()), "0011223344556677",
                                              "10.0.0.5", error);
    ASSERT_TRUE(net::start(s)) << error;
    ASSERT_EQ(relay.receive_type(1).size(), 24u);
    receive_ring(4);
    std::vector<uint8_t> datagram(20, 0);
    std::memcpy(datagram.data(), "ZR4R", 4);
    datagram[4] = 1;
    const auto f = frame_bytes(64, 5);
    datagram.insert(datagram.end(), f.begin(), f.end());
    relay.send(datagram);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (get_phys32(0x30000 + 4) != (0x00010000u | 64) && std::chrono::steady_clock::now() < end) {
        store(kControl, 0x2);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(get_phys32(0x30000 + 4), 0x00010000u | 64);
    EXPECT_EQ(std::memcmp(phys(0x40000), f.data(), 64), 0);
    // Sends go to the relay with this player's token when no hook is set.
    net::set_transmit_hook(nullptr);
    transmit_ring(2);
    std::vector<uint8_t> out = frame_bytes(60, 1);
    std::memset(out.data(), 0xFF, 6);  // broadcast
    std::memcpy(phys(0x20000), out.data(), out.size());
    descriptor(0x10000, 0, 0x20000, 0x80010000u | 59);
    store(kControl, 0x1);
    auto d = relay.receive_type(0);
    ASSERT_EQ(d.size(), 24u + 60u);
    EXPECT_EQ(std::memcmp(d.data() + 24, out.data(), 60), 0);
    net::stop();
}

}  // namespace
