// The audio processor's register window: the register store, the voice methods, the notifications and
// the interrupt-status shadow, and the idle-voice trap that tells the game's driver which voices stopped.
//
// The game keeps its voice records in guest memory and programs them through the method page; the mixer
// (mixer.cpp) reads the same records. Every guest address taken from a register is checked against the
// end of guest RAM first, so no value the guest writes can make the host touch memory outside it.
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "devices/apu_internal.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt::hw::apu {

namespace {

// Never destroyed: the detached mixer thread and the DPC thread use them until the process is gone.
std::mutex& g_mutex = *new std::mutex;
Unit& g_unit = *new Unit;
// Set only by ApuLock, so apu_mutex_held() reports on the calling thread alone; code that locks
// apu_mutex() directly leaves it false.
thread_local bool t_holding = false;

// Read from the environment during static initialization. The level goes through strtol, so a
// non-numeric value gives 0; any value starting with '0' turns the idle trap off, and any other
// set value, such as "false", leaves it on.
struct Switches {
    int level = 0;
    bool idle = true;
    Switches() {
        if (const char* v = std::getenv("ZR4_APU_LOG")) level = int(std::strtol(v, nullptr, 10));
        if (const char* v = std::getenv("ZR4_APU_IDLE_TRAP")) idle = v[0] != '0';
    }
};
Switches g_switches;

// Register-store histogram, kept only at a non-zero log level; its own mutex, never taken with the APU's.
struct WriteEntry {
    uint64_t count = 0;
    std::vector<uint32_t> values;
};
std::mutex& g_log_mutex = *new std::mutex;
std::map<uint32_t, WriteEntry>& g_writes = *new std::map<uint32_t, WriteEntry>;

// Methods stored while a trap waits for its acknowledge, in store order.
std::vector<std::pair<uint32_t, uint32_t>>& g_deferred = *new std::vector<std::pair<uint32_t, uint32_t>>;

// Read-modify-write of a guest word of a voice record.
void update(uint32_t address, uint32_t mask, uint32_t value) {
    // Bits outside the mask keep the value just read: with mask 0x00FFFFFF the top byte of the
    // word is untouched.
    wr32(address, (rd32(address) & ~mask) | (value & mask));
}

// Applies to the voice chosen last by method 0x2F8; an out-of-range current voice or a missing
// record drops the store.
void parameter(uint32_t offset, uint32_t mask, uint32_t value) {
    Unit& u = g_unit;
    if (u.current_voice >= kVoices) return;
    const uint32_t record = voice_record(u.current_voice);
    if (record != 0) update(record + offset, mask, value);
}

// Reached only with voice < kVoices (method 0x124 checks it). With idle reports on, the voice is
// first linked into one of the lists that the idle-voice prologue walks.
void voice_on(uint32_t voice) {
    const uint32_t record = voice_record(voice);
    if (log_level() >= 2) log("apu: voice %u on, fmt %08x", voice, record != 0 ? rd32(record + kFmt) : 0u);
    if (idle_reports() && record != 0) {
        // Bits 16-17 pick list 1 to 3, and the voice is pushed at that list's head: a = 0x00020000
        // uses kListHead[1], whose old head becomes this voice's link. With those bits zero, the
        // low 16 bits name the voice after which it is inserted.
        const uint32_t a = rd32(kAntecedent);
        const uint32_t list = (a >> 16) & 3;
        if (list != 0) {
            const uint32_t head = kListHead[list - 1];
            update(record + kLink, 0xFFFF, rd32(head));
            wr32(head, voice);
        } else if ((a & 0xFFFF) < kVoices) {
            const uint32_t antecedent = voice_record(a & 0xFFFF);
            if (antecedent != 0) {
                update(record + kLink, 0xFFFF, rd32(antecedent + kLink));
                update(antecedent + kLink, 0xFFFF, voice);
            }
        }
    }
    // Host playback restarts from the first sample; adpcm_block -1 matches no block, so the first
    // block is decoded afresh.
    HostVoice& h = g_unit.voices[voice];
    h.active = true;
    h.position_fraction = 0;
    h.current_ssl = 0;
    h.segment_index = 0;
    h.adpcm_block = -1;
    if (record != 0) {
        update(record + kCbo, 0x00FFFFFF, 0);
        // 0xFFCFFFFF clears bits 20 and 21, then bit 21 (active) is set, so bit 20 always ends
        // clear.
        wr32(record + kState, (rd32(record + kState) & 0xFFCFFFFFu) | kStateActive);
    }
    start_mixer();
}

void voice_off(uint32_t voice, const char* how) {
    if (log_level() >= 2) log("apu: voice %u %s", voice, how);
    // An out-of-range or already inactive voice is only logged, so a repeated off or release sends
    // no second notification.
    if (voice >= kVoices || !g_unit.voices[voice].active) return;
    stop_voice(voice);
}

// Write-one-to-clear on the shadow. The counters follow bits 3, 4 and 6 of the value; `before` is
// the count before this ack, so the first ack always logs, then every 200th.
void acknowledge_status(uint32_t value) {
    Unit& u = g_unit;
    u.shadow &= ~value;
    wr32(kIntStatus, u.shadow);
    const uint64_t before = u.ack_count++;
    if (value & 0x08) ++u.ack_limit;
    if (value & 0x10) ++u.ack_trap;
    if (value & 0x40) ++u.ack_notify;
    if (before % 200 == 0 || (log_level() != 0 && before < 29))
        log("apu: interrupt acknowledged %llu times (sample limit %llu, trap %llu, notify %llu)",
            (unsigned long long)u.ack_count, (unsigned long long)u.ack_limit, (unsigned long long)u.ack_trap,
            (unsigned long long)u.ack_notify);
}

// Takes only the log mutex, which is never held together with the APU mutex.
void record_write(uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    WriteEntry& e = g_writes[address];
    ++e.count;
    if (e.values.size() < 6) e.values.push_back(value);
}

}  // namespace

