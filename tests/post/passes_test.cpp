// The post-processing passes run for real on the display's device (hidden window on a private Xvfb,
// lavapipe, validation layer on) and read back, against CPU references of their formulas; the two
// adaptive filters ("easu", "rcas") are checked by their properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "gpu.hpp"
#include "render/post_chain.hpp"
#include "zr4test/shader/compile.hpp"

namespace {

using namespace zr4rt::gpu::render;
using posttest::Gpu;
using posttest::Picture;
using posttest::Source;

// ---------------------------------------------------------------- texts

TEST(PostPassText, EveryPassCompilesAndValidates) {
    // Each of these nine names must have program text of its own that compiles as a compute shader
    // and validates. EXPECT rather than ASSERT keeps the loop going, so every failing pass is
    // reported in one run with its name and the compiler's error.
    for (const char* name : {"fxaa", "smaa_edges", "smaa_weights", "smaa_blend", "lanczos", "bicubic", "bilinear",
                             "easu", "rcas"}) {
        const auto compiled = zr4test::shader::compile_checked(post_pass_source(name),
                                                               zr4test::shader::Stage::compute,
                                                               std::string("post_") + name);
        EXPECT_TRUE(compiled.ok) << name << ": " << compiled.error;
    }
    // A name without a program of its own gets the bilinear one.
    EXPECT_EQ(post_pass_source("nearest"), post_pass_source("bilinear"));
    // easu has a program of its own, so its text must differ from the bilinear fallback that
    // unknown names such as "nearest" get.
    EXPECT_NE(post_pass_source("easu"), post_pass_source("bilinear"));
}

// ---------------------------------------------------------------- constants

float half_value(uint16_t h) {
    // Decodes an IEEE half: the top bit is the sign, bits 10 to 14 the exponent, the low ten bits
    // the fraction. For example 0x3C00 gives e = 15 and m = 0, so 1.0. Exponent 31 reads as
    // infinity whatever the fraction holds. Exponent 0 is subnormal, m * 2^-14, so 0x0001 gives
    // 2^-24.
    const int e = (h >> 10) & 31;
    const float m = float(h & 1023) / 1024.0f;
    const float sign = (h & 0x8000) ? -1.0f : 1.0f;
    if (e == 31) return sign * INFINITY;
    if (e == 0) return sign * std::ldexp(m, -14);
    return sign * std::ldexp(1.0f + m, e - 15);
}

// The cases pin several rules. Rounding is toward zero: 1 + 1/1024 + 1e-4 gives 0x3C01, not the
// next half up. Magnitudes above 65504 saturate to the infinity bits. Values below 2^-14 flush to
// a signed zero: 2^-15 gives 0x0000 although a half subnormal could hold it. 2^-14 itself is the
// smallest normal, 0x0400.
TEST(PostConstants, HalfTableTruncatesAndSaturates) {
    struct Case {
        float in;
        uint16_t half;
    } cases[] = {{1.0f, 0x3C00},         {-2.0f, 0xC000},      {0.0f, 0x0000},   {-0.0f, 0x8000},
                 {1e-6f, 0x0000},        {-1e-6f, 0x8000},     {65504.0f, 0x7BFF}, {70000.0f, 0x7C00},
                 {-1e9f, 0xFC00},        {INFINITY, 0x7C00},   {1.0f + 1.0f / 1024 + 1e-4f, 0x3C01},
                 {std::ldexp(1.0f, -14), 0x0400}, {std::ldexp(1.0f, -15), 0x0000}};
    // The input float is printed on failure, so a bad case can be read off directly.
    for (const Case& c : cases) EXPECT_EQ(half_truncated(c.in), c.half) << c.in;

    // Sharpening 0.3 gives 2^-1.4 = 0.378929, 0.378906 as a truncated half in both halves of c0.y.
    const PostConstants k = rcas_constants(0.3f);
    float sharp;
    // c0 holds raw 32-bit words. memcpy reinterprets the first word as a float without breaking
    // aliasing rules.
    std::memcpy(&sharp, &k.c0[0], 4);
    EXPECT_NEAR(sharp, 0.378929f, 1e-6);
    // The upper and lower 16 bits must carry the same half.
    EXPECT_EQ(k.c0[1] >> 16, k.c0[1] & 0xFFFF);
    EXPECT_NEAR(half_value(uint16_t(k.c0[1])), 0.378906f, 1e-6);
    const PostConstants one = rcas_constants(1.0f);
    // Sharpening 1.0 stores 0x3C00, the half for 1.0, in both halves of c0.y.
    EXPECT_EQ(one.c0[1], 0x3C003C00u);
}

// ---------------------------------------------------------------- GPU fixture and references

class PostPass : public ::testing::Test {
protected:
    // Unlike GpuTest, this fixture opens no log file. It only fetches the shared device or skips
    // with the reason given.
    void SetUp() override {
        std::string why;
        gpu_ = Gpu::get(&why);
        if (!gpu_) GTEST_SKIP() << why;
    }
    Gpu* gpu_ = nullptr;
};

// A picture with flat areas, a diagonal edge, a bright box and a few noisy rows.
Picture test_picture(uint32_t w, uint32_t h) {
    // A fixed seed makes every call with the same size return identical bytes, so the CPU
    // references and the GPU see the same picture.
    Picture p(w, h);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* c = p.at(x, y);
            // True where x * h < (y + 1) * w, the side of the diagonal that holds column 0. In row
            // 0 of a 24 x 20 picture only x = 0 (0 < 24) and x = 1 (20 < 24) qualify.
            const bool above = x * h < y * w + w;
            c[0] = above ? 30 : 210;
            c[1] = above ? 60 : 190;
            c[2] = above ? 200 : 40;
            // A 6 x 5 box of near-white starts at (w/2, h/4). It is written before the noise, so
            // noise wins wherever the two overlap.
            if (x >= w / 2 && x < w / 2 + 6 && y >= h / 4 && y < h / 4 + 5) c[0] = c[1] = c[2] = 250;
            // Rows h-3 and h-2 get pseudo-random bytes, with the seed advanced once per pixel. The
            // last row keeps the two flat colours.
            if (y == h - 3 || y == h - 2) {
                seed = seed * 1103515245u + 12345u;
                c[0] = uint8_t(seed >> 16);
                c[1] = uint8_t(seed >> 8);
                c[2] = uint8_t(seed >> 24);
            }
            // Alpha stays opaque everywhere. The references only compare colour channels, but flat
            // pictures are compared byte for byte, alpha included.
            c[3] = 255;
        }
    return p;
}

