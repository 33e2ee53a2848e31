// Texture dump files (32-bit TGA), replacement files (DDS with DXT or 32-bit data) and the DXT decoder
// that turns compressed textures into plain pixels for dumps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zr4rt/gpu_texture.hpp"

namespace zr4rt::gpu {

namespace {

// Assembles the value from the lowest byte up, as DXT and DDS store it, whatever the host's byte
// order.
uint32_t read_u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void put_u16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// The largest mip chain a width x height image can have.
uint32_t full_chain(uint32_t width, uint32_t height) {
    // Counts the halvings of the longer side down to 1, plus one: 256 x 64 gives 9 levels, 1 x 1
    // gives 1.
    uint32_t largest = width > height ? width : height, levels = 1;
    while (largest > 1) {
        largest >>= 1;
        ++levels;
    }
    return levels;
}

}  // namespace

bool write_tga(const std::string& path, uint32_t width, uint32_t height, const uint8_t* pixels) {
    // The file is written under a temporary name and renamed at the end, so the final path never
    // holds a partial file. Every failure removes the temporary.
    const std::string part = path + ".part";
    FILE* f = std::fopen(part.c_str(), "wb");
    if (!f) return false;
    uint8_t header[18] = {};
    // Uncompressed true-colour, 32 bits per pixel. Descriptor 0x28 means 8 alpha bits and a
    // top-left origin, so the rows go out top first in the blue, green, red, alpha byte order they
    // arrive in.
    header[2] = 2;
    put_u16(header + 12, width);
    put_u16(header + 14, height);
    header[16] = 32;
    header[17] = 0x28;
    if (std::fwrite(header, 1, sizeof header, f) != sizeof header) {
        std::fclose(f);
        std::remove(part.c_str());
        return false;
    }
    const size_t count = size_t(width) * height;
    // A zero-sized image writes only the header.
    const bool written = count == 0 || std::fwrite(pixels, 4, count, f) == count;
    if (std::fclose(f) != 0 || !written) {
        std::remove(part.c_str());
        return false;
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        return false;
    }
    return true;
}

std::optional<ReplacementTexture> load_dds_replacement(const std::string& path) {
    std::vector<uint8_t> file;
    // Only a regular file is a texture: a folder or a device under a texture's name is not read, and
    // opening without blocking keeps a named pipe with no writer from stalling the loader. No image uses
    // more than the header and a full chain of 8192 x 8192 32-bit levels, so a longer file is read only
    // that far.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 129) {
            uint64_t longest = 128;
            // Header plus levels of 8192², 4096² down to 1² texels at 4 bytes each: the largest
            // file any accepted image can need.
            for (uint64_t side = 8192; side >= 1; side >>= 1) longest += side * side * 4;
            file.resize(size_t(std::min<uint64_t>(uint64_t(st.st_size), longest)));
            size_t got = 0;
            // The loop retries after an interruption and keeps reading after a short read. A read
            // error or early end empties `file`, so the load fails.
            while (got < file.size()) {
                const ssize_t n = ::read(fd, file.data() + got, file.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += size_t(n);
            }
            if (got != file.size()) file.clear();
        }
        ::close(fd);
    }
    // The 4-byte magic and the 124-byte header end at byte 128. A file without at least one data
    // byte after them is refused.
    if (file.size() <= 128 || std::memcmp(file.data(), "DDS ", 4) != 0) return std::nullopt;
    ReplacementTexture t;
    // Height comes before width in the DDS header.
    t.height = read_u32(&file[12]);
    t.width = read_u32(&file[16]);
    if (t.width == 0 || t.width > 8192 || t.height == 0 || t.height > 8192) return std::nullopt;
    const uint32_t flags = read_u32(&file[80]);
    uint32_t block_bytes = 0;
    // In the pixel-format flags, 0x4 means a four-character code names the compression. Otherwise
    // 0x40 marks uncompressed RGB, accepted only at 32 bits per pixel.
    if (flags & 0x4) {
        const char* code = reinterpret_cast<const char*>(&file[84]);
        // Kinds 1, 2 and 3 stand for DXT1, DXT3 and DXT5, the numbering decode_dxt takes; 0 stays
        // uncompressed.
        if (std::memcmp(code, "DXT1", 4) == 0) t.kind = 1, block_bytes = 8;
        else if (std::memcmp(code, "DXT3", 4) == 0) t.kind = 2, block_bytes = 16;
        else if (std::memcmp(code, "DXT5", 4) == 0) t.kind = 3, block_bytes = 16;
        else return std::nullopt;
    } else if (!(flags & 0x40) || read_u32(&file[88]) != 32) {
        return std::nullopt;
    }
    uint32_t levels = read_u32(&file[28]);
    // A mip count of 0 means a single level.
    if (levels == 0) levels = 1;
    // A file may claim more levels than the image can have; more than a full chain is no valid image.
    const uint32_t chain = full_chain(t.width, t.height);
    if (levels > chain) levels = chain;
    uint64_t position = 128;
    uint64_t w = t.width, h = t.height;
    uint32_t i = 0;
    for (; i < levels; ++i) {
        // DXT levels round up to whole 4x4 blocks, so a 256x256 DXT5 level takes 64 x 64 x 16 =
        // 65536 bytes. Uncompressed levels take 4 bytes per texel.
        const uint64_t size = t.kind ? ((w + 3) >> 2) * ((h + 3) >> 2) * block_bytes : w * h * 4;
        // A file cut short keeps the complete levels before the cut. If no level is complete, the
        // load fails.
        if (position + size > file.size()) break;
        t.level_offsets.push_back(t.bytes.size());
        t.bytes.insert(t.bytes.end(), file.begin() + long(position), file.begin() + long(position + size));
        position += size;
        w = w > 1 ? w >> 1 : 1;
        h = h > 1 ? h >> 1 : 1;
    }
    t.levels = i;
    if (t.levels == 0) return std::nullopt;
    if (t.kind == 0) {
        // A red mask of 0xFF means red sits in each texel's first byte, so bytes 0 and 2 are
        // swapped to give blue, green, red, alpha. A zero alpha mask makes every texel opaque.
        const bool red_first = read_u32(&file[92]) == 0xFF;
        const bool no_alpha = read_u32(&file[104]) == 0;
        for (size_t p = 0; p + 4 <= t.bytes.size(); p += 4) {
            if (red_first) std::swap(t.bytes[p], t.bytes[p + 2]);
            if (no_alpha) t.bytes[p + 3] = 0xFF;
        }
    }
    return t;
}

