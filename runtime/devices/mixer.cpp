// The audio processor's mixer: its engine and clock. A host thread wakes every 2 ms, works out how many
// 48 kHz stereo frames are due (staying 30 ms ahead of real time), mixes every playing voice of the
// guest's voice array into them, advances the sample counter, and hands the frames to the host audio
// device and, when asked for, to a WAV file. The guest's audio clock never waits for the host device.
#include <SDL.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "devices/apu_internal.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/host_thread.hpp"

namespace zr4rt::hw::apu {

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChunk = 32;
constexpr uint32_t kMaxPass = 4800;          // 100 ms: a stall never turns into a longer burst
constexpr uint32_t kQueueCap = 76799;        // about 200 ms of queued output
constexpr uint64_t kStatsFrames = 240000;    // 5 s
constexpr uint32_t kGameStopCounter = 0x00313388u;  // the game's own count of forced voice stops

// Mix-bin routing: bin to (left, right).
struct Pair {
    float l, r;
};
constexpr float kHalfPower = 0.7071f;  // 0x3F350481: the table's 0.7071, a little below 1/sqrt(2)
constexpr Pair kRoute[32] = {{1, 0}, {0, 1}, {kHalfPower, kHalfPower}, {0.5f, 0.5f}, {1, 0}, {0, 1},
                             {1, 0}, {0, 1}, {1, 0}, {0, 1}};

constexpr int16_t kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr int8_t kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// Mixer state. The pass state is the mixer thread's own; the counters are read by benchmarks.
std::atomic<bool> g_started{false};
std::atomic<uint32_t> g_device{0};
std::atomic<uint64_t> g_frames_done{0};
std::atomic<uint64_t> g_dropped{0};
std::mutex& g_open_mutex = *new std::mutex;
float g_peak = 0;
uint64_t g_last_stats = 0;
bool g_wav_tried = false;
FILE* g_wav = nullptr;

inline uint32_t rd_width(uint32_t address, uint32_t width) {
    const uint8_t* p = zr4_mem + address;
    if ((address & (width - 1)) == 0) {
        if (width == 1) return __atomic_load_n(p, __ATOMIC_RELAXED);
        if (width == 2) return __atomic_load_n(reinterpret_cast<const uint16_t*>(p), __ATOMIC_RELAXED);
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_RELAXED);
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= uint32_t(__atomic_load_n(p + i, __ATOMIC_RELAXED)) << (8 * i);
    return v;
}

// Reads sample bytes of one voice. Buffer mode goes through the page table; stream mode addresses are
// physical. The last page looked up is remembered for the chunk, since a voice reads along its pages.
class SampleReader {
public:
    SampleReader(bool stream, uint64_t ram) : stream_(stream), ram_(ram) {
        if (!stream) table_ = rd32(kPageTable) & 0x0FFFFFFFu;
    }
    // False when the bytes cannot be read (they then count as 0).
    bool read(uint32_t address, uint32_t width, uint32_t& out) {
        if (stream_) {
            const uint32_t physical = address & 0x0FFFFFFFu;
            if (uint64_t(physical) + 4 > ram_) return false;
            out = rd_width(kDeviceRam + physical, width);
            return true;
        }
        const uint32_t vpage = address >> 12;
        if (vpage != cached_vpage_) {
            cached_vpage_ = vpage;
            cached_page_ = 0;
            const uint64_t entry = uint64_t(table_) + uint64_t(vpage) * 8;
            if (entry + 8 <= ram_) {
                const uint32_t page = rd32(kDeviceRam + uint32_t(entry)) & 0x0FFFF000u;
                if (page != 0 && uint64_t(page) + 4096 <= ram_) cached_page_ = page;
            }
        }
        if (cached_page_ == 0) return false;
        const uint32_t data = cached_page_ | (address & 0xFFFu);
        // A wide sample at the end of the last RAM page would reach past it.
        if (uint64_t(data) + width > ram_) return false;
        out = rd_width(kDeviceRam + data, width);
        return true;
    }

