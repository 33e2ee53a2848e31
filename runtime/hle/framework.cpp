// The handler registry, dispatch behind zr4_hle, the stdcall return of replacements and the call tracer.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "guest/functable.hpp"
#include "hle/hle_internal.hpp"
#include "sched/clock.hpp"
#include "zr4rt/context.hpp"
#include "zr4rt/hle.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"

namespace zr4rt::hle {
namespace {

// Created on first use so that static initialisers of any unit may register in any order.
std::map<std::string, Handler>& registry() {
    static std::map<std::string, Handler>* table = new std::map<std::string, Handler>();
    return *table;
}

void log_line(const std::string& line) { log("%s", line.c_str()); }

Tracer& tracer() {
    static Tracer* t = new Tracer(trace_limit_from_env(), &clock::mono_ns, &log_line);
    return *t;
}
// The trace limit is read while the library loads, as the other trace switches' first use may come late.
[[maybe_unused]] const bool g_tracer_made = (tracer(), true);

// Whether the page holding address maps RAM that may be read (a page the game committed without access
// has a translation but faults on every load).
bool page_readable(uint32_t address) { return mem::span_allows(address, 1, mem::kProtRead); }

// Whether the byte at address may be read: at or above 0x10000 and in a readable page. The last page
// looked at is remembered, as texts are read byte by byte.
struct PageProbe {
    uint32_t page = 0xFFFFFFFFu;
    bool mapped = false;
    bool ok(uint32_t address) {
        if (address < mem::kUserBottom) return false;
        if ((address >> 12) != page) {
            page = address >> 12;
            mapped = page_readable(address);
        }
        return mapped;
    }
};

// The text at v as the trace shows it ("" when there is none): 8-bit or UTF-16LE, printable ASCII,
// ended by a 0 after at least 3 characters or cut after 64.
std::string text_at(uint32_t v) {
    PageProbe probe;
    if (v < mem::kUserBottom || !probe.ok(v)) return "";
    const bool wide = uint64_t{v} + 1 <= 0xFFFFFFFFu && probe.ok(v + 1) && zr4_mem[v] != 0 && zr4_mem[v + 1] == 0;
    const uint32_t step = wide ? 2 : 1;
    std::string text;
    for (uint32_t i = 0; i < 64; ++i) {
        const uint64_t at = uint64_t{v} + uint64_t{i} * step;
        if (at + step > (uint64_t{1} << 32)) return "";
        const uint32_t a = static_cast<uint32_t>(at);
        if (!probe.ok(a) || (wide && !probe.ok(a + 1))) return "";
        uint32_t c = zr4_mem[a];
        if (wide) c |= uint32_t{zr4_mem[a + 1]} << 8;
        if (c == 0) return text.size() >= 3 ? text : "";
        if (c < 0x20 || c > 0x7E) return "";
        text.push_back(static_cast<char>(c));
    }
    return text;
}

}  // namespace

void register_handler(const char* name, Handler handler) {
    if (!registry().emplace(name, handler).second) fatal(73, std::string("duplicate HLE handler '") + name + "'");
}

Handler find_handler(const char* name) {
    auto& table = registry();
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

void hle_return(GuestContext& ctx, unsigned int value, unsigned int argument_bytes) {
    uint32_t& esp = ctx.r[4];
    uint32_t r = 0;
    read32(esp, r);
    ctx.r[0] = value;
    esp += 4 + argument_bytes;
    ctx.eip = r;
}

void dispatch(GuestContext* ctx, uint32_t address, const char* name) {
    // Handlers and the call tracer (whose log lines compute times) run with the runtime's floating-point
    // state; the guest's comes back on every way out, an exception included.
    kernel::CallFrameScope frame;
    if (name[0] == '@') {
        if (std::strcmp(name, "@trace") == 0) return tracer().enter(*ctx, address);
        if (std::strcmp(name, "@traceret") == 0) return tracer().leave(*ctx, address);
    }
    if (Handler handler = find_handler(name)) {
        handler(*ctx, address);
        return;
    }
    char text[200];
    std::snprintf(text, sizeof text, "HLE '%s' at 0x%08x not implemented", name, address);
    fatal(73, text);
}

bool pages_map_ram(uint32_t address, uint32_t length) {
    return length != 0 && in_window(address, length) && mem::span_allows(address, length, mem::kProtRead);
}

bool in_ram_view(uint32_t address, uint64_t length) {
    return address >= mem::kRamView && uint64_t{address} + length <= uint64_t{mem::kRamView} + mem::ram_size();
}

uint32_t trace_limit_from_env() {
    const char* v = std::getenv("ZR4_TRACE_LIMIT");
    if (!v) return 40;
    // A limit beyond 32 bits is no limit, not the low bits of the number.
    const unsigned long long limit = std::strtoull(v, nullptr, 0);
    return limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(limit);
}

bool Tracer::started() {
    std::call_once(delay_once_, [this] {
        if (const char* v = std::getenv("ZR4_TRACE_AFTER")) {
            // No delay for a value that is not a positive number of seconds (a cast of a negative or NaN
            // count would give any number); a delay past what 64 bits of nanoseconds hold is the longest.
            const double seconds = std::strtod(v, nullptr);
            delay_ns_ = !(seconds > 0) ? 0 : seconds >= 1.8e10 ? UINT64_MAX : static_cast<uint64_t>(seconds * 1e9);
        }
    });
    return delay_ns_ == 0 || clock_() >= delay_ns_;
}

void Tracer::enter(const GuestContext& ctx, uint32_t address) {
    if (!started()) return;
    uint32_t n;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = ++counts_[address];
    }
    if (n > limit_) return;
    std::call_once(hex_once_, [this] { hex_ = std::getenv("ZR4_TRACE_HEX") != nullptr; });
    const uint32_t esp = ctx.r[4];
    uint32_t values[7] = {ctx.r[1]};
    for (int k = 1; k <= 6; ++k) {
        // Words above a start routine's stack top may lie on another stack's guard page: only mapped
        // pages are read, the others show as 0.
        values[k] = 0;
        const uint64_t at = uint64_t{esp} + 4u * k;
        if (at + 4 <= 0x100000000ull && pages_map_ram(uint32_t(at), 4)) read32(at, values[k]);
    }
    std::string suffix;
    for (int k = 0; k <= 6; ++k) {
        const uint32_t v = values[k];
        const std::string label = k == 0 ? std::string("ecx") : "arg" + std::to_string(k);
        const std::string text = text_at(v);
        if (!text.empty()) {
            suffix += " " + label + "=\"" + text + "\"";
        } else if (hex_ && v >= mem::kUserBottom && uint64_t{v} + 15 <= 0xFFFFFFFFu && page_readable(v) &&
                   page_readable(v + 15)) {
            char piece[64];
            std::snprintf(piece, sizeof piece, " %s%d=[", k == 0 ? "ecx" : "arg", k);
            suffix += piece;
            for (int i = 0; i < 16; ++i) {
                std::snprintf(piece, sizeof piece, "%02x", zr4_mem[v + i]);
                suffix += piece;
            }
            suffix += "]";
        }
    }
    uint32_t ret = 0;
    read32(esp, ret);
    const ZR4FuncEntry* caller = find_func_containing(ret);
    char line[512];
    std::snprintf(line, sizeof line,
                  "trace f_%08x #%u from 0x%08x (f_%08x): eax=%x ecx=%x edx=%x ebx=%x esi=%x edi=%x args %x %x %x %x %x %x",
                  address, n, ret, caller ? caller->address : 0u, ctx.r[0], ctx.r[1], ctx.r[2], ctx.r[3], ctx.r[6],
                  ctx.r[7], values[1], values[2], values[3], values[4], values[5], values[6]);
    sink_(line + suffix);
}

void Tracer::leave(const GuestContext& ctx, uint32_t address) {
    if (!started()) return;
    uint32_t n;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = counts_[address];
    }
    if (n > limit_) return;
    char line[128];
    std::snprintf(line, sizeof line, "trace f_%08x returns eax=%x (to 0x%08x)", address, ctx.r[0], ctx.eip);
    sink_(line);
}

}  // namespace zr4rt::hle
