// libFuzzer target: arbitrary push-buffer words and PUT values through the real parser and method
// shadow on a real guest memory window. Whatever the guest writes, the host must not fault, hang or grow
// without bound; a trapped parse is acknowledged and resumed as the game's routine would.
//
// Draws run what the renderer does before the device: vertex program translation, vertex fetch from guest
// memory, texture decode from guest memory and the pixel shader's key and text.
//
// Input: byte 0 flags (bit 0: NOP traps enabled, bit 1: acknowledge and resume after a trap, bit 2: the
// game's semaphore record is present, so releases write guest memory), byte 1 the
// number of PUT stores (1-8), then one u32 per PUT (top bit set: the value as given, may lie past RAM;
// else an offset inside the push buffer), then the push-buffer words.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gpu/frontend.hpp"
#include "render/vertex_fetch.hpp"
#include "zr4rt/gpu_pixel.hpp"
#include "zr4rt/gpu_texture.hpp"
#include "zr4rt/gpu_vsh.hpp"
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
// What the renderer does with a draw before it reaches the device: the vertex program's translation,
// the vertex fetch from guest memory into a ring of the renderer's size, and the pixel shader's key and
// text. The device calls behind them are absent.
BufferRecord g_ring;
// A push buffer that jumps back over its own draws runs up to the front end's runaway limit of 16 million
// commands; past the first few hundred draws of an input, more of the same add nothing but time.
uint32_t g_draws_left = 0;
Renderer& renderer() { __builtin_trap(); }
void flush_mid_frame() {}
void log_once(const char*) {}
void draw(const MethodShadow& shadow) {
    if (g_draws_left == 0) return;
    --g_draws_left;
    const uint32_t start = shadow.method(0x1EA0);
    std::string text;
    translate_vertex_program(text, shadow.program, start, nullptr);
    disassemble_vertex_program(text, shadow.program, start);
    if (g_ring.mapped == nullptr) {
        g_ring.size = kRendererBufferBytes;
        g_ring.mapped = new uint8_t[g_ring.size];
    }
    VertexBlocks blocks;
    if (fetch_vertices(shadow, g_ring, [](BufferRecord& r) { r.used = 0; }, blocks)) {
        if (blocks.vertex_offset + uint64_t(blocks.vertex_count) * kVertexRecordBytes > g_ring.size ||
            blocks.index_offset + 4ull * blocks.index_count > g_ring.size)
            __builtin_trap();
        const uint32_t* indices = reinterpret_cast<const uint32_t*>(g_ring.mapped + blocks.index_offset);
        for (uint32_t i = 0; i < blocks.index_count; ++i)
            if (indices[i] >= blocks.vertex_count) __builtin_trap();
    }
    uint8_t kinds[4] = {};
    std::vector<uint8_t> texels;
    std::vector<uint64_t> offsets;
    for (uint32_t i = 0; i < 4; ++i) {
        TextureDesc desc;
        if (!decode_texture_stage(shadow, i, desc)) continue;
        kinds[i] = uint8_t(desc.cube ? 3 : desc.depth >= 2 ? 4 : desc.linear ? 2 : 1);
        if (read_texture(desc, texels, offsets) && desc.bc_kind == 0 &&
            texels.size() < uint64_t(desc.width) * desc.height * 4)
            __builtin_trap();
    }
    PixelShaderKey key;
    build_pixel_shader_key(key, shadow, kinds);
    (void)hash_pixel_shader_key(key);
    (void)translate_pixel_shader(key);
}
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
        // The game's semaphore record and the words it points at, on two pages whose physical pages
        // are not neighbours, so a release word may straddle them.
        zr4rt::mem::map(0x00393000u, 0x001F0000u, 0x1000, zr4rt::mem::kProtReadWrite);
        zr4rt::mem::map(0x00394000u, 0x001E0000u, 0x1000, zr4rt::mem::kProtReadWrite);
        return true;
    }();
    (void)ready;
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const uint32_t puts = 1 + data[1] % 8;
    if (size < 2 + 4 * size_t(puts)) return 0;
    zr4rt::gpu::detail::reset_front_end();
    zr4rt::gpu::render::g_draws_left = 256;
    std::memset(zr4_mem + zr4rt::mem::kRamView + kBuffer, 0, kBufferBytes);
    const uint8_t* words = data + 2 + 4 * puts;
    const size_t word_bytes = std::min<size_t>((size - 2 - 4 * puts) & ~size_t(3), kBufferBytes);
    std::memcpy(zr4_mem + zr4rt::mem::kRamView + kBuffer, words, word_bytes);
    M32(zr4rt::hw::kPgraphEnable) = (flags & 1) ? 1u << 20 : 0u;
    M32(zr4rt::hw::kPgraphInterrupt) = 0;
    std::memset(zr4_mem + zr4rt::mem::kRamMirror + 0x001F0000u, 0, 0x1000);
    if (flags & 4) {
        M32(zr4rt::mem::kRamMirror + 0x001F0888u) = 0x00393800u;  // the record at 0x393888
        M32(zr4rt::mem::kRamMirror + 0x001F0830u) = 0x00393F00u;  // its target base
    }

    store(zr4rt::hw::kDmaPut, kBuffer);  // the origin
    for (uint32_t i = 0; i < puts; ++i) {
        const uint32_t v = word_at(data + 2 + 4 * i);
        store(zr4rt::hw::kDmaPut, (v & 0x80000000u) ? (v & 0x7FFFFFFFu) : kBuffer + ((v % kBufferBytes) & ~3u));
        if ((flags & 2) && zr4rt::gpu::detail::pusher_stalled()) {
            M32(zr4rt::hw::kPgraphInterrupt) = 0;  // the dispatcher's acknowledge
            store(zr4rt::hw::kPgraphFifoAccess, 1);
        }
    }
    zr4rt::gpu::render::g_ring.used = 0;
    const zr4rt::gpu::MethodShadow& s = zr4rt::gpu::method_shadow();
    if (s.indices.size() > zr4rt::gpu::kBlockListLimit || s.inline_words.size() > zr4rt::gpu::kBlockListLimit ||
        s.array_ranges.size() > zr4rt::gpu::kBlockListLimit)
        __builtin_trap();
    return 0;
}
