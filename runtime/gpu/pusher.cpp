// The graphics processor's command front end. The console's GPU fetched command words from a push buffer
// in RAM between its GET and PUT pointers; here the guest thread whose store moved PUT walks the buffer
// itself, follows its jumps, calls and returns, and keeps the last data of every 3D-class method in the
// method shadow, which the renderer reads when a method asks it to draw, clear, flip or report.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "gpu/frontend.hpp"
#include "sched/token.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/render.hpp"

namespace zr4rt::gpu {
namespace {

struct PusherState {
    uint32_t get = 0;
    uint32_t put = 0;
    uint32_t last_put = 0;
    bool stalled = false;
    uint32_t return_address = 0;
    bool call_open = false;
    uint32_t semaphore_offset = 0;
    // A method header whose data words PUT cut short (the game kicked off among them): the header word
    // and how many of its words were handled. The words that follow are its data, not commands, like the
    // hardware's DMA state keeps them until the next kick-off brings them.
    bool header_open = false;
    uint32_t open_header = 0;
    uint32_t open_done = 0;
    uint64_t method_counts[8][kMethodCount] = {};
};

// Touched only under the GPU mutex, like everything in it.
PusherState g_pusher;
std::atomic<uint32_t> g_last_put_seen{0};  // last_put for the tick's lock-free poll
std::atomic<bool> g_flip_pending{false};
std::atomic<uint64_t> g_methods_seen{0};
std::atomic<uint64_t> g_kickoffs{0};
std::atomic<uint64_t> g_parses{0};
std::atomic<uint64_t> g_flips{0};
std::atomic<int64_t> g_last_flip_time{0};
std::atomic<int64_t> g_longest_flip_gap{0};
std::atomic<void (*)(unsigned, unsigned, unsigned)> g_method_handler{nullptr};

// Shadow cursors (GPU mutex).
uint32_t g_program_cursor = 0;
uint32_t g_constant_cursor = 0;
uint64_t g_report_counter = 0;
bool g_zpass_enabled = false;

// Log limits.
std::atomic<uint32_t> g_kickoff_lines{0};
std::atomic<uint32_t> g_unhooked_lines{0};
uint32_t g_semaphore_lines = 0;
bool g_nop_ignored_logged = false;
bool g_past_ram_logged = false;
bool g_list_limit_logged = false;
bool g_semaphore_unmapped_logged = false;

token::RuntimeMutex* g_gpu_mutex = nullptr;
MethodShadow* g_shadow = nullptr;

void fill_initial_shadow(MethodShadow& s) {
    std::memset(s.method_data, 0, sizeof s.method_data);
    std::memset(s.program, 0, sizeof s.program);
    std::memset(s.constants, 0, sizeof s.constants);
    for (auto& a : s.vertex_attributes) a[0] = a[1] = a[2] = 0.0f, a[3] = 1.0f;
    s.primitive = 0;
    s.indices.clear();
    s.array_ranges.clear();
    s.inline_words.clear();
}


int64_t steady_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Device-register words of the scratch windows; the vertical-blank thread touches neighbouring words
// without the token, so these are single aligned accesses.
uint32_t reg(uint32_t address) {
    return __atomic_load_n(reinterpret_cast<uint32_t*>(zr4_mem + address), __ATOMIC_RELAXED);
}
void set_reg(uint32_t address, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + address), value, __ATOMIC_RELAXED);
}

// A report's offset comes from the push buffer and need not be a multiple of four: its words are copied
// in, not stored through a word reference.
void put_guest_word(uint32_t address, uint32_t value) { std::memcpy(zr4_mem + address, &value, 4); }

