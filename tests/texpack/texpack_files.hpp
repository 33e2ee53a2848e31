// Files the texture-pack tests make and read: DDS replacements, TGA dumps, the run log, and polling
// for the worker with a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace texpack_test {

inline void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }

// A DDS of one level: fourcc "DXT1"/"DXT3"/"DXT5", or "" for 32-bit B8G8R8A8 texels.
inline std::vector<uint8_t> make_dds(const char* fourcc, uint32_t width, uint32_t height, uint8_t fill) {
    std::vector<uint8_t> file(128, 0);
    std::memcpy(file.data(), "DDS ", 4);
    put32(file, 4, 124);
    put32(file, 12, height);
    put32(file, 16, width);
    put32(file, 28, 1);
    put32(file, 76, 32);
    uint64_t bytes;
    if (*fourcc) {
        put32(file, 80, 0x4);
        std::memcpy(file.data() + 84, fourcc, 4);
        bytes = uint64_t((width + 3) / 4) * ((height + 3) / 4) * (std::strcmp(fourcc, "DXT1") == 0 ? 8 : 16);
    } else {
        put32(file, 80, 0x41);
        put32(file, 88, 32);
        put32(file, 92, 0x00FF0000);
        put32(file, 96, 0x0000FF00);
        put32(file, 100, 0x000000FF);
        put32(file, 104, 0xFF000000);
        bytes = uint64_t(width) * height * 4;
    }
    file.resize(128 + bytes, fill);
    return file;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The B8G8R8A8 pixels of a dumped TGA (18-byte header, top-down); empty when the header is not ours.
inline std::vector<uint8_t> tga_pixels(const std::string& path, uint32_t width, uint32_t height) {
    std::vector<uint8_t> file = read_file(path);
    if (file.size() != 18 + size_t(width) * height * 4 || file[2] != 2 || file[16] != 32 ||
        (file[12] | file[13] << 8) != int(width) || (file[14] | file[15] << 8) != int(height))
        return {};
    return std::vector<uint8_t>(file.begin() + 18, file.end());
}

// Lines of the log that begin with `prefix`.
inline std::vector<std::string> log_lines(const std::string& log_path, const std::string& prefix) {
    std::ifstream in(log_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const size_t text = line.find("] ");  // "[seconds] text"
        if (text != std::string::npos && line.compare(text + 2, prefix.size(), prefix) == 0)
            lines.push_back(line.substr(text + 2));
    }
    return lines;
}

// Polls `done` every millisecond for up to 20 s (the worker is a detached thread; TSan slows it down).
inline bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace texpack_test
