// The online-play path's costs: a frame's round trip card -> relay -> card over loopback (an echoing
// relay stands in for the server), send_frame on the calling thread, and the receive thread's CPU
// while the link is idle. Prints its figures; run by hand.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devices/nic.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/net.hpp"

using namespace zr4rt;
using Clock = std::chrono::steady_clock;

namespace {

// Sends every frame back to its sender as the relay forwards frames.
struct EchoRelay {
    // The socket is opened as the member is built, before the constructor body binds it. The port
    // in a{} stays zero, so the kernel picks a free loopback port, and getsockname reads that port
    // back.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    EchoRelay() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            uint8_t buf[2048];
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                // The 50 ms poll timeout caps how long the loop can run without checking stop, so
                // the destructor's join returns within about one timeout.
                if (poll(&p, 1, 50) <= 0) continue;
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                // Datagrams shorter than 24 bytes, or with a nonzero byte at offset 5, are dropped
                // without a reply.
                if (n < 24 || buf[5] != 0) continue;
                // The reply is the datagram with bytes 20 to 23 cut out: the tail shifts down four
                // bytes, so a 100-byte datagram goes back as 96 bytes to the address it came from.
                std::memmove(buf + 20, buf + 24, size_t(n) - 24);
                sendto(fd, buf, size_t(n) - 4, 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
        });
    }
    // Stop is raised and the thread joined before the descriptor is closed, so the loop never
    // polls or reads a closed socket.
    ~EchoRelay() {
        stop = true;
        thread.join();
        close(fd);
    }
};

// w32 is a reference into the guest memory image at address a; store writes the word there, then
// passes the same 4-byte write to hw::dispatch_mmio_write.
uint32_t& w32(uint32_t a) { return *reinterpret_cast<uint32_t*>(zr4_mem + a); }
void store(uint32_t a, uint32_t v) {
    w32(a) = v;
    hw::dispatch_mmio_write(a, v, 4);
}
// Physical address p is reached at offset 0x80000000 + p of zr4_mem; memcpy does the access
// without an aligned typed load.
void put_phys32(uint32_t p, uint32_t v) { std::memcpy(zr4_mem + 0x80000000u + p, &v, 4); }
uint32_t get_phys32(uint32_t p) {
    uint32_t v;
    std::memcpy(&v, zr4_mem + 0x80000000u + p, 4);
    return v;
}

// CLOCK_PROCESS_CPUTIME_ID adds up every thread of the process, including the echo relay's polling
// thread.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main() {
    mem::init(64u << 20);
    hw::nic_reset();
    EchoRelay relay;
    std::string error;
    // The echo comes back addressed to this player: the card takes it as a frame from a peer.
    net::Settings s = net::parse_net_settings("127.0.0.1:" + std::to_string(relay.port), "0011223344556677",
                                              "10.0.0.1", error);
    if (!net::start(s)) {
        std::fprintf(stderr, "cannot start the link: %s\n", error.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Rings: one transmit descriptor, one receive descriptor, re-armed each round.
    store(0xFEF00100u, 0x10000);
    store(0xFEF00104u, 0x30000);
    store(0xFEF00108u, 0);
    // A 60-byte frame of 0x5A bytes whose first six bytes are the peer address; it is copied to
    // physical 0x20000, the buffer the transmit descriptor points at.
    std::vector<uint8_t> frame(60, 0x5A);
    const uint8_t peer[6] = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x02};
    std::memcpy(frame.data(), peer, 6);
    std::memcpy(zr4_mem + 0x80000000u + 0x20000, frame.data(), frame.size());
    std::vector<double> trips;
    for (int i = 0; i < 2000; ++i) {
        put_phys32(0x10000, 0x20000);
        put_phys32(0x10004, 0x80010000u | 59);
        put_phys32(0x30000, 0x40000);
        // The receive descriptor is re-set each round with its top bit on; the wait below ends
        // once that bit reads clear.
        put_phys32(0x30004, 0x800007FFu);
        // t0 is taken before the doorbell write, so the MMIO dispatch counts as part of the round
        // trip.
        const auto t0 = Clock::now();
        store(0xFEF00144u, 1);
        const auto give_up = t0 + std::chrono::milliseconds(200);
        // This thread drives nic_pump_receive while it waits. After 200 ms it gives up but still
        // records the sample, so a lost frame shows as about 200 000 us in the maximum.
        while (get_phys32(0x30004) & 0x80000000u) {
            hw::nic_pump_receive();
            if (Clock::now() > give_up) break;
        }
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("round trip card -> relay -> card: median %.1f us, p99 %.1f us, max %.1f us (2000 frames)\n",
                percentile(trips, 0.5), percentile(trips, 0.99), percentile(trips, 1.0));

    const int sends = 200000;
    const auto t0 = Clock::now();
    for (int i = 0; i < sends; ++i) net::send_frame(frame.data(), frame.size());
    // Total microseconds divided by the call count: 0.9 s in all gives 900 000 / 200 000 = 4.5 us
    // per frame.
    const double per_send = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / sends;
    std::printf("send_frame on the calling thread: %.2f us per frame\n", per_send);

    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the echoes drain
    std::vector<uint8_t> drain;
    // Empties the queue of received frames, so the idle window starts with nothing pending.
    while (net::pop_frame(&drain)) {
    }
    const double c0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double idle = cpu_seconds() - c0;
    // idle is CPU seconds over 5 wall seconds: 0.01 s becomes 2 ms per second and 0.2 % of a core.
    std::printf("receive thread while idle: %.3f ms of CPU per second (%.4f %% of a core)\n", idle * 1000 / 5,
                idle / 5 * 100);
    // net::stop runs before the relay's destructor at the end of main, so the link is down before
    // the relay's socket closes.
    net::stop();
    return 0;
}