// The bytes of a guest word of the game's semaphore chain, reached through the mirror of the physical
// pages behind it: the graphics processor reads and writes memory by physical address, so the protection
// the guest gave its own mappings, the kernel view at 0x80000000 included (a read-only or no-access page
// would fault the host), does not apply. False
// when a byte of the word is not RAM mapped at that address (a program without that record must not fault
// the host either).
bool physical_bytes(uint32_t address, uint8_t* (&bytes)[4]) {
    if (address > 0xFFFFFFFCu) return false;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t phys = mem::translate(address + i);
        if (phys == mem::kNoPage || phys >= mem::ram_size()) return false;
        bytes[i] = zr4_mem + mem::kRamMirror + phys;
    }
    return true;
}
bool read_word(uint32_t address, uint32_t& value) {
    uint8_t* bytes[4];
    if (!physical_bytes(address, bytes)) return false;
    value = uint32_t(*bytes[0]) | uint32_t(*bytes[1]) << 8 | uint32_t(*bytes[2]) << 16 | uint32_t(*bytes[3]) << 24;
    return true;
}
bool write_word(uint32_t address, uint32_t value) {
    uint8_t* bytes[4];
    if (!physical_bytes(address, bytes)) return false;
    if (bytes[3] == bytes[0] + 3) {
        // One store, as the game may be polling the word on another thread and must not see half of it.
        __atomic_store_n(reinterpret_cast<uint32_t*>(bytes[0]), value, __ATOMIC_RELAXED);
        return true;
    }
    for (uint32_t i = 0; i < 4; ++i) *bytes[i] = uint8_t(value >> (8 * i));
    return true;
}

template <typename T>
inline __attribute__((always_inline)) void append_bounded(std::vector<T>& list, const T& value) {
    if (list.size() < kBlockListLimit) {
        list.push_back(value);
        return;
    }
    if (!g_list_limit_logged) {
        g_list_limit_logged = true;
        log("gpu: a begin/end block passed %zu list entries: dropping the rest", kBlockListLimit);
    }
}

void semaphore_release(uint32_t data) {
    uint32_t p = 0, q = 0;
    if (!read_word(kGameSemaphoreRecord, p)) p = 0;
    if (p != 0 && !read_word(p + 0x30, q)) q = 0;
    if (p != 0 && q != 0) {
        const uint32_t target = q + g_pusher.semaphore_offset;
        if (!write_word(target, data) && !g_semaphore_unmapped_logged) {
            g_semaphore_unmapped_logged = true;
            log("gpu: semaphore target 0x%08x is not mapped: release not written", target);
        }
    }
    set_reg(kPgraphSemaphore, data * 4);
    if (g_semaphore_lines < 30) {
        ++g_semaphore_lines;
        log("gpu: semaphore 0x%08x+0x%x = %u", q, g_pusher.semaphore_offset, data);
    }
}

void report(uint32_t data) {
    const uint32_t a = 0x80000000u + (data & 0xFFFFFFu);
    // The report's 16 bytes lie in the first 16 MiB of RAM, which every configuration has; still, a RAM
    // smaller than that must not fault.
    if ((a - 0x80000000u) + 16 > mem::ram_size()) return;
    ++g_report_counter;
    // Written through the physical mirror, as the game may have made its kernel view of the page read-only.
    const uint32_t m = mem::kRamMirror + (a - 0x80000000u);
    put_guest_word(m, uint32_t(g_report_counter));
    put_guest_word(m + 4, uint32_t(g_report_counter >> 32));
    if (!render::get_report(a)) put_guest_word(m + 8, g_zpass_enabled ? 0x4000u : 0u);
    put_guest_word(m + 12, 0);
}

}  // namespace

void init_mutex() { g_gpu_mutex = new token::RuntimeMutex(); }

void init_method_shadow() {
    g_shadow = new MethodShadow();
    fill_initial_shadow(*g_shadow);
}

namespace {
// Static initialisers: the mutex and the shadow exist before any guest store can reach the front end,
// and live until the process ends.
[[maybe_unused]] const bool g_initialised = (init_mutex(), init_method_shadow(), true);
}  // namespace

MethodShadow& method_shadow() { return *g_shadow; }

void set_method_handler(void (*handler)(unsigned, unsigned, unsigned)) { g_method_handler.store(handler); }

