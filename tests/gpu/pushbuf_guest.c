/* A guest program that drives the push-buffer front end the way the game does: it writes command words
   through the RAM view at 0x80000000, stores PUT, and takes the NOP trap in its vector-51 interrupt
   routine, which acknowledges it and resumes the parse through the FIFO access register. Then it prints
   the reports and the semaphore register the methods left behind. */
#include "dev_guest.h"
#include "zr4test/pushbuf.h"

#define PB_PHYS 0x03000000u
#define REPORT_PHYS 0x00F00000u /* reports reach the first 16 MiB only */
#define RAM(phys) ((volatile uint32_t *)(uintptr_t)(0x80000000u + (phys)))

static volatile uint32_t traps, trap_data, resumed_status;

static ZR4_STDCALL uint8_t on_gpu(void *interrupt, void *context) {
  (void)interrupt;
  (void)context;
  if (!(REG32(0xFD400100) & (1u << 20))) return 0;
  ++traps;
  trap_data = REG32(0xFD400708);
  REG32(0xFD400100) = 1u << 20; /* acknowledge the trap */
  REG32(0xFD400720) = 1;        /* and let the FIFO run on */
  resumed_status = REG32(0xFD400100);
  return 1;
}

static uint32_t put;

static void emit(uint32_t word) {
  RAM(PB_PHYS)[(put - PB_PHYS) / 4] = word;
  put += 4;
}
static void method(uint32_t subchannel, uint32_t m, uint32_t data) {
  emit(pb_methods(subchannel, m, 1));
  emit(data);
}

static void print_hex(const char *what, uint32_t v) {
  e2e_line l = {{0}, 0};
  e2e_add(&l, what);
  e2e_hex(&l, v);
  e2e_print(&l);
}

void guest_entry(void) {
  print_count("pb: connected ", connect(51, (void *)on_gpu));
  REG32(0xFD000140) = 1;       /* master interrupt enable */
  REG32(0xFD400140) = 1u << 20; /* PGRAPH error interrupts: NOP traps */
  for (uint32_t i = 0; i < 12; ++i) RAM(REPORT_PHYS)[i] = 0xDEADBEEFu;

  put = PB_PHYS;
  REG32(0xFD800040) = put; /* the first PUT only sets the origin */
  method(0, 0x17CC, 1);    /* count visible samples */
  method(0, 0x17D0, REPORT_PHYS);
  method(0, 0x1D6C, 0x20);
  method(1, 0x1D70, 5); /* semaphore release (another subchannel) */
  method(0, 0x0100, 0x77); /* NOP trap */
  method(0, 0x17D0, REPORT_PHYS + 16);
  method(0, 0x17CC, 0);
  method(0, 0x17D0, REPORT_PHYS + 32);
  method(0, 0x0130, 0); /* flip */
  REG32(0xFD800040) = put;
  print_count("pb: stalled at ", REG32(0xFD800044) - PB_PHYS);

  sleep_ms(100); /* the interrupt routine runs and resumes */
  print_count("pb: traps ", traps);
  print_hex("pb: trap data ", trap_data);
  print_hex("pb: status after the acknowledge ", resumed_status);
  print_count("pb: parsed to ", REG32(0xFD800044) - PB_PHYS);
  print_count("pb: of ", put - PB_PHYS);
  for (uint32_t r = 0; r < 3; ++r) {
    e2e_line l = {{0}, 0};
    e2e_add(&l, "pb: report ");
    for (uint32_t i = 0; i < 4; ++i) {
      e2e_hex(&l, RAM(REPORT_PHYS)[4 * r + i]);
      e2e_add(&l, i < 3 ? " " : "");
    }
    e2e_print(&l);
  }
  print_count("pb: semaphore register ", REG32(0xFD400B10));
  /* A last kick-off on this thread paces the flip the interrupt routine's resume parsed. */
  method(0, 0x1D90, 1);
  REG32(0xFD800040) = put;
  print_count("pb: done at ", REG32(0xFD800044) - PB_PHYS);
}
