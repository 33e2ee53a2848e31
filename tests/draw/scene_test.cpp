// Draws end to end: scenes written as push-buffer words into guest RAM, parsed by the real front end,
// drawn by the renderer with translated shaders on lavapipe under a private Xvfb (validation layer with
// synchronisation checks on: any message fails the test), captured by the frame capture as PPM files, and
// compared with the CPU model of the same scene (exact or within one step per channel). Scenes the model
// does not cover (fog, general combiners) are compared with reviewed pictures kept in golden/.
// Visibility reports are read back from guest memory after the frame has been finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../display/xvfb.hpp"
#include "front_end.hpp"
#include "gpu/frontend.hpp"
#include "render/renderer.hpp"
#include "scene_builder.hpp"
#include "scene_model.hpp"
#include "test_files.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4test/kernel_world.hpp"

namespace fs = std::filesystem;
namespace gpu = zr4rt::gpu;
using namespace zr4test::scene;
using zr4rt::gpu::render::Renderer;
using zr4rt::gpu::render::renderer;

namespace {

constexpr uint32_t kDepthMax = 16777215;  // 24-bit depth units

// One process-wide world: guest memory, a private X server with a window on lavapipe, and the front end
// parsing from a buffer in guest RAM.
class World : public zr4test::FrontEndWorld {
public:
    static World& get() {
        static World* w = new World;
        return *w;
    }
    static constexpr uint32_t kBytes = 8u << 20;

private:
    World() : FrontEndWorld("1024x768x24") { start(kBytes, 640, 480); }
};

// Guest RAM for vertices, textures and reports: physical offsets.
uint32_t put_words(const std::vector<uint32_t>& words, uint32_t align = 64) {
    const uint32_t a = kworld::galloc(uint32_t(words.size() * 4), align);
    std::memcpy(zr4_mem + a, words.data(), words.size() * 4);
    return a - zr4rt::mem::kRamView;
}
uint32_t put_vertices(const std::vector<Vertex>& v) {
    std::vector<uint32_t> w(v.size() * kVertexWords);
    for (size_t i = 0; i < v.size(); ++i) vertex_words(v[i], &w[i * kVertexWords]);
    return put_words(w);
}
uint32_t put_texture(const Texture& t) { return put_words(t.argb, 256); }
uint32_t* guest(uint32_t physical) { return reinterpret_cast<uint32_t*>(zr4_mem + zr4rt::mem::kRamView + physical); }

Texture random_texture(uint32_t w, uint32_t h, uint32_t seed, bool opaque = true) {
    std::mt19937 rng(seed);
    Texture t{w, h, std::vector<uint32_t>(size_t(w) * h)};
    for (uint32_t& texel : t.argb) texel = opaque ? (rng() | 0xFF000000u) : rng();
    return t;
}

Point P(const Vertex& v) { return {v.x, v.y}; }

class Scenes : public zr4test::FrontEndTest<World> {
protected:
    static Scene next() { return Scene(World::get().end); }
    // Writes the words at the end of the buffer and moves PUT past them: the parser runs them at once.
    static void run(const Scene& scene) {
        World& w = World::get();
        const zr4test::PushBuffer& pb = scene.words();
        ASSERT_LT(pb.here() - w.buffer, World::kBytes) << "push buffer space used up";
        w.end = zr4test::run_words(pb);
    }
    // The surface, the program and flat pixels: what every scene starts from.
    static Scene start(uint32_t offset, uint32_t w, uint32_t h, uint32_t background, uint32_t zeta = 0,
                       bool depth16 = false) {
        Scene s = next();
        s.surface(offset, w, h, zeta, depth16).pass_through_program().flat_pixels().no_texture(0).inline_layout();
        s.clear(background, 0, w - 1, 0, h - 1);
        if (zeta != 0) s.clear_depth(depth16 ? 0xFFFFu : 0xFFFFFF00u, 0, w - 1, 0, h - 1);
        return s;
    }
    Picture capture(uint64_t frame) const { return read_ppm(capture_path(frame)); }
    // The capture of `frame` against the model; on a difference both pictures are kept for review.
    void expect_picture(uint64_t frame, const Model& model, const std::string& name, int tolerance = 1) const {
        const Picture got = capture(frame), want = model.picture();
        std::string why;
        const uint64_t n = differing_pixels(got, want, tolerance, &why);
        EXPECT_EQ(n, 0u) << name << ": " << why;
        if (n != 0) keep(name, got, want);
    }
    static void keep(const std::string& name, const Picture& got, const Picture& want) {
        const char* dir = std::getenv("ZR4_TEST_OUTPUT_DIR");
        const fs::path base = dir != nullptr ? fs::path(dir) : fs::temp_directory_path();
        fs::create_directories(base);
        write_ppm(base / (name + ".got.ppm"), got);
        write_ppm(base / (name + ".want.ppm"), want);
        std::fprintf(stderr, "pictures kept in %s/%s.{got,want}.ppm\n", base.c_str(), name.c_str());
    }
    static uint64_t skipped() { return renderer().skipped_draws; }

};

}  // namespace

// ---- The model alone: the fill rule on shared edges ----

