/*
 * Lets game files be read by guest path either from a disc image (a regular file or block device
 * holding an XDVDFS partition) or from a host folder of extracted files. open_disc chooses between
 * them: a directory that holds a readable default.xbe becomes a FolderDisc, and otherwise the file
 * is probed for a volume descriptor at each offset in kProbeRows, with the first match becoming an
 * IsoDisc that owns the descriptor. IsoDisc methods resolve a path from the root through
 * lookup_path, which reads and walks one directory table per component. FolderDisc methods resolve
 * against the host folder through resolve_folder_path. Failures are returned as DiscError values.
 */
#include "zr4/disc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "zr4/text.h"
#include "zr4/xdvdfs.h"

namespace zr4 {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Clamps at the maximum instead of wrapping, so an end that would overflow stays past any image
// length and is then refused; for example a = 2^64-10 and b = 20 gives 2^64-1.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > kU64Max - b ? kU64Max : a + b;
}

// Little-endian; p must have at least 2 readable bytes (4 for load_u32).
uint16_t load_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t load_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads errno at the moment of the call, so it must come straight after the failing call, before
// anything else can change errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// One positioned read, retried only when interrupted. Returns the count read (0 at the end of the file).
Result<size_t, std::error_code> pread_once(int fd, uint8_t* buffer, size_t length, uint64_t position) {
    // Only EINTR is retried. A short count is returned unchanged, and the caller decides whether
    // that is enough.
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(position));
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return err(last_error());
    }
}

// Reads exactly `length` bytes at `position`; a file that ends early is an I/O error.
Result<bool, DiscError> pread_exact(int fd, uint8_t* buffer, size_t length, uint64_t position) {
    size_t done = 0;
    while (done < length) {
        // Buffer and position both advance by done, so after a first read of 3 out of 10 bytes the
        // next read asks for 7 bytes at position + 3.
        auto got = pread_once(fd, buffer + done, length - done, position + done);
        if (!got) return err(DiscError::from_io(got.error()));
        // A zero count means the file has ended; without this check the loop would never finish.
        if (*got == 0) {
            return err(DiscError::from_io(std::make_error_code(std::errc::io_error),
                                          "the image file ends before the data it lists"));
        }
        done += *got;
    }
    return true;
}