namespace {

// What a 3D-class method does beyond being stored, by method index ((method AND 0x1FFC) / 4): one table
// load per word instead of a chain of range tests.
enum Action : uint8_t {
    kStoreOnly, kProgramWord, kConstantWord, kConstant59, kConstant58, kFlip, kReportValueClear, kZpass,
    kReport, kBeginEnd, kIndex16, kIndex32, kRange, kInlineWord, kClear, kProgramCursor, kConstantCursor,
    kAttribute4f, kAttribute2f, kAttribute4ub,
};

constexpr std::array<uint8_t, kMethodCount> make_actions() {
    std::array<uint8_t, kMethodCount> a{};
    for (uint32_t i = 0; i < kMethodCount; ++i) {
        const uint32_t m = i * 4;
        uint8_t k = kStoreOnly;
        if ((m & 0x1F80u) == 0x0B00u) k = kProgramWord;
        else if ((m & 0x1F80u) == 0x0B80u) k = kConstantWord;
        else if ((m & 0x1FF0u) == 0x0A20u) k = kConstant59;
        else if ((m & 0x1FF0u) == 0x0AF0u) k = kConstant58;
        else if ((m & 0x1F00u) == 0x1A00u) k = kAttribute4f;
        else if ((m & 0x1F80u) == 0x1880u) k = kAttribute2f;
        else if ((m & 0x1FC0u) == 0x1940u) k = kAttribute4ub;
        else if (m == 0x0130u) k = kFlip;
        else if (m == 0x17C8u) k = kReportValueClear;
        else if (m == 0x17CCu) k = kZpass;
        else if (m == 0x17D0u) k = kReport;
        else if (m == 0x17FCu) k = kBeginEnd;
        else if (m == 0x1800u) k = kIndex16;
        else if (m == 0x1808u) k = kIndex32;
        else if (m == 0x1810u) k = kRange;
        else if (m == 0x1818u) k = kInlineWord;
        else if (m == 0x1D94u) k = kClear;
        else if (m == 0x1E9Cu) k = kProgramCursor;
        else if (m == 0x1EA4u) k = kConstantCursor;
        a[i] = k;
    }
    return a;
}
constexpr std::array<uint8_t, kMethodCount> kActions = make_actions();

// The shadow store and method actions; inlined into the parser's word loop. Every action depends on the
// method's low 13 bits only.
inline __attribute__((always_inline)) void shadow(uint32_t m_in, uint32_t data) {
    MethodShadow& s = *g_shadow;
    const uint32_t m = m_in & 0x1FFCu;
    s.method_data[m / 4] = data;
    switch (kActions[m / 4]) {
    case kStoreOnly:
        break;
    case kProgramWord:
        s.program[g_program_cursor % kProgramWords] = data;
        ++g_program_cursor;
        break;
    case kConstantWord:
        s.constants[g_constant_cursor % kConstantWords] = data;
        ++g_constant_cursor;
        break;
    case kConstant59:
        s.constants[236 + (m - 0x0A20u) / 4] = data;
        break;
    case kConstant58:
        s.constants[232 + (m - 0x0AF0u) / 4] = data;
        break;
    case kAttribute4f:
        std::memcpy(&s.vertex_attributes[(m - 0x1A00u) / 16][(m & 0xCu) / 4], &data, 4);
        break;
    case kAttribute2f: {
        float* a = s.vertex_attributes[(m - 0x1880u) / 8];
        std::memcpy(&a[(m & 4u) ? 1 : 0], &data, 4);
        a[2] = 0.0f;
        a[3] = 1.0f;
        break;
    }
    case kAttribute4ub: {
        float* a = s.vertex_attributes[(m - 0x1940u) / 4];
        for (int i = 0; i < 4; ++i) a[i] = float((data >> (8 * i)) & 0xFFu) / 255.0f;
        break;
    }
    case kFlip:
        render::flip(s.method_data);
        note_flip();
        break;
    case kReportValueClear:
        if ((data & 0xFFu) == 1) render::clear_report_value();
        break;
    case kZpass:
        g_zpass_enabled = data != 0;
        render::set_zpass_counting(g_zpass_enabled);
        break;
    case kReport:
        report(data);
        break;
    case kBeginEnd:
        if (data != 0) {
            s.primitive = data;
            s.indices.clear();
            s.array_ranges.clear();
            s.inline_words.clear();
        } else if (s.primitive != 0) {
            render::draw(s);
            s.primitive = 0;
        }
        break;
    case kIndex16:
        append_bounded(s.indices, data & 0xFFFFu);
        append_bounded(s.indices, data >> 16);
        break;
    case kIndex32:
        append_bounded(s.indices, data);
        break;
    case kRange:
        append_bounded(s.array_ranges, ArrayRange{data & 0xFFFFFFu, (data >> 24) + 1});
        break;
    case kInlineWord:
        append_bounded(s.inline_words, data);
        break;
    case kClear:
        render::clear(s.method_data, data);
        break;
    case kProgramCursor:
        g_program_cursor = data * 4;
        break;
    case kConstantCursor:
        g_constant_cursor = data * 4;
        break;
    }
}

}  // namespace

void shadow_method(uint32_t m, uint32_t data) { shadow(m, data); }