void decode_dxt_block(const uint8_t* block, bool three_colour_allowed, uint8_t* out) {
    const uint32_t c0 = uint32_t(block[0]) | uint32_t(block[1]) << 8;
    const uint32_t c1 = uint32_t(block[2]) | uint32_t(block[3]) << 8;
    uint8_t colours[4][4];  // blue, green, red, alpha
    for (int i = 0; i < 2; ++i) {
        const uint32_t c = i ? c1 : c0;
        // The 5:6:5 endpoints widen by scaling to 255 and rounding down: 31 gives 255, 16 gives
        // 131.
        colours[i][0] = uint8_t((c & 31) * 255 / 31);
        colours[i][1] = uint8_t(((c >> 5) & 63) * 255 / 63);
        colours[i][2] = uint8_t((c >> 11) * 255 / 31);
        colours[i][3] = 0xFF;
    }
    // When c0 <= c1, a DXT1 block uses three colours: the endpoints, their midpoint, and
    // transparent black at index 3. DXT3 and DXT5 colour blocks always use the two one-third
    // mixes.
    if (three_colour_allowed && c0 <= c1) {
        for (int ch = 0; ch < 3; ++ch) colours[2][ch] = uint8_t((colours[0][ch] + colours[1][ch]) >> 1);
        colours[2][3] = 0xFF;
        std::memset(colours[3], 0, 4);
    } else {
        for (int ch = 0; ch < 3; ++ch) {
            colours[2][ch] = uint8_t((2 * colours[0][ch] + colours[1][ch]) / 3);
            colours[3][ch] = uint8_t((colours[0][ch] + 2 * colours[1][ch]) / 3);
        }
        colours[2][3] = colours[3][3] = 0xFF;
    }
    const uint32_t indices = read_u32(block + 4);
    // Each texel has two index bits, lowest bits first. Texel j sits at column j % 4 and row j /
    // 4.
    for (int j = 0; j < 16; ++j) std::memcpy(out + 4 * j, colours[(indices >> (2 * j)) & 3], 4);
}

void decode_dxt(uint32_t kind, const uint8_t* blocks, uint32_t width, uint32_t height, uint8_t* out) {
    const uint32_t across = (width + 3) / 4, down = (height + 3) / 4;
    const uint32_t block_bytes = kind == 1 ? 8 : 16;
    uint8_t pixels[64];
    for (uint32_t by = 0; by < down; ++by)
        for (uint32_t bx = 0; bx < across; ++bx) {
            // Blocks are stored row by row. DXT3 and DXT5 put 8 alpha bytes before the 8-byte
            // colour block.
            const uint8_t* block = blocks + (uint64_t(by) * across + bx) * block_bytes;
            if (kind == 1) {
                decode_dxt_block(block, true, pixels);
            } else {
                decode_dxt_block(block + 8, false, pixels);
                if (kind == 2) {
                    // DXT3 alpha is 4 bits per texel, low nibble first, widened by 17.
                    for (int j = 0; j < 16; ++j) pixels[4 * j + 3] = uint8_t(((block[j / 2] >> (4 * (j & 1))) & 15) * 17);
                } else {
                    const uint32_t a0 = block[0], a1 = block[1];
                    uint32_t alpha[8] = {a0, a1};
                    // When a0 > a1, six values are interpolated between them: a0 = 255 and a1 = 0
                    // give 218, 182 and so on. Otherwise four are interpolated, and indices 6 and
                    // 7 hold 0 and 255.
                    if (a0 > a1) {
                        for (uint32_t k = 1; k < 7; ++k) alpha[k + 1] = ((7 - k) * a0 + k * a1) / 7;
                    } else {
                        for (uint32_t k = 1; k < 5; ++k) alpha[k + 1] = ((5 - k) * a0 + k * a1) / 5;
                        alpha[6] = 0;
                        alpha[7] = 255;
                    }
                    uint64_t bits = 0;
                    // Six bytes hold sixteen 3-bit alpha indices, lowest bits first.
                    for (int k = 0; k < 6; ++k) bits |= uint64_t(block[2 + k]) << (8 * k);
                    for (int j = 0; j < 16; ++j) pixels[4 * j + 3] = uint8_t(alpha[(bits >> (3 * j)) & 7]);
                }
            }
            for (int j = 0; j < 16; ++j) {
                // Blocks at the edge of a size not divisible by 4 are clipped: width 10 needs 3
                // blocks across and drops x 10 and 11. `out` holds width x height 4-byte pixels.
                const uint32_t x = 4 * bx + j % 4, y = 4 * by + j / 4;
                if (x < width && y < height) std::memcpy(out + (uint64_t(y) * width + x) * 4, pixels + 4 * j, 4);
            }
        }
}

}  // namespace zr4rt::gpu
