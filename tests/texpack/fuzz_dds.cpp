// A texture pack's replacement file (".dds") fed to the loader as the input bytes, through a memory
// file: whatever the file claims, the texture it gives is consistent with its levels and sizes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "zr4rt/gpu_texture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("zr4-fuzz-dds", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
        auto t = zr4rt::gpu::load_dds_replacement("/proc/self/fd/" + std::to_string(fd));
        if (t) {
            if (t->levels == 0 || t->level_offsets.size() != t->levels) __builtin_trap();
            uint64_t w = t->width, h = t->height;
            for (uint32_t i = 0; i < t->levels; ++i) {
                const uint64_t end = i + 1 < t->levels ? t->level_offsets[i + 1] : t->bytes.size();
                const uint64_t want = t->kind ? ((w + 3) / 4) * ((h + 3) / 4) * (t->kind == 1 ? 8 : 16) : w * h * 4;
                if (end - t->level_offsets[i] != want) __builtin_trap();
                w = w > 1 ? w / 2 : 1;
                h = h > 1 ? h / 2 : 1;
            }
            if (t->kind != 0 && t->width >= 4 && t->height >= 4 && t->width * t->height <= 1u << 16) {
                std::string pixels(size_t(t->width) * t->height * 4, '\0');
                zr4rt::gpu::decode_dxt(t->kind, t->bytes.data(), t->width, t->height,
                                       reinterpret_cast<uint8_t*>(pixels.data()));
            }
        }
    }
    ::close(fd);
    return 0;
}