// A small RGB vector for the CPU references. operator[] maps 0 to r, 1 to g and any other index to
// b.
struct V3 {
    float r = 0, g = 0, b = 0;
    V3 operator+(V3 o) const { return {r + o.r, g + o.g, b + o.b}; }
    V3 operator-(V3 o) const { return {r - o.r, g - o.g, b - o.b}; }
    V3 operator*(float k) const { return {r * k, g * k, b * k}; }
    float operator[](int i) const { return i == 0 ? r : i == 1 ? g : b; }
};

// `at`: the picture's texel with the position clamped into the picture.
V3 at(const Picture& p, int x, int y) {
    // Clamping to the edge matches a clamp-to-edge sampler. The picture must not be empty, or the
    // upper bound falls below the lower.
    x = std::clamp(x, 0, int(p.width) - 1);
    y = std::clamp(y, 0, int(p.height) - 1);
    return {p.f(x, y, 0), p.f(x, y, 1), p.f(x, y, 2)};
}

// The linear clamp sampler on the whole allocated image `img` at a normalised position.
V3 sample(const Picture& img, float u, float v) {
    // Texel centres sit at half-integers, so u * width - 0.5 is a position in texel units. For
    // example u = 0.5/32 on a 32-wide image gives x = 0, exactly texel 0 with fx = 0. Neighbours
    // past the edge come from at(), so they are clamped.
    const float x = u * img.width - 0.5f, y = v * img.height - 0.5f;
    const float x0 = std::floor(x), y0 = std::floor(y), fx = x - x0, fy = y - y0;
    auto t = [&](int dx, int dy) { return at(img, int(x0) + dx, int(y0) + dy); };
    return (t(0, 0) * (1 - fx) + t(1, 0) * fx) * (1 - fy) + (t(0, 1) * (1 - fx) + t(1, 1) * fx) * fy;
}

using Reference = std::function<V3(int x, int y)>;

// Every pixel within `tolerance` of the reference; the first few differences in the message.
void expect_matches(const Picture& got, uint32_t w, uint32_t h, const Reference& ref, float tolerance,
                    const char* what, int channels = 3) {
    // A size mismatch stops the comparison before any pixel is read.
    ASSERT_EQ(got.width, w) << what;
    ASSERT_EQ(got.height, h) << what;
    int bad = 0;
    std::string first;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // The reference is evaluated once per pixel and then checked channel by channel.
            const V3 r = ref(int(x), int(y));
            for (int c = 0; c < channels; ++c)
                if (std::fabs(got.f(x, y, c) - std::clamp(r[c], 0.0f, 1.0f)) > tolerance) {
                    // Every difference is counted, but only the first four are spelled out in the
                    // message.
                    if (++bad <= 4)
                        first += " (" + std::to_string(x) + "," + std::to_string(y) + ")c" + std::to_string(c) +
                                 " got " + std::to_string(got.f(x, y, c)) + " want " + std::to_string(r[c]);
                }
        }
    EXPECT_EQ(bad, 0) << what << ":" << first;
}

// One 8-bit step plus slack for float rounding in the reference. kFiltered allows two steps.
constexpr float kOneStep = 1.0f / 255.0f + 1e-4f;
// Passes that sample through the linear filter: the device's filter works with a fixed-point fraction.
constexpr float kFiltered = 2.0f / 255.0f + 1e-4f;

// The caller supplies the weights, because FXAA and SMAA use different luma weights.
float lum(V3 c, float r, float g, float b) { return c.r * r + c.g * g + c.b * b; }

// ---------------------------------------------------------------- scaling passes