Unit& unit() { return g_unit; }
std::mutex& apu_mutex() { return g_mutex; }
bool apu_mutex_held() { return t_holding; }
// The flag is set after the lock is taken and cleared before it is released, so it is true only
// while this thread owns the mutex.
ApuLock::ApuLock() {
    g_mutex.lock();
    t_holding = true;
}
ApuLock::~ApuLock() {
    t_holding = false;
    g_mutex.unlock();
}

void raise_audio_interrupt() {
    // The DPC thread runs the vector's prologue, which takes the APU mutex: raising with it held would
    // tie the device's lock into the dispatcher's.
    assert(!apu_mutex_held());
    kernel::raise_interrupt(kernel::kVectorAudio);
}

int log_level() { return g_switches.level; }
bool idle_reports() { return g_switches.idle; }
void set_switches_for_test(int level, bool idle) {
    g_switches.level = level;
    g_switches.idle = idle;
}

// Records are 128 bytes apart from the low 28 bits of the base: base 0x100000, voice 2 gives
// physical 0x100100, returned as kDeviceRam + 0x100100. A record that would end past RAM gives 0.
uint32_t voice_record(uint32_t voice) {
    const uint32_t base = rd32(kVoiceBase) & 0x0FFFFFFFu;
    // A zero base means the driver has no voice array yet; records at physical 0 would be kernel memory.
    if (base == 0 || voice >= kVoices) return 0;
    const uint64_t at = uint64_t(base) + uint64_t(kVoiceSize) * voice;
    if (!in_ram(at, kVoiceSize)) return 0;
    return kDeviceRam + uint32_t(at);
}

// Bits build up in the shadow until the guest acknowledges them through kIntStatus.
void raise_status(uint32_t bits) {
    g_unit.shadow |= bits;
    wr32(kIntStatus, g_unit.shadow);
}

// Slot = notifier base + 64 per voice + 16 × (2 + list): voice 1, list 0 is base + 96. A slot past
// RAM is skipped whole: no count, no status, no interrupt. The interrupt is only requested here;
// mix_frames reports it as due.
void notify(uint32_t voice, uint32_t list) {
    Unit& u = g_unit;
    const uint64_t slot = uint64_t(rd32(kNotifierBase) & 0x0FFFFFFFu) + 64ull * voice + 16ull * (2 + list);
    if (!in_ram(slot, 16)) return;
    ++u.notifications;
    if (log_level() >= 2 || (log_level() == 1 && u.notifications <= 30))
        log("apu: notify voice %u list %u at 0x%08x", voice, list, uint32_t(slot));
    wr8(kDeviceRam + uint32_t(slot) + 14, 1);
    wr8(kDeviceRam + uint32_t(slot) + 15, 1);
    raise_status(0x61);
    if (rd32(kIntEnable) & 0x40) u.interrupt_wanted = true;
}

// Caller holds the APU mutex. Always notifies list 0, even when the voice has no record.
void stop_voice(uint32_t voice) {
    g_unit.voices[voice].active = false;
    const uint32_t record = voice_record(voice);
    if (record != 0) update(record + kState, kStateActive, 0);
    notify(voice, 0);
}