// Closes a descriptor unless ownership was handed on.
struct FdGuard {
    // -1 means no descriptor is owned, and the destructor then does nothing.
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    // Hands the descriptor to the caller and stops the destructor from closing it.
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// A layout together with the absolute file offset at which its volume descriptor sector is
// expected.
struct ProbeRow {
    DiscLayout layout;
    uint64_t descriptor_offset;
};

// Tried in this order: a game-partition image is recognised before any full-disc layout.
const ProbeRow kProbeRows[] = {
    {DiscLayout::xiso(), kVolumeDescriptorOffset},
    {DiscLayout::redump(0x18300000ull), 0x18300000ull + kVolumeDescriptorOffset},
    {DiscLayout::redump(0xFD90000ull), 0xFD90000ull + kVolumeDescriptorOffset},
    {DiscLayout::redump(0x2080000ull), 0x2080000ull + kVolumeDescriptorOffset},
};

// stat follows symlinks, so a link to a directory counts as a directory.
bool is_host_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "." and ".." would let a guest path climb out of the folder or stay in place under another name;
// a NUL byte would cut the name short at the host call. None of them names a disc file.
bool is_unsafe_component(const std::string& component) {
    // Whole-component comparison only: names such as "..." or "a.." are ordinary names and pass.
    return component == "." || component == ".." || component.find('\0') != std::string::npos;
}

// Closes the stream on every return path; a null dir, left by a failed opendir, is skipped.
struct DirCloser {
    DIR* dir;
    ~DirCloser() {
        if (dir) ::closedir(dir);
    }
};

// Opens a file of an extracted folder for reading. A FIFO would block the open (and then every read)
// until some writer came along, and a device such as /dev/zero never ends; neither is a disc file.
// O_NONBLOCK only lets the open of a FIFO return so that it can be refused; regular files ignore it.
Result<int, DiscError> open_host_file(const std::string& host_path) {
    FdGuard file{::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return err(DiscError::from_io(last_error()));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return err(DiscError::from_io(last_error()));
    // Directories are not refused here. FIFOs, character devices and sockets are.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return err(DiscError::from_io(std::make_error_code(std::errc::invalid_argument), "not a regular file"));
    }
    // Released so that the guard does not close the descriptor being returned.
    return file.release();
}

// Reads a whole host file, however long it turns out to be.
Result<std::vector<uint8_t>, DiscError> read_host_file(const std::string& host_path) {
    auto opened = open_host_file(host_path);
    if (!opened) return err(std::move(opened.error()));
    // Takes ownership so that every return below closes the descriptor.
    FdGuard file{*opened};
    std::vector<uint8_t> data;
    struct stat st {};
    // The size is only a reservation hint. The loop reads until read returns 0, so a file whose
    // size differs from what fstat reported is still read to its end, and a failed fstat only
    // skips the reservation.
    if (::fstat(file.fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    std::vector<uint8_t> chunk(65536);  // on the heap: a small main-thread stack could not hold it
    for (;;) {
        const ssize_t got = ::read(file.fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return err(DiscError::from_io(last_error()));
        }
        if (got == 0) break;
        data.insert(data.end(), chunk.data(), chunk.data() + got);
    }
    return data;
}

}  // namespace

const char* layout_name(const DiscLayout& layout) {
    switch (layout.kind) {
        case DiscLayout::Kind::Redump: return "redump";
        case DiscLayout::Kind::Xiso: return "xiso";
        case DiscLayout::Kind::Folder: return "folder";
    }
    return "xiso";
}

std::string disc_error_text(const DiscError& error) {
    switch (error.kind) {
        case DiscError::Kind::Io: {
            std::string text = "could not read the game data: ";
            if (!error.text.empty()) {
                text += error.text;
                if (error.io) text += ": ";
            }
            if (error.io) text += error.io.message();
            return text;
        }
        case DiscError::Kind::NotXbox:
            return "this does not look like an Xbox disc image or game folder";
        case DiscError::Kind::NotFound:
            return "'" + error.text + "' was not found on the disc";
        case DiscError::Kind::Damaged:
            return "the disc image is damaged or truncated: " + error.text;
    }
    return "could not read the game data";
}

// Both slash kinds separate components and empty components are dropped: "//a\\b/" gives ["a",
// "b"], and "" or "/" gives an empty list, which the path resolvers treat as the root.
std::vector<std::string> split_disc_path(const std::string& path) {
    std::vector<std::string> components;
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!current.empty()) components.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) components.push_back(std::move(current));
    return components;
}

