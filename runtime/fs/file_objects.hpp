// File objects: what the host keeps for each guest file object an open made (all handles to that object
// share it), the table they live in, and the guest records every file export reads and writes.
//
// Lock order: the object manager's lock, then the file-object mutex, then the namespace mutex. The object
// manager runs the file delete procedure under its own lock and that procedure takes the file-object
// mutex, so nothing may call into the object manager while holding the file-object mutex: take the
// handle's reference first and drop it after unlocking (FileLock does both in that order).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sched/token.hpp"
#include "zr4rt/fs.hpp"

namespace zr4rt::fs {

inline constexpr uint32_t kStatusAccessViolation = 0xC0000005u;
inline constexpr uint32_t kStatusInvalidHandle = 0xC0000008u;
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
inline constexpr uint32_t kStatusAccessDenied = 0xC0000022u;
inline constexpr uint32_t kStatusBufferTooSmall = 0xC0000023u;
inline constexpr uint32_t kStatusObjectTypeMismatch = 0xC0000024u;
inline constexpr uint32_t kStatusDiskFull = 0xC000007Fu;
inline constexpr uint32_t kStatusInsufficientResources = 0xC000009Au;
inline constexpr uint32_t kStatusFileIsADirectory = 0xC00000BAu;
inline constexpr uint32_t kStatusNotADirectory = 0xC0000103u;

// Create dispositions and options of NtCreateFile.
enum Disposition : uint32_t {
    kSupersede = 0,
    kOpen = 1,
    kCreate = 2,
    kOpenIf = 3,
    kOverwrite = 4,
    kOverwriteIf = 5,
};
inline constexpr uint32_t kFileDirectoryFile = 0x1;
inline constexpr uint32_t kFileNonDirectoryFile = 0x40;
inline constexpr uint32_t kFileDeleteOnClose = 0x1000;
// GENERIC_WRITE, GENERIC_ALL, DELETE, FILE_WRITE_ATTRIBUTES, FILE_WRITE_EA, FILE_APPEND_DATA,
// FILE_WRITE_DATA: any of them asks to change the file.
inline constexpr uint32_t kWriteLikeAccess = 0x50010116u;
// Information values of a successful open.
enum OpenInformation : uint32_t { kFileSuperseded = 0, kFileOpened = 1, kFileCreated = 2, kFileOverwritten = 3 };

// The record behind every guest file object.
struct FileObject {
    ResolvedPath path;      // the device and the components below it
    std::string nt_path;    // the normalised full path that was opened
    std::string host_path;  // the host file or folder; empty for a disc file the override folder does not shadow
    bool is_dir = false;
    int fd = -1;            // none for directories and disc files
    // A folder's own descriptor (O_PATH), held only so that its inode number stays its own while the
    // object lives: a folder removed by name and made anew could otherwise get that number and pass for it.
    int folder_fd = -1;
    uint64_t position = 0;
    uint32_t access = 0;    // as requested
    uint32_t options = 0;   // as requested
    bool delete_on_close = false;
    // The host file's identity when it was opened: delete-on-close removes the name only while it still
    // names this file (another may have been renamed over it).
    bool identified = false;
    uint64_t device = 0, inode = 0;
    // Directory listing state of NtQueryDirectoryFile.
    bool listing_started = false;
    std::vector<FileEntry> listing;
    uint64_t listing_index = 0;
    std::string listing_pattern;
};

// The file-object table (object body VA -> file object) and the link-object table (object body VA ->
// the link's target as it was when opened), both under the file-object mutex.
token::RuntimeMutex& file_object_mutex();
std::map<uint32_t, std::unique_ptr<FileObject>>& file_objects();
std::map<uint32_t, std::string>& link_objects();

// A counted reference on a guest object, dropped when this goes away.
class ObjectRef {
public:
    ObjectRef() = default;
    ~ObjectRef();
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    // References the handle (any type). Returns the status; on 0 the object and its type index are set.
    uint32_t reference(uint32_t handle);
    uint32_t object() const { return object_; }
    uint8_t type_index() const { return type_index_; }

private:
    uint32_t object_ = 0;
    uint8_t type_index_ = 0;
};

// A file object found by handle, with the file-object mutex held while this lives: the reference is
// taken before the mutex and dropped after it. status is 0 and file set, or the lookup's failure
// (the reference's own status, kStatusObjectTypeMismatch for another type, kStatusInvalidHandle for an
// object without a file record), in which case the mutex is not held.
struct FileLock {
    ObjectRef ref;
    std::unique_lock<token::RuntimeMutex> lock;
    FileObject* file = nullptr;
    uint32_t status = 0;
};
void lock_file(uint32_t handle, FileLock& out);

// The full, normalised NT path an OBJECT_ATTRIBUTES names, its RootDirectory applied (a directory
// handle, 0xFFFFFFFD for \??\ or 0xFFFFFFFC for \BaseNamedObjects\). Returns 0 or the status.
uint32_t object_attributes_path(uint32_t object_attributes, std::string& out);

// Guest records. A span that runs past 4 GiB or into unmapped memory is refused, and so is one on a page
// the guest mapped without access or, for a span the host writes, read-only.
bool guest_span_ok(uint32_t address, uint64_t length, bool write = false);
// An ANSI_STRING's bytes as they are (a null record, a null buffer or Length 0 read as empty); false
// when the record or its bytes are not in guest memory.
bool read_ansi_string(uint32_t address, std::string& out);
// Writes both words of an IO_STATUS_BLOCK; nothing for address 0.
void write_io_status(uint32_t block, uint32_t status, uint32_t information);

// NtCreateFile and NtOpenFile: returns the status, writes the status block and, on success, the handle.
uint32_t open_file(uint32_t handle_out, uint32_t access, uint32_t object_attributes, uint32_t io_status,
                   uint32_t disposition, uint32_t options);

}  // namespace zr4rt::fs

