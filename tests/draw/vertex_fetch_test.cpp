// Vertex fetch and primitive assembly over a real method shadow and a small guest RAM (the physical view
// ends at 1 MiB; anything past it is unbacked and would fault), into a host-memory vertex ring.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "render/vertex_fetch.hpp"
#include "zr4rt/mem.hpp"

using namespace zr4rt::gpu;
using namespace zr4rt::gpu::render;

namespace {

constexpr uint32_t kRam = 1 << 20;

// The small RAM, made once for the process.
uint8_t* phys() {
    static bool ram = (zr4rt::mem::init(kRam), true);
    (void)ram;
    return zr4_mem + zr4rt::mem::kRamView;
}

struct Fixture {
    std::unique_ptr<MethodShadow> shadow = std::make_unique<MethodShadow>();
    std::vector<uint8_t> ring_bytes;
    BufferRecord ring;
    VertexBlocks out;

    explicit Fixture(uint64_t ring_size = 1 << 20) : ring_bytes(ring_size) {
        phys();
        std::memset(shadow->method_data, 0, sizeof shadow->method_data);
        for (auto& v : shadow->vertex_attributes) v[0] = v[1] = v[2] = 0, v[3] = 1;
        shadow->primitive = 5;
        ring.mapped = ring_bytes.data(), ring.size = ring_size;
    }
    // Attribute a: type, size, stride, guest physical offset.
    void attribute(uint32_t a, uint32_t type, uint32_t size, uint32_t stride, uint32_t offset = 0) {
        shadow->method_data[(0x1760 + 4 * a) / 4] = type | size << 4 | stride << 8;
        shadow->method_data[(0x1720 + 4 * a) / 4] = offset;
    }
    static int flushes;
    static void flush(BufferRecord& r) { ++flushes, r.used = 0; }
    bool fetch() { return fetch_vertices(*shadow, ring, flush, out); }
    const float* vertex(uint32_t j, uint32_t a) const {
        return reinterpret_cast<const float*>(ring_bytes.data() + out.vertex_offset + 256 * j + 16 * a);
    }
    std::vector<uint32_t> indices() const {
        std::vector<uint32_t> v(out.index_count);
        std::memcpy(v.data(), ring_bytes.data() + out.index_offset, 4 * v.size());
        return v;
    }
};
int Fixture::flushes = 0;

using V = std::vector<uint32_t>;

}  // namespace

// Every primitive code for 0 to 9 vertices: the number of positions from the primitive counts written out
// by hand, every position inside the fetched list, and the exact lists for 6 vertices.
TEST(VertexFetch, PrimitiveCodesForEveryCount) {
    struct Code { uint32_t code; VkPrimitiveTopology topo; uint32_t counts[10]; V six; };
    const VkPrimitiveTopology P = VK_PRIMITIVE_TOPOLOGY_POINT_LIST, L = VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
                              T = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    const Code codes[] = {
        {1, P, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5}},
        {2, L, {0, 0, 2, 2, 4, 4, 6, 6, 8, 8}, {0, 1, 2, 3, 4, 5}},
        {3, L, {0, 0, 2, 6, 8, 10, 12, 14, 16, 18}, {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 0}},
        {4, L, {0, 0, 2, 4, 6, 8, 10, 12, 14, 16}, {0, 1, 1, 2, 2, 3, 3, 4, 4, 5}},
        {5, T, {0, 0, 0, 3, 3, 3, 6, 6, 6, 9}, {0, 1, 2, 3, 4, 5}},
        {6, T, {0, 0, 0, 3, 6, 9, 12, 15, 18, 21}, {0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5}},
        {7, T, {0, 0, 0, 3, 6, 9, 12, 15, 18, 21}, {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5}},
        {8, T, {0, 0, 0, 0, 6, 6, 6, 6, 12, 12}, {0, 1, 2, 0, 2, 3}},
        {9, T, {0, 0, 0, 0, 6, 6, 12, 12, 18, 18}, {0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4}},
        {10, T, {0, 0, 0, 3, 6, 9, 12, 15, 18, 21}, {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5}},
        {0, T, {0}, {}},
        {11, T, {0}, {}},
    };
    V p;
    for (const Code& c : codes) {
        for (uint32_t n = 0; n < 10; ++n) {
            EXPECT_EQ(assemble_primitive(c.code, n, p), c.topo) << c.code;
            EXPECT_EQ(p.size(), c.counts[n]) << "code " << c.code << " n " << n;
            for (uint32_t v : p) EXPECT_LT(v, n) << "code " << c.code << " n " << n;
        }
        assemble_primitive(c.code, 6, p);
        EXPECT_EQ(p, c.six) << "code " << c.code;
    }
    // The listed shapes: a loop of 2 is one line; a strip of 5; 7 vertices are still one quad.
    assemble_primitive(3, 2, p);
    EXPECT_EQ(p, (V{0, 1}));
    assemble_primitive(3, 3, p);
    EXPECT_EQ(p, (V{0, 1, 1, 2, 2, 0}));
    assemble_primitive(6, 5, p);
    EXPECT_EQ(p, (V{0, 1, 2, 2, 1, 3, 2, 3, 4}));
    assemble_primitive(8, 7, p);
    EXPECT_EQ(p, (V{0, 1, 2, 0, 2, 3}));
}