    // Host bytes of [address, address + bytes) when they can all be read as one run (within one buffer
    // page, or within RAM for a stream), else null: the caller then reads sample by sample.
    const uint8_t* span(uint32_t address, uint32_t bytes) {
        if (stream_) {
            const uint32_t physical = address & 0x0FFFFFFFu;
            // Each byte's address must pass read()'s test (4 bytes from it within RAM), or the run would
            // hand out bytes that read() counts as 0.
            if (uint64_t(physical) + bytes + 3 > ram_ || physical + bytes > 0x10000000u) return nullptr;
            return zr4_mem + kDeviceRam + physical;
        }
        if ((address >> 12) != ((address + bytes - 1) >> 12)) return nullptr;
        if ((address >> 12) != cached_vpage_) {
            uint32_t ignored;
            read(address, 1, ignored);  // resolves the page
        }
        if (cached_page_ == 0) return nullptr;
        const uint32_t data = cached_page_ | (address & 0xFFFu);
        if (uint64_t(data) + bytes > ram_) return nullptr;
        return zr4_mem + kDeviceRam + data;
    }

private:
    bool stream_;
    uint64_t ram_;
    uint32_t table_ = 0;
    uint32_t cached_vpage_ = 0xFFFFFFFFu;
    uint32_t cached_page_ = 0;
};

// A 1-, 2- or 4-byte little-endian sample (shift 0, 1, 2) at a host pointer of any alignment.
inline uint32_t load_le(const uint8_t* p, uint32_t shift) {
    if (shift == 0) return *p;
    if (shift == 1) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline float decode_pcm(uint32_t raw, uint32_t decoding) {
    switch (decoding) {
    case 0: return (float(raw & 0xFF) - 128.0f) / 128.0f;
    case 1: return float(int16_t(raw)) / 32768.0f;
    case 2: return float(int32_t(raw << 8) >> 8) / 8388608.0f;
    default: return float(int32_t(raw)) / 2147483648.0f;
    }
}

// Gain of every 12-bit attenuation (1/64 dB steps), 0xFFF muting; computed once.
struct GainTable {
    float gain[4096];
    GainTable() {
        for (uint32_t a = 0; a < 4096; ++a) gain[a] = a == 0xFFF ? 0.0f : float(std::pow(10.0, -double(a) / 1280.0));
    }
};
inline float gain_of(uint32_t attenuation) {
    static const GainTable table;
    return table.gain[attenuation & 0xFFF];
}

uint32_t segment_checksum(uint32_t start) {
    uint32_t h = 0;
    const uint32_t physical = start & 0x0FFFFFFFu;
    for (uint32_t i = 0; i < 64; ++i)
        if (in_ram(uint64_t(physical) + 4 * i, 4)) h = h * 31 + rd32(kDeviceRam + physical + 4 * i);
    return h;
}

// Mixes voice v into `out` (c frames). The caller holds the APU mutex.
// One instance per channel count and container, so the frame loop carries no tests of the format.
template <uint32_t channels, uint32_t container>
void render_voice_as(uint32_t v, uint32_t record, uint32_t fmt, float* out, uint32_t c) {
    Unit& u = unit();
    HostVoice& h = u.voices[v];
    const uint32_t vbin = rd32(record + kVbin);
    const bool stream = (fmt & kFmtStream) != 0;
    const uint32_t decoding = (fmt >> 28) & 3;

    const int16_t pitch = int16_t(rd32(record + kLink) >> 16);
    const double ratio = std::min(std::exp2(double(pitch) / 4096.0), 32.0);

    const uint32_t w0 = rd32(record + kVol0), w1 = rd32(record + kVol1), w2 = rd32(record + kVol2);
    const uint32_t att[8] = {(w0 >> 4) & 0xFFF, w0 >> 20, (w1 >> 4) & 0xFFF, w1 >> 20, (w2 >> 4) & 0xFFF, w2 >> 20,
                             (w0 & 0xF) | (w1 & 0xF) << 4 | (w2 & 0xF) << 8,
                             ((w0 >> 16) & 0xF) | ((w1 >> 16) & 0xF) << 4 | ((w2 >> 16) & 0xF) << 8};
    const uint32_t bins[8] = {vbin & 31,         (vbin >> 5) & 31,  (vbin >> 10) & 31, (vbin >> 16) & 31,
                              (vbin >> 21) & 31, (vbin >> 26) & 31, fmt & 31,          (fmt >> 5) & 31};
    Pair even{0, 0}, odd{0, 0}, total{0, 0};
    for (int k = 0; k < 8; ++k) {
        const float g = gain_of(att[k]);
        const Pair p{g * kRoute[bins[k]].l, g * kRoute[bins[k]].r};
        Pair& side = (k & 1) ? odd : even;
        side.l += p.l;
        side.r += p.r;
    }
    total = {even.l + odd.l, even.r + odd.r};

    const uint64_t ram = mem::ram_size();
    SampleReader reader(stream, ram);
    constexpr uint32_t shift = container == 1 ? 1 : container == 3 ? 2 : 0;
    constexpr uint32_t width = 1u << shift;
    const uint32_t seg_table = rd32(kSegmentTable) & 0x0FFFFFFFu;
    int64_t M = rd32(record + kCbo) & 0x00FFFFFF;

    // The frame loop keeps the position in locals and fetches the source (buffer bounds or the current
    // segment) again only after the data ended, which is the only time it can change under the mutex.
    double fraction = h.position_fraction;
    bool have_source = false;
    uint32_t start = 0, L = 0;
    int64_t last = 0;
    for (uint32_t j = 0; j < c && h.active; ++j) {
        if (!have_source) {
            L = h.current_ssl;
            if (stream) {
                if (h.ssl_count[L] == 0) {
                    if (fmt & kFmtWait) {
                        if (!h.starved_notified) {
                            h.starved_notified = true;
                            notify(v, L);
                        }
                    } else {
                        h.adpcm_block = -1;
                        stop_voice(v);
                    }
                    break;
                }
                h.starved_notified = false;
                const uint64_t entry = uint64_t(seg_table) + 8ull * (uint64_t(h.ssl_base[L]) + h.segment_index);
                if (entry + 8 > ram) break;
                start = rd32(kDeviceRam + uint32_t(entry));
                last = int64_t(rd32(kDeviceRam + uint32_t(entry) + 4) & 0xFFFF) - 1;
            } else {
                start = rd32(record + kBase) & 0x00FFFFFF;
                last = rd32(record + kEbo) & 0x00FFFFFF;
            }
            have_source = true;
        }

        float s[2] = {0, 0};
        if constexpr (container == 2) {
            const int32_t block = int32_t(M / 64);
            if (h.adpcm_block != block) {
                uint8_t bytes[72] = {};
                const uint32_t size = 36 * channels;
                const uint32_t at = start + uint32_t(block) * size;
                if (const uint8_t* run = reader.span(at, size)) {
                    std::memcpy(bytes, run, size);
                } else {
                    for (uint32_t i = 0; i < size; ++i) {
                        uint32_t b = 0;
                        if (reader.read(at + i, 1, b)) bytes[i] = uint8_t(b);
                    }
                }
                for (uint32_t ch = 0; ch < channels; ++ch) detail::decode_adpcm(bytes, ch, channels, h.decoded[ch]);
                h.adpcm_block = block;
            }
            for (uint32_t ch = 0; ch < channels; ++ch) s[ch] = float(h.decoded[ch][M % 64]) / 32768.0f;
        } else {
            const uint32_t address = start + uint32_t((uint64_t(M) * channels) << shift);
            if (const uint8_t* run = reader.span(address, channels << shift)) {
                for (uint32_t ch = 0; ch < channels; ++ch) {
                    s[ch] = decode_pcm(load_le(run + (ch << shift), shift), decoding);
                }
            } else {
                for (uint32_t ch = 0; ch < channels; ++ch) {
                    uint32_t raw = 0;
                    if (reader.read(address + (ch << shift), width, raw)) s[ch] = decode_pcm(raw, decoding);
                }
            }
        }

        float* frame = out + 2 * j;
        if constexpr (channels == 2) {
            frame[0] += s[0] * even.l + s[1] * odd.l;
            frame[1] += s[0] * even.r + s[1] * odd.r;
        } else {
            frame[0] += s[0] * total.l;
            frame[1] += s[0] * total.r;
        }

        fraction += ratio;
        while (fraction >= 1.0) {
            fraction -= 1.0;
            if (M < last) {
                ++M;
                continue;
            }
            // The data ended: the next frame fetches its source again.
            have_source = false;
            h.adpcm_block = -1;
            if (stream) {
                M = 0;
                if (++h.segment_index >= h.ssl_count[L]) {
                    if (log_level() >= 2)
                        log("apu: voice %u list %u done, last segment at %06x (data %08x)", v, L, start,
                            segment_checksum(start));
                    notify(v, L);
                    h.ssl_count[L] = 0;
                    h.current_ssl = L ^ 1;
                    h.segment_index = 0;
                }
            } else if (fmt & kFmtLoop) {
                M = rd32(record + kLbo) & 0x00FFFFFF;
            } else {
                stop_voice(v);
                break;
            }
        }
    }
    h.position_fraction = fraction;
    wr32(record + kCbo, (rd32(record + kCbo) & 0xFF000000u) | (uint32_t(M) & 0x00FFFFFF));
}

void render_voice(uint32_t v, uint32_t record, float* out, uint32_t c) {
    const uint32_t fmt = rd32(record + kFmt);
    const bool stereo = (fmt & kFmtStereo) != 0;
    switch (fmt >> 30) {
    case 0: return stereo ? render_voice_as<2, 0>(v, record, fmt, out, c) : render_voice_as<1, 0>(v, record, fmt, out, c);
    case 1: return stereo ? render_voice_as<2, 1>(v, record, fmt, out, c) : render_voice_as<1, 1>(v, record, fmt, out, c);
    case 2: return stereo ? render_voice_as<2, 2>(v, record, fmt, out, c) : render_voice_as<1, 2>(v, record, fmt, out, c);
    default: return stereo ? render_voice_as<2, 3>(v, record, fmt, out, c) : render_voice_as<1, 3>(v, record, fmt, out, c);
    }
}

void log_statistics() {
    uint32_t playing = 0;
    std::vector<std::string> lines;
    bool pending;
    {
        ApuLock lock;
        Unit& u = unit();
        pending = u.trap_pending;
        for (uint32_t v = 0; v < kVoices; ++v) {
            if (!u.voices[v].active) continue;
            ++playing;
            if (log_level() == 0) continue;
            const uint32_t r = voice_record(v);
            if (r == 0) continue;
            const HostVoice& h = u.voices[v];
            const uint64_t slots = uint64_t(rd32(kNotifierBase) & 0x0FFFFFFFu) + 64ull * v + 32;
            const uint8_t n2 = in_ram(slots, 16) ? rd8(kDeviceRam + uint32_t(slots) + 15) : 0;
            const uint8_t n3 = in_ram(slots + 16, 16) ? rd8(kDeviceRam + uint32_t(slots) + 31) : 0;
            char line[320];
            std::snprintf(line, sizeof line,
                          "apu:   voice %u fmt %08x vbin %08x base %06x cbo %06x ebo %06x lbo %06x pitch %04x vol "
                          "%08x %08x %08x state %08x ssl %u/%u+%u notifiers %02x %02x",
                          v, rd32(r + kFmt), rd32(r + kVbin), rd32(r + kBase) & 0xFFFFFF, rd32(r + kCbo) & 0xFFFFFF,
                          rd32(r + kEbo) & 0xFFFFFF, rd32(r + kLbo) & 0xFFFFFF, rd32(r + kLink) >> 16,
                          rd32(r + kVol0), rd32(r + kVol1), rd32(r + kVol2), rd32(r + kState), h.current_ssl,
                          h.ssl_count[0], h.ssl_count[1], n2, n3);
            lines.emplace_back(line);
        }
    }
    // The game's own counter exists only in the game's data; other programs may not map that page, and
    // the game may have taken access away from it: it is read through the physical page.
    const uint32_t stops_phys = mem::translate(kGameStopCounter);
    const uint32_t stops = stops_phys != mem::kNoPage && in_ram(stops_phys, 4) ? rd32(kDeviceRam + stops_phys) : 0;
    log("apu: %u voices playing, peak level %.3f, %u stops forced, %llu idle reports%s", playing, double(g_peak),
        stops, (unsigned long long)unit().idle_reports.load(std::memory_order_relaxed),
        pending ? " (one pending)" : "");
    for (const std::string& line : lines) log("%s", line.c_str());
}

}  // namespace

void detail::decode_adpcm(const uint8_t* block, uint32_t ch, uint32_t channels, int16_t out[65]) {
    int32_t predictor = int16_t(uint16_t(block[4 * ch] | block[4 * ch + 1] << 8));
    int32_t index = std::min<int32_t>(block[4 * ch + 2], 88);
    uint32_t stored = 0;
    out[stored++] = int16_t(predictor);
    for (uint32_t g = 0; g < 8; ++g) {
        const uint8_t* group = block + 4 * channels + 4 * (g * channels + ch);
        for (uint32_t b = 0; b < 4; ++b) {
            for (uint32_t half = 0; half < 2; ++half) {
                const uint32_t code = half == 0 ? group[b] & 0xF : group[b] >> 4;
                // Written without branches on the code bits: game audio makes them unpredictable.
                const int32_t step = kStepTable[index];
                const int32_t diff = (step >> 3) + (step & -int32_t((code >> 2) & 1)) +
                                     ((step >> 1) & -int32_t((code >> 1) & 1)) + ((step >> 2) & -int32_t(code & 1));
                // Moving down can only pass the lower limit and moving up only the upper one.
                predictor = std::clamp(predictor + ((code & 8) ? -diff : diff), -32768, 32767);
                index = std::clamp(index + kIndexTable[code], 0, 88);
                if (stored < 65) out[stored++] = int16_t(predictor);
            }
        }
    }
}

bool detail::mix_frames(float* buf, uint32_t n) {
    Unit& u = unit();
    // The mutex is held per chunk: a guest store waits at most one chunk's rendering, and every chunk
    // still sees and leaves the voices, the counter and the shadow consistent.
    for (uint32_t offset = 0; offset < n; offset += kChunk) {
        {
            ApuLock lock;
            const uint32_t c = std::min(kChunk, n - offset);
            if (rd32(kVoiceBase) != 0) {
                for (uint32_t v = 0; v < kVoices; ++v) {
                    const HostVoice& h = u.voices[v];
                    if (!h.active) continue;
                    const uint32_t record = voice_record(v);
                    if (record == 0 || (rd32(record + kState) & kStatePaused)) continue;
                    render_voice(v, record, buf + 2 * offset, c);
                }
            }
            if (rd32(kMixMode) & 0x18) {
                u.sample_counter += c;
                const uint32_t limit = rd32(kSampleLimit) & 0x00FFFFFF;
                if (limit != 0 && u.sample_counter >= limit) {
                    u.sample_counter %= limit;
                    raise_status(0x09);
                    if (rd32(kIntEnable) & 0x08) u.interrupt_wanted = true;
                }
                wr32(kSampleCounter, u.sample_counter);
            }
        }
    }
    ApuLock lock;
    const bool wanted = u.interrupt_wanted;
    u.interrupt_wanted = false;
    return wanted;
}

FILE* open_wav_capture() {
    const char* path = std::getenv("ZR4_AUDIO_WAV");
    if (path == nullptr) return nullptr;
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return nullptr;
    uint8_t h[44];
    auto put32 = [&](int at, uint32_t v) { std::memcpy(h + at, &v, 4); };
    auto put16 = [&](int at, uint16_t v) { std::memcpy(h + at, &v, 2); };
    std::memcpy(h, "RIFF", 4);
    put32(4, 0x7FFFFFFF);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 3);
    put16(22, 2);
    put32(24, kRate);
    put32(28, kRate * 8);
    put16(32, 8);
    put16(34, 32);
    std::memcpy(h + 36, "data", 4);
    put32(40, 0x7FFFFFFF);
    if (std::fwrite(h, 1, sizeof h, f) != sizeof h) {
        std::fclose(f);
        return nullptr;
    }
    std::fflush(f);
    return f;
}

