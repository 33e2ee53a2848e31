// Builds XDVDFS disc images for tests, in every layout the reader probes, from the format's byte tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zr4test {

struct DiscFileSpec {
    std::string path;            // "dir/sub/name.ext"; parent directories are created
    std::vector<uint8_t> data;
};

// Partition offsets of the image layouts.
inline constexpr uint64_t kXisoOffset = 0;
inline constexpr uint64_t kRedumpOffsets[3] = {0x18300000ull, 0xFD90000ull, 0x2080000ull};

// The game partition alone (volume descriptor at 0x10000), in memory. Layout: sectors 0-31 zero, the
// volume descriptor in sector 32, the root directory table from sector 33, the other directory tables
// depth-first, then file data, each on its own sectors. Every table is a balanced tree ordered by the
// upper-cased name (root entry at offset 0, others in pre-order) padded with 0xFF to whole sectors; an
// empty directory is one sector of 0xFF (a padding root entry). Throws std::invalid_argument on names
// over 255 bytes, a path given twice or running through a file.
std::vector<uint8_t> build_xdvdfs_partition(const std::vector<DiscFileSpec>& files,
                                            const std::vector<std::string>& empty_dirs = {});

// Writes an image file with the partition at partition_offset. Bytes before the partition are a hole
// (sparse file), so full-disc layouts cost no disk space. Written to a temporary name beside host_path
// and renamed over it; throws std::runtime_error on I/O failure.
void write_xdvdfs_image(const std::string& host_path, const std::vector<DiscFileSpec>& files,
                        uint64_t partition_offset = kXisoOffset,
                        const std::vector<std::string>& empty_dirs = {});

// Writes the files as an extracted disc folder under host_dir (created if missing), parents included.
void write_disc_folder(const std::string& host_dir, const std::vector<DiscFileSpec>& files,
                       const std::vector<std::string>& empty_dirs = {});

}  // namespace zr4test
