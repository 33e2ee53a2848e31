// The guest's device registers. They are plain guest memory (scratch windows of the memory window); a
// guest store lands there first and then reaches dispatch_mmio_write, which gives the few registers that
// act their side effect. This unit also owns display timing (the vertical-blank thread) and the hardware
// tick that runs on the guest thread holding the execution token.
#pragma once

#include <cstdint>

namespace zr4rt::hw {

// Device defaults, the AC97 and network card resets, the tick hook and the vertical-blank thread. Once,
// at boot.
void init();
// A guest store of `width` bytes (1, 2 or 4) to a device address, already in guest memory.
void dispatch_mmio_write(uint32_t address, uint32_t value, uint32_t width);
// The hardware tick: DSP mailboxes, the push-buffer PUT poll, the gamepad poll, the audio processor's
// keep-alive word and the network card's receive pump. On the guest thread holding the token.
void tick();
// Vertical blanks counted since init (one aligned 64-bit read, no lock).
uint64_t vblanks();
// Blocks until vblanks() > seen or 50 ms have passed. Call it with the execution token released.
void wait_vblank(uint64_t seen);
// Recomputes the interrupt summary and raises vector 51 when it is non-zero and the master enable is on.
void raise_gpu_interrupt();
// A guest word that every tick clears (the game's commands to the audio DSP count as acknowledged).
void add_dsp_mailbox(uint32_t address);
// Asks the vertical-blank thread to log every thread's wait state at its next blank (signal-safe).
void request_wait_dump();
// Sets the audio processor's keep-alive word back to its running value when the guest changed it.
void apu_keep_alive();

// Guest addresses of the registers this unit reads or writes.
inline constexpr uint32_t kPmcInterrupt = 0xFD000100u;
inline constexpr uint32_t kPmcEnable = 0xFD000140u;
inline constexpr uint32_t kPfifoInterrupt = 0xFD002100u;
inline constexpr uint32_t kPfifoEnable = 0xFD002140u;
inline constexpr uint32_t kPfifoStatus = 0xFD002400u;
inline constexpr uint32_t kCache1Status = 0xFD003214u;
inline constexpr uint32_t kCache1DmaPush = 0xFD003220u;
inline constexpr uint32_t kPvideoInterrupt = 0xFD008100u;
inline constexpr uint32_t kPtimerInterrupt = 0xFD009100u;
inline constexpr uint32_t kPtimerEnable = 0xFD009140u;
inline constexpr uint32_t kFramebufferControl = 0xFD100410u;
inline constexpr uint32_t kPgraphInterrupt = 0xFD400100u;
inline constexpr uint32_t kPgraphEnable = 0xFD400140u;
inline constexpr uint32_t kPgraphFifoAccess = 0xFD400720u;
inline constexpr uint32_t kPcrtcInterrupt = 0xFD600100u;
inline constexpr uint32_t kPcrtcEnable = 0xFD600140u;
inline constexpr uint32_t kDmaPut = 0xFD800040u;
inline constexpr uint32_t kApuState = 0xFE820010u;
inline constexpr uint32_t kApuKeepAlive = 0xFE85A018u;
inline constexpr uint32_t kApuKeepAliveValue = 0x00CCCCCCu;
// The game's own vertical-blank counter, a variable in its data (shown in the statistics line only).
inline constexpr uint32_t kGameVblankCounter = 0x003931C8u;

// ---- Audio processor (its register store and statistics) ----
namespace apu {
// A guest store to 0xFE800000-0xFE87FFFF, already in guest memory.
void register_write(uint32_t address, uint32_t value, uint32_t width);
// Runs one voice method; the caller holds the processor's mutex (the register store does).
void voice_method(uint32_t method, uint32_t value);
// Opens the host audio device (float32 stereo 48 kHz) once and installs the vector-53 idle-voice
// prologue; a second call does nothing. The display calls it when a window exists.
void open_output();
// Whether idle-voice reports are on (ZR4_APU_IDLE_TRAP).
bool idle_reports();
// The processor's interrupt vector (53).
uint32_t vector();
// Whether an idle-voice report waits for the guest's acknowledge.
bool trap_pending();
}  // namespace apu
// The audio processor's register-store statistics; every 300 vertical blanks.
void log_apu_stats();

// ---- AC97 audio controller (0xFEC00000) ----
namespace ac97 {
// Receives each completed buffer: the channel's register offset (16 x channel), its 16-bit samples and
// the number of stereo frames.
using Sink = void (*)(uint32_t channel_offset, const int16_t* samples, uint32_t frames);
// Resets the channels and starts the 1 ms DMA thread.
void init();
// A guest store to the page 0xFEC00000, already in guest memory.
void register_write(uint32_t address, uint32_t value, uint32_t width);
// Installs the sink (null: none).
void set_sink(Sink sink);
}  // namespace ac97

// ---- Network card (0xFEF00000) ----
// Clears the card's registers and ring indices; once, from init.
void nic_reset();
// A guest store to the page 0xFEF00000, already in guest memory.
void nic_register_write(uint32_t address, uint32_t value, uint32_t width);
// Moves frames the relay received into the guest's receive ring; every tick.
void nic_pump_receive();

}  // namespace zr4rt::hw

namespace zr4rt::hle {
// The gamepad hot-plug poll the game's controller code relies on; every hardware tick.
void poll_gamepad_ports();
}  // namespace zr4rt::hle
