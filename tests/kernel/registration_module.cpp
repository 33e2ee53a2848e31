// A library whose static initialiser binds kernel exports the way every kernel service unit does; each
// build of it makes one kind of binding, right or wrong.
#include "zr4rt/kernel.hpp"

namespace {

uint64_t answer(GuestContext&, const zr4rt::KArgs&) { return 0x1234; }
void fill(uint8_t*, uint32_t, uint32_t) {}

bool bind() {
#if defined(BIND_GOOD)
    zr4rt::kernel::register_handler("KeBugCheck", &answer, true);
#elif defined(BIND_DUPLICATE_HANDLER)
    zr4rt::kernel::register_handler("NtClose", &answer, true);
    zr4rt::kernel::register_handler("NtClose", &answer);
#elif defined(BIND_UNKNOWN_NAME)
    zr4rt::kernel::register_handler("NtFrobnicateFile", &answer);
#elif defined(BIND_HANDLER_FOR_DATA)
    zr4rt::kernel::register_handler("KeTickCount", &answer);
#elif defined(BIND_KDATA_FOR_FUNCTION)
    zr4rt::kernel::register_kdata("NtClose", 0, &fill);
#elif defined(BIND_DUPLICATE_KDATA)
    zr4rt::kernel::register_kdata("XboxHardwareInfo", 0, &fill);
    zr4rt::kernel::register_kdata("XboxHardwareInfo", 0, &fill);
#elif defined(BIND_UNKNOWN_KDATA)
    zr4rt::kernel::register_kdata("XboxSecretKey", 16, &fill);
#endif
    (void)&answer;
    (void)&fill;
    return true;
}

[[maybe_unused]] const bool bound = bind();

}  // namespace
