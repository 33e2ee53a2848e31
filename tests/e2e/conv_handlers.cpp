// Handlers for three exports that no part of the runtime serves, one per calling convention, loaded
// into zr4-run with LD_PRELOAD: each returns a 64-bit value mixed from its three arguments, so the
// guest can see that the arguments arrived in the right places and EDX:EAX came back whole.
#include "zr4rt/kernel.hpp"

namespace {

uint64_t mix(GuestContext&, const zr4rt::KArgs& a) {
    const uint32_t a0 = a.arg(0), a1 = a.arg(1), a2 = a.arg(2);
    return (uint64_t(a0 ^ a1 ^ a2 ^ 0x5A5A0000u) << 32) | uint32_t(a0 + 2 * a1 + 3 * a2);
}

const bool g_bound = (zr4rt::kernel::register_handler("DbgPrompt", &mix),
                      zr4rt::kernel::register_handler("ExInterlockedCompareExchange64", &mix),
                      zr4rt::kernel::register_handler("RtlSnprintf", &mix), true);

}  // namespace
