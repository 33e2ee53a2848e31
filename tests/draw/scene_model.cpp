/*
 * Rasterises simple scenes on the CPU into a colour and a depth buffer held at a whole-number
 * scale of the guest size, as the reference picture a frame capture is compared against.
 * Model::triangle scales the vertices to target pixels, limits a bounding box to the target and
 * the scissor, and for each pixel centre tests coverage with covers(), then depth, then takes a
 * texel or the flat colour, blends it and applies the write mask. quad and rect split shapes into
 * triangles sharing the a-c diagonal, so the fill rule settles the shared edge. Clears and draws
 * change colour_ and depth_ in call order; picture() drops alpha; differing_pixels compares red,
 * green and blue only.
 */
#include "scene_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zr4test::scene {
namespace {

// The edge function of a -> b at p: positive on the side the triangle's interior lies on once the
// triangle is wound so that its area is positive (y grows downwards).
double edge(Point a, Point b, double px, double py) { return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x); }

// With that winding, a top edge is horizontal with the interior below it (it runs towards +x), and a
// left edge has the interior to its right (it runs upwards, towards -y).
bool top_left(Point a, Point b) { return (a.y == b.y && b.x > a.x) || b.y < a.y; }

// A centre exactly on an edge counts only for a top or left edge; two triangles sharing an edge
// see it in opposite directions, so such a centre goes to exactly one of them.
bool inside(double e, Point a, Point b) { return e > 0 || (e == 0 && top_left(a, b)); }

uint8_t channel(uint32_t argb, int shift) { return uint8_t(argb >> shift); }

// Each channel is clamped to 0..1 and rounded, so an additive sum of 1.25 saturates to 0xFF; the
// input order is r, g, b, a, but alpha lands in the top byte.
uint32_t pack(const double c[4]) {
    uint32_t out = 0;
    const int shifts[4] = {16, 8, 0, 24};  // r, g, b, a
    for (int i = 0; i < 4; ++i) {
        const double v = std::clamp(c[i], 0.0, 1.0);
        out |= uint32_t(std::lround(v * 255.0)) << shifts[i];
    }
    return out;
}

void unpack(uint32_t argb, double c[4]) {
    c[0] = channel(argb, 16) / 255.0;
    c[1] = channel(argb, 8) / 255.0;
    c[2] = channel(argb, 0) / 255.0;
    c[3] = channel(argb, 24) / 255.0;
}

// kAlways and any value outside the enum reach the default and pass.
bool passes(Compare f, double z, double stored) {
    switch (f) {
        case kNever: return false;
        case kLess: return z < stored;
        case kEqual: return z == stored;
        case kLessEqual: return z <= stored;
        case kGreater: return z > stored;
        case kNotEqual: return z != stored;
        case kGreaterEqual: return z >= stored;
        default: return true;
    }
}

}  // namespace

bool covers(Point a, Point b, Point c, double px, double py) {
    // Swapping b and c turns either winding into the one with positive area that edge() and
    // top_left() assume, so both windings cover the same centres.
    if (edge(a, b, c.x, c.y) < 0) std::swap(b, c);
    if (edge(a, b, c.x, c.y) == 0) return false;  // no area, no pixels
    return inside(edge(a, b, px, py), a, b) && inside(edge(b, c, px, py), b, c) && inside(edge(c, a, px, py), c, a);
}

uint64_t differing_pixels(const Picture& got, const Picture& want, int tolerance, std::string* why) {
    // Different sizes, or a picture that is not ok, count every pixel of want, and at least 1 for
    // an empty want, so a missing capture never matches.
    if (got.width != want.width || got.height != want.height || !got.ok() || !want.ok()) {
        if (why)
            *why = "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + ", want " +
                   std::to_string(want.width) + "x" + std::to_string(want.height);
        return uint64_t(std::max(want.width, 1u)) * std::max(want.height, 1u);
    }
    uint64_t n = 0;
    std::string text;
    for (uint32_t y = 0; y < want.height; ++y)
        for (uint32_t x = 0; x < want.width; ++x) {
            const uint32_t g = got.at(x, y), w = want.at(x, y);
            bool off = false;
            for (int s : {16, 8, 0}) off |= std::abs(int(channel(g, s)) - int(channel(w, s))) > tolerance;
            if (!off) continue;
            // n counts every differing pixel, but only the first eight are described.
            if (++n <= 8) {
                char b[64];
                std::snprintf(b, sizeof b, " (%u,%u) %06x want %06x;", x, y, g, w);
                text += b;
            }
        }
    if (why) *why = std::to_string(n) + " pixels differ:" + text;
    return n;
}

Model::Model(uint32_t width, uint32_t height, uint32_t argb, uint32_t scale)
    : width_(width * scale), height_(height * scale), scale_(scale),
      colour_(size_t(width_) * height_, argb), depth_(size_t(width_) * height_, 1.0) {}

