// The programs of the post-processing passes, as GLSL 450 compute shaders with 8x8 workgroups. Every
// pass sees the same interface: the source through the linear clamp sampler at binding 0, the rgba8
// target at binding 1, the 96-byte push block, and the helpers pixel/outside/at/source_pos.
//
// "easu" and "rcas" are this project's own edge-adaptive upscaler and contrast-adaptive sharpener.
// Their texts keep the layout of a header-based pass (a block of portable helpers, the shared
// declarations, the pass's hooks, then the filter library and the main function), so that the chain's
// constants (four uvec4 of the upscaler's geometry, the sharpness in c0.x) stay as they are.
#include <string>

#include "render/post_chain.hpp"

namespace zr4rt::gpu::render {

namespace {

// The group size here must match the host's dispatch, which rounds each dimension up to a multiple
// of 8.
constexpr const char* kHead =
    "#version 450\n"
    "layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;\n";

// The push block must keep the member order and sizes of PostConstants, 96 bytes. sz.xy is the
// source picture size and sz.zw the target size. at() clamps to the picture, so taps past its edge
// repeat the border texel. source_pos maps a target pixel centre into source texels; scaling 1280
// to 1920, pixel 0 lands at 0.5 * 0.6667 - 0.5 = -0.1667.
constexpr const char* kShared = R"(
layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D dst;
layout(push_constant) uniform P {
    uvec4 c0;
    uvec4 c1;
    uvec4 c2;
    uvec4 c3;
    ivec4 sz;
    vec4 inv;
} pc;

ivec2 pixel() { return ivec2(gl_GlobalInvocationID.xy); }
bool outside(ivec2 p) { return p.x >= pc.sz.z || p.y >= pc.sz.w; }
vec3 at(ivec2 p) { return texelFetch(src, clamp(p, ivec2(0), pc.sz.xy - 1), 0).rgb; }
vec2 source_pos(ivec2 p) { return (vec2(p) + 0.5) * (vec2(pc.sz.xy) / vec2(pc.sz.zw)) - 0.5; }
)";

// Samples the four diagonal neighbours one texel away through pc.inv, the reciprocal of the source
// image size. A pixel whose local luma range is below max(0.0312, 0.125 * hi) is copied; with hi =
// 0.8 the bar is 0.1. Otherwise it blends along the edge direction, clamped to 8 texels. It keeps
// the four-tap result b unless b's luma leaves the neighbourhood range, and then takes the two-tap
// result a.
constexpr const char* kFxaa = R"(
vec3 tap(vec2 x) { return textureLod(src, x, 0.0).rgb; }
float luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }

void main() {
    ivec2 p = pixel();
    if (outside(p)) return;
    vec2 t = pc.inv.xy;
    vec2 u = (vec2(p) + 0.5) * t;
    float nw = luma(tap(u + vec2(-1.0, -1.0) * t));
    float ne = luma(tap(u + vec2(1.0, -1.0) * t));
    float sw = luma(tap(u + vec2(-1.0, 1.0) * t));
    float se = luma(tap(u + vec2(1.0, 1.0) * t));
    vec3 cm = tap(u);
    float m = luma(cm);
    float lo = min(m, min(min(nw, ne), min(sw, se)));
    float hi = max(m, max(max(nw, ne), max(sw, se)));
    if (hi - lo < max(0.0312, 0.125 * hi)) {
        imageStore(dst, p, vec4(cm, 1.0));
        return;
    }
    vec2 dir = vec2(-((nw + ne) - (sw + se)), (nw + sw) - (ne + se));
    float reduce = max(0.03125 * (nw + ne + sw + se), 1.0 / 128.0);
    dir = clamp(dir / (min(abs(dir.x), abs(dir.y)) + reduce), -8.0, 8.0) * t;
    vec3 a = 0.5 * (tap(u + dir * (1.0 / 3.0 - 0.5)) + tap(u + dir * (2.0 / 3.0 - 0.5)));
    vec3 b = 0.5 * a + 0.25 * (tap(u - 0.5 * dir) + tap(u + 0.5 * dir));
    float lb = luma(b);
    imageStore(dst, p, vec4((lb < lo || lb > hi) ? a : b, 1.0));
}
)";

