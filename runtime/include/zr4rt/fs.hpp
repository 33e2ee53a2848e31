// The guest file namespace: the game names files with NT object paths (`\??\D:\...`,
// `\Device\Harddisk0\Partition1\...`), and this unit maps them onto three stores: the read-only game
// disc, the override folder whose files take the place of disc files, and the emulated hard disk (host
// folders for partitions 1 to 5 and one sparse raw image for partition 0), all below the data folder.
//
// Every call here takes the one namespace mutex for its whole duration, host calls and disc reads
// included. Where the file-object mutex is needed too, it is taken first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zr4rt/reader.h"

namespace zr4rt::fs {

// NT statuses of path resolution and of the link table.
inline constexpr uint32_t kStatusObjectNameInvalid = 0xC0000033u;
inline constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034u;
inline constexpr uint32_t kStatusObjectNameCollision = 0xC0000035u;
inline constexpr uint32_t kStatusObjectPathNotFound = 0xC000003Au;

// NT attribute bits of a file entry.
inline constexpr uint32_t kAttrReadOnly = 0x01;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrNormal = 0x80;

// The emulated hard disk's raw partition 0 image and its fixed length.
inline constexpr uint64_t kPartition0Bytes = 8004132864ull;  // 0x1DD156000
// Every disc entry carries this time: 2005-01-01 00:00:00 UTC as an NT FILETIME.
inline constexpr uint64_t kDiscFileTime = 127490112000000000ull;

enum Device : uint32_t { kDeviceDisc = 0, kDeviceHardDisk = 1 };

// A guest path after resolution: which store, and the path below the device.
struct ResolvedPath {
    uint32_t device = kDeviceDisc;
    uint8_t read_only = 0;    // the disc and partition 2
    uint8_t host_folder = 0;  // partitions 1 to 5
    std::vector<std::string> components;  // below the device, in the guest's case, normalised
    std::string host_path;    // the partition's folder, the raw image for partition 0, empty for the disc
    std::string device_name;  // \Device\CdRom0 or \Device\Harddisk0\PartitionN
};

// What a lookup or a listing yields for one file or directory.
struct FileEntry {
    std::string name;
    bool is_dir = false;
    uint64_t size = 0;        // 0 for a directory
    uint32_t attributes = 0;  // kAttrDirectory or kAttrNormal, plus kAttrReadOnly for disc and override
    uint64_t write_time = 0;  // NT FILETIME
};

// Start-up: keeps the disc handle and the data folder, creates the override and partition folders and
// the sparse partition 0 image, and resets the link table to its one entry \??\D: -> \Device\CdRom0.
// A folder that cannot be created stops the run with code 74.
void init(Zr4Disc* disc, const std::string& data_dir);
// The disc handle given to init (null before it).
Zr4Disc* disc();
// The data folder given to init (empty before it).
std::string data_dir();

// Resolves an NT path through the link table (at most 15 substitutions) to a device and the components
// below it. 0, kStatusObjectPathNotFound (no such device) or kStatusObjectNameInvalid (too many links,
// or a component holding a NUL byte). Never touches the stores.
uint32_t resolve(const std::string& nt_path, ResolvedPath& out);

// Looks the resolved path up: true when it exists, with its entry and, for host files, the host path in
// its real spelling. When it is missing and exactly one component is missing, host_path gets the path a
// new target would have, and parent_exists whether that parent is a directory. The override folder
// answers before the disc; an override folder that cannot be read holds nothing, so the disc answers. A
// hard-disk folder on the way that cannot be read gives false with its errno in host_error (0 otherwise)
// and nothing else: the name is then neither known to exist nor to be absent. Other host errors count as
// absence.
bool locate(const ResolvedPath& path, FileEntry& entry, std::string* host_path = nullptr,
            bool* parent_exists = nullptr, int* host_error = nullptr);

// The directory's entries, override folder before the disc, one per name without regard to case,
// sorted by lower-case name. A missing directory or a disc error gives an empty list. An override folder
// that cannot be read adds nothing. A hard-disk folder that cannot be read gives an empty list too, with
// its errno in host_error (0 otherwise): the caller must not take it for an empty directory.
std::vector<FileEntry> list_directory(const ResolvedPath& path, int* host_error = nullptr);

// The link table of DOS device names. create: 0 or kStatusObjectNameCollision (an existing link is never
// replaced); delete: 0 or kStatusObjectNameNotFound; query: true with the target when the link exists.
uint32_t create_symlink(const std::string& link_name, const std::string& target);
uint32_t delete_symlink(const std::string& link_name);
bool query_symlink(const std::string& link_name, std::string& target);

// Path helpers. Both '\' and '/' separate; trailing dots and spaces are trimmed, "." is dropped and ".."
// removes the previous component but never the first one.
std::vector<std::string> split_guest_path(const std::string& text);
// "\" followed by the components joined with "\".
std::string join_guest_path(const std::vector<std::string>& components);
std::string normalise_guest_path(const std::string& text);
// The components joined with "/" without a leading separator, as the disc reader takes them.
std::string disc_path(const std::vector<std::string>& components);
bool iequals(const std::string& a, const std::string& b);
std::string lower(const std::string& text);
// Host seconds and nanoseconds as an NT FILETIME.
uint64_t filetime_from_host(int64_t seconds, int64_t nanoseconds);

// Whether a directory mask matches a name: '?' is one character, '*' any run, letters compare without
// regard to case; an empty mask, "*" and "*.*" match every name.
bool wildcard_match(const std::string& pattern, const std::string& name);

// The game's configuration files with the player's blood and detail settings applied. patch_ini_text
// returns the new text and sets changed (the input itself when nothing changes).
std::string patch_ini_text(const std::string& text, const std::string& blood, bool& changed);
// Writes the text to path + ".zr4tmp", flushes it to disk and renames it over the path; true when the
// text is in place. A failed write removes the temporary file and leaves the path as it was.
bool write_file_atomic(const std::string& path, const std::string& text);
// Brings the override copies of System/Default.ini and System/DefUser.ini up to date with the settings.
void write_ini_overrides(Zr4Disc* disc, const std::string& data_dir);

// Rewrites a game configuration file (a name ending in ".ini") in place with the player's settings
// before an open that neither truncates nor is read-only; true when it was rewritten.
bool patch_ini_in_place(const std::string& host_path);

}  // namespace zr4rt::fs