void Model::clear(uint32_t argb, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    // The clear rectangle is inclusive in guest pixels: at scale 2, x0 = x1 = 1 clears target
    // columns 2 and 3; the loop bounds stop at the target's edge.
    for (uint32_t y = y0 * scale_; y < std::min((y1 + 1) * scale_, height_); ++y)
        for (uint32_t x = x0 * scale_; x < std::min((x1 + 1) * scale_, width_); ++x) colour_[size_t(y) * width_ + x] = argb;
}

void Model::clear_depth(double z, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0 * scale_; y < std::min((y1 + 1) * scale_, height_); ++y)
        for (uint32_t x = x0 * scale_; x < std::min((x1 + 1) * scale_, width_); ++x) depth_[size_t(y) * width_ + x] = z;
}

uint64_t Model::triangle(Point a, Point b, Point c, const Paint& paint) {
    const double s = scale_;
    for (Point* p : {&a, &b, &c}) p->x *= s, p->y *= s;
    // The box runs from the floor of the smallest coordinate to the ceiling of the largest plus
    // one (exclusive), clipped to the target and the scissor; capping the scissor end at 1 << 30
    // keeps the default 1 << 20 times the scale inside int.
    const int x0 = std::max({0, int(std::floor(std::min({a.x, b.x, c.x}))), paint.scissor.x0 * int(scale_)});
    const int y0 = std::max({0, int(std::floor(std::min({a.y, b.y, c.y}))), paint.scissor.y0 * int(scale_)});
    const int x1 = std::min({int(width_), int(std::ceil(std::max({a.x, b.x, c.x}))) + 1,
                             int(std::min<int64_t>(int64_t(paint.scissor.x1) * scale_, 1 << 30))});
    const int y1 = std::min({int(height_), int(std::ceil(std::max({a.y, b.y, c.y}))) + 1,
                             int(std::min<int64_t>(int64_t(paint.scissor.y1) * scale_, 1 << 30))});
    uint64_t passed = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            if (!covers(a, b, c, x + 0.5, y + 0.5)) continue;
            const size_t i = size_t(y) * width_ + size_t(x);
            // A pixel failing the depth test is not counted, not drawn and leaves its depth
            // unchanged.
            if (paint.depth_test && !passes(paint.depth_func, paint.z, depth_[i])) continue;
            ++passed;
            if (paint.depth_test && paint.depth_write) depth_[i] = paint.z;
            uint32_t src = paint.argb;
            if (paint.texture != nullptr) {
                const Texture& t = *paint.texture;
                // Texels are chosen in guest pixels: at scale 2, target x = 5 gives gx = 2.75, and
                // with texture_x = 2 that is texel 0, so each texel covers 2 x 2 target pixels.
                const double gx = (x + 0.5) / s, gy = (y + 0.5) / s;
                const auto tx = uint32_t(std::clamp<double>(std::floor(gx - paint.texture_x), 0, t.width - 1));
                const auto ty = uint32_t(std::clamp<double>(std::floor(gy - paint.texture_y), 0, t.height - 1));
                src = t.at(tx, ty);
            }
            uint32_t result = src;
            if (paint.blend != Blend::none) {
                double sc[4], dc[4], kc[4], out[4];
                unpack(src, sc);
                unpack(colour_[i], dc);
                unpack(paint.constant, kc);
                for (int k = 0; k < 4; ++k) {
                    switch (paint.blend) {
                        case Blend::add: out[k] = sc[k] + dc[k]; break;
                        case Blend::constant: out[k] = sc[k] * kc[k] + dc[k] * (1.0 - kc[k]); break;
                        // The default arm is Blend::alpha: the source alpha weights source against
                        // destination.
                        default: out[k] = sc[k] * sc[3] + dc[k] * (1.0 - sc[3]); break;
                    }
                }
                result = pack(out);
            }
            // A zero byte in write_mask keeps the old byte: a mask of 0xFFFF0000 keeps green and
            // blue.
            uint32_t keep = 0;
            for (int shift : {0, 8, 16, 24})
                if (((paint.write_mask >> shift) & 0xFF) == 0) keep |= 0xFFu << shift;
            colour_[i] = (result & ~keep) | (colour_[i] & keep);
        }
    return passed;
}

uint64_t Model::quad(Point a, Point b, Point c, Point d, const Paint& paint) {
    return triangle(a, b, c, paint) + triangle(a, c, d, paint);
}

uint64_t Model::rect(double x0, double y0, double x1, double y1, const Paint& paint) {
    return quad({x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, paint);
}

Picture Model::picture() const {
    Picture p;
    p.width = width_;
    p.height = height_;
    p.rgb.resize(size_t(width_) * height_ * 3);
    for (size_t i = 0; i < colour_.size(); ++i) {
        p.rgb[3 * i] = channel(colour_[i], 16);
        p.rgb[3 * i + 1] = channel(colour_[i], 8);
        p.rgb[3 * i + 2] = channel(colour_[i], 0);
    }
    return p;
}

}  // namespace zr4test::scene
