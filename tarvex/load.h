// Turning a disc path into what tarvex works with: load_game (discover and lift: executable plus its
// profile, or an error) and identify_path / run_identify (what the disc is and whether it is supported).
#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "profile.h"
#include "zr4/result.h"
#include "zr4/xbe.h"

namespace tarvex {

struct LoadedGame {
    zr4::Xbe xbe;
    Profile profile;
};

// Opens the disc, reads, hashes and parses default.xbe and loads its profile; the first failure is the
// error text. A disc without a profile fails with "no profile for XBE sha1 {digest}".
zr4::Result<LoadedGame, std::string> load_game(const std::string& path);

struct Identification {
    bool ok = false;
    std::optional<std::string> error;     // exactly when !ok
    std::optional<std::string> source;    // "redump", "xiso" or "folder"
    std::optional<std::string> xbe_sha1;  // 40 lower-case hex digits
    std::optional<std::string> title;
    std::optional<std::string> title_id;  // 8 upper-case hex digits
    bool supported = false;
    std::optional<std::string> profile;   // the profile's name, exactly when supported
};

// Never fails as a call; a profile file that exists but cannot be loaded is reported as one
// "warning: ..." line on `warnings` and the disc counts as unsupported.
Identification identify_path(const std::string& path, std::ostream& warnings = std::cerr);

// The record as one compact JSON object, keys ok, error, source, xbe_sha1, title, title_id, supported,
// profile; absent texts are null. Text that is not valid UTF-8 (a host path can be anything) has its
// invalid sequences replaced by U+FFFD so the object stays valid JSON.
std::string identify_json(const Identification& identification);

// Writes identify_json without a trailing newline; the error is the stream's failure.
zr4::Result<std::monostate, std::string> serialize_identify(const Identification& identification,
                                                            std::ostream& writer);

// The identify subcommand: prints the JSON object or the text line, returns 0 (supported), 2
// (identified, no profile) or 1 (not identified).
int run_identify(bool json, const std::string& path);

// Lower-case hexadecimal, two digits per byte, in order.
std::string hex_bytes(std::span<const uint8_t> bytes);

std::array<uint8_t, 20> sha1_digest(std::span<const uint8_t> bytes);

// hex_bytes of the SHA-1 digest: 40 lower-case hexadecimal digits.
std::string sha1_hex(std::span<const uint8_t> bytes);

}  // namespace tarvex