void note_flip() {
    const int64_t t = steady_ns();
    const int64_t old = g_last_flip_time.exchange(t);
    if (old != 0 && t - old > g_longest_flip_gap.load(std::memory_order_relaxed))
        g_longest_flip_gap.store(t - old, std::memory_order_relaxed);
    g_flips.fetch_add(1);
    g_flip_pending.store(true);
}

void run_pusher() {
    g_parses.fetch_add(1, std::memory_order_relaxed);
    PusherState& ps = g_pusher;
    const uint32_t start = ps.get;
    const uint32_t put = ps.put;
    const uint64_t ram = mem::ram_size();
    // Through the physical mirror: the front end reads by physical address, whatever protection the game gave
    // its kernel view of a push buffer page.
    const uint8_t* const ram_base = zr4_mem + mem::kRamMirror;
    const auto handler = g_method_handler.load(std::memory_order_relaxed);
    // The parse position lives in a register while the loop runs and goes back to the pusher state on
    // every way out.
    uint32_t get = ps.get;
    // The methods-seen counter is published once per parse (and at a trap), not per word: a locked add
    // per word would cost more than the rest of the word's handling.
    uint64_t seen = 0;
    bool left = false;
    auto leave = [&] {
        if (left) return;
        left = true;
        ps.get = get;
        g_methods_seen.fetch_add(seen, std::memory_order_relaxed);
    };
    // The header whose data words are being handled, its word count, and the index and position of the
    // first of them this parse reads: the next one follows from `get`, with no store per word.
    uint32_t words_header = 0, words_count = 0, words_first = 0, words_get = 0;
    // A non-incrementing header counted whole before its words ran: its counter and the word count given.
    uint64_t* words_prepaid = nullptr;
    uint32_t words_last = 0;
    // Also when a method's handling throws: a parse that kept its start would run every command before
    // the throw (draws, flips, semaphore releases) a second time at the next kick-off. A throw among a
    // header's data words leaves the rest of them open, as a stop at PUT does: read from `get` as
    // commands, they would be taken for headers and jumps.
    auto leave_unwinding = [&] {
        if (left) return;
        const uint32_t words_next = words_first + (get - words_get) / 4;
        // Words counted ahead that did not run are counted again when the next parse runs them.
        if (words_prepaid != nullptr && words_next < words_last) *words_prepaid -= words_last - words_next;
        if (words_next < words_count) {
            ps.header_open = true;
            ps.open_header = words_header;
            ps.open_done = words_next;
        }
        leave();
    };
    struct LeaveOnUnwind {
        decltype(leave_unwinding)& f;
        ~LeaveOnUnwind() { f(); }
    } leave_on_unwind{leave_unwinding};
    // A position whose word lies outside guest RAM: the push buffer is damaged (or the guest lost track
    // of it); end the parse like a runaway rather than read outside the RAM view.
    auto inside_ram = [&](uint32_t position) {
        if (uint64_t(position & 0x0FFFFFFFu) + 4 <= ram) return true;
        if (!g_past_ram_logged) {
            g_past_ram_logged = true;
            log("gpu: push buffer position 0x%08x lies past the end of RAM (0x%08llx): skipping to PUT",
                position, static_cast<unsigned long long>(ram));
        }
        get = put;
        return false;
    };
    auto read = [&](uint32_t position) {
        uint32_t w;
        std::memcpy(&w, ram_base + (position & 0x0FFFFFFFu), 4);
        return w;
    };
    uint32_t commands = 0;
    while (get != put) {
        if (commands == kRunawayCommands) {
            log("gpu: push buffer runaway from 0x%08x to 0x%08x: skipping to PUT", start, put);
            get = put;
            break;
        }
        ++commands;
        uint32_t w = 0;
        uint32_t first = 0;  // the first data word of the header this pass handles
        if (ps.header_open) {
            ps.header_open = false;
            w = ps.open_header;
            first = ps.open_done;
            goto data_words;
        }
        if (!inside_ram(get)) break;
        w = read(get);
        // Targets are kept as the offsets the words are read from, like PUT: with bits above the offset
        // left in, `get` would read the right words but never equal PUT, and the parse would run on
        // through whatever stale words follow it.
        if ((w & 0xE0000003u) == 0x20000000u) {
            get = w & 0x0FFFFFFCu;
            continue;
        }
        if ((w & 3u) == 2u) {
            ps.return_address = get + 4;
            ps.call_open = true;
            get = w & 0x0FFFFFFCu;
            continue;
        }
        if ((w & 3u) == 1u) {
            get = w & 0x0FFFFFFCu;
            continue;
        }
        if (w == 0x00020000u) {
            get = ps.call_open ? ps.return_address : get + 4;
            ps.call_open = false;
            continue;
        }
        get += 4;
    data_words:
        const uint32_t n = (w >> 18) & 0x7FFu;
        const uint32_t s = (w >> 13) & 7u;
        const uint32_t m0 = w & 0x1FFCu;
        const bool same_method = (w >> 30) & 1u;
        // The data words follow the header without a jump, so PUT cuts the header when it lies among
        // them; the parse then stops at PUT and keeps the header open for the next one.
        uint32_t last = n;
        if (put >= get && uint64_t(put - get) / 4 < n - first) last = first + (put - get) / 4;
        // The whole header's data inside RAM and not crossing the mask: one check for all its words.
        const bool all_inside = uint64_t(get & 0x0FFFFFFFu) + 4 * uint64_t(last - first) <= ram;
        // A non-incrementing header read whole is counted once with all its words (one counter bumped
        // per word would chain every iteration on the same memory word).
        const bool counted = same_method && all_inside && last != first;
        if (counted) {
            uint64_t& count = ps.method_counts[s][m0 / 4];
            if (count == 0) log("gpu: method sub %u 0x%04x first seen (data 0x%08x)", s, m0, read(get));
            count += last - first;
            words_prepaid = &count;
            words_last = last;
        }
        words_header = w;
        words_count = n;
        words_first = first;
        words_get = get;
        for (uint32_t k = first; k < last; ++k) {
            const uint32_t m = same_method ? m0 : m0 + 4 * k;
            if (!all_inside && !inside_ram(get)) goto end_of_parse;
            const uint32_t data = read(get);
            get += 4;
            ++seen;
            if (!counted) {
                uint64_t& count = ps.method_counts[s][(m & 0x1FFCu) / 4];
                if (__builtin_expect(count++ == 0, 0))
                    log("gpu: method sub %u 0x%04x first seen (data 0x%08x)", s, m, data);
            }
            if (__builtin_expect((m & 0x1F80u) == 0x1D00u || m == 0x0050u, 0)) {
                if (m == 0x1D70u) {
                    semaphore_release(data);
                } else if (m == 0x1D6Cu) {
                    ps.semaphore_offset = data;
                } else if (m == 0x0050u) {
                    set_reg(kUserRef, data);
                }
            }
            if (s == 0) shadow(m, data);
            if (handler != nullptr) handler(s, m, data);
            if (__builtin_expect(m == 0x0100u, 0) && k == n - 1 && data != 0) {
                if (reg(kPgraphEnableReg) & (1u << 20)) {
                    set_reg(kPgraphTrappedAddress, (s << 16) | 0x0100u);
                    set_reg(kPgraphTrappedData, data);
                    set_reg(kPgraphNotifySource, 1);
                    __atomic_fetch_or(reinterpret_cast<uint32_t*>(zr4_mem + kPgraphStatus), 1u << 20,
                                      __ATOMIC_RELAXED);
                    ps.stalled = true;
                    set_reg(kUserDmaGet, get);
                    set_reg(kCache1DmaGet, get);
                    set_reg(kCache1DmaPut, put);
                    leave();
                    hw::raise_gpu_interrupt();
                    return;
                }
                if (!g_nop_ignored_logged) {
                    g_nop_ignored_logged = true;
                    log("gpu: NOP trap 0x%08x with PGRAPH error interrupts disabled: ignored", data);
                }
            }
        }
        words_count = 0;
        words_prepaid = nullptr;
        if (last != n) {
            ps.header_open = true;
            ps.open_header = w;
            ps.open_done = last;
            break;
        }
    }
end_of_parse:
    leave();
    set_reg(kUserDmaGet, put);
    set_reg(kCache1DmaPut, put);
    set_reg(kCache1DmaGet, put);
}