// e.x marks an edge with the left neighbour and e.y one with the top neighbour, where their luma
// differs by at least 0.08; column 0 and row 0 never have one. An edge survives only if its
// difference is at least half the largest difference among the nearby neighbours, so a weak edge
// beside a strong one is dropped. Every pixel is written, zero where no edge remains.
constexpr const char* kSmaaEdges = R"(
const float kThreshold = 0.08;
float L(ivec2 q) { return dot(at(q), vec3(0.2126, 0.7152, 0.0722)); }

void main() {
    ivec2 p = pixel();
    if (outside(p)) return;
    float c = L(p);
    vec2 n = vec2(L(p - ivec2(1, 0)), L(p - ivec2(0, 1)));
    vec2 d = abs(c - n);
    vec2 e = step(vec2(kThreshold), d);
    if (p.x == 0) e.x = 0.0;
    if (p.y == 0) e.y = 0.0;
    if (e.x + e.y == 0.0) {
        imageStore(dst, p, vec4(0.0));
        return;
    }
    vec2 m = max(d, abs(c - vec2(L(p + ivec2(1, 0)), L(p + ivec2(0, 1)))));
    m = max(m, abs(n - vec2(L(p - ivec2(2, 0)), L(p - ivec2(0, 2)))));
    e *= step(vec2(max(m.x, m.y)), 2.0 * d);
    imageStore(dst, p, vec4(e, 0.0, 0.0));
}
)";

constexpr const char* kSmaaWeights = R"(
const int kSearch = 32;

vec2 E(ivec2 q) {
    if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, pc.sz.xy))) return vec2(0.0);
    return texelFetch(src, q, 0).rg;
}
bool on(ivec2 q, bool horizontal) {
    vec2 e = E(q);
    return horizontal ? e.y > 0.5 : e.x > 0.5;
}
float step_at(ivec2 q, ivec2 across, bool horizontal) {
    bool own = on(q, !horizontal);
    bool other = on(q + across, !horizontal);
    if (own == other) return 0.0;
    return own ? -0.5 : 0.5;
}
vec2 piece(float f0, float f1, float w) {
    if (f0 * f1 >= 0.0) {
        float a = 0.5 * (f0 + f1) * w;
        return a < 0.0 ? vec2(-a, 0.0) : vec2(0.0, a);
    }
    float t = f0 / (f0 - f1);
    float a0 = 0.5 * f0 * t * w;
    float a1 = 0.5 * f1 * (1.0 - t) * w;
    return vec2(max(-a0, 0.0) + max(-a1, 0.0), max(a0, 0.0) + max(a1, 0.0));
}
vec2 area(float before, float after, float s0, float s1) {
    float mid = 0.5 * (before + after + 1.0);
    float u = before;
    float v = before + 1.0;
    vec2 r = vec2(0.0);
    if (u < mid) {
        float b = min(v, mid);
        r += piece(s0 * (1.0 - u / mid), s0 * (1.0 - b / mid), b - u);
    }
    if (v > mid) {
        float b = max(u, mid);
        r += piece(s1 * (b / mid - 1.0), s1 * (v / mid - 1.0), v - b);
    }
    return r;
}
vec2 weights(ivec2 p, bool horizontal) {
    ivec2 along = horizontal ? ivec2(1, 0) : ivec2(0, 1);
    ivec2 across = horizontal ? ivec2(0, -1) : ivec2(-1, 0);
    ivec2 c = p;
    float before = 0.0;
    float s0 = 0.0;
    for (int i = 0; i <= kSearch; ++i) {
        s0 = (i == kSearch) ? 0.0 : step_at(c, across, horizontal);
        if (i == kSearch || on(c, !horizontal) || on(c + across, !horizontal) || !on(c - along, horizontal)) break;
        c -= along;
        before += 1.0;
    }
    c = p;
    float after = 0.0;
    float s1 = 0.0;
    for (int i = 0; i <= kSearch; ++i) {
        ivec2 n = c + along;
        s1 = (i == kSearch) ? 0.0 : step_at(n, across, horizontal);
        if (i == kSearch || on(n, !horizontal) || on(n + across, !horizontal) || !on(n, horizontal)) break;
        c = n;
        after += 1.0;
    }
    if (s0 == 0.0 && s1 == 0.0) return vec2(0.0);
    return area(before, after, s0, s1);
}

