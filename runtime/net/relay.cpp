// The relay tunnel: validation of the online-play environment, the connected UDP socket, the receive
// thread that queues forwarded frames, and the sends of the emulated card's frames.
//
// The relay is an outside peer. Only the connected socket is read, so the kernel drops datagrams from
// any other sender; every datagram is checked for length, magic and version before a byte of it is
// used; the token goes only into datagrams and is never logged.
#include "zr4rt/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "zr4rt/log.hpp"

namespace zr4rt::net {
namespace {

constexpr size_t kHeaderBytes = 24;
constexpr size_t kAnswerBytes = 20;
constexpr size_t kMaxDatagram = 1534;
constexpr size_t kReceiveBuffer = 1598;
constexpr size_t kMinFrame = 14;
constexpr size_t kMaxFrame = 1514;
constexpr size_t kQueueLimit = 512;
constexpr uint8_t kVersion = 1;
constexpr uint64_t kOfflineMac = 0x010000F25000ull;  // 00:50:F2:00:00:01 in memory order

struct Relay {
    std::mutex mutex;  // the queue and the counters
    Settings settings;
    std::atomic<int> socket{-1};
    std::thread receiver;
    std::atomic<bool> running{false};
    std::mutex start_mutex;  // start and stop against each other
    std::deque<std::vector<uint8_t>> queue;
    Counters counters;
};

// Created on first use and never destroyed: the receive thread may still run while the process ends,
// and a joinable thread must not be destroyed.
Relay& relay() {
    static Relay* r = new Relay;
    return *r;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void fill_header(uint8_t* out, uint8_t type, const uint8_t token[8], uint32_t destination) {
    std::memcpy(out, "ZR4R", 4);
    out[4] = kVersion;
    out[5] = type;
    out[6] = 0;
    out[7] = 0;
    std::memcpy(out + 8, token, 8);
    out[16] = static_cast<uint8_t>(destination >> 24);
    out[17] = static_cast<uint8_t>(destination >> 16);
    out[18] = static_cast<uint8_t>(destination >> 8);
    out[19] = static_cast<uint8_t>(destination);
    std::memset(out + 20, 0, 4);
}

void send_hello(Relay& r) {
    uint8_t hello[kHeaderBytes];
    fill_header(hello, 1, r.settings.token, 0);
    (void)::send(r.socket.load(), hello, sizeof hello, MSG_NOSIGNAL);
}

void receive_loop() {
    Relay& r = relay();
    const int fd = r.socket.load();
    const uint32_t own = r.settings.virtual_address;
    bool answered = false;
    auto last_hello = std::chrono::steady_clock::time_point{};
    bool first = true;
    uint8_t buffer[kReceiveBuffer];
    while (r.running.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (first || now - last_hello >= std::chrono::seconds(10)) {
            send_hello(r);
            last_hello = now;
            first = false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 250);
        if (ready <= 0) continue;  // time-out or EINTR
        // A refused send (no relay listening yet) comes back as a pending socket error; recv takes it
        // and clears it, so the loop neither ends nor spins on it.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < static_cast<ssize_t>(kAnswerBytes) || n > static_cast<ssize_t>(kMaxDatagram)) continue;
        if (std::memcmp(buffer, "ZR4R", 4) != 0 || buffer[4] != kVersion) continue;
        if (n == static_cast<ssize_t>(kAnswerBytes)) {
            if (!answered) {
                answered = true;
                log("net: the relay answered (this player is %u.%u.%u.%u)", own >> 24, (own >> 16) & 0xFF,
                    (own >> 8) & 0xFF, own & 0xFF);
            }
            continue;
        }
        std::vector<uint8_t> frame(buffer + kAnswerBytes, buffer + n);
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.queue.size() >= kQueueLimit) {
            r.queue.pop_front();
            ++r.counters.dropped;
        }
        r.queue.push_back(std::move(frame));
        ++r.counters.received;
    }
}

}  // namespace

Settings parse_net_settings(const std::string& server, const std::string& token, const std::string& vaddr,
                            std::string& error) {
    error.clear();
    Settings s;
    if (server.empty()) {
        if (!token.empty() || !vaddr.empty()) error = "ZR4_NET_SERVER is not host:port";
        return s;
    }
    const size_t colon = server.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "ZR4_NET_SERVER is not host:port";
        return s;
    }
    // Decimal digits after the colon, trailing characters ignored; a number too large for a port is
    // refused rather than wrapped (digits are counted in 64 bits and stop growing past the limit).
    uint64_t port = 0;
    size_t i = colon + 1;
    for (; i < server.size() && server[i] >= '0' && server[i] <= '9'; ++i) {
        port = port * 10 + static_cast<uint64_t>(server[i] - '0');
        if (port > 65535) break;
    }
    if (port < 1 || port > 65535) {
        error = "ZR4_NET_SERVER has no valid port";
        return s;
    }
    std::string host = server.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (token.size() != 16) {
        error = "ZR4_NET_TOKEN is not 16 hex digits";
        return s;
    }
    uint8_t bytes[8];
    for (size_t b = 0; b < 8; ++b) {
        const int hi = hex_value(token[2 * b]);
        const int lo = hex_value(token[2 * b + 1]);
        if (hi < 0 || lo < 0) {
            error = "ZR4_NET_TOKEN is not 16 hex digits";
            return s;
        }
        bytes[b] = static_cast<uint8_t>(hi << 4 | lo);
    }
    in_addr address{};
    if (::inet_pton(AF_INET, vaddr.c_str(), &address) != 1) {
        error = "ZR4_NET_VADDR is not an IPv4 address";
        return s;
    }
    const uint32_t v = ntohl(address.s_addr);
    if (v == 0 || v == 0xFFFFFFFFu) {
        error = "ZR4_NET_VADDR is not a player address";
        return s;
    }
    s.enabled = true;
    s.host = host;
    s.port = static_cast<uint16_t>(port);
    std::memcpy(s.token, bytes, 8);
    s.virtual_address = v;
    return s;
}

