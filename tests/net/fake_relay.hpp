// A UDP socket on loopback standing in for the relay server: it learns the client from the first
// datagram it receives and answers it.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

// A UDP socket standing in for the relay server.
class FakeRelay {
public:
    explicit FakeRelay(int family, uint16_t port = 0) {
        fd_ = ::socket(family, SOCK_DGRAM, 0);
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(s).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(s).sin6_port);
    }
    ~FakeRelay() { ::close(fd_); }
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }

    // Waits for one datagram; remembers its sender as the client.
    std::vector<uint8_t> receive(int timeout_ms = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return {};
        uint8_t buf[2048];
        client_len_ = sizeof client_;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client_), &client_len_);
        if (n < 0) return {};
        return std::vector<uint8_t>(buf, buf + n);
    }
    // Receives until a datagram of the given type arrives (hellos come every 10 s in between).
    std::vector<uint8_t> receive_type(uint8_t type, int timeout_ms = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            auto d = receive(100);
            if (d.size() >= 24 && d[5] == type) return d;
        }
        return {};
    }
    void send(const std::vector<uint8_t>& d) {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client_), client_len_);
    }
    const sockaddr_storage& client() const { return client_; }
    socklen_t client_len() const { return client_len_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
    sockaddr_storage client_{};
    socklen_t client_len_ = 0;
};

