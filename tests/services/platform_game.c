/* A guest program that asks the kernel about the console, hashes and encrypts through the crypto
   exports, prints through DbgPrint, reaches the display-mode milestone and quits through the firmware. */
#include "zr4guest.h"

ZR4_IMPORT_DbgPrint;
/* Each import names its kernel ordinal, return type and stdcall signature; the two data imports
   below read values the kernel places in guest memory. */
ZR4_KERNEL_IMPORT(335, void, ZR4_STDCALL, XcSHAInit, (uint8_t *context));
ZR4_KERNEL_IMPORT(336, void, ZR4_STDCALL, XcSHAUpdate, (uint8_t *context, const uint8_t *data, uint32_t length));
ZR4_KERNEL_IMPORT(337, void, ZR4_STDCALL, XcSHAFinal, (uint8_t *context, uint8_t *digest));
ZR4_KERNEL_IMPORT(338, void, ZR4_STDCALL, XcRC4Key, (uint8_t *state, uint32_t length, const uint8_t *key));
ZR4_KERNEL_IMPORT(339, void, ZR4_STDCALL, XcRC4Crypt, (uint8_t *state, uint32_t length, uint8_t *data));
ZR4_KERNEL_IMPORT(347, void, ZR4_STDCALL, XcKeyTable, (uint32_t cipher, uint8_t *table, const uint8_t *key));
ZR4_KERNEL_IMPORT(349, void, ZR4_STDCALL, XcBlockCryptCBC,
                  (uint32_t cipher, uint32_t length, uint8_t *out, const uint8_t *in, const uint8_t *table,
                   uint32_t operation, uint8_t *feedback));
ZR4_KERNEL_IMPORT(24, ZR4_NTSTATUS, ZR4_STDCALL, ExQueryNonVolatileSetting,
                  (uint32_t index, uint32_t *type, void *value, uint32_t length, uint32_t *result_length));
ZR4_KERNEL_IMPORT(3, void, ZR4_STDCALL, AvSetDisplayMode,
                  (uint32_t base, uint32_t step, uint32_t mode, uint32_t format, uint32_t pitch, uint32_t fb));
ZR4_KERNEL_IMPORT(49, void, ZR4_STDCALL, HalReturnToFirmware, (uint32_t routine));
ZR4_KERNEL_DATA_IMPORT(324, const uint16_t, XboxKrnlVersion);
ZR4_KERNEL_DATA_IMPORT(41, const zr4_ansi_string, HalDiskModelNumber);

/* Writes two lowercase hex digits per byte and a closing NUL, so out needs 2n + 1 bytes; the 80
   bytes of hex cover the 20-byte digest. */
static void to_hex(char *out, const uint8_t *bytes, uint32_t n) {
  static const char digits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * n] = 0;
}

/* The hash context, key state and key table live in static storage and are filled by the kernel
   calls through these pointers. */
static uint8_t sha_context[96];
static uint8_t digest[20];
static uint8_t rc4_state[258];
static uint8_t des_table[384];
static char hex[80];

void guest_entry(void) {
  DbgPrint("services: kernel %u.%u.%u.%u, disk %Z\n", XboxKrnlVersion[0], XboxKrnlVersion[1], XboxKrnlVersion[2],
           XboxKrnlVersion[3], HalDiskModelNumber);

  /* The three bytes "abc" are fed in two updates, so the printed digest checks that the export
     joins partial input. */
  XcSHAInit(sha_context);
  XcSHAUpdate(sha_context, (const uint8_t *)"ab", 2);
  XcSHAUpdate(sha_context, (const uint8_t *)"c", 1);
  XcSHAFinal(sha_context, digest);
  to_hex(hex, digest, 20);
  DbgPrint("services: sha1 %s\n", hex);

  /* Nine bytes without a NUL, encrypted in place under a 3-byte key, so the hex shows all nine. */
  uint8_t text[9] = {'P', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't'};
  XcRC4Key(rc4_state, 3, (const uint8_t *)"Key");
  XcRC4Crypt(rc4_state, 9, text);
  to_hex(hex, text, 9);
  DbgPrint("services: rc4 %s\n", hex);

  /* The 20-character initializer fills the array exactly, leaving no NUL; the last 4 bytes are
     less than one 8-byte block. */
  uint8_t message[20] = "sixteen byte msgtail";
  uint8_t feedback[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  XcKeyTable(1, des_table, (const uint8_t *)"0123456789abcdefFEDCBA98");
  /* Cipher 1 with operation 1 encrypts in place; the host test expects the 4-byte remainder to
     come out unchanged. */
  XcBlockCryptCBC(1, 20, message, message, des_table, 1, feedback);
  to_hex(hex, message, 20);
  DbgPrint("services: 3des-cbc %s\n", hex);
  /* A separate copy of the starting vector, so the decryption does not depend on what the first
     call left in feedback. */
  uint8_t start[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  XcBlockCryptCBC(1, 20, message, message, des_table, 0, start);
  /* Operation 0 decrypts; %.16s prints only the two whole blocks, since the message holds no NUL. */
  DbgPrint("services: back %.16s\n", (const char *)message);

  uint32_t type = 0, length = 0, language = 0;
  /* Setting 7 is the language, 4 bytes of type 4, and the host test expects it to follow the
     settings file. */
  ZR4_NTSTATUS status = ExQueryNonVolatileSetting(7, &type, &language, 4, &length);
  DbgPrint("services: language %u type %u length %u status 0x%08x\n", language, type, length, (uint32_t)status);

  /* The runtime reports this call as a milestone; with --stop-at display-mode the run ends inside
     it. */
  AvSetDisplayMode(0xFD000000, 0, 3, 0x12, 2560, 0x83C00000);
  DbgPrint("services: after the display mode\n");
  /* Routine 0 is reported as Halt and ends the run, so the print after it must never appear. */
  HalReturnToFirmware(0);
  DbgPrint("services: still running after the firmware return\n");
}