// Case folding covers ASCII letters only; bytes at or above 0x80 must match exactly.
bool disc_name_matches(std::string_view name, std::string_view component) {
    if (name.size() != component.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        auto a = static_cast<unsigned char>(name[i]);
        auto b = static_cast<unsigned char>(component[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Uses the buffer length as the declared table size.
Result<std::vector<DirTableEntry>, DiscError> walk_directory_table(std::span<const uint8_t> table) {
    return walk_directory_table(table, table.size());
}

Result<std::vector<DirTableEntry>, DiscError> walk_directory_table(std::span<const uint8_t> table,
                                                                   uint64_t table_size) {
    std::vector<DirTableEntry> entries;
    if (table_size == 0) return entries;
    // Callers may pass only the first kMaxReachableTableBytes of a larger table. A buffer shorter
    // than that, or shorter than a smaller table, is refused.
    if (table.size() < std::min(table_size, kMaxReachableTableBytes)) {
        return err(DiscError::damaged("directory entry out of bounds"));
    }
    // Links count 4-byte units, and the walk starts at the entry at unit 0.
    std::vector<uint32_t> pending{0};
    std::unordered_set<uint64_t> visited;
    while (!pending.empty()) {
        // A link value of 3 means byte 12; the largest followed link, 0xFFFE, means byte 262136.
        const uint64_t position = static_cast<uint64_t>(pending.back()) * 4;
        pending.pop_back();
        // Any position reached a second time is rejected, whether through a cycle or through two
        // links sharing one subtree, so each entry is decoded at most once.
        if (!visited.insert(position).second) return err(DiscError::damaged("directory tree contains a loop"));
        // 14 header bytes: left and right links (2 each), sector and size (4 each), attributes (1)
        // and name length (1).
        if (position + 14 > table_size) return err(DiscError::damaged("directory entry out of bounds"));
        const uint8_t* entry = table.data() + position;
        const uint16_t left = load_u16(entry);
        const uint16_t right = load_u16(entry + 2);
        if (left == 0xFFFF && right == 0xFFFF) continue;  // padding
        const uint8_t name_length = entry[13];
        // For example, an entry at position 0 with a 9-byte name needs a table_size of at least
        // 23.
        if (position + 14 + name_length > table_size) {
            return err(DiscError::damaged("directory entry name out of bounds"));
        }
        DirTableEntry out;
        out.sector = load_u32(entry + 4);
        out.size = load_u32(entry + 8);
        // Attribute bit 0x10 marks a directory.
        out.is_dir = (entry[12] & 0x10) != 0;
        out.name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(entry + 14), name_length));
        entries.push_back(std::move(out));
        // Right first, so the left subtree is popped (and listed) before it.
        if (right >= 1 && right <= 0xFFFE) pending.push_back(right);
        // A link of 0 would lead back to the first entry and 0xFFFF marks no child, so neither is
        // followed.
        if (left >= 1 && left <= 0xFFFE) pending.push_back(left);
    }
    return entries;
}

// Computes partition_offset + sector * kDiscSectorSize + offset and checks each addition before it
// is made, so a huge offset fails as an overflow rather than wrapping round to a small position
// inside the image.
Result<uint64_t, DiscError> locate_file_data(uint64_t partition_offset, uint32_t sector, uint64_t offset,
                                             uint64_t count, uint64_t image_length) {
    const uint64_t sector_start = uint64_t{sector} * kDiscSectorSize;  // below 2^43
    if (offset > kU64Max - sector_start) return err(DiscError::damaged("offset overflow"));
    const uint64_t in_partition = offset + sector_start;
    if (in_partition > kU64Max - partition_offset) return err(DiscError::damaged("offset overflow"));
    const uint64_t position = in_partition + partition_offset;
    if (position > kU64Max - count) return err(DiscError::damaged("offset overflow"));
    // A range ending exactly at image_length, on the last byte, is accepted.
    if (position + count > image_length) return err(DiscError::damaged("data extends past the end of the image"));
    return position;
}

// ---------------------------------------------------------------------------------------------
// Image discs

IsoDisc::IsoDisc(int fd, DiscLayout layout, uint64_t image_length, uint32_t root_sector, uint32_t root_size)
    : fd_(fd), layout_(layout), image_length_(image_length), root_sector_(root_sector), root_size_(root_size) {}

// The descriptor comes from open_disc through release, and only this object closes it.
IsoDisc::~IsoDisc() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<DirTableEntry>, DiscError> IsoDisc::read_directory_table(uint32_t sector, uint32_t size) const {
    if (size == 0) return std::vector<DirTableEntry>{};
    const uint64_t start = saturating_add(layout_.partition_offset, sector * kDiscSectorSize);
    const uint64_t end = saturating_add(start, size);
    // Because the sums saturate, a start that would wrap lands at the maximum and fails here.
    if (end > image_length_) return err(DiscError::damaged("directory lies beyond the end of the image"));
    // Only the part a walk can reach is read: a damaged image may claim a table of 4 GiB, and every
    // lookup through it would otherwise allocate and read all of that.
    std::vector<uint8_t> table(static_cast<size_t>(std::min<uint64_t>(size, kMaxReachableTableBytes)));
    auto read = pread_exact(fd_, table.data(), table.size(), start);
    if (!read) return err(std::move(read.error()));
    // The declared size goes to the walk so that its bounds checks follow the table as the image
    // describes it.
    return walk_directory_table(table, size);
}

// Starts at the root read from the volume descriptor. Each component reads the current directory's
// table from the image again, so a path of n components costs n table reads, and the first
// case-insensitive match wins. An empty path returns the root itself.
Result<DirTableEntry, DiscError> IsoDisc::lookup_path(const std::string& path) const {
    DirTableEntry current;
    current.sector = root_sector_;
    current.size = root_size_;
    current.is_dir = true;
    for (const std::string& component : split_disc_path(path)) {
        // A component after a file name, as in "default.xbe/x", is reported as not found.
        if (!current.is_dir) return err(DiscError::not_found(path));
        auto table = read_directory_table(current.sector, current.size);
        if (!table) return err(std::move(table.error()));
        bool found = false;
        for (DirTableEntry& entry : *table) {
            if (disc_name_matches(entry.name, component)) {
                current = std::move(entry);
                found = true;
                break;
            }
        }
        if (!found) return err(DiscError::not_found(path));
    }
    return current;
}

Result<std::vector<uint8_t>, DiscError> IsoDisc::read_file(const std::string& path) const {
    auto entry = lookup_path(path);
    if (!entry) return err(std::move(entry.error()));
    if (entry->is_dir) return err(DiscError::not_found(path));
    const uint64_t start = saturating_add(layout_.partition_offset, entry->sector * kDiscSectorSize);
    const uint64_t end = saturating_add(start, entry->size);
    // Checked before allocation, so a size that claims more than the image holds allocates
    // nothing.
    if (end > image_length_) return err(DiscError::damaged("'" + path + "' extends past the end of the image"));
    std::vector<uint8_t> data(entry->size);
    auto read = pread_exact(fd_, data.data(), data.size(), start);
    if (!read) return err(std::move(read.error()));
    return data;
}

Result<size_t, DiscError> IsoDisc::read_at(const std::string& path, uint64_t offset,
                                           std::span<uint8_t> buffer) const {
    auto entry = lookup_path(path);
    if (!entry) return err(std::move(entry.error()));
    if (entry->is_dir) return err(DiscError::not_found(path));
    // Reading at or past the end returns 0 bytes, as at the end of a file, not an error.
    if (offset >= entry->size) return size_t{0};
    // Clipped to what remains: size 100, offset 90 and a 64-byte buffer give a count of 10.
    const uint64_t count = std::min<uint64_t>(buffer.size(), entry->size - offset);
    auto position = locate_file_data(layout_.partition_offset, entry->sector, offset, count, image_length_);
    if (!position) return err(std::move(position.error()));
    auto read = pread_exact(fd_, buffer.data(), static_cast<size_t>(count), *position);
    if (!read) return err(std::move(read.error()));
    return static_cast<size_t>(count);
}

Result<std::vector<DirEntry>, DiscError> IsoDisc::read_dir(const std::string& path) const {
    auto entry = lookup_path(path);
    if (!entry) return err(std::move(entry.error()));
    if (!entry->is_dir) return err(DiscError::not_found(path));
    auto table = read_directory_table(entry->sector, entry->size);
    if (!table) return err(std::move(table.error()));
    std::vector<DirEntry> listing;
    listing.reserve(table->size());
    for (DirTableEntry& e : *table) {
        // Directories are listed with size 0 whatever their table size.
        listing.push_back(DirEntry{std::move(e.name), e.is_dir ? 0 : uint64_t{e.size}, e.is_dir});
    }
    return listing;
}

// Gives 0 for directories, including the root reached by an empty path.
Result<uint64_t, DiscError> IsoDisc::metadata(const std::string& path) const {
    auto entry = lookup_path(path);
    if (!entry) return err(std::move(entry.error()));
    return entry->is_dir ? uint64_t{0} : uint64_t{entry->size};
}

// ---------------------------------------------------------------------------------------------
// Extracted folders

Result<std::string, DiscError> resolve_folder_path(const std::string& folder, const std::string& guest_path) {
    // For each component an exact-name stat is tried first. Only when it fails is the directory
    // listed and compared without case, and the first match in readdir order wins. The result
    // keeps the host's own spelling, and an empty guest path returns the folder itself.
    std::string current = folder;
    for (const std::string& component : split_disc_path(guest_path)) {
        if (is_unsafe_component(component)) return err(DiscError::not_found(guest_path));
        const std::string direct = current + "/" + component;
        struct stat st {};
        // Any stat failure, not only a missing name, falls through to the listing.
        if (::stat(direct.c_str(), &st) == 0) {
            current = direct;
            continue;
        }
        // When the current path is a file followed by further components, opendir fails and the
        // failure is returned as an I/O error, not as not found.
        DirCloser listing{::opendir(current.c_str())};
        if (!listing.dir) return err(DiscError::from_io(last_error()));
        bool found = false;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing.dir);
            if (!entry) break;  // the end, or an entry that cannot be read: either way nothing more to match
            const std::string_view raw(entry->d_name);
            if (raw == "." || raw == "..") continue;
            // The match uses the lossy decoding, but the raw host bytes are what get appended.
            if (disc_name_matches(utf8_lossy(raw), component)) {
                current += "/";
                current += raw;
                found = true;
                break;
            }
        }
        if (!found) return err(DiscError::not_found(guest_path));
    }
    return current;
}

