/* Plays two voices on the audio processor and counts its vector-53 interrupts: a mono 16-bit buffer voice
   over a reversed page table, and a stereo 16-bit stream voice over two segments of list A. Both are
   turned on while the voice array base is 0 and start together when the base is stored. The sample
   values come from apu_play_samples.h, which the host test shares to predict the captured output. */
#include "dev_guest.h"
#include "apu_play_samples.h"

#define APU 0xFE800000u
#define STATUS (APU + 0x1000)
#define ENABLE (APU + 0x1004)
#define NOTIFIER_BASE (APU + 0x115C)
#define MIX_MODE (APU + 0x2000)
#define LIMIT (APU + 0x2008)
#define VOICE_BASE (APU + 0x202C)
#define PAGE_TABLE (APU + 0x2030)
#define SEGMENT_TABLE (APU + 0x2034)
#define METHOD(m) (APU + 0x20000 + (m))

#define VOICES_PHYS 0x03400000u
#define NOTIFY_PHYS 0x03410000u
#define PAGES_PHYS 0x03420000u
#define SEGMENTS_PHYS 0x03430000u
#define BUFFER_PHYS 0x03500000u
#define STREAM_PHYS 0x03600000u
#define PHYS(p) (0x80000000u + (p))

static volatile uint32_t notify_interrupts, limit_interrupts;

static ZR4_STDCALL uint8_t on_apu(void *interrupt, void *context) {
  (void)interrupt;
  (void)context;
  uint32_t s = REG32(STATUS);
  if (s & 0x40) ++notify_interrupts;
  if (s & 0x08) ++limit_interrupts;
  REG32(STATUS) = s; /* write one to clear */
  return 1;
}

static void set_voice(uint32_t v, uint32_t vbin, uint32_t fmt, uint32_t vol0, uint32_t vol1, uint32_t vol2,
                      uint32_t ebo) {
  uint32_t r = PHYS(VOICES_PHYS) + 128 * v;
  REG32(r + 0x00) = vbin;
  REG32(r + 0x04) = fmt;
  REG32(r + 0x20) = 0;
  REG32(r + 0x54) = 1u << 21;
  REG32(r + 0x58) = 0;
  REG32(r + 0x5C) = ebo;
  REG32(r + 0x60) = vol0;
  REG32(r + 0x64) = vol1;
  REG32(r + 0x68) = vol2;
  REG32(r + 0x7C) = 0x0000FFFF; /* pitch 0, end of list */
}

void guest_entry(void) {
  print_count("apu: connected ", connect(53, (void *)on_apu));

  /* Voice 0's buffer: sample i at buffer offset 2i, whose page p lies at physical page 4 - p. */
  for (uint32_t p = 0; p < 5; ++p) REG32(PHYS(PAGES_PHYS) + 8 * p) = BUFFER_PHYS + 4096 * (4 - p);
  for (uint32_t i = 0; i < VOICE0_FRAMES; ++i) {
    uint32_t offset = 2 * i;
    REG16(PHYS(BUFFER_PHYS) + 4096 * (4 - (offset >> 12)) + (offset & 0xFFF)) = (uint16_t)voice0_sample(i);
  }
  /* Voice 1's stream: two segments, interleaved left/right. */
  for (uint32_t i = 0; i < VOICE1_FRAMES; ++i) {
    REG16(PHYS(STREAM_PHYS) + 4 * i) = (uint16_t)voice1_left(i);
    REG16(PHYS(STREAM_PHYS) + 4 * i + 2) = (uint16_t)voice1_right(i);
  }

  REG32(NOTIFIER_BASE) = NOTIFY_PHYS;
  REG32(PAGE_TABLE) = PAGES_PHYS;
  REG32(SEGMENT_TABLE) = SEGMENTS_PHYS;
  REG32(ENABLE) = 0x48;
  REG32(LIMIT) = 4800; /* every 100 ms */
  REG32(VOICE_BASE) = 0;
  REG32(MIX_MODE) = 0x18;

  /* Voice 0: slot 0 at full level into bin 0, slot 1 at -20 dB into bin 1, the others muted. */
  set_voice(0, 0u | 1u << 5 | 31u << 10 | 31u << 16 | 31u << 21 | 31u << 26, 1u << 30 | 1u << 28 | 31 | 31 << 5,
            0x500u << 20 | 0x000u << 4 | 0xF | 0xF << 16, 0xFFFu << 20 | 0xFFFu << 4 | 0xF | 0xF << 16,
            0xFFFu << 20 | 0xFFFu << 4 | 0xF | 0xF << 16, VOICE0_FRAMES - 1);
  /* Voice 1: left channel through slot 0 into bin 2, right through slot 1 at -10 dB into bin 3. */
  set_voice(1, 2u | 3u << 5 | 31u << 10 | 31u << 16 | 31u << 21 | 31u << 26,
            1u << 30 | 1u << 28 | 1u << 27 | 1u << 24 | 31 | 31 << 5, 0x280u << 20 | 0x000u << 4 | 0xF | 0xF << 16,
            0xFFFu << 20 | 0xFFFu << 4 | 0xF | 0xF << 16, 0xFFFu << 20 | 0xFFFu << 4 | 0xF | 0xF << 16, 0);
  /* Segments 6 and 7 of the table, through the segment methods. */
  REG32(METHOD(0x190)) = 6;
  REG32(METHOD(0x600)) = STREAM_PHYS;
  REG32(METHOD(0x604)) = VOICE1_SEGMENT0;
  REG32(METHOD(0x190)) = 7;
  REG32(METHOD(0x600)) = STREAM_PHYS + 4 * VOICE1_SEGMENT0;
  REG32(METHOD(0x604)) = VOICE1_FRAMES - VOICE1_SEGMENT0;
  REG32(METHOD(0x2F8)) = 1;
  REG32(METHOD(0x320)) = 6u << 8 | 2;
  REG32(METHOD(0x124)) = 0;
  REG32(METHOD(0x124)) = 1;
  REG32(VOICE_BASE) = VOICES_PHYS; /* both voices start in the same chunk */

  sleep_ms(1000);
  print_count("apu: notify interrupts ", notify_interrupts);
  print_count("apu: limit interrupts ", limit_interrupts);
  print_count("apu: voice 0 slot 2 ", REG32(PHYS(NOTIFY_PHYS) + 32 + 12));
  print_count("apu: voice 1 slot 2 ", REG32(PHYS(NOTIFY_PHYS) + 64 + 32 + 12));
  print_count("apu: voice 1 slot 3 ", REG32(PHYS(NOTIFY_PHYS) + 64 + 48 + 12));
  print_count("apu: voice 0 state ", REG32(PHYS(VOICES_PHYS) + 0x54));
  print_count("apu: voice 1 state ", REG32(PHYS(VOICES_PHYS) + 128 + 0x54));
}
