// The relay tunnel of online play: one connected UDP socket to the relay server named in the
// environment, which carries the emulated network card's Ethernet frames to the other players.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zr4rt::net {

struct Settings {
    bool enabled = false;          // complete and valid
    std::string host;              // relay host, IPv6 literals without brackets
    uint16_t port = 0;             // 1..65535
    uint8_t token[8] = {};         // in the order of its hex text
    uint32_t virtual_address = 0;  // this player's virtual IPv4 address, host byte order
};

// Validates the three texts of ZR4_NET_SERVER, ZR4_NET_TOKEN and ZR4_NET_VADDR. Returns the settings
// (disabled on any error) and sets `error` to the reason, empty when there is none (all three empty
// is a silent offline run).
Settings parse_net_settings(const std::string& server, const std::string& token, const std::string& vaddr,
                            std::string& error);

// Reads and validates the environment; logs "net: online play is off: ..." for malformed settings.
Settings settings_from_env();

// Opens the link; true when it came up. False without effect when disabled or already running.
bool start(const Settings& settings);

// Closes the link and joins the receive thread.
void stop();

// The link is up.
bool enabled();

// The card's MAC address: its six bytes in memory order in the low 48 bits.
uint64_t mac();

// Sends one Ethernet frame (14..1514 bytes) to the player its destination MAC names.
void send_frame(const uint8_t* frame, size_t length);

// Moves the oldest received frame into `out`; false when none is queued.
bool pop_frame(std::vector<uint8_t>* out);

// Frames sent, queued and dropped because the queue was full.
struct Counters {
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t dropped = 0;
};
Counters counters();

}  // namespace zr4rt::net