TEST(VertexFetch, AttributeConversions) {
    struct Case { const char* name; uint32_t type, size; std::vector<uint8_t> bytes; float want[4]; bool ok; };
    auto le16 = [](int16_t a, int16_t b) {
        std::vector<uint8_t> v(4);
        std::memcpy(v.data(), &a, 2), std::memcpy(v.data() + 2, &b, 2);
        return v;
    };
    auto le32 = [](uint32_t w) {
        std::vector<uint8_t> v(4);
        std::memcpy(v.data(), &w, 4);
        return v;
    };
    const float f[3] = {1.5f, -2.25f, 8.0f};
    std::vector<uint8_t> floats(12);
    std::memcpy(floats.data(), f, 12);
    const Case cases[] = {
        {"colour order", 0, 4, {10, 20, 30, 40}, {30 / 255.f, 20 / 255.f, 10 / 255.f, 40 / 255.f}, true},
        {"bytes of size 3 in order", 0, 3, {255, 0, 51, 99}, {1, 0, 0.2f, 1}, true},
        {"unsigned bytes", 4, 4, {10, 20, 30, 40}, {10 / 255.f, 20 / 255.f, 30 / 255.f, 40 / 255.f}, true},
        {"normalised shorts clamp", 1, 2, le16(-32768, 32767), {-1, 1, 0, 1}, true},
        {"shorts unscaled", 5, 2, le16(-5, 300), {-5, 300, 0, 1}, true},
        {"floats size 3", 2, 3, floats, {1.5f, -2.25f, 8, 1}, true},
        {"floats size 1", 2, 1, floats, {1.5f, 0, 0, 1}, true},
        {"packed x max", 6, 1, le32(0x3FF), {1, 0, 0, 1}, true},
        {"packed x min", 6, 1, le32(0x400), {-1024 / 1023.f, 0, 0, 1}, true},
        {"packed y and z", 6, 1, le32(0x7FFu << 11 | 0x200u << 22), {0, -1 / 1023.f, -512 / 511.f, 1}, true},
        {"unknown type 3", 3, 4, floats, {0, 0, 0, 1}, false},
        {"unknown type 7", 7, 2, floats, {0, 0, 0, 1}, false},
    };
    for (const Case& c : cases) {
        float out[4] = {9, 9, 9, 9};
        EXPECT_EQ(convert_attribute(c.type, c.size, c.bytes.data(), out), c.ok) << c.name;
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], c.want[i]) << c.name << " component " << i;
    }
    // Inline sizes: bytes and shorts round up to whole words; packed is one word; floats four each.
    EXPECT_EQ(inline_attribute_bytes(0, 3), 4u);
    EXPECT_EQ(inline_attribute_bytes(4, 5), 8u);
    EXPECT_EQ(inline_attribute_bytes(1, 3), 8u);
    EXPECT_EQ(inline_attribute_bytes(6, 1), 4u);
    EXPECT_EQ(inline_attribute_bytes(2, 3), 12u);
    EXPECT_EQ(inline_attribute_bytes(9, 2), 8u);
}