void main() {
    ivec2 p = pixel();
    if (outside(p)) return;
    vec2 e = E(p);
    vec4 w = vec4(0.0);
    if (e.y > 0.5) w.xy = weights(p, true);
    if (e.x > 0.5) w.zw = weights(p, false);
    imageStore(dst, p, w);
}
)";

constexpr const char* kSmaaBlend = R"(
layout(set = 0, binding = 2) uniform sampler2D wts;

vec4 W(ivec2 q) { return texelFetch(wts, clamp(q, ivec2(0), pc.sz.xy - 1), 0); }
vec3 lin(vec3 c) { return pow(c, vec3(2.2)); }

vec3 two(ivec2 p, vec3 c, ivec2 da, float a, ivec2 db, float b) {
    return (a / (a + b)) * mix(c, lin(at(p + da)), a) + (b / (a + b)) * mix(c, lin(at(p + db)), b);
}

void main() {
    ivec2 p = pixel();
    if (outside(p)) return;
    if (pc.c0.x != 0u && p.x < pc.sz.x / 2) {
        imageStore(dst, p, vec4(at(p), 1.0));
        return;
    }
    float up = W(p).x;
    float left = W(p).z;
    float down = (p.y + 1 < pc.sz.y) ? W(p + ivec2(0, 1)).y : 0.0;
    float right = (p.x + 1 < pc.sz.x) ? W(p + ivec2(1, 0)).w : 0.0;
    vec3 c = at(p);
    if (up + left + down + right < 1e-5) {
        imageStore(dst, p, vec4(c, 1.0));
        return;
    }
    c = lin(c);
    vec3 o;
    if (max(left, right) > max(up, down))
        o = two(p, c, ivec2(-1, 0), left, ivec2(1, 0), right);
    else
        o = two(p, c, ivec2(0, -1), up, ivec2(0, 1), down);
    imageStore(dst, p, vec4(pow(o, vec3(1.0 / 2.2)), 1.0));
}
)";

// Weights a 6x6 window of Lanczos-3 terms around source_pos, normalised by their sum. The small-x
// guard makes lanczos(0) equal 1 instead of dividing by zero. The result is clamped to the range
// of the four nearest texels, so the negative lobes cannot ring past them.
constexpr const char* kLanczos = R"(
float lanczos(float x) {
    x = abs(x);
    if (x < 1e-5) return 1.0;
    if (x >= 3.0) return 0.0;
    float px = 3.14159265 * x;
    return 3.0 * sin(px) * sin(px / 3.0) / (px * px);
}

void main() {
    ivec2 p = pixel();
    if (outside(p)) return;
    vec2 s = source_pos(p);
    vec2 b = floor(s);
    vec2 f = s - b;
    ivec2 base = ivec2(b);
    vec3 sum = vec3(0.0);
    float wsum = 0.0;
    for (int j = -2; j <= 3; ++j) {
        float wy = lanczos(float(j) - f.y);
        for (int i = -2; i <= 3; ++i) {
            float w = lanczos(float(i) - f.x) * wy;
            sum += w * at(base + ivec2(i, j));
            wsum += w;
        }
    }
    vec3 t00 = at(base), t10 = at(base + ivec2(1, 0)), t01 = at(base + ivec2(0, 1)), t11 = at(base + ivec2(1, 1));
    vec3 lo = min(min(t00, t10), min(t01, t11));
    vec3 hi = max(max(t00, t10), max(t01, t11));
    imageStore(dst, p, vec4(clamp(sum / wsum, lo, hi), 1.0));
}
)";

