/* guest_entry of the synthetic game built for this machine: the debug service becomes one line on
 * standard output, so its text can be compared with the manifest. */
#ifndef ZR4GUEST_HOST_H
#define ZR4GUEST_HOST_H
#include <stdint.h>
#include <stdio.h>

static inline void zr4_debug_print(const char *text) { puts(text); }

#endif
