// The disc and XBE readers behind plain C functions. Nothing thrown by a reader crosses this boundary.
#include "zr4rt/reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zr4/disc.h"
#include "zr4/xbe.h"

// What a path resolved to: its error number, its record and its spelling on the disc.
struct Zr4DiscLookup {
    int rc = 0;
    Zr4DiscStat stat{};
    std::string found;
};

struct Zr4Disc {
    std::unique_ptr<zr4::Disc> disc;
    // Path lookups already made: a game reads its files in many small pieces, each of which would
    // otherwise list every folder on the way again. An image never changes while open, so all its answers
    // are kept. An extracted folder is the host's and files may come, go or grow in it while the game
    // runs: only where a file was found is kept (its read finds the file again by that name, whatever its
    // size now), and stats, listings and not-found answers are looked up afresh.
    mutable std::mutex lookups_mutex;
    mutable std::unordered_map<std::string, Zr4DiscLookup> lookups;
};

struct Zr4Xbe {
    zr4::Xbe xbe;
};

namespace {

constexpr int kENOENT = -2, kEIO = -5, kENOTDIR = -20, kEISDIR = -21, kEINVAL = -22;
constexpr uint32_t kAttrDirectory = 0x10, kAttrNormal = 0x80;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const char* text) {
    auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        unsigned char c = *s;
        int extra;
        uint32_t cp;
        if (c < 0x80) { ++s; continue; }
        if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
        else return false;
        for (int i = 1; i <= extra; ++i) {
            if ((s[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i] & 0x3F);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        s += extra + 1;
    }
    return true;
}

void copy_error(char* err, size_t errlen, const std::string& text) {
    if (!err || errlen == 0) return;
    size_t n = std::min(text.size(), errlen - 1);
    std::memcpy(err, text.data(), n);
    err[n] = '\0';
}

int disc_error_number(const zr4::DiscError& e) {
    return e.kind == zr4::DiscError::Kind::NotFound ? kENOENT : kEIO;
}

bool ascii_equal_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

void fill_stat(Zr4DiscStat* out, bool is_dir, uint64_t size) {
    std::memset(out, 0, sizeof *out);
    out->size = is_dir ? 0 : size;
    out->attributes = is_dir ? kAttrDirectory : kAttrNormal;
    out->is_dir = is_dir ? 1 : 0;
}

// Walks the path from the root, one listing per component; 0 or a negated error number. `found` gets the
// path in the disc's own spelling of every component.
int resolve_disc_path(const zr4::Disc& disc, const std::string& path, Zr4DiscStat* out, std::string& found) {
    bool is_dir = true;
    uint64_t size = 0;
    std::string current;
    const bool exact_first = disc.layout().kind == zr4::DiscLayout::Kind::Folder;
    for (const std::string& component : zr4::split_disc_path(path)) {
        if (!is_dir) return kENOTDIR;
        auto listing = disc.read_dir(current);
        if (!listing) return disc_error_number(listing.error());
        // In a folder, the exact spelling first, as the folder's own lookup takes it: one extracted on a
        // host that tells case apart may hold names differing only in case, and the one the caller spelled
        // is its own. An image's lookup takes the first match, as its listing does.
        const zr4::DirEntry* match = nullptr;
        for (const zr4::DirEntry& entry : listing.value()) {
            if (exact_first && entry.name == component) {
                match = &entry;
                break;
            }
            if (match == nullptr && ascii_equal_nocase(entry.name, component)) match = &entry;
        }
        if (!match) return kENOENT;
        current += "/" + match->name;
        is_dir = match->is_dir;
        size = match->size;
    }
    fill_stat(out, is_dir, size);
    found = std::move(current);
    return 0;
}

bool host_folder(const Zr4Disc& disc) { return disc.disc->layout().kind == zr4::DiscLayout::Kind::Folder; }

// resolve_disc_path through the disc's lookup cache (bounded: cleared when it grows past 64 Ki paths).
// `fresh` walks the path again even when an answer is kept (a folder's stat, whose size may have changed).
int resolve_cached(const Zr4Disc& disc, const char* path, Zr4DiscStat* out, std::string* found = nullptr,
                   bool fresh = false) {
    const bool folder = host_folder(disc);
    if (!(folder && fresh)) {
        std::lock_guard<std::mutex> lock(disc.lookups_mutex);
        auto it = disc.lookups.find(path);
        if (it != disc.lookups.end()) {
            *out = it->second.stat;
            if (found != nullptr) *found = it->second.found;
            return it->second.rc;
        }
    }
    Zr4DiscLookup lookup;
    const int rc = resolve_disc_path(*disc.disc, path, &lookup.stat, lookup.found);
    lookup.rc = rc;
    *out = lookup.stat;
    if (found != nullptr) *found = lookup.found;
    // Only answers of the disc itself are kept; a read error may not repeat. In a host folder only found
    // files are kept: a folder kept as found would refuse every later read as a folder after it is gone.
    const bool keep = folder ? rc == 0 && lookup.stat.is_dir == 0 : (rc == 0 || rc == kENOENT || rc == kENOTDIR);
    if (keep) {
        std::lock_guard<std::mutex> lock(disc.lookups_mutex);
        if (disc.lookups.size() >= 65536) disc.lookups.clear();
        disc.lookups.insert_or_assign(path, std::move(lookup));
    }
    return rc;
}

bool usable_path(const char* path) { return path && valid_utf8(path); }

}  // namespace