namespace {
// Pacing runs after the parse on every way out, exceptions included.
struct PaceAfter {
    ~PaceAfter() { pace_frame(); }
};
}  // namespace

void kick_off(uint32_t v) {
    PaceAfter pace;
    std::lock_guard<token::RuntimeMutex> lock(*g_gpu_mutex);
    PusherState& ps = g_pusher;
    ps.last_put = v;
    g_last_put_seen.store(v, std::memory_order_relaxed);
    if (ps.get == 0) ps.get = v & 0x0FFFFFFFu;
    ps.put = v & 0x0FFFFFFFu;
    g_kickoffs.fetch_add(1);
    if (g_kickoff_lines.fetch_add(1) < 30)
        log("gpu: kick-off to 0x%08x (%llu methods so far)", v,
            static_cast<unsigned long long>(g_methods_seen.load()));
    if (ps.stalled) {
        set_reg(kCache1DmaPut, ps.put);
        return;
    }
    run_pusher();
}

void resume_pusher() {
    PaceAfter pace;
    std::lock_guard<token::RuntimeMutex> lock(*g_gpu_mutex);
    if (g_pusher.stalled && (reg(kPgraphStatus) & (1u << 20)) == 0) {
        g_pusher.stalled = false;
        run_pusher();
    }
}

