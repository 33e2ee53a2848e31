/* Connects the GPU vector, enables the vertical-blank interrupt and counts the routine's calls: first with
   the master enable clear (none may come), then with it set (about 60 a second). */
#include "dev_guest.h"

static volatile uint32_t serviced;

static ZR4_STDCALL uint8_t on_gpu(void *interrupt, void *context) {
  (void)interrupt;
  (void)context;
  if (REG32(0xFD600100) & 1) ++serviced;
  REG32(0xFD600100) = 1; /* acknowledge */
  return 1;
}

void guest_entry(void) {
  print_count("vblank: connected ", connect(51, (void *)on_gpu));
  REG32(0xFD600140) = 1;
  sleep_ms(1000);
  print_count("vblank: without the master enable ", serviced);
  REG32(0xFD000140) = 1;
  const uint32_t before = serviced;
  sleep_ms(2000);
  print_count("vblank: in two seconds ", serviced - before);
}
