/* The demo title: prints through the console's debug service and returns from its entry. */
#include "zr4guest.h"

static const char *const greeting[] = {
    "zr4 demo: hello from the guest",
    "zr4 demo: counting to three",
};

static unsigned sum_to(unsigned n) {
    unsigned s = 0;
    for (unsigned i = 1; i <= n; ++i) s += i;
    return s;
}

void guest_entry(void) {
    for (unsigned i = 0; i < sizeof greeting / sizeof greeting[0]; ++i) zr4_debug_print(greeting[i]);
    char line[] = "zr4 demo: 1 + 2 + 3 = ?";
    line[sizeof line - 2] = (char)('0' + sum_to(3));
    zr4_debug_print(line);
    zr4_debug_print("zr4 demo: done");
}