Result<std::vector<uint8_t>, DiscError> FolderDisc::read_file(const std::string& path) const {
    auto host = resolve_folder_path(folder_, path);
    if (!host) return err(std::move(host.error()));
    return read_host_file(*host);
}

Result<size_t, DiscError> FolderDisc::read_at(const std::string& path, uint64_t offset,
                                              std::span<uint8_t> buffer) const {
    auto host = resolve_folder_path(folder_, path);
    if (!host) return err(std::move(host.error()));
    // The file is opened again on every call; nothing is kept between reads.
    auto opened = open_host_file(*host);
    if (!opened) return err(std::move(opened.error()));
    FdGuard file{*opened};
    // Offsets beyond what the host can address lie past any file's end.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
    // A single read, so it may return fewer bytes than the buffer holds, and returns 0 at or past
    // the end.
    auto got = pread_once(file.fd, buffer.data(), buffer.size(), offset);
    if (!got) return err(DiscError::from_io(got.error()));
    return *got;
}

Result<std::vector<DirEntry>, DiscError> FolderDisc::read_dir(const std::string& path) const {
    auto host = resolve_folder_path(folder_, path);
    if (!host) return err(std::move(host.error()));
    DirCloser listing{::opendir(host->c_str())};
    if (!listing.dir) return err(DiscError::from_io(last_error()));
    // Lets fstatat look names up relative to the open directory without rebuilding each path.
    const int dir_fd = ::dirfd(listing.dir);
    std::vector<DirEntry> entries;
    for (;;) {
        // errno is cleared so that a null from readdir can be told apart: end of listing when
        // errno stays 0, failure otherwise.
        errno = 0;
        const dirent* entry = ::readdir(listing.dir);
        if (!entry) {
            if (errno != 0) return err(DiscError::from_io(last_error()));
            break;
        }
        const std::string_view raw(entry->d_name);
        if (raw == "." || raw == "..") continue;
        struct stat st {};
        // A symlink is described itself, not its target, so a link to a directory is listed as a
        // file with the link's own size. An entry that vanishes between readdir and fstatat fails
        // the whole listing.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return err(DiscError::from_io(last_error()));
        }
        const bool is_dir = S_ISDIR(st.st_mode);
        entries.push_back(DirEntry{utf8_lossy(raw), is_dir ? 0 : static_cast<uint64_t>(st.st_size), is_dir});
    }
    return entries;
}