// Tilings whose inner edges pass through pixel centres: with the top-left rule every centre in the tiled
// area is covered exactly once, however the area is cut, and the area's own top and left edges keep their
// centres while its bottom and right edges lose them.
TEST(SceneModel, SharedEdgesCoverEveryPixelOnce) {
    const double x0 = 2.5, y0 = 3.5, x1 = 14.5, y1 = 11.5;
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        // A grid of cells with random half-pixel cut lines; each cell split along a random diagonal.
        std::vector<double> xs{x0, x1}, ys{y0, y1};
        for (int i = 0; i < 3; ++i) xs.push_back(x0 + 1 + double(rng() % 11)), ys.push_back(y0 + 1 + double(rng() % 7));
        std::sort(xs.begin(), xs.end());
        std::sort(ys.begin(), ys.end());
        std::vector<int> count(16 * 16, 0);
        for (size_t i = 0; i + 1 < xs.size(); ++i)
            for (size_t j = 0; j + 1 < ys.size(); ++j) {
                const Point a{xs[i], ys[j]}, b{xs[i + 1], ys[j]}, c{xs[i + 1], ys[j + 1]}, d{xs[i], ys[j + 1]};
                const bool other = rng() & 1;
                for (int py = 0; py < 16; ++py)
                    for (int px = 0; px < 16; ++px) {
                        const double cx = px + 0.5, cy = py + 0.5;
                        count[py * 16 + px] += other ? covers(a, b, c, cx, cy) + covers(a, c, d, cx, cy)
                                                     : covers(a, b, d, cx, cy) + covers(b, c, d, cx, cy);
                    }
            }
        for (int py = 0; py < 16; ++py)
            for (int px = 0; px < 16; ++px) {
                const double cx = px + 0.5, cy = py + 0.5;
                const bool in = cx >= x0 && cx < x1 && cy >= y0 && cy < y1;
                ASSERT_EQ(count[py * 16 + px], in ? 1 : 0) << "round " << round << " at " << px << "," << py;
            }
    }
    // A fan around a centre on a pixel centre: every spoke is shared.
    const Point c{8.5, 8.5};
    const Point ring[6] = {{8.5, 2.5}, {13.5, 5.5}, {13.5, 11.5}, {8.5, 14.5}, {3.5, 11.5}, {3.5, 5.5}};
    int on_centre = 0;
    for (int i = 0; i < 6; ++i) on_centre += covers(c, ring[i], ring[(i + 1) % 6], 8.5, 8.5);
    EXPECT_EQ(on_centre, 1);
    // Either winding covers the same pixels.
    EXPECT_EQ(covers({2.5, 2.5}, {6.5, 2.5}, {2.5, 6.5}, 2.5, 2.5), covers({2.5, 2.5}, {2.5, 6.5}, {6.5, 2.5}, 2.5, 2.5));
    EXPECT_TRUE(covers({2.5, 2.5}, {6.5, 2.5}, {2.5, 6.5}, 2.5, 2.5));   // top-left corner
    EXPECT_FALSE(covers({2.5, 6.5}, {6.5, 6.5}, {6.5, 2.5}, 6.5, 6.5));  // bottom-right corner
}

TEST(SceneModel, PpmRoundTripAndDifferences) {
    zr4test::ScratchDir dir;
    Model m(3, 2, 0xFF102030);
    m.clear(0xFFA0B0C0, 1, 1, 0, 0);
    const Picture p = m.picture();
    ASSERT_TRUE(write_ppm(dir / "p.ppm", p));
    EXPECT_EQ(zr4test::read_text(dir / "p.ppm").substr(0, 11), "P6\n3 2\n255\n");
    const Picture back = read_ppm(dir / "p.ppm");
    EXPECT_EQ(back.rgb, p.rgb);
    EXPECT_EQ(back.at(1, 0), 0xA0B0C0u);
    Picture off = p;
    off.rgb[3] += 1;  // pixel (1,0) red within 1
    EXPECT_EQ(differing_pixels(off, p, 1, nullptr), 0u);
    off.rgb[3] += 1;
    std::string why;
    EXPECT_EQ(differing_pixels(off, p, 1, &why), 1u);
    EXPECT_NE(why.find("(1,0)"), std::string::npos) << why;
    EXPECT_GT(differing_pixels(Picture{}, p, 1, nullptr), 0u);
    EXPECT_FALSE(read_ppm(dir / "missing.ppm").ok());
}

// ---- Scenes against the model ----

