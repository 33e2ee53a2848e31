// Placing the executable image in guest memory at its base address.
#include <cstring>

#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/reader.h"

namespace zr4rt {

uint32_t load_xbe(Zr4Xbe* xbe, mem::PhysAlloc& phys) {
    Zr4XbeInfo info;
    zr4_xbe_info(xbe, &info);
    uint32_t length = 0;
    const uint8_t* image = zr4_xbe_image(xbe, &length);
    if (!image || length == 0) {
        log("load_xbe: no image");
        return mem::kNoPage;
    }
    uint64_t size = (uint64_t(length) + mem::kPageSize - 1) & ~uint64_t(mem::kPageSize - 1);
    // Below 0x10000 is outside the user range too: the image would sit on the null page, where boot
    // cannot record it as a region.
    if (info.base < mem::kUserBottom || info.base % mem::kPageSize || uint64_t(info.base) + size > mem::kUserTop) {
        log("load_xbe: image 0x%08X+0x%llx is outside the user range", info.base, (unsigned long long)size);
        return mem::kNoPage;
    }
    uint32_t at = phys.alloc(uint32_t(size), 0, mem::ram_size(), mem::kPageSize);
    if (at == mem::kNoPage) {
        log("load_xbe: not enough physical memory for 0x%llx bytes", (unsigned long long)size);
        return mem::kNoPage;
    }
    mem::map(info.base, at, uint32_t(size), mem::kProtReadWrite);
    std::memcpy(zr4_mem + info.base, image, length);
    std::memset(zr4_mem + info.base + length, 0, size - length);
    log("xbe image mapped at 0x%08X, %llu bytes, physical 0x%08X", info.base, (unsigned long long)size, at);
    return uint32_t(info.base + size);
}

}  // namespace zr4rt