float lanczos3(float x) {
    x = std::fabs(x);
    // At zero the quotient would be 0/0, so the limit 1 is returned directly.
    if (x < 1e-5f) return 1;
    if (x >= 3) return 0;
    const float px = 3.14159265f * x;
    // This is 3 sin(πx) sin(πx/3) / (πx)^2. It is zero at every nonzero integer: at x = 1, sin(π)
    // = 0.
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}
float catmull_rom(float x) {
    x = std::fabs(x);
    // The cubic with a = -0.5. It is 1 at 0 and 0 at 1 (1.5 - 2.5 + 1) and at 2 (-4 + 10 - 8 + 2),
    // so original texels pass through unchanged.
    if (x < 1) return 1.5f * x * x * x - 2.5f * x * x + 1;
    if (x < 2) return -0.5f * x * x * x + 2.5f * x * x - 4 * x + 2;
    return 0;
}

// One target size enlarges both axes. The other shrinks x (24 to 16) while enlarging y (20 to 30).
TEST_F(PostPass, ScalingPassesMatchTheirFormulas) {
    const Picture pic = test_picture(24, 20);
    const uint8_t fill[4] = {255, 0, 255, 255};
    // The picture sits in the corner of a larger allocated image: positions are normalised by the
    // allocated size, so "bilinear" blends the fill colour in beyond the picture's last texel.
    Source src = gpu_->upload(pic, 32, 28, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, fill);
    // A CPU copy of the whole 32 x 28 allocation, fill included, so sample() sees what the
    // device's sampler sees past the picture.
    Picture whole(32, 28);
    for (uint32_t y = 0; y < 28; ++y)
        for (uint32_t x = 0; x < 32; ++x) std::memcpy(whole.at(x, y), (x < 24 && y < 20) ? pic.at(x, y) : fill, 4);

    struct Scale {
        uint32_t w, h;
    } sizes[] = {{53, 41}, {16, 30}};
    for (const Scale s : sizes) {
        // Target pixel centres are mapped into source texel space by the picture's size, not the
        // allocation's. For 53 wide, x = 0 gives 0.5 * 24/53 - 0.5 ≈ -0.274.
        auto source_pos = [&](int x, int y) {
            return std::pair<float, float>((x + 0.5f) * (24.0f / s.w) - 0.5f, (y + 0.5f) * (20.0f / s.h) - 0.5f);
        };
        // Taps run from lo to hi around the floor of the position, with weights from the
        // fractional offset. The sum is divided by the total weight, so kernels whose taps do not
        // sum to 1 still give a true mean. Taps clamp to the picture, never the fill. The floor is
        // also returned for the lanczos clamp.
        auto kernel_mean = [&](int x, int y, int lo, int hi, float (*k)(float)) {
            auto [sx, sy] = source_pos(x, y);
            const float bx = std::floor(sx), by = std::floor(sy);
            V3 sum;
            float wsum = 0;
            for (int j = lo; j <= hi; ++j)
                for (int i = lo; i <= hi; ++i) {
                    const float w = k(i - (sx - bx)) * k(j - (sy - by));
                    sum = sum + at(pic, int(bx) + i, int(by) + j) * w;
                    wsum += w;
                }
            return std::tuple<V3, int, int>(sum * (1 / wsum), int(bx), int(by));
        };
        const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
        // The texel position is turned back into coordinates normalised by the 32 x 28 allocation.
        // Next to the picture's right and bottom edges, the bilinear reference therefore blends in
        // the magenta fill.
        expect_matches(gpu_->pass("bilinear", src, 24, 20, s.w, s.h, {}), s.w, s.h,
                       [&](int x, int y) {
                           auto [sx, sy] = source_pos(x, y);
                           return sample(whole, (sx + 0.5f) / 32, (sy + 0.5f) / 28);
                       },
                       kFiltered, ("bilinear " + size).c_str());
        expect_matches(gpu_->pass("nearest", src, 24, 20, s.w, s.h, {}), s.w, s.h,
                       [&](int x, int y) {
                           auto [sx, sy] = source_pos(x, y);
                           return sample(whole, (sx + 0.5f) / 32, (sy + 0.5f) / 28);
                       },
                       kFiltered, ("nearest (bilinear program) " + size).c_str());
        // 6 x 6 taps, from -2 to 3. Each channel is then clamped between the smallest and largest
        // of the four texels around the position, so the kernel's negative lobes can never push a
        // value outside that range.
        expect_matches(gpu_->pass("lanczos", src, 24, 20, s.w, s.h, {}), s.w, s.h,
                       [&](int x, int y) {
                           auto [mean, bx, by] = kernel_mean(x, y, -2, 3, lanczos3);
                           const V3 t[4] = {at(pic, bx, by), at(pic, bx + 1, by), at(pic, bx, by + 1),
                                            at(pic, bx + 1, by + 1)};
                           V3 out;
                           float* o = &out.r;
                           for (int c = 0; c < 3; ++c) {
                               float lo = 1, hi = 0;
                               for (const V3& v : t) lo = std::min(lo, v[c]), hi = std::max(hi, v[c]);
                               o[c] = std::clamp(mean[c], lo, hi);
                           }
                           return out;
                       },
                       kOneStep, ("lanczos " + size).c_str());
        // A 4 x 4 Catmull-Rom mean, with no clamp to the neighbours.
        expect_matches(gpu_->pass("bicubic", src, 24, 20, s.w, s.h, {}), s.w, s.h,
                       [&](int x, int y) { return std::get<0>(kernel_mean(x, y, -1, 2, catmull_rom)); }, kOneStep,
                       ("bicubic " + size).c_str());
    }
    gpu_->destroy(src);
}

