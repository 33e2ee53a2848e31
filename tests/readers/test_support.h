// Small helpers shared by the reader tests: temporary folders and hand-made XDVDFS bytes for images
// that no well-behaved writer would produce (loops, entries out of bounds, truncated tables).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace readers_test {

// A fresh folder removed with everything in it when the test ends.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zr4-readers-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("could not write " + path);
}

inline std::vector<uint8_t> pattern_bytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

inline void put_u16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One directory-table entry: left and right in 4-byte units, data sector, size, attributes, name.
inline std::vector<uint8_t> dir_entry(uint16_t left, uint16_t right, uint32_t sector, uint32_t size, bool is_dir,
                                      const std::string& name) {
    std::vector<uint8_t> e(14 + name.size());
    put_u16(e, 0, left);
    put_u16(e, 2, right);
    put_u32(e, 4, sector);
    put_u32(e, 8, size);
    e[12] = is_dir ? 0x10 : 0x20;
    e[13] = static_cast<uint8_t>(name.size());
    std::memcpy(e.data() + 14, name.data(), name.size());
    return e;
}

// A game-partition image assembled byte by byte: sectors 0-31 empty, the volume descriptor in sector
// 32, the root directory table from sector 33 unless the test says otherwise.
struct CraftedImage {
    static constexpr uint32_t kRootSector = 33;
    std::vector<uint8_t> bytes;

    explicit CraftedImage(size_t size = 0x12000) : bytes(size, 0) {}

    CraftedImage& descriptor(uint32_t root_sector, uint32_t root_size, bool trailing_magic = true) {
        const size_t d = 0x10000;
        std::memcpy(bytes.data() + d, "MICROSOFT*XBOX*MEDIA", 20);
        put_u32(bytes, d + 20, root_sector);
        put_u32(bytes, d + 24, root_size);
        if (trailing_magic) {
            std::memcpy(bytes.data() + d + 2028, "MICROSOFT*XBOX*MEDIA", 20);
        } else {
            std::memset(bytes.data() + d + 2028, 0, 20);
        }
        return *this;
    }
    CraftedImage& put(size_t offset, const std::vector<uint8_t>& data) {
        if (offset + data.size() > bytes.size()) bytes.resize(offset + data.size());
        std::memcpy(bytes.data() + offset, data.data(), data.size());
        return *this;
    }
    // Places a table entry at `unit` (4-byte units) of the table that starts at `sector`.
    CraftedImage& entry(uint32_t sector, uint16_t unit, const std::vector<uint8_t>& e) {
        return put(size_t{sector} * 2048 + size_t{unit} * 4, e);
    }
};

}  // namespace readers_test