// `m` is the offset within the method page. 0x120 only stores the antecedent that a later 0x124
// uses to link the voice.
void voice_method(uint32_t m, uint32_t value) {
    Unit& u = g_unit;
    switch (m) {
    case 0x120: wr32(kAntecedent, value); return;
    case 0x124: {
        const uint32_t voice = value & 0xFFFF;
        if (voice < kVoices) voice_on(voice);
        return;
    }
    case 0x128: voice_off(value & 0xFFFF, "off"); return;
    case 0x12C: voice_off(value & 0xFFFF, "release"); return;
    case 0x140: {
        const uint32_t voice = value & 0xFFFF;
        if (voice >= kVoices) return;
        // Only the paused bit is taken from the value, so bit 18 set pauses and clear resumes.
        if (const uint32_t record = voice_record(voice)) update(record + kState, kStatePaused, value);
        if (log_level() >= 2) log("apu: voice %u %s", voice, (value & kStatePaused) ? "paused" : "resumed");
        return;
    }
    case 0x190: u.current_segment = value; return;
    case 0x2F8: u.current_voice = value & 0xFFFF; return;
    case 0x320:
    case 0x35C: {
        if (u.current_voice >= kVoices) return;
        const uint32_t list = m == 0x320 ? 0 : 1;
        HostVoice& h = u.voices[u.current_voice];
        // High 24 bits are the list base, low 8 the count.
        h.ssl_base[list] = value >> 8;
        h.ssl_count[list] = value & 0xFF;
        ++u.ssl_methods;
        if (log_level() >= 2 || (log_level() == 1 && u.ssl_methods <= 20))
            log("apu: voice %u SSL %c base %x count %u", u.current_voice, list == 0 ? 'A' : 'B', value >> 8,
                value & 0xFF);
        return;
    }
    case 0x31C: parameter(0x1C, 0x0000FFFFu, value); return;
    // Upper half only: the low 16 bits of this word are the list link that voice_on and the
    // prologue use.
    case 0x37C: parameter(0x7C, 0xFFFF0000u, value); return;
    case 0x3A0: parameter(kBase, 0x00FFFFFFu, value); return;
    case 0x3A4: parameter(kLbo, 0x00FFFFFFu, value); return;
    case 0x3D8: parameter(kCbo, 0x00FFFFFFu, value); return;
    case 0x3DC: parameter(kEbo, 0x00FFFFFFu, value); return;
    case 0x300: case 0x304: case 0x308: case 0x30C: case 0x310: case 0x314: case 0x318:
    case 0x360: case 0x364: case 0x368: case 0x36C: case 0x374: case 0x378:
        // The offset into the record is m & 0x7F: 0x364 writes 0x64, kVol1.
        parameter(m & 0x7F, 0xFFFFFFFFu, value);
        return;
    default: break;
    }
    if (m >= 0x600 && m <= 0x7FF) {
        // Offset m - 0x600 is added to the 8-byte entry of the current segment, so the range
        // reaches words past that entry.
        const uint64_t at = uint64_t(rd32(kSegmentTable) & 0x0FFFFFFFu) + 8ull * u.current_segment + (m - 0x600);
        if (in_ram(at, 4)) wr32(kDeviceRam + uint32_t(at), value);
    }
}

void register_write(uint32_t address, uint32_t value, uint32_t width) {
    if (log_level() != 0) record_write(address, value);
    // Only 32-bit method stores count. While a trap waits, they queue in store order and run when
    // it is acknowledged.
    if (address >= kMethodPage && address <= kMethodPage + 0xFFFF) {
        if (width != 4) return;
        ApuLock lock;
        if (g_unit.trap_pending)
            g_deferred.emplace_back(address - kMethodPage, value);
        else
            voice_method(address - kMethodPage, value);
        return;
    }
    switch (address) {
    case kIntStatus:
        if (width == 4) {
            ApuLock lock;
            acknowledge_status(value);
        }
        return;
    case kSampleCounter:
        if (width == 4) {
            ApuLock lock;
            g_unit.sample_counter = value;
            // A mixer chunk may have stored its own count between this store landing and now.
            wr32(kSampleCounter, value);
        }
        return;
    case kMixMode:
        // Any width; either bit 3 or bit 4 starts the mixer.
        if (value & 0x18) start_mixer();
        return;
    case kFeMemData:
        if (width == 4) {
            const uint32_t target = rd32(kFeMemAddress) & 0x0FFFFFFFu;
            // Indirect store: the value lands in guest RAM at the address held in kFeMemAddress.
            if (in_ram(target, 4)) wr32(kDeviceRam + target, value);
        }
        return;
    case kFeControl: {
        // A store with bits 5 to 7 all set leaves the trap pending; clearing any of them
        // acknowledges it.
        if (width != 4 || ((~value) & 0xE0) == 0) return;
        {
            ApuLock lock;
            if (!g_unit.trap_pending) return;
            g_unit.trap_pending = false;
            std::vector<std::pair<uint32_t, uint32_t>> methods;
            // Swapped out first, so g_deferred is empty while the queued methods replay.
            methods.swap(g_deferred);
            for (const auto& [m, v] : methods) voice_method(m, v);
        }
        // Raised after the lock is released, as raise_audio_interrupt requires, even when nothing
        // was queued.
        raise_audio_interrupt();
        return;
    }
    default: return;
    }
}

