/*
 * Turns a disc path into a parsed XBE plus its profile, or into an identification record.
 * load_game and identify_path both open the disc, read default.xbe, release the disc, hash the
 * bytes with SHA-1 through OpenSSL's EVP_Digest and parse them; the lower-case hex digest is the
 * key passed to load_profile. load_game turns the first failure, including a missing profile, into
 * error text. identify_path instead stores failures in the record and only warns when a profile
 * cannot be loaded. run_identify prints that record as JSON or text and maps it to exit code 0, 1
 * or 2.
 */
#include "load.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "zr4/disc.h"

namespace tarvex {

namespace {
constexpr int kExitSupported = 0;
constexpr int kExitNotIdentified = 1;
constexpr int kExitNoProfile = 2;
}  // namespace

// Each byte becomes two digits, high nibble first; for example, {0x0a, 0xff} gives "0aff".
std::string hex_bytes(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

std::array<uint8_t, 20> sha1_digest(std::span<const uint8_t> bytes) {
    std::array<uint8_t, 20> digest{};
    unsigned int length = 0;
    // EVP_Digest fails only on allocation failure inside OpenSSL; nothing sensible can go on then.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length != digest.size()) {
        std::fputs("fatal: SHA-1 digest failed\n", stderr);
        // Callers receive the digest as a plain array with no error path, so the process aborts
        // here.
        std::abort();
    }
    return digest;
}

std::string sha1_hex(std::span<const uint8_t> bytes) { return hex_bytes(sha1_digest(bytes)); }

zr4::Result<LoadedGame, std::string> load_game(const std::string& path) {
    std::unique_ptr<zr4::Disc> disc;
    {
        auto opened = zr4::open_disc(path);
        if (!opened) return zr4::err(path + ": " + zr4::disc_error_text(opened.error()));
        disc = std::move(*opened);
    }
    auto bytes = disc->read_file("default.xbe");
    disc.reset();  // nothing else is read from the disc
    if (!bytes) return zr4::err("cannot read default.xbe: " + zr4::disc_error_text(bytes.error()));
    // The digest covers the file's exact bytes, and profile file names are keyed on that digest.
    const std::string digest = sha1_hex(*bytes);
    auto xbe = zr4::parse_xbe(*bytes);
    if (!xbe) return zr4::err("default.xbe: " + zr4::xbe_error_text(xbe.error()));
    auto profile = load_profile(digest, find_profiles_dir());
    // The outer result fails when a profile file exists but cannot be read or is invalid; an empty
    // inner optional means no profile file exists for this digest.
    if (!profile) return zr4::err(profile.error().text());
    if (!*profile) return zr4::err("no profile for XBE sha1 " + digest);
    return LoadedGame{std::move(*xbe), std::move(**profile)};
}

Identification identify_path(const std::string& path, std::ostream& warnings) {
    Identification id;
    // Each failure returns a fresh record with only error set, so ok, supported and every other
    // field keep their defaults.
    const auto failed = [](std::string error) {
        Identification f;
        f.error = std::move(error);
        return f;
    };
    auto opened = zr4::open_disc(path);
    if (!opened) {
        if (opened.error().kind == zr4::DiscError::Kind::NotXbox) {
            std::error_code ec;
            // A failed directory check leaves ec set and is treated as "not a directory".
            if (std::filesystem::is_directory(path, ec)) {
                return failed("folder '" + path + "' does not contain a default.xbe");
            }
            return failed("'" + path + "' is not an Xbox disc image");
        }
        return failed(zr4::disc_error_text(opened.error()));
    }
    std::unique_ptr<zr4::Disc> disc = std::move(*opened);
    // The layout name is taken before the disc is released.
    const std::string source = zr4::layout_name(disc->layout());
    auto bytes = disc->read_file("default.xbe");
    disc.reset();
    if (!bytes) return failed("cannot read default.xbe: " + zr4::disc_error_text(bytes.error()));
    const std::string digest = sha1_hex(*bytes);
    auto xbe = zr4::parse_xbe(*bytes);
    if (!xbe) return failed("default.xbe is not a valid XBE: " + zr4::xbe_error_text(xbe.error()));

    auto profile = load_profile(digest, find_profiles_dir());
    // A broken profile is only a warning: the record stays ok and counts as unsupported.
    if (!profile) {
        warnings << "warning: " << profile.error().text() << '\n';
    } else if (*profile) {
        id.supported = true;
        id.profile = (*profile)->name;
    }
    char title_id[16];
    // Eight upper-case hex digits, zero-padded; for example, 0x1234 gives "00001234".
    std::snprintf(title_id, sizeof title_id, "%08X", xbe->title_id);
    id.ok = true;
    id.source = source;
    id.xbe_sha1 = digest;
    id.title = xbe->title;
    id.title_id = title_id;
    return id;
}

std::string identify_json(const Identification& identification) {
    const auto text_or_null = [](const std::optional<std::string>& text) {
        // An empty optional becomes JSON null.
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json object;
    object["ok"] = identification.ok;
    object["error"] = text_or_null(identification.error);
    object["source"] = text_or_null(identification.source);
    object["xbe_sha1"] = text_or_null(identification.xbe_sha1);
    object["title"] = text_or_null(identification.title);
    object["title_id"] = text_or_null(identification.title_id);
    object["supported"] = identification.supported;
    object["profile"] = text_or_null(identification.profile);
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

zr4::Result<std::monostate, std::string> serialize_identify(const Identification& identification,
                                                            std::ostream& writer) {
    writer << identify_json(identification);
    if (!writer) return zr4::err(std::string("cannot write the identification"));
    return std::monostate{};
}

int run_identify(bool json, const std::string& path) {
    const Identification id = identify_path(path, std::cerr);
    if (json) {
        // The newline is written only when the object was written successfully.
        if (serialize_identify(id, std::cout)) std::cout << '\n';
    } else if (id.ok) {
        // title, title_id, source and xbe_sha1 are all set whenever ok is true, so these
        // dereferences follow the ok check.
        std::cout << *id.title << " [" << *id.title_id << "] source=" << *id.source << " sha1=" << *id.xbe_sha1
                  << ' ' << (id.supported ? "supported (" + *id.profile + ")" : "unsupported (no profile)") << '\n';
    } else {
        std::cerr << "error: " << *id.error << '\n';
    }
    std::cout.flush();
    // The not-identified case is tested first, so a failed record never reaches the supported
    // test.
    if (!id.ok) return kExitNotIdentified;
    return id.supported ? kExitSupported : kExitNoProfile;
}

}  // namespace tarvex