void poll_dma_put() {
    if (zr4_mem == nullptr) return;
    const uint32_t v = reg(hw::kDmaPut);
    // last_put is written only under the GPU mutex by kick-offs on token holders; the tick runs on a token
    // holder too, so this read sees the latest kick-off.
    const uint32_t last = g_last_put_seen.load(std::memory_order_relaxed);
    if (v == 0 || v == last) return;
    if (g_unhooked_lines.fetch_add(1) < 5)
        log("gpu: PUT moved to 0x%08x without a hooked store (was 0x%08x)", v, last);
    kick_off(v);
}

uint64_t methods_seen() { return g_methods_seen.load(std::memory_order_relaxed); }
uint64_t kickoffs() { return g_kickoffs.load(std::memory_order_relaxed); }
uint64_t parses() { return g_parses.load(std::memory_order_relaxed); }
uint64_t flips() { return g_flips.load(std::memory_order_relaxed); }
double longest_flip_gap_ms() { return double(g_longest_flip_gap.exchange(0)) / 1e6; }

void log_histogram() {
    std::lock_guard<token::RuntimeMutex> lock(*g_gpu_mutex);
    std::string text;
    char item[64];
    for (unsigned s = 0; s < 8; ++s) {
        for (unsigned i = 0; i < kMethodCount; ++i) {
            const uint64_t c = g_pusher.method_counts[s][i];
            if (c == 0) continue;
            std::snprintf(item, sizeof item, " %u:%04x=%llu", s, i * 4, static_cast<unsigned long long>(c));
            text += item;
            if (text.size() > 1500) {
                log("gpu: method counts%s", text.c_str());
                text.clear();
            }
        }
    }
    if (!text.empty()) log("gpu: method counts%s", text.c_str());
}

void finish_frame_locked() {
    std::lock_guard<token::RuntimeMutex> lock(*g_gpu_mutex);
    render::finish_frame();
}

namespace detail {

void reset_front_end() {
    std::lock_guard<token::RuntimeMutex> lock(*g_gpu_mutex);
    g_pusher.get = g_pusher.put = g_pusher.last_put = 0;
    g_pusher.stalled = false;
    g_pusher.return_address = 0;
    g_pusher.call_open = false;
    g_pusher.semaphore_offset = 0;
    g_pusher.header_open = false;
    g_pusher.open_header = g_pusher.open_done = 0;
    std::memset(g_pusher.method_counts, 0, sizeof g_pusher.method_counts);
    g_last_put_seen = 0;
    g_flip_pending = false;
    g_methods_seen = g_kickoffs = g_flips = 0;
    g_last_flip_time = g_longest_flip_gap = 0;
    g_program_cursor = g_constant_cursor = 0;
    g_report_counter = 0;
    g_zpass_enabled = false;
    g_kickoff_lines = g_unhooked_lines = 0;
    g_semaphore_lines = 0;
    g_nop_ignored_logged = g_past_ram_logged = g_list_limit_logged = g_semaphore_unmapped_logged = false;
    fill_initial_shadow(*g_shadow);
}

uint32_t pusher_get() {
    std::lock_guard<token::RuntimeMutex> lock(*g_gpu_mutex);
    return g_pusher.get;
}
bool pusher_stalled() {
    std::lock_guard<token::RuntimeMutex> lock(*g_gpu_mutex);
    return g_pusher.stalled;
}
bool flip_pending() { return g_flip_pending.load(); }
bool take_flip() { return g_flip_pending.exchange(false); }

}  // namespace detail
}  // namespace zr4rt::gpu