// ---------------------------------------------------------------- fxaa

TEST_F(PostPass, FxaaMatchesItsFormulaAndKeepsFlatPictures) {
    Picture flat(20, 12);
    // A single colour everywhere, so FXAA's contrast test sees zero range at every pixel.
    for (uint32_t i = 0; i < 20 * 12; ++i) std::memcpy(&flat.rgba[i * 4], "\x50\x90\x20\xff", 4);
    const Picture pic = test_picture(40, 30);
    for (const Picture* p : std::initializer_list<const Picture*>{&flat, &pic}) {
        Source src = gpu_->upload(*p, p->width, p->height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        const Picture out = gpu_->pass("fxaa", src, p->width, p->height, p->width, p->height, {});
        // One texel in normalised units, used to step the reference's taps.
        const float tx = 1.0f / p->width, ty = 1.0f / p->height;
        expect_matches(out, p->width, p->height,
                       [&](int x, int y) {
                           auto tap = [&](float u, float v) { return sample(*p, u, v); };
                           auto luma = [](V3 c) { return lum(c, 0.299f, 0.587f, 0.114f); };
                           const float u = (x + 0.5f) * tx, v = (y + 0.5f) * ty;
                           const float nw = luma(tap(u - tx, v - ty)), ne = luma(tap(u + tx, v - ty));
                           const float sw = luma(tap(u - tx, v + ty)), se = luma(tap(u + tx, v + ty));
                           const V3 cm = tap(u, v);
                           const float m = luma(cm);
                           const float lo = std::min({m, nw, ne, sw, se}), hi = std::max({m, nw, ne, sw, se});
                           // When the range of the five lumas is below max(0.0312, 0.125 * hi),
                           // the centre is returned unchanged. This is why a flat picture must
                           // come back byte for byte.
                           if (hi - lo < std::max(0.0312f, 0.125f * hi)) return cm;
                           // The blur direction comes from the four corner lumas.
                           float dx = -((nw + ne) - (sw + se)), dy = (nw + sw) - (ne + se);
                           // The floor of 1/128 keeps the divisor positive when both components
                           // and all four lumas are zero.
                           const float reduce = std::max(0.03125f * (nw + ne + sw + se), 1.0f / 128);
                           // The direction is scaled by the inverse of its smaller component plus
                           // reduce, then limited to ±8 texels. For example, corner lumas summing
                           // to 0.4 give reduce = max(0.0125, 0.0078) = 0.0125. With dx = 0.5 and
                           // dy = 0.1 the scale is 1/0.1125 ≈ 8.9, giving about 4.4 texels in x
                           // and 0.9 in y.
                           const float scale = 1 / (std::min(std::fabs(dx), std::fabs(dy)) + reduce);
                           dx = std::clamp(dx * scale, -8.0f, 8.0f) * tx;
                           dy = std::clamp(dy * scale, -8.0f, 8.0f) * ty;
                           // a averages two taps at ±1/6 of the direction.
                           const V3 a = (tap(u + dx * (1.0f / 3 - 0.5f), v + dy * (1.0f / 3 - 0.5f)) +
                                         tap(u + dx * (2.0f / 3 - 0.5f), v + dy * (2.0f / 3 - 0.5f))) *
                                        0.5f;
                           // b adds two taps at ±1/2 of the direction to half of a.
                           const V3 b = a * 0.5f + (tap(u - 0.5f * dx, v - 0.5f * dy) + tap(u + 0.5f * dx, v + 0.5f * dy)) * 0.25f;
                           const float lb = luma(b);
                           // If the wider blend b leaves the luma range of the five samples, the
                           // narrower a is used.
                           return (lb < lo || lb > hi) ? a : b;
                       },
                       kFiltered, p == &flat ? "fxaa flat" : "fxaa picture");
        if (p == &flat) EXPECT_EQ(out.rgba, flat.rgba) << "a flat picture passes unchanged";
        gpu_->destroy(src);
    }
}

// ---------------------------------------------------------------- smaa

float smaa_luma(const Picture& p, int x, int y) { return lum(at(p, x, y), 0.2126f, 0.7152f, 0.0722f); }

// Rec.709 weights sum to 1, so a grey's luma equals its level. A left (red) or upper (green) edge
// needs a luma step of at least 0.08, so 21/255 ≈ 0.082 counts and 20/255 ≈ 0.078 does not. An
// edge survives only if twice its step reaches the largest step among the right/down neighbour and
// the one two back.
std::pair<float, float> smaa_edge(const Picture& p, int x, int y) {
    const float c = smaa_luma(p, x, y);
    const float nx = smaa_luma(p, x - 1, y), ny = smaa_luma(p, x, y - 1);
    const float dx = std::fabs(c - nx), dy = std::fabs(c - ny);
    float ex = dx >= 0.08f ? 1 : 0, ey = dy >= 0.08f ? 1 : 0;
    // Column 0 has no left neighbour and row 0 no upper one. Clamped reads would compare a pixel
    // with itself, so those edges are forced to 0.
    if (x == 0) ex = 0;
    if (y == 0) ey = 0;
    if (ex + ey == 0) return {0, 0};
    float mx = std::max(dx, std::fabs(c - smaa_luma(p, x + 1, y)));
    float my = std::max(dy, std::fabs(c - smaa_luma(p, x, y + 1)));
    mx = std::max(mx, std::fabs(nx - smaa_luma(p, x - 2, y)));
    my = std::max(my, std::fabs(ny - smaa_luma(p, x, y - 2)));
    const float bound = std::max(mx, my);
    return {2 * dx >= bound ? ex : 0, 2 * dy >= bound ? ey : 0};
}

TEST_F(PostPass, SmaaEdgesMarkLeftAndUpperSteps) {
    Picture pic = test_picture(40, 30);
    // Greys 20 and 21 steps apart in row 0 of a flat area: 20/255 is below the threshold, 21/255 above.
    Picture steps(12, 4);
    // All four rows are equal, so row 1 shows the horizontal steps without any upper edges. At x =
    // 4 the step 120 to 141 is 21/255. The neighbours there show no steps, so the contrast bound
    // is the step itself.
    const uint8_t greys[12] = {100, 100, 120, 120, 141, 141, 141, 100, 100, 100, 100, 100};
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 12; ++x) {
            uint8_t* c = steps.at(x, y);
            c[0] = c[1] = c[2] = greys[x];
            c[3] = 255;
        }
    for (const Picture* p : std::initializer_list<const Picture*>{&pic, &steps}) {
        Source src = gpu_->upload(*p, p->width, p->height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        const Picture out = gpu_->pass("smaa_edges", src, p->width, p->height, p->width, p->height, {});
        expect_matches(out, p->width, p->height,
                       [&](int x, int y) {
                           auto [ex, ey] = smaa_edge(*p, x, y);
                           return V3{ex, ey, 0};
                       },
                       kOneStep, "smaa_edges", 3);
        // These lanes must stay 0 in the GPU output as well, not only in the reference.
        for (uint32_t y = 0; y < p->height; ++y) EXPECT_EQ(out.at(0, y)[0], 0) << "column 0, row " << y;
        for (uint32_t x = 0; x < p->width; ++x) EXPECT_EQ(out.at(x, 0)[1], 0) << "row 0, column " << x;
        if (p == &steps) {
            EXPECT_EQ(out.at(2, 1)[0], 0) << "a step of 20/255 is no edge";
            EXPECT_EQ(out.at(4, 1)[0], 255) << "a step of 21/255 is an edge";
            EXPECT_EQ(out.at(7, 1)[0], 255);
        }
        gpu_->destroy(src);
    }
}

// CPU form of the weight search over an edge picture (red: left edge, green: upper edge).
struct WeightRef {
    // A reference to the edge picture, which must outlive this object.
    const Picture& e;
    std::pair<float, float> E(int x, int y) const {
        // Outside the picture there are no edges. This differs from at(), which clamps.
        if (x < 0 || y < 0 || x >= int(e.width) || y >= int(e.height)) return {0, 0};
        return {e.f(x, y, 0), e.f(x, y, 1)};
    }
    // With h true, the green upper-edge flag is tested; with h false, the red left-edge flag.
    bool on(int x, int y, bool h) const { return h ? E(x, y).second > 0.5f : E(x, y).first > 0.5f; }
    // Compares the crossing edge of the other orientation at this pixel and at its neighbour (ax,
    // ay). The result is -0.5 if only this pixel has it, +0.5 if only the neighbour does, and 0 if
    // both or neither.
    float step_at(int x, int y, int ax, int ay, bool h) const {
        const bool own = on(x, y, !h), other = on(x + ax, y + ay, !h);
        if (own == other) return 0;
        return own ? -0.5f : 0.5f;
    }
    // Splits the integral of a straight segment from f0 to f1 over width w into (negative area,
    // positive area). For f0 = 0.5 and f1 = -0.5 with w = 1, the crossing is at t = 0.5, giving
    // {0.125, 0.125}. For f0 = 0.5 and f1 = 0.25 the result is {0, 0.375}.
    static std::pair<float, float> piece(float f0, float f1, float w) {
        if (f0 * f1 >= 0) {
            const float a = 0.5f * (f0 + f1) * w;
            return a < 0 ? std::pair<float, float>(-a, 0) : std::pair<float, float>(0, a);
        }
        const float t = f0 / (f0 - f1), a0 = 0.5f * f0 * t * w, a1 = 0.5f * f1 * (1 - t) * w;
        return {std::max(-a0, 0.0f) + std::max(-a1, 0.0f), std::max(a0, 0.0f) + std::max(a1, 0.0f)};
    }
    // The edge line runs from height s0 at the start, down to 0 at mid = (before + after + 1)/2,
    // then up to s1 at the end. This pixel covers [before, before + 1] along it. For example
    // before = after = 0, s0 = 0.5, s1 = 0 gives mid = 0.5. The first half yields piece(0.5, 0,
    // 0.5) = {0, 0.125}, and the second half adds nothing.
    static std::pair<float, float> area(float before, float after, float s0, float s1) {
        const float mid = 0.5f * (before + after + 1), u = before, v = before + 1;
        std::pair<float, float> r{0, 0};
        if (u < mid) {
            const float b = std::min(v, mid);
            auto q = piece(s0 * (1 - u / mid), s0 * (1 - b / mid), b - u);
            r.first += q.first, r.second += q.second;
        }
        if (v > mid) {
            const float b = std::max(u, mid);
            auto q = piece(s1 * (b / mid - 1), s1 * (v / mid - 1), v - b);
            r.first += q.first, r.second += q.second;
        }
        return r;
    }
    std::pair<float, float> weights(int px, int py, bool h) const {
        // (lx, ly) steps along the edge. (ax, ay) points across it: up for a horizontal edge, left
        // for a vertical one.
        const int lx = h ? 1 : 0, ly = h ? 0 : 1, ax = h ? 0 : -1, ay = h ? -1 : 0;
        int cx = px, cy = py;
        float before = 0, s0 = 0;
        // Walks backwards until a crossing edge appears at the pixel or across from it, or the
        // previous pixel lacks the edge. s0 is the step found where the walk stops. After 32 steps
        // s0 is forced to 0, since no end was found.
        for (int i = 0; i <= 32; ++i) {
            s0 = i == 32 ? 0 : step_at(cx, cy, ax, ay, h);
            if (i == 32 || on(cx, cy, !h) || on(cx + ax, cy + ay, !h) || !on(cx - lx, cy - ly, h)) break;
            cx -= lx, cy -= ly, before += 1;
        }
        cx = px, cy = py;
        float after = 0, s1 = 0;
        // Walks forwards the same way, looking one pixel ahead of the current position.
        for (int i = 0; i <= 32; ++i) {
            const int nx = cx + lx, ny = cy + ly;
            s1 = i == 32 ? 0 : step_at(nx, ny, ax, ay, h);
            if (i == 32 || on(nx, ny, !h) || on(nx + ax, ny + ay, !h) || !on(nx, ny, h)) break;
            cx = nx, cy = ny, after += 1;
        }
        // An edge with no step at either end gets no weights.
        if (s0 == 0 && s1 == 0) return {0, 0};
        return area(before, after, s0, s1);
    }
};

TEST_F(PostPass, SmaaWeightsFollowTheEdgeSearch) {
    // Edges of a staircase, a short horizontal edge and one longer than the 32-pixel search.
    Picture edges(80, 24);
    for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 0; x < 80; ++x) edges.at(x, y)[3] = 255;
    // Four runs of five upper edges in rows 4 to 7. The risers are left edges at x = 5, 10, 15.
    for (uint32_t x = 0; x < 20; ++x) edges.at(x, 4 + x / 5)[1] = 255;       // staircase: upper edges
    for (uint32_t k = 1; k < 4; ++k) edges.at(5 * k, 4 + k)[0] = 255;        // and its risers
    for (uint32_t x = 30; x < 36; ++x) edges.at(x, 10)[1] = 255;             // short edge
    edges.at(30, 10)[0] = 255;
    // Seventy-six pixels, more than the 32-step search, so a walk started in its middle reaches
    // neither end.
    for (uint32_t x = 2; x < 78; ++x) edges.at(x, 18)[1] = 255;              // 76 pixels long
    edges.at(77, 17)[0] = 255;
    for (uint32_t y = 12; y < 16; ++y) edges.at(50, y)[0] = 255;             // a vertical edge
    edges.at(50, 12)[1] = 255;
    Source src = gpu_->upload(edges, 80, 24, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const Picture out = gpu_->pass("smaa_weights", src, 80, 24, 80, 24, {});
    const WeightRef ref{edges};
    ASSERT_EQ(out.width, 80u);
    int bad = 0, nonzero = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 80; ++x) {
            float want[4] = {0, 0, 0, 0};
            // Horizontal (upper-edge) weights go to lanes 0 and 1, vertical ones to lanes 2 and 3.
            // Pixels without an edge expect zeros.
            if (ref.on(x, y, true)) std::tie(want[0], want[1]) = ref.weights(x, y, true);
            if (ref.on(x, y, false)) std::tie(want[2], want[3]) = ref.weights(x, y, false);
            for (int c = 0; c < 4; ++c) {
                if (want[c] > 0) ++nonzero;
                // All differences are counted, but only the first four are reported individually.
                if (std::fabs(out.f(x, y, c) - want[c]) > kOneStep && ++bad <= 4)
                    ADD_FAILURE() << "(" << x << "," << y << ") lane " << c << " got " << out.f(x, y, c) << " want "
                                  << want[c];
            }
        }
    EXPECT_EQ(bad, 0);
    // Guards against a pass that writes only zeros matching a reference that also gives zeros.
    EXPECT_GT(nonzero, 10) << "the fixture must produce weights";
    gpu_->destroy(src);
}

