// Handlers that widen what the game draws for a 4:3 screen when the display is wider: the player view's
// projection, the HUD canvas and the HUD quads of each canvas flush; and the movie hooks that keep movies
// at 4:3.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "hle/hle_internal.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/hle.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::hle {
namespace {

// The game's reference aspect value, and the return addresses of the three canvas-flush call sites
// that are treated apart: the HUD itself, the menus and the screens drawn over the HUD.
constexpr uint32_t kReferenceAspect = 0x00467DE4u;
constexpr uint32_t kFlushHud = 0x00135340u;
constexpr uint32_t kFlushOverHud = 0x00135302u;
constexpr uint32_t kFlushMenus = 0x0009A173u;
constexpr int64_t kHudWindowMs = 150;
constexpr uint32_t kMaxQuads = 4096;

// One guest thread runs on each host thread, so these follow the guest thread between entry and exit.
thread_local uint32_t t_projection_matrix = 0;
thread_local uint32_t t_projection_args = 0;
thread_local uint32_t t_hooked_canvas = 0;

uint32_t stack_arg(const GuestContext& ctx, uint32_t k) {
    uint32_t v = 0;
    read32(uint64_t{ctx.r[4]} + 4u * k, v);
    return v;
}

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool wide(double aspect) { return aspect > kWideAbove; }

// ---- Canvas flush state: touched only under the execution token, by one flush at a time ----
int64_t g_canvas_log_times[4] = {};
int64_t g_hud_flush_time = -1000;
struct Quad {
    uint32_t vertices;
    float x0, x1, y0, y1;
    uint32_t parent;
};
Quad g_quads[kMaxQuads];
struct Box {
    float x0, x1, y0, y1;
};
Box g_groups[kMaxQuads];
uint32_t g_order[kMaxQuads];
std::atomic<bool> g_overlay_logged{false};

bool canvas_log_on() {
    static const bool on = std::getenv("ZR4_CANVAS_LOG") != nullptr;
    return on;
}

float vx(uint32_t vertices, uint32_t i) {
    float v;
    std::memcpy(&v, zr4_mem + vertices + 24u * i, 4);
    return v;
}
float vy(uint32_t vertices, uint32_t i) {
    float v;
    std::memcpy(&v, zr4_mem + vertices + 24u * i + 4, 4);
    return v;
}
void set_vx(uint32_t vertices, uint32_t i, float v) { std::memcpy(zr4_mem + vertices + 24u * i, &v, 4); }
void set_vy(uint32_t vertices, uint32_t i, float v) { std::memcpy(zr4_mem + vertices + 24u * i + 4, &v, 4); }

Box box_of(uint32_t vertices, uint32_t first) {
    Box b{vx(vertices, first), vx(vertices, first), vy(vertices, first), vy(vertices, first)};
    for (uint32_t i = first + 1; i < first + 4; ++i) {
        b.x0 = std::min(b.x0, vx(vertices, i));
        b.x1 = std::max(b.x1, vx(vertices, i));
        b.y0 = std::min(b.y0, vy(vertices, i));
        b.y1 = std::max(b.y1, vy(vertices, i));
    }
    return b;
}

uint32_t find_root(uint32_t i) {
    uint32_t root = i;
    while (g_quads[root].parent != root) root = g_quads[root].parent;
    while (g_quads[i].parent != root) {
        const uint32_t next = g_quads[i].parent;
        g_quads[i].parent = root;
        i = next;
    }
    return root;
}

// A batch of the flushed list: its type, vertex array and vertex count; false when the list names
// vertices that would run past the top of the window.
struct Batch {
    uint32_t type = 0, vertices = 0;
    int32_t count = 0;
};
Batch batch_at(uint32_t array, int32_t index) {
    Batch b;
    const uint32_t at = array + 64u * static_cast<uint32_t>(index);
    std::memcpy(&b.type, zr4_mem + at, 4);
    std::memcpy(&b.vertices, zr4_mem + at + 12, 4);
    std::memcpy(&b.count, zr4_mem + at + 16, 4);
    if (b.vertices != 0 && b.count > 0 && !in_window(b.vertices, uint64_t{24} * uint32_t(b.count))) b.vertices = 0;
    return b;
}

void log_tall_quads(uint32_t caller, uint32_t array, int32_t n, int64_t now_ms) {
    const int slot = caller == kFlushOverHud ? 0 : caller == kFlushMenus ? 1 : caller == kFlushHud ? 2 : 3;
    if (now_ms - g_canvas_log_times[slot] <= 2000) return;
    g_canvas_log_times[slot] = now_ms;
    for (int32_t b = 0; b < n; ++b) {
        const Batch batch = batch_at(array, b);
        if (batch.vertices == 0 || batch.count < 4) continue;
        for (int32_t q = 0; q + 4 <= batch.count; q += 4) {
            const Box box = box_of(batch.vertices, uint32_t(q));
            if (box.y1 - box.y0 < 200) continue;
            log("canvas: flush from 0x%06x batch %d/%d (type %u, %d verts) quad %d: x %.1f-%.1f y %.1f-%.1f", caller, b,
                n, batch.type, batch.count, q / 4, box.x0, box.x1, box.y0, box.y1);
        }
    }
}

void widen(uint32_t caller, uint32_t array, int32_t n, float W, int64_t now_ms) {
    const float shift = (W - 640.0f) * 0.5f;
    const float full = W - 640.0f;
    if (caller == kFlushHud) {
        for (int32_t b = 0; b < n; ++b)
            if (batch_at(array, b).count > 0) {
                g_hud_flush_time = now_ms;
                break;
            }
    }
    const int64_t age = now_ms - g_hud_flush_time;
    uint32_t quads = 0;
    for (int32_t b = 0; b < n; ++b) {
        const Batch batch = batch_at(array, b);
        if (batch.vertices == 0 || batch.count <= 0) continue;
        const uint32_t v = batch.vertices, k = uint32_t(batch.count);
        // Right edge: whatever reached the 4:3 screen's right edge reaches the new one.
        for (uint32_t i = 0; i < k; ++i) {
            const float x = vx(v, i);
            if (x >= 638.5f && x <= 640.5f) set_vx(v, i, W);
        }
        // Centring: the HUD, and screens drawn over it just after, stay in the middle.
        if (caller == kFlushHud || (caller == kFlushOverHud && age < kHudWindowMs)) {
            const uint32_t g = k % 4 == 0 ? 4 : k;
            for (uint32_t first = 0; first + g <= k; first += g) {
                bool inside = true;
                for (uint32_t i = first; i < first + g && inside; ++i) inside = !(vx(v, i) > 640.5f || vx(v, i) < 0.5f);
                if (!inside) continue;
                for (uint32_t i = first; i < first + g; ++i) set_vx(v, i, vx(v, i) + shift);
            }
        }
        // Collection of the menus' and overlays' quads for grouping.
        if (k % 4 == 0 && age >= kHudWindowMs && (caller == kFlushMenus || caller == kFlushOverHud)) {
            for (uint32_t first = 0; first + 4 <= k && quads < kMaxQuads; first += 4) {
                const Box box = box_of(v, first);
                if (box.x1 <= 640.5f) {
                    g_quads[quads] = {v + 24u * first, box.x0, box.x1, box.y0, box.y1, quads};
                    ++quads;
                } else if (box.y1 - box.y0 >= 240.0f && box.x0 > 0.5f) {
                    for (uint32_t i = first; i < first + 4; ++i)
                        if (vx(v, i) < W - 0.5f) set_vx(v, i, vx(v, i) + shift);
                }
            }
        }
    }
    if (quads == 0) return;
    // Grouping: quads whose boxes overlap or lie at most 2 units apart on both axes join one group. The
    // groups are the connected parts of that relation whatever order pairs are joined in, so the pairs
    // are found by a sweep over the quads ordered by their left edge instead of comparing all of them: a
    // full menu of 4096 quads then costs far less than a frame.
    for (uint32_t i = 0; i < quads; ++i) g_order[i] = i;
    auto left = [](uint32_t i) { return std::isnan(g_quads[i].x0) ? INFINITY : g_quads[i].x0; };
    std::sort(g_order, g_order + quads, [&](uint32_t a, uint32_t b) { return left(a) < left(b); });
    for (uint32_t p = 0; p < quads; ++p) {
        const uint32_t i = g_order[p];
        const Quad& a = g_quads[i];
        for (uint32_t r = p + 1; r < quads; ++r) {
            const uint32_t j = g_order[r];
            // Every later quad starts further right: none of them can be near enough.
            if (left(j) > a.x1 + 2) break;
            const Quad& c = g_quads[j];
            if (a.x0 <= c.x1 + 2 && c.x0 <= a.x1 + 2 && a.y0 <= c.y1 + 2 && c.y0 <= a.y1 + 2) {
                const uint32_t ri = find_root(std::min(i, j)), rj = find_root(std::max(i, j));
                if (ri != rj) g_quads[ri].parent = rj;
            }
        }
    }
    for (uint32_t i = 0; i < quads; ++i) g_groups[i] = {INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (uint32_t i = 0; i < quads; ++i) {
        Box& g = g_groups[find_root(i)];
        g.x0 = std::min(g.x0, g_quads[i].x0);
        g.x1 = std::max(g.x1, g_quads[i].x1);
        g.y0 = std::min(g.y0, g_quads[i].y0);
        g.y1 = std::max(g.y1, g_quads[i].y1);
    }
    for (uint32_t i = 0; i < quads; ++i) {
        const Box& g = g_groups[find_root(i)];
        const uint32_t v = g_quads[i].vertices;
        if (g.x0 <= 0.5f && g.y1 - g.y0 >= 240.0f) {
            for (uint32_t k = 0; k < 4; ++k)
                if (vx(v, k) > 0.5f) set_vx(v, k, vx(v, k) + shift);
            if (!g_overlay_logged.exchange(true)) log("widescreen: a full-screen overlay stretched to the edges");
            continue;
        }
        float o;
        if (g.x1 - g.x0 > 400.0f) {
            o = shift;
        } else if (g.x1 >= 582.0f && g.x1 <= 600.0f && g.y1 - g.y0 <= 40.0f) {
            o = full;
        } else if (g.y0 >= 100.0f && g.y1 <= 420.0f) {
            o = g.x1 <= 213.33333f ? 0.0f : g.x0 >= 426.66666f ? full : shift;
        } else {
            const float c = (g.x0 + g.x1) / 2;
            o = c < 213.33333f ? 0.0f : c > 426.66666f ? full : shift;
        }
        for (uint32_t k = 0; k < 4; ++k) set_vx(v, k, vx(v, k) + o);
    }
}

void projection_entry(GuestContext& ctx, unsigned) {
    t_projection_matrix = ctx.r[0];
    t_projection_args = ctx.r[4] + 4;
}

void projection_exit_handler(GuestContext&, unsigned) {
    const uint32_t m = t_projection_matrix;
    t_projection_matrix = 0;
    if (m != 0) projection_exit(m, t_projection_args, display::view_aspect(), settings().fov_horizontal);
}

void canvas_update_entry(GuestContext& ctx, unsigned) { t_hooked_canvas = ctx.r[1]; }

void canvas_update_exit_handler(GuestContext&, unsigned) {
    const uint32_t c = t_hooked_canvas;
    t_hooked_canvas = 0;
    if (c != 0) canvas_update_exit(c, display::view_aspect());
}

void canvas_flush_handler(GuestContext& ctx, unsigned) {
    uint32_t caller = 0;
    read32(ctx.r[4], caller);
    canvas_flush(caller, stack_arg(ctx, 1), display::view_aspect(), steady_ms());
}

void movie_open(GuestContext& ctx, unsigned) {
    const uint32_t path = stack_arg(ctx, 1);
    if (path == 0) return;
    std::string lower;
    for (uint64_t at = path; lower.size() < 260 && at < (uint64_t{1} << 32); ++at) {
        const unsigned char c = zr4_mem[at];
        if (c == 0) break;
        lower.push_back(static_cast<char>(std::tolower(c)));
    }
    const int verdict = movie_path_verdict(lower.c_str());
    if (verdict >= 0) display::note_movie_opened(verdict == 1);
}

void movie_decode(GuestContext&, unsigned) { display::note_movie_decoded(); }

[[maybe_unused]] const bool g_registered = [] {
    register_handler("ProjectionEntry", &projection_entry);
    register_handler("ProjectionExit", &projection_exit_handler);
    register_handler("CanvasUpdateEntry", &canvas_update_entry);
    register_handler("CanvasUpdateExit", &canvas_update_exit_handler);
    register_handler("CanvasFlush", &canvas_flush_handler);
    register_handler("MovieOpen", &movie_open);
    register_handler("MovieDecode", &movie_decode);
    return true;
}();

}  // namespace

void projection_exit(uint32_t m, uint32_t args, double aspect, float fov_horizontal) {
    if (!in_window(m, 64) || !in_window(args, 24)) return;
    // The game's reference aspect is a fixed address of its executable; other programs may not map it.
    if (!pages_map_ram(kReferenceAspect, 4)) return;
    float ref, a, near_plane, far_plane, m0, m5;
    readf(kReferenceAspect, ref);
    readf(args + 12, a);
    readf(args + 16, near_plane);
    readf(args + 20, far_plane);
    readf(m, m0);
    readf(m + 20, m5);
    if (!(ref > 0) || !(std::fabs(a / ref - 1.3333334f) < 0.01f)) return;
    if (fov_horizontal > 0 && m0 != 0 && m5 != 0) {
        const float angle = 2.0f * std::atan(1.0f / std::fabs(m0)) * 180.0f / 3.1415927f;
        if (angle >= 80.0f && angle <= 100.0f) {
            const float s = 1.0f / std::tan(3.1415927f * fov_horizontal / 360.0f);
            m0 *= s;
            m5 *= s;
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true))
                log("fov: the player view (%.1f degrees across at 4:3) widened to %.1f", angle, fov_horizontal);
        }
    }
    if (wide(aspect)) m0 *= static_cast<float>(1.3333333333333333 / aspect);
    writef(m, m0);
    writef(m + 20, m5);
    if (m0 != 0 && m5 != 0)
        gpu::render::set_game_projection(1.0f / std::fabs(m0), 1.0f / std::fabs(m5), near_plane, far_plane);
}