extern "C" {

Zr4Disc* zr4_disc_open(const char* path, char* err, size_t errlen) {
    try {
        if (!usable_path(path)) {
            copy_error(err, errlen, "invalid path argument");
            return nullptr;
        }
        auto opened = zr4::open_disc(path);
        if (!opened) {
            copy_error(err, errlen, std::string(path) + ": " + zr4::disc_error_text(opened.error()));
            return nullptr;
        }
        auto* disc = new Zr4Disc;
        disc->disc = std::move(opened.value());
        return disc;
    } catch (...) {
        return nullptr;
    }
}

void zr4_disc_close(Zr4Disc* disc) { delete disc; }

int zr4_disc_stat(const Zr4Disc* disc, const char* path, Zr4DiscStat* out) {
    try {
        if (!disc || !usable_path(path) || !out) return kEINVAL;
        Zr4DiscStat stat;
        int rc = resolve_cached(*disc, path, &stat, nullptr, true);
        if (rc == 0) *out = stat;
        return rc;
    } catch (...) {
        return kEIO;
    }
}

int zr4_disc_read_dir(const Zr4Disc* disc, const char* path, Zr4DirCallback callback, void* ctx) {
    try {
        if (!disc || !usable_path(path) || !callback) return kEINVAL;
        Zr4DiscStat stat;
        std::string found;
        int rc = resolve_cached(*disc, path, &stat, &found, true);
        if (rc != 0) return rc;
        if (!stat.is_dir) return kENOTDIR;
        // The folder the lookup found, in its own spelling: in an extracted folder that holds names
        // differing only in case, the caller's spelling may name another entry than the lookup took.
        auto listing = disc->disc->read_dir(found);
        if (!listing) return disc_error_number(listing.error());
        for (const zr4::DirEntry& entry : listing.value()) {
            if (entry.name.find('\0') != std::string::npos) return kEIO;
            Zr4DiscStat entry_stat;
            fill_stat(&entry_stat, entry.is_dir, entry.size);
            int result = callback(ctx, entry.name.c_str(), &entry_stat);
            if (result != 0) return result;
        }
        return 0;
    } catch (...) {
        return kEIO;
    }
}

int64_t zr4_disc_read(const Zr4Disc* disc, const char* path, uint64_t offset, void* buf, uint64_t len) {
    try {
        if (!disc || !usable_path(path) || (!buf && len > 0)) return kEINVAL;
        Zr4DiscStat stat;
        std::string found;
        int rc = resolve_cached(*disc, path, &stat, &found);
        if (rc != 0) return rc;
        if (stat.is_dir) return kEISDIR;
        if (len == 0) return 0;
        const uint64_t target = std::min<uint64_t>(len, uint64_t(INT64_MAX));
        uint64_t total = 0;
        auto* bytes = static_cast<uint8_t*>(buf);
        for (;;) {
            if (offset > UINT64_MAX - total) return kEINVAL;
            uint64_t missing = target - total;
            // The bytes of the file whose size the lookup reported, not of another spelling of its name.
            auto got = disc->disc->read_at(found, offset + total,
                                           std::span<uint8_t>(bytes + total, size_t(missing)));
            if (!got) return disc_error_number(got.error());
            if (got.value() == 0) return int64_t(total);
            total += std::min<uint64_t>(got.value(), missing);
            if (total >= target) return int64_t(total);
        }
    } catch (...) {
        return kEIO;
    }
}

Zr4Xbe* zr4_xbe_open(const Zr4Disc* disc, char* err, size_t errlen) {
    try {
        if (!disc) {
            copy_error(err, errlen, "no disc");
            return nullptr;
        }
        auto bytes = disc->disc->read_file("default.xbe");
        if (!bytes) {
            copy_error(err, errlen, "default.xbe: " + zr4::disc_error_text(bytes.error()));
            return nullptr;
        }
        auto parsed = zr4::parse_xbe(bytes.value());
        if (!parsed) {
            copy_error(err, errlen, "default.xbe: " + zr4::xbe_error_text(parsed.error()));
            return nullptr;
        }
        return new Zr4Xbe{std::move(parsed.value())};
    } catch (...) {
        return nullptr;
    }
}

void zr4_xbe_free(Zr4Xbe* xbe) { delete xbe; }

void zr4_xbe_info(const Zr4Xbe* xbe, Zr4XbeInfo* out) {
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    if (!xbe) return;
    const zr4::Xbe& x = xbe->xbe;
    out->base = x.base;
    out->entry = x.entry;
    out->thunk = x.kernel_thunk;
    out->tls = x.tls_address;
    out->stack_commit = x.stack_commit;
    out->image = uint32_t(x.image.size());
    out->title_id = x.title_id;
    out->sections = uint32_t(x.sections.size());
    out->imports = uint32_t(x.kernel_ordinals.size());
}

const uint8_t* zr4_xbe_image(const Zr4Xbe* xbe, uint32_t* len) {
    if (!xbe) {
        if (len) *len = 0;
        return nullptr;
    }
    if (len) *len = uint32_t(xbe->xbe.image.size());
    return xbe->xbe.image.data();
}

uint32_t zr4_xbe_kernel_ordinal(const Zr4Xbe* xbe, uint32_t index) {
    if (!xbe || index >= xbe->xbe.kernel_ordinals.size()) return 0;
    return xbe->xbe.kernel_ordinals[index];
}

int zr4_xbe_tls(const Zr4Xbe* xbe, Zr4XbeTls* out) {
    if (!xbe || !out) return kEINVAL;
    const zr4::Xbe& x = xbe->xbe;
    if (x.tls_address == 0 || x.tls_address < x.base) return kENOENT;
    uint64_t offset = uint64_t(x.tls_address) - x.base;
    if (offset + 5 * sizeof(uint32_t) > x.image.size()) return kENOENT;
    uint32_t words[5];
    std::memcpy(words, x.image.data() + offset, sizeof words);
    out->data_start = words[0];
    out->data_end = words[1];
    out->index_address = words[2];
    out->callback_address = words[3];
    out->zero_fill = words[4];
    return 0;
}

int zr4_xbe_section(const Zr4Xbe* xbe, uint32_t index, Zr4XbeSection* out) {
    if (!xbe || !out || index >= xbe->xbe.sections.size()) return kEINVAL;
    const zr4::Xbe& x = xbe->xbe;
    const zr4::XbeSection& section = x.sections[index];
    uint32_t length = std::min(section.raw_size, section.virtual_size);
    const uint8_t* data = nullptr;
    if (length > 0) {
        if (section.virtual_address < x.base) return kEIO;
        uint64_t offset = uint64_t(section.virtual_address) - x.base;
        if (offset + length > x.image.size()) return kEIO;
        data = x.image.data() + offset;
    }
    Zr4XbeSection record{};
    size_t name_bytes = std::min<size_t>(section.name.size(), 15);
    std::memcpy(record.name, section.name.data(), name_bytes);
    record.virtual_address = section.virtual_address;
    record.virtual_size = section.virtual_size;
    record.data = data;
    record.length = length;
    *out = record;
    return 0;
}

}  // extern "C"
