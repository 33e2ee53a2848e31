// Walks every directory of a disc image made from the fuzz input and reads every file in it.
// Input: u32 root sector, u32 root size, then the partition's bytes from sector 33 on (right after
// the volume descriptor, which the harness writes). The image lives in a memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zr4/disc.h"
#include "zr4/xdvdfs.h"

namespace {

constexpr size_t kDescriptor = 0x10000;
constexpr size_t kContent = kDescriptor + 2048;

struct Walk {
    const zr4::Disc& disc;
    int budget = 300;  // entries visited; subdirectories may point back at their parents

    void directory(const std::string& path, int depth) {
        auto listing = disc.read_dir(path);
        if (!listing.ok()) {
            (void)zr4::disc_error_text(listing.error());
            return;
        }
        for (const zr4::DirEntry& e : *listing) {
            if (--budget <= 0) return;
            const std::string child = path + (depth % 2 ? "\\" : "/") + e.name;
            auto size = disc.metadata(child);
            if (e.is_dir) {
                if (depth < 6) directory(child, depth + 1);
                continue;
            }
            auto data = disc.read_file(child);
            if (data.ok() && size.ok() && data->size() != *size) __builtin_trap();
            uint8_t buffer[64];
            auto head = disc.read_at(child, 0, buffer);
            if (head.ok() && *head > sizeof buffer) __builtin_trap();
            if (size.ok() && *size > 0) (void)disc.read_at(child, *size - 1, buffer);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    // The table walker on its own, over the raw input.
    (void)zr4::walk_directory_table(std::span<const uint8_t>(data + 8, size - 8));

    const int fd = ::memfd_create("zr4-fuzz-disc", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<uint8_t> descriptor(2048, 0);
    std::memcpy(descriptor.data(), zr4::kXdvdfsMagic, 20);
    std::memcpy(descriptor.data() + 20, data, 8);
    std::memcpy(descriptor.data() + 2028, zr4::kXdvdfsMagic, 20);
    bool written = ::ftruncate(fd, static_cast<off_t>(kContent + size - 8)) == 0 &&
                   ::pwrite(fd, descriptor.data(), descriptor.size(), kDescriptor) == 2048 &&
                   ::pwrite(fd, data + 8, size - 8, kContent) == static_cast<ssize_t>(size - 8);
    if (written) {
        auto disc = zr4::open_disc("/proc/self/fd/" + std::to_string(fd));
        if (disc.ok()) {
            Walk walk{**disc};
            walk.directory("", 0);
        }
    }
    ::close(fd);
    return 0;
}