namespace zr4rt::fs {

inline constexpr uint32_t kStatusEndOfFile = 0xC0000011u;
inline constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010u;
inline constexpr uint32_t kStatusInfoLengthMismatch = 0xC0000004u;
inline constexpr uint32_t kStatusInvalidInfoClass = 0xC0000003u;
inline constexpr uint32_t kStatusBufferOverflow = 0x80000005u;
inline constexpr uint32_t kStatusNoMoreFiles = 0x80000006u;
inline constexpr uint32_t kStatusNoSuchFile = 0xC000000Fu;
inline constexpr uint32_t kStatusDirectoryNotEmpty = 0xC0000101u;
inline constexpr uint32_t kStatusCannotDelete = 0xC0000121u;

// Completion of an I/O request: the status block, the event (when it is one) and the user APC to the
// calling guest thread. Returns the status. Call without the file-object mutex.
uint32_t complete_io(uint32_t status, uint32_t information, uint32_t io_status, uint32_t event, uint32_t apc_routine,
                     uint32_t apc_context);
// Signals the handle when it names an event; anything else is ignored.
void signal_event_handle(uint32_t event);
// Bytes a file of that size occupies on its device: 16 KiB clusters on the host folders, 2 KiB sectors
// on the disc and the raw partition.
uint64_t allocation_size(uint64_t size, bool host_folder);
// A partition's folder or the raw partition image itself: neither may be deleted, renamed or resized.
inline bool is_device_root(const ResolvedPath& p) { return p.device == kDeviceHardDisk && p.components.empty(); }

// Little-endian guest record access (the caller has checked the span).
void put_guest_u8(uint32_t address, uint8_t v);
void put_guest_u16(uint32_t address, uint16_t v);
void put_guest_u32(uint32_t address, uint32_t v);
void put_guest_u64(uint32_t address, uint64_t v);
uint16_t get_guest_u16(uint32_t address);
uint32_t get_guest_u32(uint32_t address);
uint64_t get_guest_u64(uint32_t address);

}  // namespace zr4rt::fs

namespace zr4rt::fs {

// The INI edits with the blood level and model detail given rather than taken from the settings record
// (the public forms in zr4rt/fs.hpp read it and call these).
std::string patch_ini_text(const std::string& text, const std::string& blood, const std::string& model_detail,
                           bool& changed);
bool patch_ini_in_place(const std::string& host_path, const std::string& blood, const std::string& model_detail);
void write_ini_overrides(Zr4Disc* disc, const std::string& data_dir, const std::string& blood,
                         const std::string& model_detail);

}  // namespace zr4rt::fs