// Every primitive that fills: each shape is cut into triangles whose shared edges run through pixel
// centres, drawn with additive blending, so a centre covered twice or missed shows.
TEST_F(Scenes, FilledPrimitivesFollowTheFillRule) {
    const uint64_t frame = renderer().frame;
    const uint32_t grey = 0xFF404040;
    Model model(64, 48, 0xFF000000);
    Paint add;
    add.argb = grey;
    add.blend = Blend::add;
    Scene s = start(0x00100000, 64, 48, 0xFF000000);
    s.blend(BlendMode::add);
    auto v = [&](float x, float y) { return Vertex{x, y, 0, grey}; };
    // Triangles: a square cut along its diagonal, and a slanted pair sharing a long edge.
    s.draw_inline(kTriangles, {v(2.5, 2.5), v(12.5, 2.5), v(12.5, 12.5), v(2.5, 2.5), v(12.5, 12.5), v(2.5, 12.5),
                               v(2.5, 34.5), v(30.5, 36.5), v(10.5, 45.5), v(30.5, 36.5), v(10.5, 45.5), v(31.5, 44.5)});
    model.rect(2.5, 2.5, 12.5, 12.5, add);
    model.triangle({2.5, 34.5}, {30.5, 36.5}, {10.5, 45.5}, add);
    model.triangle({30.5, 36.5}, {31.5, 44.5}, {10.5, 45.5}, add);
    // A strip over a band.
    s.draw_inline(kTriangleStrip, {v(16.5, 2.5), v(16.5, 10.5), v(19.5, 2.5), v(19.5, 10.5), v(22.5, 2.5),
                                   v(22.5, 10.5), v(25.5, 2.5), v(25.5, 10.5)});
    model.rect(16.5, 2.5, 25.5, 10.5, add);
    // A fan closing a hexagon around a pixel centre.
    const std::vector<Vertex> ring = {v(36.5, 2.5), v(41.5, 5.5), v(41.5, 11.5), v(36.5, 14.5), v(31.5, 11.5),
                                      v(31.5, 5.5)};
    std::vector<Vertex> fan = {v(36.5, 8.5)};
    fan.insert(fan.end(), ring.begin(), ring.end());
    fan.push_back(ring[0]);
    s.draw_inline(kTriangleFan, fan);
    for (size_t i = 0; i < ring.size(); ++i) model.triangle({36.5, 8.5}, P(ring[i]), P(ring[(i + 1) % ring.size()]), add);
    // Four quads in a 2 x 2 block.
    std::vector<Vertex> quads;
    for (float qy : {16.5f, 22.5f})
        for (float qx : {2.5f, 8.5f})
            for (const Vertex& c : rect_vertices(qx, qy, qx + 6, qy + 6, 0, grey)) quads.push_back(c);
    s.draw_inline(kQuads, quads);
    model.rect(2.5, 16.5, 14.5, 28.5, add);
    // A quad strip.
    s.draw_inline(kQuadStrip, {v(18.5, 16.5), v(18.5, 26.5), v(23.5, 16.5), v(23.5, 26.5), v(28.5, 16.5), v(28.5, 26.5)});
    model.rect(18.5, 16.5, 28.5, 26.5, add);
    // A convex polygon with slanted edges.
    const std::vector<Vertex> polygon = {v(40.5, 16.5), v(60.5, 20.5), v(58.5, 30.5), v(44.5, 33.5), v(35.5, 24.5)};
    s.draw_inline(kPolygon, polygon);
    for (size_t i = 1; i + 1 < polygon.size(); ++i) model.triangle(P(polygon[0]), P(polygon[i]), P(polygon[i + 1]), add);
    run(s.flip());
    expect_picture(frame, model, "fill_rule", 0);
}

// Overlapping rectangles at several depths drawn out of order: the nearest wins under "less"; "less or
// equal" redraws an equal depth; with the test off a rectangle covers everything; a depth clear of a
// part lets a far rectangle through there. With 24-bit and with 16-bit depth.
TEST_F(Scenes, DepthOrder) {
    for (bool depth16 : {false, true}) {
        SCOPED_TRACE(depth16 ? "16-bit depth" : "24-bit depth");
        const float depth_max = depth16 ? 65535.0f : float(kDepthMax);
        const uint64_t frame = renderer().frame;
        Model model(64, 48, 0xFF101010);
        Scene s = start(0x00200000, 64, 48, 0xFF101010, depth16 ? 0x00240000 : 0x00280000, depth16);
        s.depth(true, 1, true);
        struct R { float x0, y0, x1, y1, z; uint32_t argb; uint32_t func; bool test; };
        const R rects[] = {
            {10, 8, 40, 30, 0.5f, 0xFF00FF00, 1, true},    // middle
            {4, 4, 30, 20, 0.75f, 0xFFFF0000, 1, true},    // behind the middle one
            {20, 16, 56, 40, 0.25f, 0xFF0000FF, 1, true},  // in front of both
            {16, 12, 24, 22, 0.5f, 0xFFFFFF00, 3, true},   // equal to the middle one: passes under "less or equal"
            {30, 2, 36, 46, 0.5f, 0xFFFF00FF, 1, true},    // equal again under "less": only where the far one was
            {50, 2, 62, 10, 0.9f, 0xFF00FFFF, 1, false},   // no test: always drawn
        };
        for (const R& r : rects) {
            s.depth(r.test, r.func, true);
            s.draw_inline(kQuads, rect_vertices(r.x0, r.y0, r.x1, r.y1, r.z * depth_max, r.argb));
            Paint p;
            p.argb = r.argb;
            p.z = r.z;
            p.depth_test = r.test;
            p.depth_func = Compare(r.func);
            p.depth_write = true;
            model.rect(r.x0, r.y0, r.x1, r.y1, p);
        }
        s.clear_depth(depth16 ? 0xFFFFu : 0xFFFFFF00u, 40, 47, 20, 27);
        model.clear_depth(1.0, 40, 47, 20, 27);
        s.depth(true, 1, true).draw_inline(kQuads, rect_vertices(36, 18, 52, 32, 0.8f * depth_max, 0xFF808080));
        Paint far;
        far.argb = 0xFF808080;
        far.z = 0.8;
        far.depth_test = far.depth_write = true;
        model.rect(36, 18, 52, 32, far);
        run(s.flip());
        expect_picture(frame, model, depth16 ? "depth_order16" : "depth_order24", 0);
    }
}

