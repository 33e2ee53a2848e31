// Shared by the handler tests: the runtime in this process (kernel-service test world), a run log to
// read back, low guest pages mapped where a test needs fixed addresses, and a guest call frame builder.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "zr4rt/guest.h"
#include "zr4rt/hle.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4test/kernel_world.hpp"

namespace hle_test {

// The run log of this test process, in a fresh file per test.
class LogCapture {
public:
    LogCapture() {
        path_ = std::filesystem::temp_directory_path() /
                ("zr4_hle_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++) + ".log");
        std::string error;
        EXPECT_TRUE(zr4rt::log_open(path_.string(), error)) << error;
    }
    ~LogCapture() {
        zr4rt::log_close();
        std::filesystem::remove(path_);
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

// Maps [va, va + len) (page-rounded) to fresh zeroed RAM once per process.
inline void map_low(uint32_t va, uint32_t len) {
    kworld::init_runtime();
    const uint64_t first = va & ~0xFFFu, end = (uint64_t{va} + len + 0xFFFu) & ~uint64_t{0xFFF};
    for (uint64_t at = first; at < end; at += 0x1000) {
        const uint32_t page = static_cast<uint32_t>(at);
        if (zr4rt::mem::translate(page) != zr4rt::mem::kNoPage) continue;
        const uint32_t phys = kworld::phys().alloc(0x1000, 0, zr4rt::mem::ram_size(), 0x1000);
        ASSERT_NE(phys, zr4rt::mem::kNoPage);
        zr4rt::mem::map(page, phys, 0x1000, zr4rt::mem::kProtReadWrite);
        std::memset(zr4_mem + page, 0, 0x1000);
    }
}

inline uint32_t rd(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, zr4_mem + a, 4);
    return v;
}
inline void wr(uint32_t a, uint32_t v) { std::memcpy(zr4_mem + a, &v, 4); }
inline float rdf(uint32_t a) {
    float v;
    std::memcpy(&v, zr4_mem + a, 4);
    return v;
}
inline void wrf(uint32_t a, float v) { std::memcpy(zr4_mem + a, &v, 4); }

// A guest context at the entry of a called function: the stack holds the return address and then the
// arguments, as a stdcall caller leaves them.
struct Call {
    GuestContext ctx{};
    uint32_t stack = 0;
    Call(uint32_t return_address, std::initializer_list<uint32_t> args) {
        stack = kworld::galloc(0x1000) + 0x800;
        uint32_t at = stack;
        wr(at, return_address);
        for (uint32_t a : args) wr(at += 4, a);
        ctx.r[ESP] = stack;
        ctx.fcw = 0x27F;
        ctx.mxcsr = 0x1F80;
    }
    // Runs the named handler as generated code does; returns EAX.
    uint32_t run(const char* name, uint32_t address = 0x00123450) {
        zr4_hle(&ctx, address, name);
        return ctx.r[EAX];
    }
};

}  // namespace hle_test