TEST_F(PostPass, SmaaBlendMixesAlongWeightsAndSplitKeepsTheLeftHalf) {
    const Picture pic = test_picture(40, 30);
    Picture w(40, 30);
    uint32_t seed = 99;
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // Most pixels without weights; the others with one or two lanes set.
            if ((seed >> 28) < 10) continue;
            uint8_t* c = w.at(x, y);
            c[(seed >> 8) & 3] = uint8_t(seed >> 16);
            if ((seed >> 27) & 1) c[(seed >> 4) & 3] = uint8_t(seed >> 20);
        }
    Source src = gpu_->upload(pic, 40, 30, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    Source wts = gpu_->upload(w, 40, 30, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Up and left come from lanes 0 and 2 of this pixel. Down and right come from lane 1 of the
    // pixel below and lane 3 of the pixel to the right, or 0 past the picture. With no weight the
    // colour is returned exactly. Otherwise the stronger axis is chosen, with horizontal winning
    // only when strictly greater, and its two neighbours are mixed in a 2.2-power linear space,
    // each weighted by its share. a + b cannot be zero, because the chosen axis holds the largest
    // weight and the all-zero case has already returned.
    auto blend = [&](int x, int y) {
        auto W = [&](int qx, int qy, int lane) {
            return w.f(std::clamp(qx, 0, 39), std::clamp(qy, 0, 29), lane);
        };
        const float up = W(x, y, 0), left = W(x, y, 2);
        const float down = y + 1 < 30 ? W(x, y + 1, 1) : 0, right = x + 1 < 40 ? W(x + 1, y, 3) : 0;
        V3 c = at(pic, x, y);
        if (up + left + down + right < 1e-5f) return c;
        auto lin = [](V3 v) { return V3{std::pow(v.r, 2.2f), std::pow(v.g, 2.2f), std::pow(v.b, 2.2f)}; };
        c = lin(c);
        auto mixv = [](V3 a, V3 b, float k) { return a + (b - a) * k; };
        auto two = [&](int dax, int day, float a, int dbx, int dby, float b) {
            return mixv(c, lin(at(pic, x + dax, y + day)), a) * (a / (a + b)) +
                   mixv(c, lin(at(pic, x + dbx, y + dby)), b) * (b / (a + b));
        };
        const V3 o = std::max(left, right) > std::max(up, down) ? two(-1, 0, left, 1, 0, right)
                                                                 : two(0, -1, up, 0, 1, down);
        return V3{std::pow(o.r, 1 / 2.2f), std::pow(o.g, 1 / 2.2f), std::pow(o.b, 1 / 2.2f)};
    };
    const Picture out = gpu_->pass("smaa_blend", src, 40, 30, 40, 30, {}, &wts);
    expect_matches(out, 40, 30, blend, kOneStep, "smaa_blend");
    int changed = 0;
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x) changed += std::memcmp(out.at(x, y), pic.at(x, y), 3) != 0;
    EXPECT_GT(changed, 20) << "the weights must move colours";

    PostConstants split;
    // A nonzero first word turns on the split view.
    split.c0[0] = 1;
    const Picture half = gpu_->pass("smaa_blend", src, 40, 30, 40, 30, split, &wts);
    ASSERT_EQ(half.width, 40u);
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x) {
            // The left half (x < 20) keeps the picture's colours. The right half must equal the
            // full blend byte for byte, alpha included.
            if (x < 20) ASSERT_EQ(std::memcmp(half.at(x, y), pic.at(x, y), 3), 0) << "left half at " << x << "," << y;
            else ASSERT_EQ(std::memcmp(half.at(x, y), out.at(x, y), 4), 0) << "right half at " << x << "," << y;
        }
    gpu_->destroy(src);
    gpu_->destroy(wts);
}