// Alpha, additive and blend-colour blending over a background and over each other, a colour write mask,
// and a window clip that keeps a full-surface rectangle to part of the target.
TEST_F(Scenes, BlendingAndScissor) {
    const uint64_t frame = renderer().frame;
    Model model(64, 48, 0xFF204060);
    Scene s = start(0x00300000, 64, 48, 0xFF204060);
    Paint p;
    s.blend(BlendMode::alpha);
    p.blend = Blend::alpha;
    for (auto [x0, y0, argb] : {std::tuple{4.f, 4.f, 0x80FF0000u}, {14.f, 10.f, 0x4000FF00u}, {24.f, 16.f, 0xC00000FFu}}) {
        s.draw_inline(kQuads, rect_vertices(x0, y0, x0 + 20, y0 + 16, 0, argb));
        p.argb = argb;
        model.rect(x0, y0, x0 + 20, y0 + 16, p);
    }
    s.blend(BlendMode::add);
    p.blend = Blend::add;
    s.draw_inline(kQuads, rect_vertices(40, 30, 60, 44, 0, 0xFF303030));
    p.argb = 0xFF303030;
    model.rect(40, 30, 60, 44, p);
    // The blend colour as the factor, and a write mask of red and alpha only.
    s.blend(BlendMode::constant).blend_colour(0x40C08020);
    s.draw_inline(kQuads, rect_vertices(2, 30, 22, 46, 0, 0xFFFFFFFF));
    p.argb = 0xFFFFFFFF;
    p.blend = Blend::constant;
    p.constant = 0x40C08020;
    model.rect(2, 30, 22, 46, p);
    s.blend(BlendMode::none).colour_mask(0x01010000);
    s.draw_inline(kQuads, rect_vertices(26, 34, 36, 46, 0, 0xFF80FF80));
    s.colour_mask(0x01010101);
    Paint masked;
    masked.argb = 0xFF80FF80;
    masked.write_mask = 0xFFFF0000;
    model.rect(26, 34, 36, 46, masked);
    // Window clip 44..51 x 2..9 (inclusive), then back to the whole surface.
    s.blend(BlendMode::none).scissor(44, 51, 2, 9);
    s.draw_inline(kQuads, rect_vertices(0, 0, 64, 48, 0, 0xFFE0E0E0));
    s.scissor(0, 63, 0, 47);
    Paint clip;
    clip.argb = 0xFFE0E0E0;
    clip.scissor = {44, 2, 52, 10};
    model.rect(0, 0, 64, 48, clip);
    run(s.flip());
    expect_picture(frame, model, "blend_scissor", 1);
}

// Nearest textures mapped one texel to one pixel, at two places and with a texel offset; an alpha-blended
// textured rectangle; the same texture at scale 2 covers two by two pixels per texel.
TEST_F(Scenes, NearestTexturesOneToOne) {
    const Texture t = random_texture(16, 8, 11);
    const Texture glass = random_texture(8, 8, 12, false);
    const uint32_t ta = put_texture(t), ga = put_texture(glass);
    for (uint32_t scale : {1u, 2u}) {
        SCOPED_TRACE(scale);
        renderer().scale = float(scale);
        const uint64_t frame = renderer().frame;
        Model model(48, 32, 0xFF000000, scale);
        Scene s = start(0x00400000, 48, 32, 0xFF000000);
        s.textured_pixels().texture(0, ta, 16, 8, 64);
        s.draw_inline(kQuads, rect_vertices(3, 5, 19, 13, 0, 0xFFFFFFFF));
        s.draw_inline(kQuads, rect_vertices(24, 2, 36, 8, 0, 0xFFFFFFFF, 4, 2));  // texels (4,2)-(16,8)
        Paint p;
        p.texture = &t;
        p.texture_x = 3, p.texture_y = 5;
        model.rect(3, 5, 19, 13, p);
        p.texture_x = 24 - 4, p.texture_y = 2 - 2;
        model.rect(24, 2, 36, 8, p);
        s.blend(BlendMode::alpha).texture(0, ga, 8, 8, 32);
        s.draw_inline(kQuads, rect_vertices(10, 20, 18, 28, 0, 0xFFFFFFFF));
        p.texture = &glass;
        p.texture_x = 10, p.texture_y = 20;
        p.blend = Blend::alpha;
        model.rect(10, 20, 18, 28, p);
        run(s.flip());
        expect_picture(frame, model, "textures_scale" + std::to_string(scale), 1);
    }
}

