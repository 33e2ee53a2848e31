/* One player of a two-player exchange through the network card and the relay: it sends a unicast frame
   to each of the two player MACs (the card's relay drops the one to itself) and a broadcast, until it
   has received one of each from its peer, counting vector-52 interrupts; then it keeps answering a
   while so the peer gets its frames too. Descriptor rings and buffers sit at fixed physical addresses. */
#include "dev_guest.h"

#define STATUS 0xFEF00000u
#define MASK 0xFEF00004u
#define TX_RING 0xFEF00100u
#define RX_RING 0xFEF00104u
#define SIZES 0xFEF00108u
#define CONTROL 0xFEF00144u

#define RAM(p) (0x80000000u + (p))
#define TX_PHYS 0x03000000u
#define RX_PHYS 0x03001000u
#define TX_BUF 0x03002000u
#define RX_BUF 0x03010000u
#define RX_COUNT 8u

static volatile uint32_t interrupts;

static ZR4_STDCALL uint8_t on_nic(void *interrupt, void *context) {
  (void)interrupt;
  (void)context;
  const uint32_t status = REG32(STATUS);
  if (status & 2) ++interrupts;
  REG32(STATUS) = status; /* acknowledge */
  return 1;
}

static uint32_t tx_index;

/* One frame of 60 bytes: destination MAC, a source, type 0x88B5 and a kind byte. */
static void send(const uint8_t dest[6], uint8_t kind) {
  uint8_t *buf = (uint8_t *)(uintptr_t)RAM(TX_BUF + 0x100 * tx_index);
  for (int i = 0; i < 60; ++i) buf[i] = 0;
  for (int i = 0; i < 6; ++i) buf[i] = dest[i];
  buf[6] = 0x00; buf[7] = 0x50; buf[8] = 0xF2;
  buf[12] = 0x88; buf[13] = 0xB5;
  buf[14] = kind;
  volatile uint32_t *d = (volatile uint32_t *)(uintptr_t)RAM(TX_PHYS + 8 * tx_index);
  d[0] = TX_BUF + 0x100 * tx_index;
  d[1] = 0x80010000u | 59;
  tx_index = (tx_index + 1) % 4;
  REG32(CONTROL) = 1; /* kick */
}

void guest_entry(void) {
  print_count("nic: connected ", connect(52, (void *)on_nic));
  REG32(CONTROL) = 0x10; /* reset */
  for (uint32_t i = 0; i < RX_COUNT; ++i) {
    volatile uint32_t *d = (volatile uint32_t *)(uintptr_t)RAM(RX_PHYS + 8 * i);
    d[0] = RX_BUF + 0x800 * i;
    d[1] = 0x800007FFu;
  }
  REG32(TX_RING) = TX_PHYS;
  REG32(RX_RING) = RX_PHYS;
  REG32(SIZES) = (RX_COUNT - 1) << 16 | 3;
  REG32(MASK) = 2;

  static const uint8_t player1[6] = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x01};
  static const uint8_t player2[6] = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x02};
  static const uint8_t everyone[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint32_t unicast = 0, broadcast = 0, bad = 0;
  for (int round = 0; round < 30 && (unicast == 0 || broadcast == 0); ++round) {
    send(player1, 'U');
    send(player2, 'U');
    send(everyone, 'B');
    sleep_ms(100);
    REG32(CONTROL) = 2; /* receive poll */
    for (uint32_t i = 0; i < RX_COUNT; ++i) {
      volatile uint32_t *d = (volatile uint32_t *)(uintptr_t)RAM(RX_PHYS + 8 * i);
      if (d[1] & 0x80000000u) continue;
      const uint8_t *f = (const uint8_t *)(uintptr_t)RAM(d[0]);
      if ((d[1] & 0xFFFF) == 60 && f[12] == 0x88 && f[13] == 0xB5 && f[14] == 'U' && f[0] == 0x00) ++unicast;
      else if ((d[1] & 0xFFFF) == 60 && f[14] == 'B' && f[0] == 0xFF) ++broadcast;
      else ++bad;
      d[1] = 0x800007FFu; /* back to the card */
    }
  }
  print_count("nic: unicast seen ", unicast != 0);
  print_count("nic: broadcast seen ", broadcast != 0);
  print_count("nic: malformed ", bad);
  /* The peer may still be waiting for our frames. */
  for (int round = 0; round < 10; ++round) {
    send(player1, 'U');
    send(player2, 'U');
    send(everyone, 'B');
    sleep_ms(100);
  }
  /* Vector 52 is serviced after the store that raised it; by now it has been. */
  print_count("nic: interrupts seen ", interrupts != 0);
}