// ---------------------------------------------------------------- easu and rcas by their properties

// Sum over a row of the distance of each value from the nearer of the two step levels: zero for a
// perfectly sharp step, larger the softer it is.
float softness(const Picture& p, uint32_t y, float lo, float hi) {
    float s = 0;
    // Only the green channel is measured. For a grey step all three channels are equal.
    for (uint32_t x = 0; x < p.width; ++x) s += std::min(std::fabs(p.f(x, y, 1) - lo), std::fabs(p.f(x, y, 1) - hi));
    return s;
}

TEST_F(PostPass, EasuKeepsFlatAreasStaysInsideItsNeighboursAndSharpensSteps) {
    // Enlarges by 2.5 in x and by 2.33 in y.
    const uint32_t w = 32, h = 24, ow = 80, oh = 56;
    const Picture pic = test_picture(w, h);
    Picture step(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* c = step.at(x, y);
            // In row 0 the boundary falls between x = 13 (39) and x = 14 (42). It moves one column
            // left every three rows.
            c[0] = c[1] = c[2] = (x * 3 + y < 40) ? 50 : 205;  // a slanted step
            c[3] = 255;
        }
    Picture flat(w, h);
    for (uint32_t i = 0; i < w * h; ++i) std::memcpy(&flat.rgba[i * 4], "\x33\x77\xc0\xff", 4);
    // The picture fills its image here, so the first two size pairs are equal.
    const PostConstants k = easu_constants(float(w), float(h), float(w), float(h), float(ow), float(oh));
    for (const Picture* p : std::initializer_list<const Picture*>{&flat, &pic, &step}) {
        Source src = gpu_->upload(*p, w, h, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        const Picture out = gpu_->pass("easu", src, w, h, ow, oh, k);
        ASSERT_EQ(out.width, ow);
        for (uint32_t y = 0; y < oh; ++y)
            for (uint32_t x = 0; x < ow; ++x) {
                // The reference position of the output pixel in source texel units, the same
                // mapping as source_pos in the scaling test.
                const float sx = (x + 0.5f) * w / ow - 0.5f, sy = (y + 0.5f) * h / oh - 0.5f;
                const int bx = int(std::floor(sx)), by = int(std::floor(sy));
                for (int c = 0; c < 3; ++c) {
                    float lo = 1, hi = 0;
                    for (int j = 0; j < 2; ++j)
                        for (int i = 0; i < 2; ++i) {
                            const float v = at(*p, bx + i, by + j)[c];
                            lo = std::min(lo, v), hi = std::max(hi, v);
                        }
                    // Each channel must stay within the 2 x 2 source texels around the position
                    // (clamped at the edges), give or take one step.
                    ASSERT_GE(out.f(x, y, c), lo - kOneStep) << x << "," << y;
                    ASSERT_LE(out.f(x, y, c), hi + kOneStep) << x << "," << y;
                }
            }
        if (p == &step) {
            const Picture bilinear = gpu_->pass("bilinear", src, w, h, ow, oh, {});
            float soft_easu = 0, soft_bilinear = 0;
            for (uint32_t y = 0; y < oh; ++y) {
                soft_easu += softness(out, y, 50 / 255.0f, 205 / 255.0f);
                soft_bilinear += softness(bilinear, y, 50 / 255.0f, 205 / 255.0f);
            }
            // Summed over all rows, easu's distance from the two step levels must be below 80% of
            // bilinear's on the same source.
            EXPECT_LT(soft_easu, 0.8f * soft_bilinear) << "easu " << soft_easu << " bilinear " << soft_bilinear;
        }
        gpu_->destroy(src);
    }
}

TEST_F(PostPass, RcasKeepsFlatAreasStaysInsideItsCrossAndGrowsWithSharpness) {
    const uint32_t w = 32, h = 20;
    Picture ramp(w, h);  // a soft vertical edge over four columns, with a faint texture
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* c = ramp.at(x, y);
            // Columns 14 to 17 climb 86, 112, 138, 164 between the levels 60 and 190. The texture
            // adds 0, 4 or 8 by (x + y) % 3, so the largest value is 198.
            const int v = x < 14 ? 60 : x > 17 ? 190 : 60 + int(x - 13) * 26;
            c[0] = c[1] = c[2] = uint8_t(v + ((x + y) % 3) * 4);
            c[3] = 255;
        }
    Picture flat(w, h);
    for (uint32_t i = 0; i < w * h; ++i) std::memcpy(&flat.rgba[i * 4], "\x80\x40\x10\xff", 4);
    float change[2] = {0, 0};
    for (const Picture* p : std::initializer_list<const Picture*>{&flat, &ramp}) {
        Source src = gpu_->upload(*p, w, h, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        int run = 0;
        // run indexes change[], with 0 for strength 0.3 and 1 for strength 1.0. It is reset for
        // each picture, and only the ramp adds to it.
        for (const float s : {0.3f, 1.0f}) {
            const Picture out = gpu_->pass("rcas", src, w, h, w, h, rcas_constants(s));
            ASSERT_EQ(out.width, w);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c) {
                        float lo = 1, hi = 0;
                        // The centre and its four direct neighbours, clamped at the edges. Every
                        // output channel must stay within their range.
                        const int d[5][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}};
                        for (auto& o : d) {
                            const float v = at(*p, int(x) + o[0], int(y) + o[1])[c];
                            lo = std::min(lo, v), hi = std::max(hi, v);
                        }
                        ASSERT_GE(out.f(x, y, c), lo - kOneStep);
                        ASSERT_LE(out.f(x, y, c), hi + kOneStep);
                        if (p == &ramp) change[run] += std::fabs(out.f(x, y, c) - p->f(x, y, c));
                    }
            // A flat picture must come back unchanged at both strengths.
            if (p == &flat) EXPECT_EQ(out.rgba, flat.rgba);
            ++run;
        }
        gpu_->destroy(src);
    }
    // Total absolute change over all ramp channels.
    EXPECT_GT(change[0], 0.5f) << "0.3 sharpens";
    EXPECT_GT(change[1], 1.5f * change[0]) << "1.0 sharpens more than 0.3";
}

}  // namespace
