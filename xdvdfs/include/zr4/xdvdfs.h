// The two concrete discs behind zr4::Disc and the XDVDFS directory-table walker they use.
// Most callers only need zr4/disc.h; this header is for code that must know the layout's details.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zr4/disc.h"

namespace zr4 {

inline constexpr uint64_t kDiscSectorSize = 2048;
// The volume descriptor sits in sector 32 of the game partition.
inline constexpr uint64_t kVolumeDescriptorOffset = 0x10000;
inline constexpr char kXdvdfsMagic[] = "MICROSOFT*XBOX*MEDIA";  // 20 bytes, no terminator on disc

// One entry of a directory table.
struct DirTableEntry {
    std::string name;
    uint32_t sector = 0;
    uint32_t size = 0;
    bool is_dir = false;
};

// Disc names match a path component when they have the same length and every byte is equal once
// ASCII 'A'-'Z' are taken as 'a'-'z'; other bytes compare exactly.
bool disc_name_matches(std::string_view name, std::string_view component);

// Walks the binary tree of one directory table held in memory and returns its entries in pre-order
// (an entry, its left subtree, then its right subtree). Loops and entries or names that run past the
// table are reported as damage.
Result<std::vector<DirTableEntry>, DiscError> walk_directory_table(std::span<const uint8_t> table);

// Subtree offsets are below 0xFFFF four-byte units and an entry with its name spans at most 14 + 255
// bytes, so no walk reaches past this many bytes of a table, however large the table claims to be.
inline constexpr uint64_t kMaxReachableTableBytes = 0xFFFEull * 4 + 14 + 255;

// The same walk over the first bytes of a table of `table_size` bytes: `table` holds at least the
// first min(table_size, kMaxReachableTableBytes) of them, and the bounds checks use `table_size`.
Result<std::vector<DirTableEntry>, DiscError> walk_directory_table(std::span<const uint8_t> table,
                                                                   uint64_t table_size);

// Where `count` bytes at `offset` into a file of the partition (data at `sector`) lie in the image file.
// The sum is checked to fit in 64 bits ("offset overflow") and to end inside the image ("data extends
// past the end of the image").
Result<uint64_t, DiscError> locate_file_data(uint64_t partition_offset, uint32_t sector, uint64_t offset,
                                             uint64_t count, uint64_t image_length);

// A disc image file (full disc or game partition alone). Reads with positioned reads only, so one
// object serves several threads at once.
class IsoDisc final : public Disc {
public:
    // Takes ownership of the open file descriptor.
    IsoDisc(int fd, DiscLayout layout, uint64_t image_length, uint32_t root_sector, uint32_t root_size);
    ~IsoDisc() override;
    IsoDisc(const IsoDisc&) = delete;
    IsoDisc& operator=(const IsoDisc&) = delete;

    DiscLayout layout() const override { return layout_; }
    Result<std::vector<uint8_t>, DiscError> read_file(const std::string& path) const override;
    Result<size_t, DiscError> read_at(const std::string& path, uint64_t offset,
                                      std::span<uint8_t> buffer) const override;
    Result<std::vector<DirEntry>, DiscError> read_dir(const std::string& path) const override;
    Result<uint64_t, DiscError> metadata(const std::string& path) const override;

    uint64_t image_length() const { return image_length_; }
    uint64_t partition_offset() const { return layout_.partition_offset; }

    // Reads the directory table of `size` bytes at `sector` of the partition and walks it.
    Result<std::vector<DirTableEntry>, DiscError> read_directory_table(uint32_t sector, uint32_t size) const;
    // The entry a guest path names; the root (no name, a directory) for a path without components.
    Result<DirTableEntry, DiscError> lookup_path(const std::string& path) const;

private:
    int fd_;
    DiscLayout layout_;
    uint64_t image_length_;
    uint32_t root_sector_;
    uint32_t root_size_;
};

// An extracted disc folder on the host.
class FolderDisc final : public Disc {
public:
    explicit FolderDisc(std::string folder) : folder_(std::move(folder)) {}

    DiscLayout layout() const override { return DiscLayout::folder(); }
    Result<std::vector<uint8_t>, DiscError> read_file(const std::string& path) const override;
    Result<size_t, DiscError> read_at(const std::string& path, uint64_t offset,
                                      std::span<uint8_t> buffer) const override;
    Result<std::vector<DirEntry>, DiscError> read_dir(const std::string& path) const override;
    Result<uint64_t, DiscError> metadata(const std::string& path) const override;

    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

}  // namespace zr4
