// The runtime is C++ and includes the same header; its view of the layout must agree.
#include <cstddef>
#include <zr4rt/guest.h>

static_assert(sizeof(GuestContext) == 416 && alignof(GuestContext) == 16);
static_assert(offsetof(GuestContext, eflags) == 40 && offsetof(GuestContext, preempt) == 400);
static_assert(offsetof(ZR4Landing, saved_frame) == 208);

int zr4_layout_checked_from_cxx;