// Index lists, ranges and the span rule: which guest vertices land in the ring and which ring indices
// point at them.
TEST(VertexFetch, SpanRule) {
    struct Case { const char* name; V indices; std::vector<ArrayRange> ranges; uint32_t prim; uint32_t count; V ring; V guest; };
    const Case cases[] = {
        {"dense indices share one span", {5, 6, 7}, {}, 5, 3, {0, 1, 2}, {5, 6, 7}},
        {"reordered dense", {7, 5, 6}, {}, 5, 3, {2, 0, 1}, {5, 6, 7}},
        {"far apart: one vertex each", {0, 1000}, {}, 1, 2, {0, 1}, {0, 1000}},
        {"span of 64 still contiguous", {100, 163}, {}, 2, 64, {0, 63}, {100}},
        {"span of 65 is not", {100, 164}, {}, 2, 2, {0, 1}, {100, 164}},
        {"sequential ranges", {}, {{0, 3}, {3, 3}}, 5, 6, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
        {"gapped ranges: span 13", {}, {{0, 3}, {10, 3}}, 5, 13, {0, 1, 2, 10, 11, 12}, {0, 1, 2}},
        {"sequential from 40", {}, {{40, 4}}, 8, 4, {0, 1, 2, 0, 2, 3}, {40, 41, 42, 43}},
    };
    uint8_t* ram = phys();
    for (uint32_t i = 0; i < 2048; ++i) {
        const float xyz[3] = {float(i), float(i) + 0.5f, -float(i)};
        std::memcpy(ram + 0x10000 + 16 * i, xyz, 12);
    }
    for (const Case& c : cases) {
        Fixture fx;
        fx.attribute(0, 2, 3, 16, 0x10000);
        fx.shadow->vertex_attributes[1][0] = 7.0f;  // not supplied: the immediate value
        fx.shadow->indices = c.indices, fx.shadow->array_ranges = c.ranges, fx.shadow->primitive = c.prim;
        ASSERT_TRUE(fx.fetch()) << c.name;
        EXPECT_EQ(fx.out.vertex_count, c.count) << c.name;
        EXPECT_EQ(fx.indices(), c.ring) << c.name;
        EXPECT_EQ(fx.out.index_offset, fx.out.vertex_offset + 256 * c.count) << c.name;
        EXPECT_EQ(fx.ring.used, fx.out.index_offset + 4 * c.ring.size()) << c.name;
        for (uint32_t j = 0; j < c.guest.size(); ++j) {
            EXPECT_EQ(fx.vertex(j, 0)[0], float(c.guest[j])) << c.name << " vertex " << j;
            EXPECT_EQ(fx.vertex(j, 0)[1], c.guest[j] + 0.5f) << c.name;
            EXPECT_EQ(fx.vertex(j, 0)[3], 1.0f) << c.name;
            EXPECT_EQ(fx.vertex(j, 1)[0], 7.0f) << c.name;
            EXPECT_EQ(fx.vertex(j, 15)[3], 1.0f) << c.name;
        }
    }
}

// Ranges that repeat or overlap fetch each guest vertex once, so they may name more vertices in total than
// the ring has records for and still fit: 1200 points over 600 guest vertices in a 256 KiB ring (1024 records).
TEST(VertexFetch, RepeatedRangesBeyondTheRecordCountFit) {
    struct Case { const char* name; std::vector<ArrayRange> ranges; uint32_t count; };
    const Case cases[] = {
        {"one range twice", {{0, 600}, {0, 600}}, 600},
        {"overlapping ranges", {{100, 500}, {50, 500}, {0, 500}}, 600},
    };
    for (const Case& c : cases) {
        Fixture fx(256 * 1024);
        fx.attribute(0, 2, 1, 4, 0x40000);
        fx.shadow->primitive = 1, fx.shadow->array_ranges = c.ranges;
        ASSERT_TRUE(fx.fetch()) << c.name;
        EXPECT_EQ(fx.out.vertex_count, c.count) << c.name;
        std::vector<uint32_t> expected;
        for (const ArrayRange& r : c.ranges)
            for (uint32_t i = 0; i < r.count; ++i) expected.push_back(r.first + i);
        EXPECT_EQ(fx.indices(), expected) << c.name;
    }
}

// The vertex fetch reads by physical address: a vertex buffer whose kernel view the game made no-access
// is read as before.
TEST(VertexFetch, VerticesOnAPageTheGameMadeNoAccessInItsKernelView) {
    uint8_t* ram = phys();
    const float xyz[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    std::memcpy(ram + 0x30000, xyz, sizeof xyz);
    Fixture fx;
    fx.attribute(0, 2, 3, 12, 0x30000);
    fx.shadow->array_ranges = {{0, 3}};
    zr4rt::mem::map(zr4rt::mem::kRamView + 0x30000, 0x30000, 4096, zr4rt::mem::kProtNone);
    const bool fetched = fx.fetch();
    zr4rt::mem::map(zr4rt::mem::kRamView + 0x30000, 0x30000, 4096, zr4rt::mem::kProtReadWrite);
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fx.out.vertex_count, 3u);
    EXPECT_EQ(fx.vertex(2, 0)[0], 7.0f);
    EXPECT_EQ(fx.vertex(2, 0)[2], 9.0f);
}

// An inline stream: packed attributes in attribute order, an attribute of size 0 taking no bytes, and
// trailing words that do not make a whole vertex ignored.
TEST(VertexFetch, InlineStream) {
    Fixture fx;
    fx.attribute(0, 2, 3, 0);   // position: 12 bytes
    fx.attribute(2, 2, 0, 0);   // size 0: not supplied
    fx.attribute(3, 0, 4, 0);   // colour: 4 bytes
    fx.shadow->vertex_attributes[2][1] = 3.0f;
    fx.shadow->primitive = 5;
    for (uint32_t v = 0; v < 3; ++v) {
        const float pos[3] = {float(v), float(10 * v), 0.25f};
        uint32_t words[3];
        std::memcpy(words, pos, 12);
        fx.shadow->inline_words.insert(fx.shadow->inline_words.end(), words, words + 3);
        fx.shadow->inline_words.push_back(0x80FF0000u + v);  // alpha 0x80, red 0xFF, blue v
    }
    fx.shadow->inline_words.insert(fx.shadow->inline_words.end(), {1, 2, 3});  // three trailing words
    ASSERT_TRUE(fx.fetch());
    EXPECT_EQ(fx.out.topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    EXPECT_EQ(fx.out.vertex_count, 3u);
    EXPECT_EQ(fx.indices(), (V{0, 1, 2}));
    for (uint32_t v = 0; v < 3; ++v) {
        EXPECT_EQ(fx.vertex(v, 0)[1], float(10 * v));
        EXPECT_EQ(fx.vertex(v, 0)[2], 0.25f);
        EXPECT_EQ(fx.vertex(v, 2)[1], 3.0f);
        EXPECT_FLOAT_EQ(fx.vertex(v, 3)[0], 1.0f);      // red
        EXPECT_FLOAT_EQ(fx.vertex(v, 3)[2], v / 255.f);  // blue
        EXPECT_FLOAT_EQ(fx.vertex(v, 3)[3], 128 / 255.f);
    }
}

// Every way to "no vertices": the draw is refused, counted, and the ring's used bytes stay as they were.
TEST(VertexFetch, NoVertices) {
    struct Case { const char* name; void (*set)(Fixture&); bool ok; };
    const Case cases[] = {
        {"attribute ends exactly at the end of RAM", [](Fixture& f) {
             f.attribute(0, 2, 4, 16, kRam - 48), f.shadow->indices = {0, 1, 2};
         }, true},
        {"one byte past the end of RAM", [](Fixture& f) {
             f.attribute(0, 2, 4, 16, kRam - 47), f.shadow->indices = {0, 1, 2};
         }, false},
        {"beyond RAM but below 128 MiB", [](Fixture& f) {
             f.attribute(0, 4, 4, 4, 0x4000000), f.shadow->indices = {0, 1, 2};
         }, false},
        {"stride x index wraps 32 bits onto RAM", [](Fixture& f) {
             f.attribute(0, 2, 1, 256, 0), f.shadow->indices = {0x1000000, 0x1000001, 0x1000002};
         }, false},
        {"offset bits 28-31 ignored", [](Fixture& f) {
             f.attribute(0, 2, 1, 4, 0xF0000000u), f.shadow->indices = {0, 1, 2};
         }, true},
        {"inline draw without a supplied attribute", [](Fixture& f) {
             f.shadow->inline_words = {1, 2, 3, 4, 5, 6};
         }, false},
        {"empty primitive", [](Fixture& f) {
             f.attribute(0, 2, 1, 4, 0), f.shadow->indices = {0, 1};
         }, false},
        {"unknown primitive", [](Fixture& f) {
             f.attribute(0, 2, 1, 4, 0), f.shadow->indices = {0, 1, 2}, f.shadow->primitive = 12;
         }, false},
        {"no vertex source", [](Fixture& f) { f.attribute(0, 2, 1, 4, 0); }, false},
        {"huge range count", [](Fixture& f) {
             f.attribute(0, 2, 1, 4, 0), f.shadow->array_ranges = {{0, 0xFFFFFFFFu}};
         }, false},
        {"range past index 2^32", [](Fixture& f) {
             f.attribute(0, 2, 1, 0, 0), f.shadow->array_ranges = {{0xFFFFFFFEu, 3}};
         }, false},
        {"unsupported type still draws", [](Fixture& f) {
             f.attribute(0, 3, 4, 16, 0), f.shadow->indices = {0, 1, 2};
         }, true},
    };
    for (const Case& c : cases) {
        Fixture fx;
        fx.ring.used = 32;
        c.set(fx);
        const uint64_t before = no_vertices_count();
        EXPECT_EQ(fx.fetch(), c.ok) << c.name;
        EXPECT_EQ(no_vertices_count() - before, c.ok ? 0u : 1u) << c.name;
        if (!c.ok) EXPECT_EQ(fx.ring.used, 32u) << c.name;
    }
}

// The ring: blocks start on 16 bytes; a draw that would leave less than 64 KiB of headroom flushes first
// and lands at 0; one that cannot fit even an empty ring is refused.
TEST(VertexFetch, RingSpace) {
    Fixture fx(256 * 1024);
    fx.attribute(0, 2, 1, 4, 0);
    fx.shadow->indices = {0, 1, 2};
    fx.ring.used = 5;
    Fixture::flushes = 0;
    ASSERT_TRUE(fx.fetch());
    EXPECT_EQ(fx.out.vertex_offset, 16u);
    EXPECT_EQ(Fixture::flushes, 0);
    // 3 x 256 + 12 bytes + 64 KiB headroom do not fit behind 200000 used bytes of 262144.
    fx.ring.used = 200000;
    ASSERT_TRUE(fx.fetch());
    EXPECT_EQ(Fixture::flushes, 1);
    EXPECT_EQ(fx.out.vertex_offset, 0u);
    EXPECT_EQ(fx.ring.used, 3 * 256 + 12u);
    // 1024 vertices (256 KiB) never fit.
    fx.shadow->array_ranges = {{0, 1024}}, fx.shadow->indices.clear();
    fx.ring.used = 0;
    EXPECT_FALSE(fx.fetch());
    EXPECT_EQ(fx.ring.used, 0u);
    // No host pointer: refused.
    fx.shadow->array_ranges = {{0, 3}}, fx.ring.mapped = nullptr;
    EXPECT_FALSE(fx.fetch());
}