bool detail::output_pass(float* buf, uint32_t n) {
    for (uint32_t i = 0; i < 2 * n; ++i) g_peak = std::max(g_peak, std::fabs(buf[i]));
    const uint64_t done = g_frames_done.fetch_add(n, std::memory_order_relaxed) + n;
    if (done - g_last_stats >= kStatsFrames) {
        log_statistics();
        g_peak = 0;
        g_last_stats = done;
    }
    for (uint32_t i = 0; i < 2 * n; ++i) buf[i] = std::clamp(buf[i] * 0.8f, -1.0f, 1.0f);
    if (!g_wav_tried) {
        g_wav_tried = true;
        g_wav = open_wav_capture();
    }
    if (g_wav != nullptr) {
        std::fwrite(buf, sizeof(float), 2 * size_t(n), g_wav);
        std::fflush(g_wav);
    }
    const SDL_AudioDeviceID device = g_device.load(std::memory_order_acquire);
    if (device == 0) return false;
    if (SDL_GetQueuedAudioSize(device) > kQueueCap) {
        g_dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    SDL_QueueAudio(device, buf, uint32_t(n * 2 * sizeof(float)));
    return true;
}

void detail::keep_mixer_thread_off() { g_started.store(true); }
uint32_t detail::output_device() { return g_device.load(std::memory_order_acquire); }
uint64_t detail::dropped_passes() { return g_dropped.load(std::memory_order_relaxed); }
uint64_t detail::frames_done() { return g_frames_done.load(std::memory_order_relaxed); }

void mixer_thread_main() {
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    std::vector<float> buffer(2 * kMaxPass);
    uint64_t skipped = 0;  // frames of long hold-ups, never mixed
    for (;;) {
        timespec request{0, 2000000}, remaining{};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
        const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
        const uint64_t target =
            (uint64_t(std::floor((elapsed + 0.03) * kRate)) & ~uint64_t(kChunk - 1)) - skipped;
        const uint64_t done = g_frames_done.load(std::memory_order_relaxed);
        if (target <= done) continue;
        // Held up for long (a stopped process, a suspended machine): the time missed is not mixed in a run of
        // back-to-back passes, which would play the voices and raise the sample-limit interrupts through it at
        // many times their speed; one pass's worth is mixed and the mix goes on from now.
        if (target - done > kMaxPass) skipped += target - done - kMaxPass;
        const uint32_t n = uint32_t(std::min<uint64_t>(target - done, kMaxPass));
        std::fill_n(buffer.data(), 2 * n, 0.0f);
        if (detail::mix_frames(buffer.data(), n)) raise_audio_interrupt();
        detail::output_pass(buffer.data(), n);
    }
}

void start_mixer() {
    bool expected = false;
    if (!g_started.compare_exchange_strong(expected, true)) return;
    start_runtime_thread("mixer", mixer_thread_main);
}

void open_output() {
    std::lock_guard<std::mutex> lock(g_open_mutex);
    if (g_device.load(std::memory_order_acquire) != 0) return;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        log("apu: no audio output: %s", SDL_GetError());
        return;
    }
    SDL_AudioSpec want{};
    want.freq = kRate;
    want.format = AUDIO_F32LSB;
    want.channels = 2;
    want.samples = 1024;
    want.callback = nullptr;  // queued output: the mixer pushes, SDL never pulls from us
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        log("apu: no audio output: %s", SDL_GetError());
        return;
    }
    SDL_PauseAudioDevice(device, 0);
    g_device.store(device, std::memory_order_release);
    kernel::set_interrupt_prologue(kernel::kVectorAudio, &apu_idle_voice_prologue);
    log("apu: audio output opened (48 kHz stereo)");
}

}  // namespace zr4rt::hw::apu
