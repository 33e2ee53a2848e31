// Any byte string given to the XBE parser ends in a record or one error, without a fault.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zr4/xbe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = zr4::parse_xbe(std::span<const uint8_t>(data, size));
    if (parsed.ok()) {
        // Touch what a caller would use, so a record that lies about its image is caught.
        const zr4::Xbe& xbe = *parsed;
        volatile uint32_t sum = 0;
        for (const auto& s : xbe.sections) {
            const uint64_t end = uint64_t{s.virtual_address - xbe.base} + s.virtual_size;
            if (end > xbe.image.size()) __builtin_trap();
            if (s.virtual_size) sum = sum + xbe.image[s.virtual_address - xbe.base];
        }
        if (uint64_t{xbe.kernel_thunk - xbe.base} + 4 * (xbe.kernel_ordinals.size() + 1) > xbe.image.size()) {
            __builtin_trap();
        }
    } else {
        (void)zr4::xbe_error_text(parsed.error());
    }
    return 0;
}
