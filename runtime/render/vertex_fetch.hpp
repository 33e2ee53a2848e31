// Vertex fetch and primitive assembly for a draw: the guest's vertices (inline stream, index list or index
// ranges) are read from guest memory or the inline words, every attribute becomes four floats in one
// 256-byte record per vertex in the vertex ring, and the guest's primitive becomes a point, line or
// triangle list of 32-bit indices placed right behind the vertices. One vertex layout and three topologies
// then serve every guest draw.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/renderer.hpp"
#include "zr4rt/gpu_shadow.hpp"

namespace zr4rt::gpu::render {

inline constexpr uint32_t kVertexRecordBytes = 256;  // 16 attributes of four f32
inline constexpr uint64_t kVertexRingHeadroom = 65536;

// Where a draw's vertices and indices landed in the ring.
struct VertexBlocks {
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    uint32_t index_count = 0;
    uint64_t vertex_offset = 0;
    uint64_t index_offset = 0;
    uint32_t vertex_count = 0;
};

// Turns the guest primitive `code` over n fetched vertices into positions of a list topology (appended to
// `positions`, which is cleared first). An unknown code gives a triangle list with nothing in it.
VkPrimitiveTopology assemble_primitive(uint32_t code, size_t n, std::vector<uint32_t>& positions);

// Bytes one attribute of this type and size takes in the inline vertex stream.
uint32_t inline_attribute_bytes(uint32_t type, uint32_t size);
// Bytes the conversion of one attribute reads.
uint32_t attribute_read_bytes(uint32_t type, uint32_t size);
// Converts one attribute from `data` (at least attribute_read_bytes long) into (x, y, z, w); false when
// the type is not one the console's vertex arrays use (the value then stays (0, 0, 0, 1)).
bool convert_attribute(uint32_t type, uint32_t size, const uint8_t* data, float out[4]);

// Fills the vertex and index blocks of the shadow's open block into `ring`, calling `flush` (which must
// empty the ring) when the blocks and the headroom would not fit. False means "no vertices": the draw is
// skipped; the event is counted and the first few are logged.
bool fetch_vertices(const MethodShadow& shadow, BufferRecord& ring, void (*flush)(BufferRecord&), VertexBlocks& out);
// The same into the renderer's vertex ring, flushing the frame half-way when it is full.
bool fetch_vertices(const MethodShadow& shadow, VertexBlocks& out);
// How many draws had no vertices in this process.
uint64_t no_vertices_count();

}  // namespace zr4rt::gpu::render