// The same triangles from arrays in guest memory: drawn whole by ranges, by an index list with a dense
// span, and by far-apart indices (one vertex each): each frame is the inline picture.
TEST_F(Scenes, ArraysByRangesAndIndicesMatchTheModel) {
    std::vector<Vertex> verts;
    for (int i = 0; i < 6; ++i) {
        const float x = 2.5f + 9 * i;
        for (const Vertex& c : rect_vertices(x, 3.5f, x + 7, 20.5f, 0, 0xFF000000u | (0x2A * (i + 1)) << 8)) verts.push_back(c);
    }
    // Far indices: vertex 1000 holds a copy of vertex 0's corner.
    std::vector<Vertex> far = verts;
    far.resize(1001, Vertex{});
    far[1000] = verts[0];
    const uint32_t array = put_vertices(far);
    Model model(64, 24, 0xFF000000);
    for (int i = 0; i < 6; ++i) {
        Paint p;
        p.argb = verts[4 * i].argb;
        model.quad(P(verts[4 * i]), P(verts[4 * i + 1]), P(verts[4 * i + 2]), P(verts[4 * i + 3]), p);
    }
    struct Case { const char* name; std::function<void(Scene&)> draw; };
    const Case cases[] = {
        {"ranges", [&](Scene& s) { s.draw_ranges(kQuads, {{0, 8}, {8, 16}}); }},
        {"dense indices", [&](Scene& s) {
             std::vector<uint32_t> idx;
             for (uint32_t q = 0; q < 6; ++q)
                 for (uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) idx.push_back(4 * q + k);
             s.draw_indexed(kTriangles, idx);
         }},
        {"far indices", [&](Scene& s) { s.draw_indexed(kQuads, {1000, 1, 2, 3, 4, 5, 6, 7}); s.draw_ranges(kQuads, {{8, 16}}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t frame = renderer().frame, before = skipped();
        Scene s = start(0x00500000, 64, 24, 0xFF000000);
        s.array_layout(array);
        c.draw(s);
        run(s.flip());
        EXPECT_EQ(skipped(), before);
        expect_picture(frame, model, std::string("arrays_") + c.name, 0);
    }
    // An array whose last vertex would pass the end of RAM: the draw is dropped, the frame goes on.
    const uint64_t frame = renderer().frame, before = skipped();
    const uint32_t last = zr4rt::mem::ram_size() - 2 * kVertexBytes - 8;
    Scene s = start(0x00500000, 64, 24, 0xFF000000);
    s.array_layout(array).draw_ranges(kQuads, {{0, 24}});
    s.array_layout(last).draw_ranges(kTriangles, {{0, 3}});
    run(s.flip());
    EXPECT_EQ(skipped(), before + 1);
    expect_picture(frame, model, "arrays_past_ram", 0);
}

// Other attribute encodings from one array: positions as unscaled signed 16-bit pairs with colours as
// bytes in memory order, then positions as two floats with three colour bytes (alpha stays 1), then
// one-pixel points at pixel centres.
TEST_F(Scenes, AttributeEncodingsAndPoints) {
    const uint64_t frame = renderer().frame;
    // 12-byte records: s16 x, s16 y, r g b a bytes, f32 x.  And 16-byte records: f32 x, f32 y, 3 bytes.
    std::vector<uint32_t> shorts, floats;
    const int16_t corners[4][2] = {{2, 2}, {30, 2}, {30, 20}, {2, 20}};
    for (auto& c : corners) {
        shorts.push_back(uint32_t(uint16_t(c[0])) | uint32_t(uint16_t(c[1])) << 16);
        shorts.push_back(0xFF2080C0u);  // bytes c0 80 20 ff: red c0, green 80, blue 20
        shorts.push_back(0);
    }
    for (auto& c : corners) {
        floats.push_back(std::bit_cast<uint32_t>(float(c[0] + 32)));
        floats.push_back(std::bit_cast<uint32_t>(float(c[1] + 4)));
        floats.push_back(0x00E01040u);  // bytes 40 10 e0: red 40, green 10, blue e0; the fourth byte unused
        floats.push_back(0);
    }
    const uint32_t sa = put_words(shorts), fa = put_words(floats);
    std::vector<uint32_t> formats(16, 0x02), offsets(16, 0);
    formats[0] = 12u << 8 | 2u << 4 | 5u;
    formats[3] = 12u << 8 | 4u << 4 | 4u;
    offsets[0] = sa, offsets[3] = sa + 4;
    Scene s = start(0x01000000, 64, 32, 0xFF000000);
    s.attributes(formats, offsets).draw_ranges(kQuads, {{0, 4}});
    formats[0] = 16u << 8 | 2u << 4 | 2u;
    formats[3] = 16u << 8 | 3u << 4 | 0u;
    offsets[0] = fa, offsets[3] = fa + 8;
    s.attributes(formats, offsets).draw_ranges(kQuads, {{0, 4}});
    std::vector<Vertex> points;
    Model model(64, 32, 0xFF000000);
    Paint p;
    p.argb = 0xFFC08020;
    model.rect(2, 2, 30, 20, p);
    p.argb = 0xFF4010E0;
    model.rect(34, 6, 62, 24, p);
    for (uint32_t i = 0; i < 24; ++i) {
        const uint32_t x = 1 + (i * 7) % 62, y = 22 + i % 9;
        const uint32_t argb = 0xFF000000u | (i * 0x0A0B0C);
        points.push_back({float(x) + 0.5f, float(y) + 0.5f, 0, argb});
        p.argb = argb;
        model.rect(x, y, x + 1, y + 1, p);
    }
    s.inline_layout().draw_inline(kPoints, points);
    run(s.flip());
    expect_picture(frame, model, "attribute_encodings", 0);
}

// Vertex blocks that fill the 128 MiB ring force a flush half-way through the frame; what was drawn
// before it stays and later draws blend over it.
TEST_F(Scenes, AMidFrameFlushKeepsThePicture) {
    const uint64_t frame = renderer().frame;
    const uint64_t flushes = renderer().mid_frame_flushes;
    // Every filler vertex reads the same 28 bytes (stride 0): zero-area triangles, 16 MiB of ring each.
    const uint32_t one = put_vertices({Vertex{-5, -5, 0, 0xFFFFFFFF}});
    Model model(64, 48, 0xFF000040);
    Scene s = start(0x00600000, 64, 48, 0xFF000040);
    Paint p;
    p.argb = 0xFFC00000;
    s.draw_inline(kQuads, rect_vertices(4, 4, 40, 30, 0, p.argb));
    model.rect(4, 4, 40, 30, p);
    std::vector<uint32_t> format(16, 0x02);
    format[0] = 3u << 4 | 2u;  // stride 0
    for (int i = 0; i < 9; ++i) {
        s.words().m(0x1720, {one});
        s.method_data(0x1760, format, true);
        s.draw_ranges(kTriangles, {{0, 65535}});
    }
    s.inline_layout().blend(BlendMode::alpha);
    p.argb = 0x8000C000;
    p.blend = Blend::alpha;
    s.draw_inline(kQuads, rect_vertices(20, 16, 60, 44, 0, p.argb));
    model.rect(20, 16, 60, 44, p);
    run(s.flip());
    EXPECT_GE(renderer().mid_frame_flushes, flushes + 1);
    expect_picture(frame, model, "mid_frame_flush", 1);
}

// Within a frame a texture's bytes are hashed once: a change between two draws shows in neither; the
// next frame shows the new bytes.
TEST_F(Scenes, ChangedTextureBytesShowInTheNextFrame) {
    Texture t = random_texture(8, 8, 21);
    const uint32_t ta = put_texture(t);
    const uint64_t frame = renderer().frame;
    Scene a = start(0x00700000, 32, 16, 0xFF000000);
    a.textured_pixels().texture(0, ta, 8, 8, 32).draw_inline(kQuads, rect_vertices(2, 4, 10, 12, 0, 0xFFFFFFFF));
    run(a);
    const Texture old = t;
    t = random_texture(8, 8, 22);
    std::memcpy(guest(ta), t.argb.data(), t.argb.size() * 4);
    Scene b = next();
    b.draw_inline(kQuads, rect_vertices(20, 4, 28, 12, 0, 0xFFFFFFFF));
    run(b.flip());
    Model first(32, 16, 0xFF000000);
    Paint p;
    p.texture = &old;
    p.texture_x = 2, p.texture_y = 4;
    first.rect(2, 4, 10, 12, p);
    p.texture_x = 20;
    first.rect(20, 4, 28, 12, p);
    expect_picture(frame, first, "texture_same_frame", 0);

    Scene c = start(0x00700000, 32, 16, 0xFF000000);
    c.textured_pixels().texture(0, ta, 8, 8, 32).draw_inline(kQuads, rect_vertices(20, 4, 28, 12, 0, 0xFFFFFFFF));
    run(c.flip());
    Model second(32, 16, 0xFF000000);
    p.texture = &t;
    second.rect(20, 4, 28, 12, p);
    expect_picture(frame + 1, second, "texture_next_frame", 0);
}

// A stage that samples a surface: another surface in place (render to texture), and the bound target
// itself through a copy made just before the draw, after which the next draw restarts rendering and
// still lands in the same target.
TEST_F(Scenes, SamplingSurfacesAndTheBoundTarget) {
    const uint64_t frame = renderer().frame;
    const uint32_t target = 0x00800000, other = 0x00880000;
    // Another surface with a pattern.
    Scene s = start(other, 32, 32, 0xFF0000FF);
    s.draw_inline(kQuads, rect_vertices(0, 0, 16, 16, 0, 0xFFFF8000));
    s.draw_inline(kTriangles, {{16, 16, 0, 0xFF00FF80}, {32, 16, 0, 0xFF00FF80}, {16, 32, 0, 0xFF00FF80}});
    Model pattern(32, 32, 0xFF0000FF);
    Paint flat;
    flat.argb = 0xFFFF8000;
    pattern.rect(0, 0, 16, 16, flat);
    flat.argb = 0xFF00FF80;
    pattern.triangle({16, 16}, {32, 16}, {16, 32}, flat);
    // The target: a left half drawn flat, the other surface sampled into the bottom right, then the
    // target's own left half copied into the top right, then a flat draw on top.
    s.surface(target, 64, 32).clear(0xFF202020, 0, 63, 0, 31);
    s.draw_inline(kQuads, rect_vertices(2, 2, 30, 14, 0, 0xFFFFFFFF));
    s.draw_inline(kTriangles, {{4, 30, 0, 0xFFFF0000}, {30, 16, 0, 0xFFFF0000}, {30, 30, 0, 0xFFFF0000}});
    s.textured_pixels().texture(0, other, 32, 32, 128);
    s.draw_inline(kQuads, rect_vertices(40, 20, 56, 32, 0, 0xFFFFFFFF, 8, 10));
    s.texture(0, target, 64, 32, 256);
    s.draw_inline(kQuads, rect_vertices(34, 0, 64, 16, 0, 0xFFFFFFFF, 0, 0));
    s.flat_pixels().no_texture(0);
    s.draw_inline(kQuads, rect_vertices(30, 12, 38, 22, 0, 0xFF8080FF));
    run(s.flip());
    Model model(64, 32, 0xFF202020);
    flat.argb = 0xFFFFFFFF;
    model.rect(2, 2, 30, 14, flat);
    flat.argb = 0xFFFF0000;
    model.triangle({4, 30}, {30, 16}, {30, 30}, flat);
    Texture other_tex{32, 32, {}};
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) other_tex.argb.push_back(pattern.argb_at(x, y));
    Paint tex;
    tex.texture = &other_tex;
    tex.texture_x = 40 - 8, tex.texture_y = 20 - 10;
    model.rect(40, 20, 56, 32, tex);
    Texture self{64, 32, {}};
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 64; ++x) self.argb.push_back(model.argb_at(x, y));
    tex.texture = &self;
    tex.texture_x = 34, tex.texture_y = 0;
    model.rect(34, 0, 64, 16, tex);
    flat.argb = 0xFF8080FF;
    model.rect(30, 12, 38, 22, flat);
    expect_picture(frame, model, "surface_sources", 0);
    EXPECT_EQ(renderer().feedback_copies.count(target), 1u);
    EXPECT_EQ(renderer().feedback_copies.count(other), 0u);
}

// A surface image grown by an earlier, larger use keeps its size; sampling the surface at its present size
// reads the part in use, at both scales.
TEST_F(Scenes, ASurfaceLargerThanItsUseIsSampledByItsUsedPart) {
    for (uint32_t scale : {1u, 2u}) {
        SCOPED_TRACE(scale);
        renderer().scale = float(scale);
        const uint64_t frame = renderer().frame;
        const uint32_t source = 0x00E00000 + 0x40000 * scale;
        Scene s = start(source, 64, 64, 0xFFFFFFFF);  // the image becomes 64 x 64 guest pixels
        s.surface(source, 32, 16).clear(0xFF000080, 0, 31, 0, 15);
        s.draw_inline(kQuads, rect_vertices(0, 0, 8, 8, 0, 0xFFFF0000));
        s.draw_inline(kQuads, rect_vertices(24, 8, 32, 16, 0, 0xFF00FF00));
        s.surface(0x00F00000, 48, 24).clear(0xFF303030, 0, 47, 0, 23);
        s.textured_pixels().texture(0, source, 32, 16, 128);
        s.draw_inline(kQuads, rect_vertices(8, 4, 40, 20, 0, 0xFFFFFFFF));
        run(s.flip());
        Model model(48, 24, 0xFF303030, scale);
        Model used(32, 16, 0xFF000080);
        Paint p;
        p.argb = 0xFFFF0000;
        used.rect(0, 0, 8, 8, p);
        p.argb = 0xFF00FF00;
        used.rect(24, 8, 32, 16, p);
        Texture t{32, 16, {}};
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x) t.argb.push_back(used.argb_at(x, y));
        Paint tex;
        tex.texture = &t;
        tex.texture_x = 8, tex.texture_y = 4;
        model.rect(8, 4, 40, 20, tex);
        expect_picture(frame, model, "grown_source_scale" + std::to_string(scale), 0);
    }
}