Result<uint64_t, DiscError> FolderDisc::metadata(const std::string& path) const {
    auto host = resolve_folder_path(folder_, path);
    if (!host) return err(std::move(host.error()));
    struct stat st {};
    // stat follows links and, unlike read_dir, reports st_size for directories as well.
    if (::stat(host->c_str(), &st) != 0) return err(DiscError::from_io(last_error()));
    return static_cast<uint64_t>(st.st_size);
}

// ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<Disc>, DiscError> open_disc(const std::string& host_path) {
    if (is_host_directory(host_path)) {
        // A folder counts as a disc only when it holds a readable default.xbe.
        auto xbe_path = resolve_folder_path(host_path, "default.xbe");
        // Every failure here, I/O errors included, becomes not_xbox.
        if (!xbe_path) return err(DiscError::not_xbox());
        // The contents are only read to prove the file readable and are then dropped.
        auto xbe = read_host_file(*xbe_path);
        if (!xbe) return err(DiscError::not_xbox());
        return std::unique_ptr<Disc>(std::make_unique<FolderDisc>(host_path));
    }

    // O_NONBLOCK lets the open of a FIFO return (without it the open waits for a writer) so that it
    // can be refused like a terminal or any other device that is no image file; it is cleared again.
    FdGuard file{::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return err(DiscError::from_io(last_error()));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return err(DiscError::from_io(last_error()));
    // Anything but a regular file or a block device, such as a FIFO or a terminal, is refused as
    // not an Xbox image.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return err(DiscError::not_xbox());
    const int flags = ::fcntl(file.fd, F_GETFL);
    // Clears O_NONBLOCK so that the reads that follow block as usual.
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return err(DiscError::from_io(last_error()));
    // A size of zero or less gives a length of 0.
    uint64_t image_length = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // A block device (a drive, a loop device) has no size in its status: its end gives its length.
    if (S_ISBLK(st.st_mode)) {
        // Moving the file position does no harm, because every later read gives its own position
        // to pread.
        const off_t end = ::lseek(file.fd, 0, SEEK_END);
        if (end < 0) return err(DiscError::from_io(last_error()));
        image_length = static_cast<uint64_t>(end);
    }

    // The first row whose descriptor sector reads in full and carries the magic at both places
    // wins; later rows are not tried.
    for (const ProbeRow& row : kProbeRows) {
        uint8_t sector[kDiscSectorSize] = {};
        auto got = pread_once(file.fd, sector, sizeof sector, row.descriptor_offset);
        if (!got) return err(DiscError::from_io(got.error()));
        // A short read is taken to mean the file ends inside this row's sector.
        if (*got < sizeof sector) continue;  // the file is too short for this layout
        // The magic is required both in the first 20 bytes and in the 20 bytes at 2028.
        if (std::memcmp(sector, kXdvdfsMagic, 20) != 0 || std::memcmp(sector + 2028, kXdvdfsMagic, 20) != 0) {
            continue;
        }
        // The root location is not checked against the image length here; read_directory_table
        // checks it when the root is first read.
        const uint32_t root_sector = load_u32(sector + 20);
        const uint32_t root_size = load_u32(sector + 24);
        // release hands the descriptor to the IsoDisc, whose destructor closes it.
        return std::unique_ptr<Disc>(
            std::make_unique<IsoDisc>(file.release(), row.layout, image_length, root_sector, root_size));
    }
    return err(DiscError::not_xbox());
}

}  // namespace zr4
