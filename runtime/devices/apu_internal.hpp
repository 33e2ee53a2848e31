// Inside the audio processor unit: the state the register store, the idle-voice trap and the mixer share,
// and the mixer's steps that tests and benchmarks drive one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "zr4rt/mem.hpp"

namespace zr4rt::hw::apu {

// Registers of the processor's window.
inline constexpr uint32_t kIntStatus = 0xFE801000u;
inline constexpr uint32_t kIntEnable = 0xFE801004u;
inline constexpr uint32_t kFeControl = 0xFE801100u;
inline constexpr uint32_t kAntecedent = 0xFE801118u;
inline constexpr uint32_t kNotifierBase = 0xFE80115Cu;
inline constexpr uint32_t kTrapMethod = 0xFE801300u;
inline constexpr uint32_t kTrapParam = 0xFE801304u;
inline constexpr uint32_t kFeMemAddress = 0xFE801324u;
inline constexpr uint32_t kFeMemData = 0xFE801334u;
inline constexpr uint32_t kIdleGate = 0xFE801504u;
inline constexpr uint32_t kMixMode = 0xFE802000u;
inline constexpr uint32_t kSampleLimit = 0xFE802008u;
inline constexpr uint32_t kSampleCounter = 0xFE80200Cu;
inline constexpr uint32_t kVoiceBase = 0xFE80202Cu;
inline constexpr uint32_t kPageTable = 0xFE802030u;
inline constexpr uint32_t kSegmentTable = 0xFE802034u;
inline constexpr uint32_t kListHead[3] = {0xFE802054u, 0xFE802060u, 0xFE80206Cu};
inline constexpr uint32_t kMethodPage = 0xFE820000u;

inline constexpr uint32_t kVoices = 256;
inline constexpr uint32_t kVoiceSize = 128;
// Voice record fields.
inline constexpr uint32_t kVbin = 0x00, kFmt = 0x04, kBase = 0x20, kLbo = 0x24, kState = 0x54, kCbo = 0x58,
                          kEbo = 0x5C, kVol0 = 0x60, kVol1 = 0x64, kVol2 = 0x68, kLink = 0x7C;
inline constexpr uint32_t kStatePaused = 1u << 18, kStateActive = 1u << 21;
inline constexpr uint32_t kFmtWait = 1u << 23, kFmtStream = 1u << 24, kFmtLoop = 1u << 25, kFmtStereo = 1u << 27;

// The host side of one voice.
struct HostVoice {
    bool active = false;
    double position_fraction = 0;
    uint32_t ssl_base[2] = {};
    uint32_t ssl_count[2] = {};
    uint32_t current_ssl = 0;
    uint32_t segment_index = 0;
    bool starved_notified = false;
    int32_t adpcm_block = -1;
    int16_t decoded[2][65] = {};
};

// Guest word access. Guest threads store to the window and to voice records without the APU mutex, so
// every access is one relaxed atomic of the word's width.
inline uint32_t rd32(uint32_t a) { return __atomic_load_n(reinterpret_cast<uint32_t*>(zr4_mem + a), __ATOMIC_RELAXED); }
inline void wr32(uint32_t a, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + a), v, __ATOMIC_RELAXED); }
inline uint8_t rd8(uint32_t a) { return __atomic_load_n(zr4_mem + a, __ATOMIC_RELAXED); }
inline void wr8(uint32_t a, uint8_t v) { __atomic_store_n(zr4_mem + a, v, __ATOMIC_RELAXED); }
// True when [physical, physical + size) lies within guest RAM.
inline bool in_ram(uint64_t physical, uint64_t size) { return physical + size <= mem::ram_size(); }
// Where the processor reaches RAM: the mirror of physical memory, which stays readable and writable. The
// processor works by physical address, so the protection the game gives its own kernel view of a page
// (MmSetAddressProtect: read-only or no access) does not apply to it, and must not fault the host.
inline constexpr uint32_t kDeviceRam = mem::kRamMirror;
// Guest address of a physical address held in a register (low 28 bits used).
inline uint32_t phys_view(uint32_t physical) { return kDeviceRam + (physical & 0x0FFFFFFFu); }

// Unit state; everything but the counters marked atomic is guarded by the APU mutex.
struct Unit {
    HostVoice voices[kVoices];
    uint32_t shadow = 0;
    bool interrupt_wanted = false;
    bool trap_pending = false;
    uint32_t current_voice = 0;
    uint32_t current_segment = 0;
    uint32_t sample_counter = 0;
    uint64_t ack_count = 0, ack_limit = 0, ack_trap = 0, ack_notify = 0;
    uint64_t notifications = 0;
    uint64_t ssl_methods = 0;
    std::atomic<uint64_t> idle_reports{0};
};
Unit& unit();

// The APU mutex. Lock it through ApuLock so the unit can tell that the current thread holds it.
std::mutex& apu_mutex();
bool apu_mutex_held();
class ApuLock {
public:
    ApuLock();
    ~ApuLock();
    ApuLock(const ApuLock&) = delete;
    ApuLock& operator=(const ApuLock&) = delete;
};
// raise_interrupt(53) with the APU mutex released (asserted in debug builds).
void raise_audio_interrupt();

// Log level from ZR4_APU_LOG; whether idle reports are on (ZR4_APU_IDLE_TRAP).
int log_level();
// Tests: change the switches read at load.
void set_switches_for_test(int level, bool idle_reports);
bool idle_reports();

// Caller holds the APU mutex. Interrupt-status bits into the shadow and its register.
void raise_status(uint32_t bits);
// Notifies slot 2 + list of the voice (caller holds the APU mutex).
void notify(uint32_t voice, uint32_t list);
// Guest address of the voice's record, or 0 when there is none (no voice array, or it ends past RAM).
uint32_t voice_record(uint32_t voice);
// Stops a voice: host record inactive, state bit 21 cleared, slot 2 notified.
void stop_voice(uint32_t voice);

void start_mixer();
void apu_idle_voice_prologue();
void mixer_thread_main();
FILE* open_wav_capture();

namespace detail {
// Mixes n frames into buf (2 floats per frame, zeroed by the caller) in 32-frame chunks: every playing
// voice and the sample counter. Takes the APU mutex. Returns whether vector 53 is due (and clears it).
bool mix_frames(float* buf, uint32_t n);
// Decodes one ADPCM block channel: 36 bytes at `block` for channel `ch` of `channels`, into 65 samples.
void decode_adpcm(const uint8_t* block, uint32_t ch, uint32_t channels, int16_t out[65]);
// One whole mixer pass of n frames after mixing: peak, output gain, capture and device output. Returns
// whether the buffer was handed to the device.
bool output_pass(float* buf, uint32_t n);
// Makes start_mixer do nothing, for tests and benchmarks that run mixer passes themselves.
void keep_mixer_thread_off();
// Resets the unit (host voices, shadow, trap, counters); tests only.
void reset_for_test();
// The open SDL output device (0: none).
uint32_t output_device();
// Passes dropped because the device queue was full.
uint64_t dropped_passes();
// Frames the mixer thread has produced.
uint64_t frames_done();
}  // namespace detail

}  // namespace zr4rt::hw::apu
