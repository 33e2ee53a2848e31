// Vertex fetch and primitive assembly. Everything read here is guest data (method words, indices, ranges,
// inline words, vertex arrays): every read is checked against the inline words or the guest RAM before it
// happens, addresses are formed in 64 bits, and any failure refuses the draw as "no vertices".
#include "render/vertex_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"

namespace zr4rt::gpu::render {

namespace {

struct Attribute {
    uint32_t type, size, stride, offset;
    uint32_t inline_offset, inline_bytes;
};

// Scratch lists that live as long as the thread: cleared between draws, they allocate only when they grow.
thread_local std::vector<uint32_t> t_fetched;
thread_local std::vector<uint32_t> t_positions;

std::atomic<uint64_t> g_no_vertices{0};

inline float sign_extend(uint32_t v, unsigned bits) {
    const int32_t s = int32_t(v << (32 - bits)) >> (32 - bits);
    return float(s);
}

bool no_vertices(const MethodShadow& shadow) {
    const uint64_t count = g_no_vertices.fetch_add(1) + 1;
    if (count <= 6) {
        std::string attrs;
        char part[48];
        for (uint32_t a = 0; a < kAttributeCount; ++a) {
            const uint32_t format = shadow.method(0x1760 + 4 * a);
            if (!((format >> 4) & 0xF)) continue;
            snprintf(part, sizeof part, " a%u=%x@%08x", a, format, shadow.method(0x1720 + 4 * a));
            attrs += part;
        }
        log("gpu: no vertices: prim %u, %zu indices, %zu ranges, %zu inline dwords;%s", shadow.primitive,
            shadow.indices.size(), shadow.array_ranges.size(), shadow.inline_words.size(), attrs.c_str());
    }
    return false;
}

}  // namespace

uint64_t no_vertices_count() { return g_no_vertices.load(); }

VkPrimitiveTopology assemble_primitive(uint32_t code, size_t n, std::vector<uint32_t>& p) {
    p.clear();
    const uint32_t m = uint32_t(std::min<size_t>(n, UINT32_MAX));
    switch (code) {
    case 1:
        p.reserve(m);
        for (uint32_t i = 0; i < m; ++i) p.push_back(i);
        return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case 2:
        for (uint32_t i = 1; i < m; i += 2) p.insert(p.end(), {i - 1, i});
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case 3:
    case 4:
        for (uint32_t i = 1; i < m; ++i) p.insert(p.end(), {i - 1, i});
        if (code == 3 && m > 2) p.insert(p.end(), {m - 1, 0});
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case 5:
        for (uint32_t i = 2; i < m; i += 3) p.insert(p.end(), {i - 2, i - 1, i});
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case 6:
        // Odd triangles swap their first two corners so every triangle keeps the strip's winding.
        for (uint32_t k = 0; k + 2 < m; ++k) {
            if (k & 1) p.insert(p.end(), {k + 1, k, k + 2});
            else p.insert(p.end(), {k, k + 1, k + 2});
        }
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case 7:
    case 10:
        for (uint32_t i = 2; i < m; ++i) p.insert(p.end(), {0, i - 1, i});
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case 8:
        for (uint32_t i = 3; i < m; i += 4) p.insert(p.end(), {i - 3, i - 2, i - 1, i - 3, i - 1, i});
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case 9:
        for (uint32_t i = 3; i < m; i += 2) p.insert(p.end(), {i - 3, i - 2, i, i - 3, i, i - 1});
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    default:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    }
}

uint32_t inline_attribute_bytes(uint32_t type, uint32_t size) {
    switch (type) {
    case 0:
    case 4: return (size + 3) & ~3u;
    case 1:
    case 5: return (2 * size + 3) & ~3u;
    case 6: return 4;
    default: return 4 * size;  // f32 and the types the console does not use
    }
}

uint32_t attribute_read_bytes(uint32_t type, uint32_t size) {
    const uint32_t k = std::min(size, 4u);
    switch (type) {
    case 0:
    case 4: return k;
    case 1:
    case 5: return 2 * k;
    case 2: return 4 * k;
    case 6: return 4;
    default: return 0;
    }
}

bool convert_attribute(uint32_t type, uint32_t size, const uint8_t* d, float out[4]) {
    out[0] = out[1] = out[2] = 0.0f, out[3] = 1.0f;
    const uint32_t k = std::min(size, 4u);
    switch (type) {
    case 0:
        if (size == 4) {
            // The console's colour order: blue, green, red, alpha in memory.
            out[0] = d[2] / 255.0f, out[1] = d[1] / 255.0f, out[2] = d[0] / 255.0f, out[3] = d[3] / 255.0f;
            return true;
        }
        [[fallthrough]];
    case 4:
        for (uint32_t i = 0; i < k; ++i) out[i] = d[i] / 255.0f;
        return true;
    case 1:
    case 5:
        for (uint32_t i = 0; i < k; ++i) {
            int16_t v;
            std::memcpy(&v, d + 2 * i, 2);
            out[i] = type == 5 ? float(v) : std::max(-1.0f, v / 32767.0f);
        }
        return true;
    case 2:
        std::memcpy(out, d, 4 * k);
        return true;
    case 6: {
        uint32_t w;
        std::memcpy(&w, d, 4);
        out[0] = sign_extend(w & 0x7FF, 11) / 1023.0f;
        out[1] = sign_extend((w >> 11) & 0x7FF, 11) / 1023.0f;
        out[2] = sign_extend(w >> 22, 10) / 511.0f;
        return true;
    }
    default:
        return false;
    }
}

bool fetch_vertices(const MethodShadow& shadow, BufferRecord& ring, void (*flush)(BufferRecord&), VertexBlocks& out) {
    // 1. The attribute table.
    Attribute attrs[kAttributeCount];
    uint32_t inline_vertex = 0;
    for (uint32_t a = 0; a < kAttributeCount; ++a) {
        const uint32_t format = shadow.method(0x1760 + 4 * a);
        Attribute& at = attrs[a];
        at.type = format & 0xF, at.size = (format >> 4) & 0xF, at.stride = format >> 8;
        at.offset = shadow.method(0x1720 + 4 * a) & 0x0FFFFFFF;
        at.inline_offset = inline_vertex;
        at.inline_bytes = at.size ? inline_attribute_bytes(at.type, at.size) : 0;
        inline_vertex += at.inline_bytes;
    }

    // 2. The fetched index list.
    std::vector<uint32_t>& fetched = t_fetched;
    fetched.clear();
    bool sequential = true;
    const bool from_inline = !shadow.inline_words.empty();
    // No draw can hold more vertices than the ring has records for; a larger list is refused before it is
    // built, so guest range counts cannot make the host allocate without bound.
    const uint64_t most = ring.size / kVertexRecordBytes;
    if (from_inline) {
        if (inline_vertex == 0) return no_vertices(shadow);
        const uint64_t n = uint64_t(shadow.inline_words.size()) * 4 / inline_vertex;
        if (n > most) return no_vertices(shadow);
        fetched.resize(n);
        for (uint32_t i = 0; i < n; ++i) fetched[i] = i;
    } else if (!shadow.indices.empty()) {
        fetched = shadow.indices;
        sequential = false;
    } else {
        // Ranges that overlap or repeat fetch each guest vertex once (their span), so only a sequential list
        // is held to the record count; any list is still held to what the ring can take as 4-byte indices.
        const uint64_t most_indices = ring.size / 4;
        uint64_t total = 0, next = 0;
        for (size_t r = 0; r < shadow.array_ranges.size(); ++r) {
            const ArrayRange& range = shadow.array_ranges[r];
            total += range.count;
            if (total > most_indices || uint64_t(range.first) + range.count > (uint64_t(1) << 32))
                return no_vertices(shadow);
            if (r && range.first != next) sequential = false;
            next = uint64_t(range.first) + range.count;
        }
        if (sequential && total > most) return no_vertices(shadow);
        fetched.reserve(total);
        for (const ArrayRange& range : shadow.array_ranges)
            for (uint32_t i = 0; i < range.count; ++i) fetched.push_back(range.first + i);
    }

    // 3. Primitive conversion.
    std::vector<uint32_t>& positions = t_positions;
    const size_t n = fetched.size();
    const VkPrimitiveTopology topology = assemble_primitive(shadow.primitive, n, positions);
    if (positions.empty()) return no_vertices(shadow);

    // 4. The fetch span.
    uint64_t base = 0, vertex_count = n;
    bool contiguous = true;
    if (sequential) {
        base = fetched[0];
    } else {
        const auto [lo, hi] = std::minmax_element(fetched.begin(), fetched.end());
        const uint64_t span = uint64_t(*hi) - *lo + 1;
        if (span <= std::max<uint64_t>(64, 2 * uint64_t(n))) base = *lo, vertex_count = span;
        else contiguous = false;
    }

    // 5. Ring space.
    const uint64_t vertex_bytes = vertex_count * kVertexRecordBytes, index_bytes = 4 * uint64_t(positions.size());
    if (ring.used + vertex_bytes + index_bytes + kVertexRingHeadroom > ring.size) flush(ring);
    const uint64_t voff = (ring.used + 15) & ~uint64_t(15);
    const uint64_t ioff = voff + vertex_bytes;
    if (voff + vertex_bytes > ring.size || !ring.mapped || ioff + index_bytes > ring.size) {
        log_once("vertex ring full this frame");
        return no_vertices(shadow);
    }

    // 6. Vertices.
    const uint64_t ram = mem::ram_size();
    const uint8_t* inline_bytes = reinterpret_cast<const uint8_t*>(shadow.inline_words.data());
    const uint64_t inline_end = uint64_t(shadow.inline_words.size()) * 4;
    // Through the physical mirror: the game may have made its kernel view of a vertex buffer page no-access.
    const uint8_t* phys = zr4_mem ? zr4_mem + mem::kRamMirror : nullptr;
    bool unsupported = false;
    for (uint64_t j = 0; j < vertex_count; ++j) {
        const uint64_t index = contiguous ? base + j : fetched[j];
        float* record = reinterpret_cast<float*>(ring.mapped + voff + j * kVertexRecordBytes);
        for (uint32_t a = 0; a < kAttributeCount; ++a) {
            const Attribute& at = attrs[a];
            float* v = record + 4 * a;
            if (!at.size) {
                std::memcpy(v, shadow.vertex_attributes[a], 16);
                continue;
            }
            const uint8_t* data;
            if (from_inline) {
                const uint64_t pos = index * inline_vertex + at.inline_offset;
                if (pos + at.inline_bytes > inline_end) return no_vertices(shadow);
                data = inline_bytes + pos;
            } else {
                // Only the RAM is backed behind the physical view: a read past its end would fault.
                const uint64_t address = uint64_t(at.stride) * index + at.offset;
                if (!phys || address + attribute_read_bytes(at.type, at.size) > ram) return no_vertices(shadow);
                data = phys + address;
            }
            if (!convert_attribute(at.type, at.size, data, v)) unsupported = true;
        }
    }
    if (unsupported) log_once("vertex attribute type not supported");

    // 7. Indices.
    uint32_t* indices = reinterpret_cast<uint32_t*>(ring.mapped + ioff);
    if (contiguous) {
        const uint32_t b = uint32_t(base);
        for (size_t i = 0; i < positions.size(); ++i) indices[i] = fetched[positions[i]] - b;
    } else {
        std::memcpy(indices, positions.data(), index_bytes);
    }
    ring.used = ioff + index_bytes;

    out.topology = topology;
    out.index_count = uint32_t(positions.size());
    out.vertex_offset = voff;
    out.index_offset = ioff;
    out.vertex_count = uint32_t(vertex_count);
    return true;
}

bool fetch_vertices(const MethodShadow& shadow, VertexBlocks& out) {
    return fetch_vertices(shadow, renderer().vertex_ring, [](BufferRecord&) { flush_mid_frame(); }, out);
}

}  // namespace zr4rt::gpu::render