// A 4x4 Catmull-Rom window, normalised by its sum and clamped only to [0, 1], unlike the lanczos
// pass's clamp to the nearest texels.
constexpr const char* kBicubic = R"(
float cr(float x) {
    x = abs(x);
    if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
    if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
    return 0.0;
}

void main() {
    ivec2 p = pixel();
    if (outside(p)) return;
    vec2 s = source_pos(p);
    vec2 b = floor(s);
    vec2 f = s - b;
    ivec2 base = ivec2(b);
    vec3 sum = vec3(0.0);
    float wsum = 0.0;
    for (int j = -1; j <= 2; ++j) {
        float wy = cr(float(j) - f.y);
        for (int i = -1; i <= 2; ++i) {
            float w = cr(float(i) - f.x) * wy;
            sum += w * at(base + ivec2(i, j));
            wsum += w;
        }
    }
    imageStore(dst, p, vec4(clamp(sum / wsum, 0.0, 1.0), 1.0));
}
)";

// One hardware linear tap: source_pos + 0.5 is a texel-centre coordinate, made normalised by the
// allocated image size in pc.inv. This is also the program for any name without a text of its own.
constexpr const char* kBilinear = R"(
void main() {
    ivec2 p = pixel();
    if (outside(p)) return;
    vec3 c = textureLod(src, (source_pos(p) + 0.5) * pc.inv.xy, 0.0).rgb;
    imageStore(dst, p, vec4(c, 1.0));
}
)";

// The portable helpers both filter libraries build on.
constexpr const char* kPortableHelpers = R"(
#if A_GPU && A_GLSL
float AMin3(float a, float b, float c) { return min(a, min(b, c)); }
float AMax3(float a, float b, float c) { return max(a, max(b, c)); }
vec3 AMin3(vec3 a, vec3 b, vec3 c) { return min(a, min(b, c)); }
vec3 AMax3(vec3 a, vec3 b, vec3 c) { return max(a, max(b, c)); }
vec2 AF2_AU2(uvec2 u) { return uintBitsToFloat(u); }
float ASat(float x) { return clamp(x, 0.0, 1.0); }
float ALuma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }
#endif
)";

// Hooks of the upscaler: four-texel gathers of one channel at a normalised position.
constexpr const char* kEasuHooks = R"(
#define FSR_EASU_F 1
vec4 FsrEasuRF(vec2 p) { return textureGather(src, p, 0); }
vec4 FsrEasuGF(vec2 p) { return textureGather(src, p, 1); }
vec4 FsrEasuBF(vec2 p) { return textureGather(src, p, 2); }
)";

// The edge-adaptive upscaler. It reads the 4x4 texels around the source position with four gathers per
// channel, finds the local gradient of luma, and filters with a cubic kernel that is narrowed across the
// edge and widened along it in proportion to how clear the edge is. The result is clamped to
// the four nearest texels, so a sharpened edge never rings.
constexpr const char* kEasuLibrary = R"(
#if defined(FSR_EASU_F)
// A cubic interpolating kernel (one negative lobe, zero from 2 on): cheap, and sharper than linear.
float FsrEasuKernel(float x) {
    x = abs(x);
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
}

