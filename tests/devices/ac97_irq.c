/* Runs AC97 channel 0 over a ring of 20 ms buffers in guest RAM at a fixed physical address and counts
   the completion interrupts; the routine acknowledges each one and keeps the last valid index ahead. */
#include "dev_guest.h"

#define LIST_PHYS 0x03000000u
#define BUFFER_PHYS 0x03100000u
#define CH0 0xFEC00100u

static volatile uint32_t completions;

static ZR4_STDCALL uint8_t on_ac97(void *interrupt, void *context) {
  (void)interrupt;
  (void)context;
  if (REG16(CH0 + 6) & 8) ++completions;
  REG8(CH0 + 6) = 0x1C; /* write one to clear */
  REG8(CH0 + 5) = (uint8_t)((REG8(CH0 + 4) + 31) & 31);
  return 1;
}

void guest_entry(void) {
  volatile uint32_t *list = (volatile uint32_t *)(uintptr_t)(0x80000000u + LIST_PHYS);
  for (uint32_t i = 0; i < 32; ++i) {
    list[2 * i] = BUFFER_PHYS;
    list[2 * i + 1] = 1920u | (0x8000u << 16); /* 960 stereo frames, interrupt on completion */
  }
  print_count("ac97: connected ", connect(54, (void *)on_ac97));
  print_count("ac97: status after reset ", REG16(CH0 + 6));
  REG32(CH0) = LIST_PHYS;
  REG8(CH0 + 5) = 31;
  REG8(CH0 + 0x0B) = 0x11; /* run, interrupt on completion */
  sleep_ms(1000);
  REG8(CH0 + 0x0B) = 0;
  print_count("ac97: completions in one second ", completions);
  print_count("ac97: halted ", REG16(CH0 + 6) & 1);
}