// ---- Visibility reports with real pixels ----

class Reports : public Scenes {
protected:
    void SetUp() override {
        Scenes::SetUp();
        records_ = put_words(std::vector<uint32_t>(4 * 8, 0xDEADBEEFu), 16);
        ASSERT_LT(records_ + 128, 1u << 24) << "reports live in the first 16 MiB";
    }
    uint32_t record(int i) const { return records_ + 16 * uint32_t(i); }
    uint32_t value(int i) const { return guest(record(i))[2]; }
    // What a report of `pixels` passing pixels reads once resolved.
    static uint32_t resolved(uint64_t pixels) {
        if (renderer().context->occlusion_query_precise) return uint32_t(pixels);
        return pixels != 0 ? 0x4000u : 0u;
    }
    uint32_t records_ = 0;
};

// A full 640 x 480 rectangle at scale 2 counts its 307200 guest pixels.
TEST_F(Reports, AFullScreenRectangleAtScale2) {
    renderer().scale = 2.0f;
    Scene s = start(0x00900000, 640, 480, 0xFF000000);
    s.counting(true).restart_count().draw_inline(kQuads, rect_vertices(0, 0, 640, 480, 0, 0xFFFFFFFF));
    s.report(record(0)).counting(false);
    run(s);
    EXPECT_EQ(value(0), 0x4000u) << "provisional until the frame has run";
    run(next().flip());
    EXPECT_EQ(value(0), resolved(307200));
}