void FsrEasuF(out vec3 pix, uvec2 ip, uvec4 con0, uvec4 con1, uvec4 con2, uvec4 con3) {
    vec2 s = vec2(ip) * AF2_AU2(con0.xy) + AF2_AU2(con0.zw);
    vec2 b = floor(s);
    vec2 f = s - b;
    vec2 t = AF2_AU2(con1.xy);
    vec3 c[16];
    // Gather k covers the 2x2 block whose top-left texel is b + off[k]; texel (x, y) of the 4x4 grid is
    // b + (x - 1, y - 1).
    ivec2 off[4] = ivec2[4](ivec2(-1, -1), ivec2(1, -1), ivec2(-1, 1), ivec2(1, 1));
    for (int k = 0; k < 4; ++k) {
        vec2 uv = (b + vec2(off[k]) + 1.0) * t;
        vec4 r = FsrEasuRF(uv), g = FsrEasuGF(uv), bl = FsrEasuBF(uv);
        int x = off[k].x + 1, y = off[k].y + 1;
        c[y * 4 + x] = vec3(r.w, g.w, bl.w);
        c[y * 4 + x + 1] = vec3(r.z, g.z, bl.z);
        c[(y + 1) * 4 + x] = vec3(r.x, g.x, bl.x);
        c[(y + 1) * 4 + x + 1] = vec3(r.y, g.y, bl.y);
    }
    float l[16];
    float lmin = 1e9, lmax = -1e9;
    for (int i = 0; i < 16; ++i) {
        l[i] = ALuma(c[i]);
        lmin = min(lmin, l[i]);
        lmax = max(lmax, l[i]);
    }
    // Gradient over the inner columns and rows, weighted towards the centre.
    vec2 g = vec2(0.0);
    for (int i = 0; i < 4; ++i) {
        float w = (i == 1 || i == 2) ? 2.0 : 1.0;
        g.x += w * ((l[i * 4 + 2] + l[i * 4 + 3]) - (l[i * 4] + l[i * 4 + 1]));
        g.y += w * ((l[8 + i] + l[12 + i]) - (l[i] + l[4 + i]));
    }
    float glen = length(g);
    float edge = ASat(glen / (6.0 * max(lmax - lmin, 1.0 / 255.0)));
    vec2 across = glen > 1e-6 ? g / glen : vec2(1.0, 0.0);
    vec2 along = vec2(-across.y, across.x);
    float kAcross = 1.0 + 0.35 * edge;
    float kAlong = 1.0 - 0.5 * edge;
    vec3 sum = vec3(0.0);
    float wsum = 0.0;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            vec2 d = vec2(float(x - 1), float(y - 1)) - f;
            float w = FsrEasuKernel(dot(d, across) * kAcross) * FsrEasuKernel(dot(d, along) * kAlong);
            sum += w * c[y * 4 + x];
            wsum += w;
        }
    }
    vec3 lo = min(min(c[5], c[6]), min(c[9], c[10]));
    vec3 hi = max(max(c[5], c[6]), max(c[9], c[10]));
    vec3 mean = mix(mix(c[5], c[6], f.x), mix(c[9], c[10], f.x), f.y);
    pix = clamp(wsum > 1e-3 ? sum / wsum : mean, lo, hi);
}
#endif
)";

// The four constant blocks go in as pushed; FsrEasuF reads the scale and offset from c0 and the
// texel size from c1.xy through uintBitsToFloat. Each gather returns its 2x2 block as w top-left,
// z top-right, x bottom-left and y bottom-right, the order the library unpacks into its 4x4 grid.
// At full edge strength, distances across the edge are stretched by 1.35 and those along it
// halved, so the kernel reaches further along the edge.
constexpr const char* kEasuMain = R"(
void main() {
    ivec2 p = pixel();
    if (outside(p)) return;
    vec3 c;
    FsrEasuF(c, uvec2(p), pc.c0, pc.c1, pc.c2, pc.c3);
    imageStore(dst, p, vec4(c, 1.0));
}
)";

// Loads clamp to the source picture, so the cross repeats edge texels at the border; the input
// hook leaves colours unchanged.
constexpr const char* kRcasHooks = R"(
#define FSR_RCAS_F 1
vec4 FsrRcasLoadF(ivec2 p) { return texelFetch(src, clamp(p, ivec2(0), pc.sz.xy - 1), 0); }
void FsrRcasInputF(inout float r, inout float g, inout float b) {}
)";

