// File helpers shared by the fixture tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace zr4test::tools {

// Reads to end of file, and an empty file gives an empty vector. Reaching the end is expected, so
// only in.bad() counts as a read error.
inline std::vector<uint8_t> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return data;
}

// Replaces path through a temporary file in the same folder, so a failed run leaves no half file.
inline void replace_file(const std::string& path, const std::vector<uint8_t>& data) {
    // The process id in the name keeps two runs writing the same output from sharing one temporary
    // file.
    const std::string tmp = path + ".tmp-" + std::to_string(getpid());
    FILE* out = std::fopen(tmp.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
    // fwrite is skipped for empty data, so an empty file is still created. fclose always runs, and
    // its failure also counts.
    bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), out) == data.size();
    ok = std::fclose(out) == 0 && ok;
    // On any failure the temporary file is removed, and path keeps its old contents or stays
    // absent.
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

// Base 0 gives C notation: "0x10" is 16, "010" is 8 and "10" is 10. Empty text, trailing
// characters, range errors and values above 0xFFFFFFFF all throw.
inline uint32_t parse_u32(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull)
        throw std::invalid_argument(std::string("bad ") + what + ": " + text);
    return uint32_t(v);
}

}  // namespace zr4test::tools