bool trap_pending() {
    ApuLock lock;
    return g_unit.trap_pending;
}

uint32_t vector() { return kernel::kVectorAudio; }

// Reports at most one idle voice per call and none while a report waits for acknowledgement. Each
// list walk stops after kVoices steps, so a cyclic link chain still ends. The first voice found
// without the active bit is marked inactive on the host, written to the trap registers with method
// 0x8000, and flagged in status bits 0 and 4.
void apu_idle_voice_prologue() {
    if (!idle_reports()) return;
    uint32_t idle = kVoices;
    uint64_t reports = 0;
    {
        ApuLock lock;
        Unit& u = g_unit;
        if (u.trap_pending || rd32(kVoiceBase) == 0 || !(rd32(kIdleGate) & 0x8000)) return;
        for (uint32_t list = 0; list < 3 && idle == kVoices; ++list) {
            uint32_t voice = rd32(kListHead[list]) & 0xFFFF;
            for (uint32_t walked = 0; walked < kVoices && voice < kVoices; ++walked) {
                const uint32_t record = voice_record(voice);
                if (record == 0) break;
                if (!(rd32(record + kState) & kStateActive)) {
                    idle = voice;
                    break;
                }
                voice = rd32(record + kLink) & 0xFFFF;
            }
        }
        if (idle == kVoices) return;
        u.voices[idle].active = false;
        u.trap_pending = true;
        wr32(kFeControl, rd32(kFeControl) | 0xFE0);
        wr32(kTrapMethod, 0x8000);
        wr32(kTrapParam, idle);
        raise_status(0x11);
        // fetch_add returns the old count, so `reports` is the new one: the 1st, 1001st and later
        // reports log at level below 2.
        reports = u.idle_reports.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    if (log_level() >= 2 || reports % 1000 == 1)
        log("apu: voice %u idle, reported (%llu reports)", idle, (unsigned long long)reports);
}

// The switches and the write histogram are kept.
void detail::reset_for_test() {
    ApuLock lock;
    Unit& u = g_unit;
    for (HostVoice& h : u.voices) h = HostVoice{};
    u.shadow = 0;
    u.interrupt_wanted = false;
    u.trap_pending = false;
    u.current_voice = u.current_segment = u.sample_counter = 0;
    u.ack_count = u.ack_limit = u.ack_trap = u.ack_notify = u.notifications = u.ssl_methods = 0;
    u.idle_reports.store(0);
    g_deferred.clear();
}

}  // namespace zr4rt::hw::apu

namespace zr4rt::hw {

void log_apu_stats() {
    if (apu::log_level() == 0) return;
    std::lock_guard<std::mutex> lock(apu::g_log_mutex);
    std::string text;
    char piece[64];
    for (const auto& [address, entry] : apu::g_writes) {
        // Addresses are printed relative to the window start, so kIntStatus shows as 01000.
        std::snprintf(piece, sizeof piece, " %05x:%llu[", address - 0xFE800000u, (unsigned long long)entry.count);
        text += piece;
        for (size_t i = 0; i < entry.values.size(); ++i) {
            std::snprintf(piece, sizeof piece, i == 0 ? "%x" : ",%x", entry.values[i]);
            text += piece;
        }
        text += ']';
        // Lines are flushed beyond 1400 characters so no single log line grows without bound.
        if (text.size() > 1400) {
            log("apu writes%s", text.c_str());
            text.clear();
        }
    }
    if (!text.empty()) log("apu writes%s", text.c_str());
}

}  // namespace zr4rt::hw
