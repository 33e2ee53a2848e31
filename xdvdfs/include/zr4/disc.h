// Reading the game's files from a disc image (XDVDFS, full-disc or game-partition layout)
// or from an extracted disc folder. Read-only; one object per opened disc; its operations
// may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "zr4/result.h"

namespace zr4 {

// Which of the three kinds of input a disc is.
struct DiscLayout {
    enum class Kind { Redump, Xiso, Folder };
    Kind kind = Kind::Xiso;
    uint64_t partition_offset = 0;  // Redump only; 0 otherwise

    static DiscLayout redump(uint64_t offset) { return {Kind::Redump, offset}; }
    static DiscLayout xiso() { return {Kind::Xiso, 0}; }
    static DiscLayout folder() { return {Kind::Folder, 0}; }
    bool operator==(const DiscLayout&) const = default;
};

// "redump", "xiso" or "folder".
const char* layout_name(const DiscLayout& layout);

struct DiscError {
    enum class Kind { Io, NotXbox, NotFound, Damaged };
    Kind kind = Kind::Io;
    std::error_code io;  // Io: the host's error
    std::string text;    // NotFound: the guest path as given; Damaged: the damage text; Io: optional detail

    static DiscError from_io(std::error_code ec, std::string detail = {}) {
        return {Kind::Io, ec, std::move(detail)};
    }
    static DiscError not_xbox() { return {Kind::NotXbox, {}, {}}; }
    static DiscError not_found(std::string path) { return {Kind::NotFound, {}, std::move(path)}; }
    static DiscError damaged(std::string what) { return {Kind::Damaged, {}, std::move(what)}; }
};

// The message shown to users for a disc error.
std::string disc_error_text(const DiscError& error);

struct DirEntry {
    std::string name;
    uint64_t size = 0;  // 0 for a directory
    bool is_dir = false;
};

class Disc {
public:
    virtual ~Disc() = default;
    virtual DiscLayout layout() const = 0;
    virtual Result<std::vector<uint8_t>, DiscError> read_file(const std::string& path) const = 0;
    // Reads up to buffer.size() bytes at offset; returns how many were placed at the buffer's start.
    virtual Result<size_t, DiscError> read_at(const std::string& path, uint64_t offset,
                                              std::span<uint8_t> buffer) const = 0;
    virtual Result<std::vector<DirEntry>, DiscError> read_dir(const std::string& path) const = 0;
    virtual Result<uint64_t, DiscError> metadata(const std::string& path) const = 0;
};

Result<std::unique_ptr<Disc>, DiscError> open_disc(const std::string& host_path);

// Cuts a guest path at every '/' and '\'; empty components are dropped.
std::vector<std::string> split_disc_path(const std::string& path);

// Finds the host path that a guest path names inside an extracted disc folder: each component is
// taken as it is when that name exists, else the first entry of the folder listing that matches it
// without regard to ASCII case. "." and ".." never match, so a guest path cannot leave the folder.
Result<std::string, DiscError> resolve_folder_path(const std::string& folder, const std::string& guest_path);

}  // namespace zr4
