/* Debug-print helpers for the end-to-end guest programs: text with hexadecimal and decimal numbers,
   built without a C library. */
#ifndef E2E_PRINT_H
#define E2E_PRINT_H

#include "zr4guest.h"

typedef struct {
  /* e2e_add stops at 159 characters, so the last byte stays zero and longer text is cut off. */
  char text[160];
  unsigned length;
} e2e_line;

static inline void e2e_add(e2e_line *l, const char *s) {
  while (*s && l->length < sizeof l->text - 1) l->text[l->length++] = *s++;
}

static inline void e2e_hex(e2e_line *l, uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  e2e_add(l, "0x");
  /* Eight nibbles from the top always give eight zero-padded digits, e.g. 0xC0FFEE prints as
     0x00c0ffee. */
  for (int shift = 28; shift >= 0; shift -= 4) {
    char c[2] = {digits[(v >> shift) & 15], 0};
    e2e_add(l, c);
  }
}

static inline void e2e_dec(e2e_line *l, int32_t v) {
  char buf[12];
  int n = 0;
  /* Negating as unsigned keeps INT32_MIN valid: 0x80000000 gives 2147483648, which fits the ten
     digits buf holds. */
  uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
  do {
    buf[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) e2e_add(l, "-");
  while (n > 0) {
    char c[2] = {buf[--n], 0};
    e2e_add(l, c);
  }
}

static inline void e2e_print(e2e_line *l) { zr4_debug_print_n(l->text, (uint16_t)l->length); }

#endif
