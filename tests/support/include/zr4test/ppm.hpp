// PPM (P6) pictures, the form the renderer's frame captures are written in: read them back as the pixel
// oracle of the draw, frame and texture tests, and write the pictures a failing comparison keeps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zr4test {

// An RGB picture, rows top to bottom, as a frame capture holds it.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;

    bool ok() const { return width != 0 && rgb.size() == size_t(width) * height * 3; }
    // 0xRRGGBB
    uint32_t at(uint32_t x, uint32_t y) const {
        const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    // Pixels that differ from `want(x, y)` (0xRRGGBB); the first few are described in *why.
    template <class F>
    size_t mismatches(F want, std::string* why) const {
        size_t n = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t got = at(x, y), w = want(x, y);
                if (got == w) continue;
                if (++n <= 4 && why) {
                    char b[96];
                    std::snprintf(b, sizeof b, "(%u,%u) is %06x, not %06x; ", x, y, got, w);
                    *why += b;
                }
            }
        return n;
    }
};

// "P6\n<w> <h>\n255\n" then exactly w x h pixels; an empty picture when the file is missing or not of
// that form.
inline Picture read_ppm(const std::string& path) {
    Picture p;
    std::ifstream in(path, std::ios::binary);
    if (!in) return p;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned w = 0, h = 0;
    if (std::sscanf(text.c_str(), "P6\n%u %u", &w, &h) != 2) return p;
    // The header is exactly this; pixel bytes may look like white space, so no free-form parsing.
    const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    if (text.compare(0, header.size(), header) != 0 || text.size() != header.size() + size_t(w) * h * 3) return p;
    p.width = w;
    p.height = h;
    p.rgb.assign(text.begin() + long(header.size()), text.end());
    return p;
}

inline bool write_ppm(const std::string& path, const Picture& picture) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(picture.rgb.data()), std::streamsize(picture.rgb.size()));
    return bool(out);
}

}  // namespace zr4test
