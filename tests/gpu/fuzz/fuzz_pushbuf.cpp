// libFuzzer target: arbitrary push-buffer words and PUT values through the real parser and method
// shadow on a real guest memory window. Whatever the guest writes, the host must not fault, hang or grow
// without bound; a trapped parse is acknowledged and resumed as the game's routine would.
//
// Input: byte 0 flags (bit 0: NOP traps enabled, bit 1: acknowledge and resume after a trap), byte 1 the
// number of PUT stores (1-8), then one u32 per PUT (top bit set: the value as given, may lie past RAM;
// else an offset inside the push buffer), then the push-buffer words.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gpu/frontend.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/hw.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/settings.hpp"

// The neighbours of the front end that this target does not build: no interrupts, no vertical blanks,
// no frame-rate limit, no renderer behind the clear and the flip.
namespace zr4rt {
const RuntimeSettings& settings() {
    static RuntimeSettings s = [] {
        RuntimeSettings r;
        r.fps_limit = 0;
        return r;
    }();
    return s;
}
namespace hw {
void raise_gpu_interrupt() {}
uint64_t vblanks() { return 0; }
void wait_vblank(uint64_t) {}
}  // namespace hw
namespace gpu::render {
void draw(const MethodShadow&) {}
void clear(const uint32_t*, uint32_t) {}
void flip(const uint32_t*) {}
}  // namespace gpu::render
}  // namespace zr4rt

namespace {

constexpr uint32_t kBuffer = 0x00100000u;  // physical offset of the push buffer
constexpr uint32_t kBufferBytes = 0x10000u;

uint32_t word_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void store(uint32_t address, uint32_t value) {
    M32(address) = value;
    if (address == zr4rt::hw::kDmaPut) zr4rt::gpu::kick_off(value);
    if (address == zr4rt::hw::kPgraphFifoAccess && (value & 1)) zr4rt::gpu::resume_pusher();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        zr4rt::mem::init(2u << 20);  // small, so a walk to the end of RAM is short
        return true;
    }();
    (void)ready;
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const uint32_t puts = 1 + data[1] % 8;
    if (size < 2 + 4 * size_t(puts)) return 0;
    zr4rt::gpu::detail::reset_front_end();
    std::memset(zr4_mem + zr4rt::mem::kRamView + kBuffer, 0, kBufferBytes);
    const uint8_t* words = data + 2 + 4 * puts;
    const size_t word_bytes = std::min<size_t>((size - 2 - 4 * puts) & ~size_t(3), kBufferBytes);
    std::memcpy(zr4_mem + zr4rt::mem::kRamView + kBuffer, words, word_bytes);
    M32(zr4rt::hw::kPgraphEnable) = (flags & 1) ? 1u << 20 : 0u;
    M32(zr4rt::hw::kPgraphInterrupt) = 0;

    store(zr4rt::hw::kDmaPut, kBuffer);  // the origin
    for (uint32_t i = 0; i < puts; ++i) {
        const uint32_t v = word_at(data + 2 + 4 * i);
        store(zr4rt::hw::kDmaPut, (v & 0x80000000u) ? (v & 0x7FFFFFFFu) : kBuffer + ((v % kBufferBytes) & ~3u));
        if ((flags & 2) && zr4rt::gpu::detail::pusher_stalled()) {
            M32(zr4rt::hw::kPgraphInterrupt) = 0;  // the dispatcher's acknowledge
            store(zr4rt::hw::kPgraphFifoAccess, 1);
        }
    }
    const zr4rt::gpu::MethodShadow& s = zr4rt::gpu::method_shadow();
    if (s.indices.size() > zr4rt::gpu::kBlockListLimit || s.inline_words.size() > zr4rt::gpu::kBlockListLimit ||
        s.array_ranges.size() > zr4rt::gpu::kBlockListLimit)
        __builtin_trap();
    return 0;
}