// Half of a rectangle hidden behind a nearer one counts the other half; a second report sums the draws
// since the restart; a restart or no counted draw gives 0; the next frame counts only its own draws.
TEST_F(Reports, OcclusionSumsRestartsAndFrames) {
    Model model(64, 48, 0xFF000000);
    Scene s = start(0x00A00000, 64, 48, 0xFF000000, 0x00A80000);
    s.depth(true, 1, true).counting(false);
    Paint p;
    p.depth_test = true;
    p.depth_write = true;
    p.z = 0.25;
    s.draw_inline(kQuads, rect_vertices(0, 0, 32, 48, 0.25f * kDepthMax, 0xFF0000FF));
    model.rect(0, 0, 32, 48, p);
    s.counting(true).restart_count();
    s.draw_inline(kQuads, rect_vertices(0, 0, 64, 48, 0.5f * kDepthMax, 0xFF00FF00));
    p.z = 0.5;
    const uint64_t half = model.rect(0, 0, 64, 48, p);
    EXPECT_EQ(half, 64u * 48 / 2);
    s.report(record(0));
    s.depth(false).draw_inline(kTriangles, {{3.5, 2.5, 0, 0xFFFFFFFF}, {20.5, 9.5, 0, 0xFFFFFFFF}, {7.5, 30.5, 0, 0xFFFFFFFF}});
    p.depth_test = false;
    const uint64_t tri = model.triangle({3.5, 2.5}, {20.5, 9.5}, {7.5, 30.5}, p);
    s.report(record(1));
    s.restart_count().report(record(2));
    s.draw_inline(kQuads, rect_vertices(40, 40, 44, 44, 0, 0xFFFFFFFF));
    s.report(record(3)).counting(false).flip();
    run(s);
    EXPECT_EQ(value(0), resolved(half));
    EXPECT_EQ(value(1), resolved(half + tri));
    EXPECT_EQ(value(2), 0u);
    EXPECT_EQ(value(3), resolved(16));
    // The next frame: counting off from its start gives 0; then only this frame's draws count.
    Scene t = next();
    t.draw_inline(kQuads, rect_vertices(0, 0, 8, 8, 0, 0xFFFFFFFF)).report(record(4));
    t.counting(true).draw_inline(kQuads, rect_vertices(0, 0, 10, 6, 0, 0xFFFFFFFF)).report(record(5));
    t.counting(false).flip();
    run(t);
    EXPECT_EQ(value(4), 0u);
    EXPECT_EQ(value(5), resolved(60));
}