// The contrast-adaptive sharpener: a cross of five texels filtered with a negative lobe on the four
// neighbours. The lobe grows with the sharpness and shrinks where the neighbourhood already spans most of
// the range (little headroom below its minimum or above its maximum), and the result is clamped to the
// neighbourhood, so flat areas stay flat and edges do not overshoot.
constexpr const char* kRcasLibrary = R"(
#if defined(FSR_RCAS_F)
#define FSR_RCAS_LIMIT (0.25 - (1.0 / 16.0))
void FsrRcasF(out float pixR, out float pixG, out float pixB, uvec2 ip, uvec4 con) {
    ivec2 sp = ivec2(ip);
    vec3 b = FsrRcasLoadF(sp + ivec2(0, -1)).rgb;
    vec3 d = FsrRcasLoadF(sp + ivec2(-1, 0)).rgb;
    vec3 e = FsrRcasLoadF(sp).rgb;
    vec3 f = FsrRcasLoadF(sp + ivec2(1, 0)).rgb;
    vec3 h = FsrRcasLoadF(sp + ivec2(0, 1)).rgb;
    FsrRcasInputF(b.r, b.g, b.b);
    FsrRcasInputF(d.r, d.g, d.b);
    FsrRcasInputF(e.r, e.g, e.b);
    FsrRcasInputF(f.r, f.g, f.b);
    FsrRcasInputF(h.r, h.g, h.b);
    vec3 mn = min(AMin3(b, d, e), min(f, h));
    vec3 mx = max(AMax3(b, d, e), max(f, h));
    // Headroom of the darkest channel: how far the neighbourhood may move before it clips.
    vec3 room = min(mn, 1.0 - mx) / max(mx, vec3(1.0 / 1024.0));
    float adapt = sqrt(ASat(AMin3(room.r, room.g, room.b)));
    float lobe = -FSR_RCAS_LIMIT * uintBitsToFloat(con.x) * adapt;
    vec3 o = (e + lobe * (b + d + f + h)) / (1.0 + 4.0 * lobe);
    o = clamp(o, mn, mx);
    pixR = o.r;
    pixG = o.g;
    pixB = o.b;
}
#endif
)";

// The sharpness arrives as float bits in c0.x. At sharpness 1 with full headroom the lobe is
// -0.1875, making the output 4 * centre - 0.75 * (sum of the four neighbours) before the clamp to
// their range. Lower sharpness or less headroom shrinks the lobe towards a plain copy.
constexpr const char* kRcasMain = R"(
void main() {
    ivec2 p = pixel();
    if (outside(p)) return;
    float r, g, b;
    FsrRcasF(r, g, b, uvec2(p), pc.c0);
    imageStore(dst, p, vec4(r, g, b, 1.0));
}
)";

}  // namespace

// easu and rcas get A_GPU and A_GLSL defined before the portable helpers, whose #if needs both.
// Their hooks come before the library, whose #if needs the FSR define the hooks set. The helpers
// precede the shared block because the library calls them, and main comes last. Every other name
// gets the shared block and its own body.
std::string post_pass_source(const std::string& name) {
    std::string text = kHead;
    if (name == "easu" || name == "rcas") {
        const bool easu = name == "easu";
        text += "#define A_GPU 1\n#define A_GLSL 1\n";
        text += kPortableHelpers;
        text += "\n";
        text += kShared;
        text += easu ? kEasuHooks : kRcasHooks;
        text += easu ? kEasuLibrary : kRcasLibrary;
        text += "\n";
        text += easu ? kEasuMain : kRcasMain;
        return text;
    }
    text += kShared;
    // Names with no body of their own, bilinear and any unknown name alike, fall through to the
    // bilinear program.
    if (name == "fxaa") text += kFxaa;
    else if (name == "smaa_edges") text += kSmaaEdges;
    else if (name == "smaa_weights") text += kSmaaWeights;
    else if (name == "smaa_blend") text += kSmaaBlend;
    else if (name == "lanczos") text += kLanczos;
    else if (name == "bicubic") text += kBicubic;
    else text += kBilinear;
    return text;
}

}  // namespace zr4rt::gpu::render
