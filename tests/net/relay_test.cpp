// The relay tunnel against a fake relay on loopback: validation, the hello, frames in both
// directions, the datagram checks, the queue limit, and a relay that appears late.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zr4rt/log.hpp"
#include "zr4rt/net.hpp"
#include "fake_relay.hpp"
#include "zr4test/refused_threads.hpp"

namespace net = zr4rt::net;

namespace {

// One row of parse_net_settings input and what it must give back; host and port are compared only
// on rows where the link comes out enabled.
struct ValidationCase {
    const char* server;
    const char* token;
    const char* vaddr;
    const char* error;  // "" for valid (or silently off when all three are empty)
    bool enabled;
    const char* host;
    uint16_t port;
};

// Each row is parsed on its own, and the error string and enabled flag must match exactly, so a
// rejected row proves which of the three settings was checked first.
TEST(NetSettings, ValidationTable) {
    const char* tok = "0123456789abcDEF";
    // The table expects trailing junk after the port digits to be ignored ("h:9000x" gives 9000),
    // an unbracketed IPv6 host to split at its last colon, and empty brackets to be kept as the
    // literal host "[]".
    const ValidationCase cases[] = {
        {"", "", "", "", false, "", 0},
        {"", tok, "", "ZR4_NET_SERVER is not host:port", false, "", 0},
        {"", "", "10.0.0.2", "ZR4_NET_SERVER is not host:port", false, "", 0},
        {"relay.example", tok, "10.0.0.2", "ZR4_NET_SERVER is not host:port", false, "", 0},
        {":9000", tok, "10.0.0.2", "ZR4_NET_SERVER is not host:port", false, "", 0},
        {"h:0", tok, "10.0.0.2", "ZR4_NET_SERVER has no valid port", false, "", 0},
        {"h:", tok, "10.0.0.2", "ZR4_NET_SERVER has no valid port", false, "", 0},
        {"h:65536", tok, "10.0.0.2", "ZR4_NET_SERVER has no valid port", false, "", 0},
        // 2^32 + 80 must not wrap around to port 80.
        {"h:4294967376", tok, "10.0.0.2", "ZR4_NET_SERVER has no valid port", false, "", 0},
        {"h:9000x", tok, "10.0.0.2", "", true, "h", 9000},
        {"[::1]:9000", tok, "10.0.0.2", "", true, "::1", 9000},
        {"::1:9000", tok, "10.0.0.2", "", true, "::1", 9000},
        {"[]:9000", tok, "10.0.0.2", "", true, "[]", 9000},
        {"h:65535", "0123456789abcde", "10.0.0.2", "ZR4_NET_TOKEN is not 16 hex digits", false, "", 0},
        {"h:65535", "0123456789abcdef0", "10.0.0.2", "ZR4_NET_TOKEN is not 16 hex digits", false, "", 0},
        {"h:65535", "0123456789abcdeg", "10.0.0.2", "ZR4_NET_TOKEN is not 16 hex digits", false, "", 0},
        {"h:1", tok, "10.0.0", "ZR4_NET_VADDR is not an IPv4 address", false, "", 0},
        {"h:1", tok, "", "ZR4_NET_VADDR is not an IPv4 address", false, "", 0},
        {"h:1", tok, "0.0.0.0", "ZR4_NET_VADDR is not a player address", false, "", 0},
        {"h:1", tok, "255.255.255.255", "ZR4_NET_VADDR is not a player address", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " | " + c.token + " | " + c.vaddr);
        // Preset to a non-empty value so a valid row proves parse_net_settings clears the error
        // rather than leaving it alone.
        std::string error = "stale";
        net::Settings s = net::parse_net_settings(c.server, c.token, c.vaddr, error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(s.enabled, c.enabled);
        if (c.enabled) {
            EXPECT_EQ(s.host, c.host);
            EXPECT_EQ(s.port, c.port);
            const uint8_t want[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
            EXPECT_EQ(std::memcmp(s.token, want, 8), 0);
            EXPECT_EQ(s.virtual_address, 0x0A000002u);
        }
    }
}

// Before any start the link is off and the MAC is the fixed one; read low byte first,
// 0x010000F25000 is 00:50:F2:00:00:01.
TEST(NetSettings, OfflineLinkIsDownWithTheFixedMac) {
    EXPECT_FALSE(net::enabled());
    EXPECT_EQ(net::mac(), 0x010000F25000ull);
    const uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    net::send_frame(frame, sizeof frame);  // nothing to send through
    EXPECT_EQ(net::counters().sent, 0u);
    // A default Settings is not enabled, so start must refuse it.
    EXPECT_FALSE(net::start(net::Settings{}));
}

// Builds a relay-to-client datagram: a 20-byte header (magic in bytes 0..3, version in byte 4,
// zeros after), then frame_bytes bytes counting up from first and wrapping at 256; with no frame
// bytes it is an answer.
std::vector<uint8_t> relay_datagram(size_t frame_bytes, uint8_t first = 0xAA, const char* magic = "ZR4R",
                                    uint8_t version = 1) {
    std::vector<uint8_t> d(20 + frame_bytes, 0);
    std::memcpy(d.data(), magic, 4);
    d[4] = version;
    for (size_t i = 0; i < frame_bytes; ++i) d[20 + i] = static_cast<uint8_t>(first + i);
    return d;
}

// Polls the receive queue every 2 ms until a frame comes or the timeout runs out; false means
// nothing arrived in time.
bool wait_frame(std::vector<uint8_t>* out, int timeout_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (net::pop_frame(out)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The search restarts one past each hit, so overlapping matches count: "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Parameterised by address family; each test logs to its own file in a fresh temporary directory.
class RelayLink : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        char dir[] = "/tmp/zr4-net-XXXXXX";
        dir_ = ::mkdtemp(dir);
        log_ = dir_ + "/run.log";
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(log_, error)) << error;
        std::vector<uint8_t> drain;
        // Frames queued by an earlier test are emptied out so pop_frame below sees only this
        // test's frames.
        while (net::pop_frame(&drain)) {
        }
    }
    void TearDown() override {
        // The link is stopped before the log closes so its shutdown line still lands in this
        // test's log.
        net::stop();
        zr4rt::log_close();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    net::Settings settings(uint16_t port) {
        std::string error;
        // An IPv6 literal needs brackets here; the token and virtual address are the ones the
        // tests below expect on the wire and in the MAC.
        const std::string host = GetParam() == AF_INET ? "127.0.0.1" : "[::1]";
        net::Settings s = net::parse_net_settings(host + ":" + std::to_string(port), "00112233445566ff", "10.1.2.3", error);
        EXPECT_TRUE(s.enabled) << error;
        return s;
    }
    std::string dir_;
    std::string log_;
};

TEST_P(RelayLink, HelloFramesAndTheQueue) {
    FakeRelay fake(GetParam());
    ASSERT_TRUE(fake.bound());
    // Counters are compared as differences from this snapshot because earlier tests have already
    // added to them.
    const auto at_start = net::counters();  // the record lives for the process, across tests
    ASSERT_TRUE(net::start(settings(fake.port())));
    EXPECT_TRUE(net::enabled());
    EXPECT_FALSE(net::start(settings(fake.port())));  // already running
    EXPECT_EQ(net::mac(), 0x030201F25000ull);          // 00:50:F2:01:02:03

    // The hello comes at once, with the token and no destination.
    auto hello = fake.receive_type(1);
    ASSERT_EQ(hello.size(), 24u);
    // Magic, version 1, type 1 in byte 5 (the byte receive_type checks), two zero bytes, the 8
    // token bytes, then 8 zero bytes.
    const uint8_t want_hello[24] = {'Z', 'R', '4', 'R', 1, 1, 0, 0, 0x00, 0x11, 0x22, 0x33,
                                    0x44, 0x55, 0x66, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(hello.data(), want_hello, 24), 0);

    // Answers: logged once.
    fake.send(relay_datagram(0));
    fake.send(relay_datagram(0));
    // Not queued: 19 bytes, 20 bytes (an answer), 1535 bytes, another magic, another version.
    auto short_datagram = relay_datagram(0);
    short_datagram.pop_back();
    fake.send(short_datagram);
    fake.send(relay_datagram(1515));
    fake.send(relay_datagram(60, 0, "ZR4X"));
    fake.send(relay_datagram(60, 0, "ZR4R", 2));
    // Queued: the smallest and the largest frame.
    fake.send(relay_datagram(1, 7));
    fake.send(relay_datagram(1514, 9));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(wait_frame(&frame));
    EXPECT_EQ(frame, std::vector<uint8_t>{7});
    ASSERT_TRUE(wait_frame(&frame));
    ASSERT_EQ(frame.size(), 1514u);
    EXPECT_EQ(frame[0], 9);
    EXPECT_FALSE(net::pop_frame(&frame));
    // Only the two queued frames count as received; answers and refused datagrams do not.
    EXPECT_EQ(net::counters().received - at_start.received, 2u);

    // A datagram from another socket never arrives: the link's socket is connected to the relay.
    {
        // A second socket sends to the link's own address; because the link's socket is connected,
        // that datagram must not surface, while the relay's 0x66 frame right after it must.
        int other = ::socket(GetParam(), SOCK_DGRAM, 0);
        auto d = relay_datagram(60, 0x55);
        ::sendto(other, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&fake.client()), fake.client_len());
        ::close(other);
        fake.send(relay_datagram(60, 0x66));
        ASSERT_TRUE(wait_frame(&frame));
        EXPECT_EQ(frame[0], 0x66);
        // The 50 ms pause gives the stray datagram time to show up if it were going to.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(net::pop_frame(&frame));
    }

    // 513 frames with none taken: the oldest is dropped and counted.
    const auto before = net::counters();
    // Each 4-byte frame carries its index little-endian in its first two bytes, so the survivors
    // can be identified.
    for (int i = 0; i < 513; ++i) {
        auto d = relay_datagram(4, 0);
        d[20] = static_cast<uint8_t>(i);
        d[21] = static_cast<uint8_t>(i >> 8);
        fake.send(d);
        if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // keep the socket buffer from overflowing
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits until all 513 are counted or 5 s pass, since the receive thread takes them in the
    // background.
    while (net::counters().received - before.received < 513 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto after = net::counters();
    ASSERT_EQ(after.received - before.received, 513u);
    EXPECT_EQ(after.dropped - before.dropped, 1u);
    ASSERT_TRUE(net::pop_frame(&frame));
    // The first frame left is number 1, so the queue dropped its oldest entry to make room and
    // kept 512 frames.
    EXPECT_EQ(frame[0] | frame[1] << 8, 1);  // frame 0 was dropped
    int left = 1;
    while (net::pop_frame(&frame)) ++left;
    EXPECT_EQ(left, 512);

    const std::string log = read_file(log_);
    EXPECT_EQ(count(log, "net: the relay answered (this player is 10.1.2.3)"), 1u);
    EXPECT_NE(log.find("net: online play through"), std::string::npos);
    EXPECT_EQ(log.find("00112233445566ff"), std::string::npos);  // the token is never logged
}

TEST_P(RelayLink, SendFrameHeaderAndDestinations) {
    FakeRelay fake(GetParam());
    ASSERT_TRUE(net::start(settings(fake.port())));
    ASSERT_EQ(fake.receive_type(1).size(), 24u);

    struct Case {
        uint8_t mac[6];
        size_t length;
        uint32_t destination;  // 0: nothing is sent
    };
    // Broadcast and multicast go to 0xFFFFFFFF; a MAC 00:50:F2:a:b:c goes to 10.a.b.c; the
    // sender's own MAC, another prefix and lengths outside 14..1514 send nothing.
    const Case cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 60, 0xFFFFFFFFu},  // broadcast
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 60, 0xFFFFFFFFu},  // multicast
        {{0x00, 0x50, 0xF2, 0x07, 0x08, 0x09}, 14, 0x0A070809u},  // a peer, smallest frame
        {{0x00, 0x50, 0xF2, 0x07, 0x08, 0x0A}, 1514, 0x0A07080Au},
        {{0x00, 0x50, 0xF2, 0x01, 0x02, 0x03}, 60, 0},             // own MAC
        {{0x00, 0x50, 0xF3, 0x07, 0x08, 0x09}, 60, 0},             // foreign OUI
        {{0x00, 0x50, 0xF2, 0x07, 0x08, 0x09}, 13, 0},             // too short
        {{0x00, 0x50, 0xF2, 0x07, 0x08, 0x09}, 1515, 0},           // too long
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> frame(c.length, 0x3C);
        std::memcpy(frame.data(), c.mac, 6);
        const uint64_t sent_before = net::counters().sent;
        net::send_frame(frame.data(), frame.size());
        if (c.destination == 0) {
            EXPECT_EQ(net::counters().sent, sent_before);
            continue;
        }
        EXPECT_EQ(net::counters().sent, sent_before + 1);
        auto d = fake.receive_type(0);
        // 24-byte header: magic, version 1, type 0, two zero bytes, the token, the destination
        // big-endian in bytes 16..19, four zero bytes, then the frame unchanged.
        ASSERT_EQ(d.size(), 24 + c.length);
        EXPECT_EQ(std::memcmp(d.data(), "ZR4R\x01\x00\x00\x00", 8), 0);
        const uint8_t token[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF};
        EXPECT_EQ(std::memcmp(d.data() + 8, token, 8), 0);
        EXPECT_EQ(uint32_t(d[16]) << 24 | uint32_t(d[17]) << 16 | uint32_t(d[18]) << 8 | d[19], c.destination);
        EXPECT_EQ(std::memcmp(d.data() + 20, "\0\0\0\0", 4), 0);
        EXPECT_EQ(std::memcmp(d.data() + 24, frame.data(), c.length), 0);
    }
    // Nothing was sent for the refused cases either.
    EXPECT_TRUE(fake.receive(100).empty());
}

TEST_P(RelayLink, RelayThatAppearsLateIsAnsweredOnce) {
    uint16_t port;
    {
        // The probe binds an ephemeral port and closes it when the scope ends, leaving a port with
        // no listener for the link to start against.
        FakeRelay probe(GetParam());
        port = probe.port();
    }
    // Nobody listens: the hellos come back refused, and the thread lives on.
    ASSERT_TRUE(net::start(settings(port)));
    // Hellos sent in these 600 ms are refused; the link must stay enabled through that.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(net::enabled());
    FakeRelay fake(GetParam(), port);
    ASSERT_TRUE(fake.bound());
    // The next hello is at most 10 s away.
    auto hello = fake.receive_type(1, 12000);
    ASSERT_EQ(hello.size(), 24u);
    fake.send(relay_datagram(0));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The log is polled because the answer is handled on the receive thread.
    while (count(read_file(log_), "net: the relay answered") == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(count(read_file(log_), "net: the relay answered"), 1u);
    net::stop();
    EXPECT_FALSE(net::enabled());
    // Stopping the link writes a closing line to the log.
    EXPECT_NE(read_file(log_).find("net: relay closed ("), std::string::npos);
}

TEST_P(RelayLink, ReceiveThreadThatCannotStartLeavesOnlinePlayOff) {
    FakeRelay fake(GetParam());
    ASSERT_TRUE(fake.bound());
    zr4test::refused_thread_starts.store(1);
    bool started = true;
    EXPECT_NO_THROW(started = net::start(settings(fake.port())));
    EXPECT_EQ(zr4test::refused_thread_starts.load(), 0);  // the start really was refused
    zr4test::refused_thread_starts.store(0);
    EXPECT_FALSE(started);
    EXPECT_FALSE(net::enabled());
    // A failed start leaves the fixed offline MAC in place.
    EXPECT_EQ(net::mac(), 0x010000F25000ull);
    EXPECT_NE(read_file(log_).find("net: online play is off: cannot start the receive thread"), std::string::npos);
    // Nothing is left half open: the link can still come up, and then it works.
    ASSERT_TRUE(net::start(settings(fake.port())));
    EXPECT_EQ(fake.receive_type(1, 3000).size(), 24u);
}

// Names the instances ipv4 and ipv6 instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Loopback, RelayLink, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "ipv4" : "ipv6"; });

TEST(NetSettings, UnresolvableAndUnreachable) {
    char dir[] = "/tmp/zr4-net-XXXXXX";
    std::string d = ::mkdtemp(dir);
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(d + "/run.log", error));
    // Parsing succeeds because the host name is not looked up here; the lookup fails only at
    // start, which must leave the link off and log the host name.
    net::Settings s = net::parse_net_settings("no-such-host.invalid:9000", "0011223344556677", "10.0.0.2", error);
    ASSERT_TRUE(s.enabled);
    EXPECT_FALSE(net::start(s));
    EXPECT_FALSE(net::enabled());
    zr4rt::log_close();
    EXPECT_NE(read_file(d + "/run.log").find("net: online play is off: cannot resolve no-such-host.invalid"),
              std::string::npos);
    std::string cmd = "rm -rf '" + d + "'";
    (void)std::system(cmd.c_str());
}

}  // namespace