// A frame counts at most 8192 draws: the 8193rd one-pixel draw is drawn but not counted.
TEST_F(Reports, The8193rdCountedDrawIsDrawnButNotCounted) {
    const uint64_t frame = renderer().frame;
    Model model(128, 128, 0xFF000000);
    Scene s = start(0x00D00000, 128, 128, 0xFF000000);
    s.counting(true).restart_count();
    Paint p;
    for (uint32_t i = 0; i < 8193; ++i) {
        const float x = float(i % 128), y = float(i / 128);
        p.argb = 0xFF000000u | (i * 2654435761u >> 8 & 0xFFFFFF);
        s.draw_inline(kQuads, rect_vertices(x, y, x + 1, y + 1, 0, p.argb));
        model.rect(x, y, x + 1, y + 1, p);
    }
    s.report(record(0)).counting(false).flip();
    run(s);
    EXPECT_EQ(value(0), resolved(8192));
    expect_picture(frame, model, "draw_8193", 0);
}

// ---- Beyond the model: reviewed pictures ----

// Linear fog over a textured, vertex-coloured rectangle: one general combiner stage multiplies texture
// and diffuse, the final combiner mixes in the fog colour by the interpolated fog factor.
TEST_F(Scenes, FogAndCombinersMatchTheReviewedPicture) {
    const uint64_t frame = renderer().frame;
    Texture t{8, 8, {}};
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) t.argb.push_back(((x ^ y) & 1) ? 0xFFFFFFFF : 0xFF808080);
    const uint32_t ta = put_texture(t);
    Scene s = start(0x00B00000, 64, 32, 0xFF000000);
    s.pixels(0x130C0300, 0x00001C00, 1, 1).texture(0, ta, 8, 8, 32);
    s.words().m(0x0AC0, {0x08040000}).m(0x1E40, {0x000000C0});  // rgb: R0 = T0 * V0
    s.words().m(0x0260, {0x18140000}).m(0x0AA0, {0x000000C0});  // alpha: R0.a = T0.a * V0.a
    s.words().m(0x02A4, {1}).m(0x029C, {0x2601}).m(0x02A8, {0xFF2080E0});  // linear fog, colour (e0, 80, 20)
    const float scale = 1.0f, bias = 1.0f;  // fog factor = bias + fog coordinate x scale - 1
    s.words().m(0x09C0, {std::bit_cast<uint32_t>(bias), std::bit_cast<uint32_t>(scale), 0});
    std::vector<Vertex> q = rect_vertices(4, 4, 60, 28, 0, 0xFFFFFFFF, 0, 0);
    q[0].argb = 0xFFFF0000, q[1].argb = 0xFF00FF00, q[2].argb = 0xFF0000FF, q[3].argb = 0xFFFFFFFF;
    q[0].fog = 1.0f, q[1].fog = 0.0f, q[2].fog = 0.0f, q[3].fog = 1.0f;
    for (Vertex& v : q) v.u /= 7, v.v /= 3;  // 8 x 8 texels stretched over 56 x 24 pixels
    s.draw_inline(kQuads, q);
    run(s.flip());
    const Picture got = capture(frame);
    ASSERT_TRUE(got.ok());
    const fs::path golden = fs::path(ZR4_DRAW_GOLDEN_DIR) / "fog_combiners.ppm";
    if (std::getenv("ZR4_DRAW_WRITE_GOLDEN") != nullptr) ASSERT_TRUE(write_ppm(golden, got));
    const Picture want = read_ppm(golden);
    std::string why;
    const uint64_t n = differing_pixels(got, want, 1, &why);
    EXPECT_EQ(n, 0u) << why;
    if (n != 0) keep("fog_combiners", got, want);
}

// ---- Reports switched off (its own process: the switch is read once) ----

class ReportsOff : public Reports {};

TEST_F(ReportsOff, ReadTheFrontEndsValueForever) {
    ASSERT_NE(std::getenv("ZR4_GPU_NO_VISIBILITY"), nullptr) << "run with ZR4_GPU_NO_VISIBILITY set";
    Scene s = start(0x00C00000, 64, 48, 0xFF000000);
    s.counting(true).restart_count().draw_inline(kQuads, rect_vertices(0, 0, 64, 48, 0, 0xFFFFFFFF)).report(record(0));
    s.counting(false).report(record(1)).flip();
    run(s);
    run(next().flip());
    EXPECT_EQ(value(0), 0x4000u);
    EXPECT_EQ(value(1), 0u);
}
