// A small CPU model of what the renderer must draw for simple scenes: flat-coloured or 1:1-textured
// triangles with the top-left fill rule, nearest texels, two blend modes, a flat depth per triangle with
// the usual compare functions, scissor rectangles and clears. It is written from how a rasteriser decides
// coverage (pixel centres against edge functions, ties to top and left edges), not from the renderer, and
// is the golden for the scene tests: a capture must match it exactly or within one step per channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zr4test/ppm.hpp"

namespace zr4test::scene {

// Frame captures are PPM pictures.
using zr4test::Picture;
using zr4test::read_ppm;
using zr4test::write_ppm;

// Pixels of got that differ from want by more than `tolerance` in any channel; the first few are
// described in *why, with the sizes when they differ (then every pixel counts as different).
uint64_t differing_pixels(const Picture& got, const Picture& want, int tolerance, std::string* why);

// Exclusive ends, in guest pixels.
struct Rect {
    int x0 = 0, y0 = 0, x1 = 1 << 20, y1 = 1 << 20;
};

// A texture as the guest stores a linear A8R8G8B8 image: one 0xAARRGGBB word per texel, rows top down.
struct Texture {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> argb;
    uint32_t at(uint32_t x, uint32_t y) const { return argb[size_t(y) * width + x]; }
};

// alpha: src a + dst (1 - a); add: src + dst; constant: src k + dst (1 - k), k the paint's constant colour
enum class Blend { none, alpha, add, constant };
enum Compare : uint32_t { kNever, kLess, kEqual, kLessEqual, kGreater, kNotEqual, kGreaterEqual, kAlways };

struct Point {
    double x = 0, y = 0;
};

// How one triangle's pixels are coloured and tested.
struct Paint {
    uint32_t argb = 0xFFFFFFFF;           // the flat colour when there is no texture
    const Texture* texture = nullptr;     // nearest, 1:1 in guest pixels: the pixel centre (x, y) reads
    double texture_x = 0, texture_y = 0;  // texel floor(x - texture_x), floor(y - texture_y), clamped
    double z = 0.5;                       // the triangle's depth, 0 to 1
    bool depth_test = false;
    Compare depth_func = kLess;
    bool depth_write = false;
    Blend blend = Blend::none;
    uint32_t constant = 0;                // 0xAARRGGBB, for Blend::constant
    uint32_t write_mask = 0xFFFFFFFF;     // channels (0xAARRGGBB bytes) whose byte is not 0 are written
    Rect scissor;
};

class Model {
public:
    // A target of width x height guest pixels at the internal scale (whole numbers only, so that a guest
    // pixel is scale x scale target pixels), filled with `argb`, depth 1.
    Model(uint32_t width, uint32_t height, uint32_t argb, uint32_t scale = 1);

    // Guest coordinates throughout; the inclusive-last rectangle of a clear, as the clear method gives it.
    void clear(uint32_t argb, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1);
    void clear_depth(double z, uint32_t x0 = 0, uint32_t x1 = 0xFFFF, uint32_t y0 = 0, uint32_t y1 = 0xFFFF);
    // Returns the pixels that passed every test (the samples a visibility query counts).
    uint64_t triangle(Point a, Point b, Point c, const Paint& paint);
    // As the renderer splits a quad: (a, b, c) and (a, c, d).
    uint64_t quad(Point a, Point b, Point c, Point d, const Paint& paint);
    // An axis-aligned rectangle drawn as a quad from its top-left corner clockwise.
    uint64_t rect(double x0, double y0, double x1, double y1, const Paint& paint);

    Picture picture() const;
    uint32_t argb_at(uint32_t x, uint32_t y) const { return colour_[size_t(y) * width_ + x]; }

private:
    uint32_t width_, height_, scale_;
    std::vector<uint32_t> colour_;  // 0xAARRGGBB, target pixels
    std::vector<double> depth_;
};

// Covered by the top-left rule: the pixel centre inside the triangle, or on a top or left edge.
// Exposed for the model's own check.
bool covers(Point a, Point b, Point c, double px, double py);

}  // namespace zr4test::scene