Settings settings_from_env() {
    auto text = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v != nullptr ? v : "");
    };
    std::string error;
    Settings s = parse_net_settings(text("ZR4_NET_SERVER"), text("ZR4_NET_TOKEN"), text("ZR4_NET_VADDR"), error);
    if (!error.empty()) log("net: online play is off: %s", error.c_str());
    return s;
}

bool start(const Settings& settings) {
    Relay& r = relay();
    std::lock_guard<std::mutex> guard(r.start_mutex);
    if (!settings.enabled || r.running.load()) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(settings.port);
    if (::getaddrinfo(settings.host.c_str(), port_text.c_str(), &hints, &found) != 0 || found == nullptr) {
        log("net: online play is off: cannot resolve %s", settings.host.c_str());
        return false;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        log("net: online play is off: cannot reach %s:%u", settings.host.c_str(), unsigned(settings.port));
        return false;
    }
    r.settings = settings;
    r.socket.store(fd);
    r.running.store(true);
    try {
        r.receiver = std::thread(receive_loop);
    } catch (const std::system_error& e) {
        // Without the receive thread nothing would ever come in; the run goes on offline rather than
        // ending on an exception no caller expects.
        r.running.store(false);
        ::close(r.socket.exchange(-1));
        log("net: online play is off: cannot start the receive thread: %s", e.what());
        return false;
    }
    const uint32_t v = settings.virtual_address;
    log("net: online play through %s:%u as %u.%u.%u.%u", settings.host.c_str(), unsigned(settings.port), v >> 24,
        (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    return true;
}

void stop() {
    Relay& r = relay();
    std::lock_guard<std::mutex> guard(r.start_mutex);
    if (!r.running.exchange(false)) return;
    if (r.receiver.joinable()) r.receiver.join();
    ::close(r.socket.exchange(-1));
    Counters c = counters();
    log("net: relay closed (%llu frames sent, %llu received, %llu dropped)", (unsigned long long)c.sent,
        (unsigned long long)c.received, (unsigned long long)c.dropped);
}

bool enabled() { return relay().running.load(); }

uint64_t mac() {
    Relay& r = relay();
    if (!r.running.load()) return kOfflineMac;
    const uint32_t v = r.settings.virtual_address;
    const uint64_t b3 = (v >> 16) & 0xFF, b4 = (v >> 8) & 0xFF, b5 = v & 0xFF;
    return 0x00ull | 0x50ull << 8 | 0xF2ull << 16 | b3 << 24 | b4 << 32 | b5 << 40;
}

void send_frame(const uint8_t* frame, size_t length) {
    Relay& r = relay();
    if (frame == nullptr || length < kMinFrame || length > kMaxFrame || !r.running.load()) return;
    const uint32_t own = r.settings.virtual_address;
    uint32_t destination = 0;
    if (frame[0] & 1) {
        destination = 0xFFFFFFFFu;
    } else if (frame[0] == 0x00 && frame[1] == 0x50 && frame[2] == 0xF2) {
        destination = (own & 0xFF000000u) | uint32_t(frame[3]) << 16 | uint32_t(frame[4]) << 8 | frame[5];
    } else {
        return;
    }
    if (destination == 0 || destination == own) return;
    uint8_t datagram[kHeaderBytes + kMaxFrame];
    fill_header(datagram, 0, r.settings.token, destination);
    std::memcpy(datagram + kHeaderBytes, frame, length);
    (void)::send(r.socket.load(), datagram, kHeaderBytes + length, MSG_NOSIGNAL);
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.counters.sent;
}

bool pop_frame(std::vector<uint8_t>* out) {
    Relay& r = relay();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.queue.empty()) return false;
    *out = std::move(r.queue.front());
    r.queue.pop_front();
    return true;
}

Counters counters() {
    Relay& r = relay();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.counters;
}

}  // namespace zr4rt::net