void canvas_update_exit(uint32_t c, double aspect) {
    if (!wide(aspect)) return;
    uint32_t t = 0, width = 0, height = 0;
    if (!read32(uint64_t{c} + 180, t) || !read32(uint64_t{c} + 104, width) || !read32(uint64_t{c} + 108, height)) return;
    if (t == 0 || width != 640 || height != 480 || !in_window(t, 148)) return;
    const float x = static_cast<float>(2.0 / static_cast<float>(aspect * 480.0));
    float t144;
    readf(t + 144, t144);
    writef(t + 96, x);
    writef(t + 32, 1.0f / x);
    writef(t + 80, -t144 / x);
}

void canvas_flush(uint32_t caller, uint32_t list, double aspect, int64_t now_ms) {
    if (list == 0 || !in_window(list, 100)) return;
    uint32_t array = 0;
    int32_t n = 0;
    float Z = 0;
    std::memcpy(&array, zr4_mem + list + 12, 4);
    std::memcpy(&n, zr4_mem + list + 16, 4);
    readf(list + 96, Z);
    if (n < 1 || array == 0 || !in_window(array, uint64_t{64} * uint32_t(n))) return;
    const float W = static_cast<float>(aspect * 480.0);
    if (canvas_log_on()) log_tall_quads(caller, array, n, now_ms);
    if (wide(aspect) && Z > 0 && std::fabs(2.0f / Z - W) < 1.0f) widen(caller, array, n, W, now_ms);
    // Bottom edge: a quad at either side that stops just short of the bottom reaches it.
    const float e = wide(aspect) ? W - 1.5f : 638.5f;
    for (int32_t b = 0; b < n; ++b) {
        const Batch batch = batch_at(array, b);
        if (batch.vertices == 0 || batch.count <= 0 || batch.count % 4 != 0) continue;
        for (uint32_t first = 0; first + 4 <= uint32_t(batch.count); first += 4) {
            bool side = false;
            for (uint32_t i = first; i < first + 4; ++i) side = side || vx(batch.vertices, i) <= 1.5f || vx(batch.vertices, i) >= e;
            if (!side) continue;
            for (uint32_t i = first; i < first + 4; ++i) {
                const float y = vy(batch.vertices, i);
                if (y >= 476.0f && y < 480.0f) set_vy(batch.vertices, i, 480.0f);
            }
        }
    }
}

int movie_path_verdict(const char* lower) {
    const std::string path(lower);
    if (path.size() <= 4 || path.compare(path.size() - 4, 4, ".xmv") != 0) return -1;
    return path.find("\\movies\\") != std::string::npos && path.find("\\textures\\") == std::string::npos ? 1 : 0;
}

}  // namespace zr4rt::hle

