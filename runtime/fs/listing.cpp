// Directory listing with wildcard masks, volume information, the path-based attribute query and
// delete, device objects, the file cache size, and the I/O-manager exports the runtime does not serve.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "fs/file_objects.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "services/memory.hpp"

namespace zr4rt::fs {

// Matches names case-insensitively against a mask where '?' takes any one character and '*' any
// run, backtracking to the latest star on a mismatch. An empty mask, "*" and "*.*" match every
// name, dotless ones included. Example: "*.dat" on "save.dat" lets the star absorb "save" one
// character per retry, then ".dat" matches to the end.
bool wildcard_match(const std::string& pattern, const std::string& name) {
    if (pattern.empty() || pattern == "*" || pattern == "*.*") return true;
    size_t p = 0, n = 0;
    size_t star = std::string::npos, star_name = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            const char c = pattern[p];
            // Casting to unsigned char keeps tolower defined for bytes above 127.
            if (c == '?' || std::tolower(static_cast<unsigned char>(c)) ==
                                std::tolower(static_cast<unsigned char>(name[n]))) {
                ++p;
                ++n;
                continue;
            }
            // Remembers where the star sits and where in the name it began, with the star first
            // matching nothing.
            if (c == '*') {
                star = p++;
                star_name = n;
                continue;
            }
        }
        // A mismatch with no star before it cannot be rescued.
        if (star == std::string::npos) return false;
        // The last star absorbs one more name character and the pattern resumes just after it.
        p = star + 1;
        n = ++star_name;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Once the name is used up, any trailing stars match the empty rest.
    return p == pattern.size();
}

namespace {

// Fixed part of the class-1 record; the name's bytes follow it at offset 64.
constexpr uint32_t kDirectoryRecordBytes = 64;

// NtQueryDirectoryFile(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, FileInformation, Length,
// FileInformationClass, FileMask, RestartScan): one entry per call.
uint64_t nt_query_directory_file(GuestContext&, const KArgs& a) {
    const uint32_t event = a.arg(1), apc = a.arg(2), apc_context = a.arg(3), io_status = a.arg(4), info = a.arg(5),
                   length = a.arg(6), cls = a.arg(7), mask = a.arg(8);
    // RestartScan is taken from its low byte only.
    const bool restart = (a.arg(9) & 0xFF) != 0;
    uint32_t status = 0, information = 0;
    // Early failures report 0 bytes of information; later ones may report the fixed record.
    bool early = false;
    {
        FileLock fl;
        lock_file(a.arg(0), fl);
        status = fl.status;
        if (status == 0 && !fl.file->is_dir) status = kStatusInvalidParameter;
        if (status == 0 && cls != 1) {
            log("NtQueryDirectoryFile: class %u not supported", cls);
            status = kStatusInvalidInfoClass;
        }
        // The buffer must hold at least the fixed record; the name's fit is judged per entry.
        if (status == 0 && length < kDirectoryRecordBytes) status = kStatusInfoLengthMismatch;
        std::string pattern;
        // Without a mask the stored pattern stays, so a restart with a null mask reuses the
        // earlier one.
        if (status == 0 && mask != 0 && !read_ansi_string(mask, pattern)) status = kStatusAccessViolation;
        // Only the fixed part is checked here; the name span is checked once its length is known.
        if (status == 0 && !guest_span_ok(info, kDirectoryRecordBytes, true)) status = kStatusAccessViolation;
        early = status != 0;
        if (!early) {
            FileObject& f = *fl.file;
            bool fresh = false;
            // The folder is read and filtered only at the first call or a restart. Later calls
            // step through this snapshot, so files made meanwhile show up only after a restart.
            if (!f.listing_started || restart) {
                // The pattern falls back to "*" only when nothing has set one before.
                if (mask != 0) f.listing_pattern = pattern;
                else if (!f.listing_started && f.listing_pattern.empty()) f.listing_pattern = "*";
                f.listing.clear();
                int host_error = 0;
                for (FileEntry& e : list_directory(f.path, &host_error))
                    if (wildcard_match(f.listing_pattern, e.name)) f.listing.push_back(std::move(e));
                // A folder that could not be read is no empty folder, and the listing is not started:
                // the next call reads it afresh.
                if (host_error != 0) status = kStatusAccessDenied;
                f.listing_index = 0;
                // A failed read leaves the listing unstarted, so the next call builds it again.
                f.listing_started = host_error == 0;
                fresh = true;
            }
            // Past the end: NoSuchFile when nothing matched on a fresh scan, NoMoreFiles after
            // earlier entries, and an AccessDenied already set stays.
            if (f.listing_index >= f.listing.size()) {
                if (status == 0) status = fresh ? kStatusNoSuchFile : kStatusNoMoreFiles;
            } else {
                const FileEntry& e = f.listing[f.listing_index];
                std::memset(zr4_mem + info, 0, kDirectoryRecordBytes);
                // The entry's index in the snapshot goes at offset 4.
                put_guest_u32(info + 4, uint32_t(f.listing_index));
                // The one write time fills all four 8-byte time slots at offsets 8 to 39.
                for (uint32_t i = 0; i < 4; ++i) put_guest_u64(info + 8 + 8 * i, e.write_time);
                put_guest_u64(info + 40, e.size);
                // Rounded up to 16384 on host folders and 2048 otherwise: a 5000-byte file reports
                // 16384 or 6144.
                put_guest_u64(info + 48, allocation_size(e.size, f.path.host_folder != 0));
                put_guest_u32(info + 56, e.attributes);
                // The full name length is written even when the name will not fit, so the caller
                // learns the size it needs.
                put_guest_u32(info + 60, uint32_t(e.name.size()));
                // length is at least 64 here, so the subtraction cannot wrap.
                if (length - kDirectoryRecordBytes >= e.name.size() &&
                    !guest_span_ok(info + kDirectoryRecordBytes, e.name.size(), true)) {
                    status = kStatusAccessViolation;
                } else if (length - kDirectoryRecordBytes >= e.name.size()) {
                    std::memcpy(zr4_mem + info + kDirectoryRecordBytes, e.name.data(), e.name.size());
                    // The index advances only when the whole entry was delivered, so after an
                    // overflow the same entry comes back to a larger buffer.
                    ++f.listing_index;
                    information = kDirectoryRecordBytes + uint32_t(e.name.size());
                } else {
                    status = kStatusBufferOverflow;
                    // On overflow only the fixed record counts as written.
                    information = kDirectoryRecordBytes;
                }
            }
        }
    }
    // Only success goes through complete_io and so may queue the APC; failures set the status and
    // signal the event without one.
    if (status == 0) return complete_io(0, information, io_status, event, apc, apc_context);
    write_io_status(io_status, status, early ? 0 : information);
    signal_event_handle(event);
    return status;
}

// NtQueryVolumeInformationFile(FileHandle, IoStatusBlock, FsInformation, Length, FsInformationClass).
uint64_t nt_query_volume_information_file(GuestContext&, const KArgs& a) {
    const uint32_t io_status = a.arg(1), info = a.arg(2), length = a.arg(3), cls = a.arg(4);
    FileLock fl;
    lock_file(a.arg(0), fl);
    auto finish = [&](uint32_t status, uint32_t information) {
        write_io_status(io_status, status, information);
        return status;
    };
    if (fl.status != 0) return finish(fl.status, 0);
    const FileObject& f = *fl.file;
    const bool host = f.path.host_folder != 0;
    // The disc volume reports a fixed total of 2048-byte units and no free space.
    uint64_t total = 7825184, available = 0;
    uint32_t sectors_per_unit = 1, bytes_per_sector = 2048;
    if (host) {
        // 32 sectors of 512 bytes make a 16384-byte unit, the divisor used below.
        sectors_per_unit = 32;
        bytes_per_sector = 512;
        struct statvfs vfs{};
        if (statvfs(f.path.host_path.c_str(), &vfs) == 0) {
            // Host bytes become 16384-byte units, the total capped at 0x10000000 and the free
            // count at the total. Example: 100 GiB free is 6553600 units.
            total = std::min<uint64_t>(uint64_t(vfs.f_frsize) * vfs.f_blocks / 16384, 0x10000000ull);
            available = std::min<uint64_t>(uint64_t(vfs.f_frsize) * vfs.f_bavail / 16384, total);
        } else {
            // A folder statvfs cannot read reports a volume of no size.
            total = available = 0;
        }
    }
    uint32_t size;
    switch (cls) {
        // Fixed record size per class; class 5 also carries the file system name after its 12
        // bytes.
        case 1: size = 18; break;
        case 3: size = 24; break;
        case 4: size = 8; break;
        case 5: size = 12; break;
        case 7: size = 32; break;
        default:
            log("NtQueryVolumeInformationFile: class %u not supported (%s)", cls, f.nt_path.c_str());
            return finish(kStatusInvalidInfoClass, 0);
    }
    if (length < size) return finish(kStatusInfoLengthMismatch, 0);
    const std::string name = host ? "FATX" : "XDVDFS";
    // Class 5 copies as much of the name as fits after 12 bytes: a length of 14 copies 2 bytes of
    // "XDVDFS" and ends in overflow.
    const uint32_t copied = cls == 5 ? uint32_t(std::min<uint64_t>(name.size(), length - 12)) : 0;
    // The span covers the fixed record plus the copied name bytes.
    if (!guest_span_ok(info, size + copied, true)) return finish(kStatusAccessViolation, 0);
    std::memset(zr4_mem + info, 0, size);
    switch (cls) {
        case 1: put_guest_u32(info + 8, host ? 0x5A523445u : 0x5A523444u); break;
        case 3:
            put_guest_u64(info, total);
            put_guest_u64(info + 8, available);
            put_guest_u32(info + 16, sectors_per_unit);
            put_guest_u32(info + 20, bytes_per_sector);
            break;
        case 4:
            put_guest_u32(info, host ? 7 : 2);
            put_guest_u32(info + 4, host ? 0 : 3);
            break;
        case 5:
            put_guest_u32(info, host ? 0x2 : 0x80002);
            put_guest_u32(info + 4, host ? 42 : 255);
            // The full name length is written even when the copy is clipped.
            put_guest_u32(info + 8, uint32_t(name.size()));
            std::memcpy(zr4_mem + info + 12, name.data(), copied);
            // An overflow reports the caller's whole length as information.
            if (copied < name.size()) return finish(kStatusBufferOverflow, length);
            return finish(0, 12 + copied);
        case 7:
            put_guest_u64(info, total);
            put_guest_u64(info + 8, available);
            put_guest_u64(info + 16, available);
            put_guest_u32(info + 24, sectors_per_unit);
            put_guest_u32(info + 28, bytes_per_sector);
            break;
    }
    return finish(0, size);
}

// The path an OBJECT_ATTRIBUTES names, resolved and looked up; the status of the first failure, a
// missing target included.
uint32_t locate_path(uint32_t object_attributes, ResolvedPath& resolved, FileEntry& entry, std::string* host_path) {
    std::string nt_path;
    uint32_t status = object_attributes_path(object_attributes, nt_path);
    if (status == 0) status = resolve(nt_path, resolved);
    if (status != 0) return status;
    bool parent_exists = false;
    int host_error = 0;
    if (!locate(resolved, entry, host_path, &parent_exists, &host_error))
        return host_error != 0 ? kStatusAccessDenied : parent_exists ? kStatusObjectNameNotFound : kStatusObjectPathNotFound;
    return 0;
}

// NtQueryFullAttributesFile(ObjectAttributes, FileInformation): FileNetworkOpenInformation of a path.
uint64_t nt_query_full_attributes_file(GuestContext&, const KArgs& a) {
    const uint32_t info = a.arg(1);
    ResolvedPath resolved;
    FileEntry entry;
    const uint32_t status = locate_path(a.arg(0), resolved, entry, nullptr);
    if (status != 0) return status;
    // The layout matches class 34 of NtQueryInformationFile at the same offsets.
    if (!guest_span_ok(info, 56, true)) return kStatusAccessViolation;
    std::memset(zr4_mem + info, 0, 56);
    for (uint32_t i = 0; i < 4; ++i) put_guest_u64(info + 8 * i, entry.write_time);
    put_guest_u64(info + 32, allocation_size(entry.size, resolved.host_folder != 0));
    put_guest_u64(info + 40, entry.size);
    put_guest_u32(info + 48, entry.attributes);
    return 0;
}

// NtDeleteFile(ObjectAttributes).
uint64_t nt_delete_file(GuestContext&, const KArgs& a) {
    ResolvedPath resolved;
    FileEntry entry;
    std::string host_path;
    const uint32_t status = locate_path(a.arg(0), resolved, entry, &host_path);
    if (status != 0) return status;
    // The raw partition image and the partitions' folders stay whatever the path says.
    if (resolved.read_only != 0 || host_path.empty() || is_device_root(resolved)) return kStatusCannotDelete;
    // A folder goes only when its listing is empty; a failed rmdir or unlink gives CannotDelete.
    if (entry.is_dir) {
        if (!list_directory(resolved).empty()) return kStatusDirectoryNotEmpty;
        return rmdir(host_path.c_str()) == 0 ? 0 : kStatusCannotDelete;
    }
    return unlink(host_path.c_str()) == 0 ? 0 : kStatusCannotDelete;
}

// Maps the lower-cased normalised device name to the guest address of its device object, so names
// collide regardless of case. It is allocated and never freed, so it outlives static destruction.
std::map<std::string, uint32_t>& device_names() {
    static auto* names = new std::map<std::string, uint32_t>();  // guarded by the file-object mutex
    return *names;
}

// IoCreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, Exclusive, DeviceObject).
uint64_t io_create_device(GuestContext&, const KArgs& a) {
    const uint32_t driver = a.arg(0), extension = a.arg(1), type = a.arg(3), exclusive = a.arg(4), out = a.arg(5);
    std::string name;
    if (!read_ansi_string(a.arg(2), name)) return kStatusAccessViolation;
    if (!guest_span_ok(out, 4, true)) return kStatusAccessViolation;
    // Unnamed devices are never recorded and never collide.
    const std::string key = name.empty() ? std::string() : lower(normalise_guest_path(name));
    if (!key.empty()) {
        std::lock_guard<token::RuntimeMutex> lock(file_object_mutex());
        if (device_names().count(key) != 0) return kStatusObjectNameCollision;
    }
    // Keeps 76 plus the rounded extension within 32 bits: the largest extension passing is
    // 0xFFFFFFFF - 83.
    if (extension > 0xFFFFFFFFu - 76 - 7) return kStatusInsufficientResources;
    // The extension is rounded up to 8 bytes: 13 becomes 16, for a 92-byte allocation.
    const uint32_t rounded = (extension + 7) & ~7u;
    const uint32_t object = services::pool_allocate(76 + rounded);
    if (object == 0) return kStatusInsufficientResources;
    // The first word packs 3 with the fixed size 76 in its upper 16 bits.
    put_guest_u32(object, 3 | (76u << 16));
    put_guest_u32(object + 8, driver);
    put_guest_u32(object + 12, object);
    put_guest_u32(object + 20, exclusive != 0 ? 0x88 : 0x80);
    // The extension sits right after the 76-byte object, and the pointer is null when there is
    // none.
    put_guest_u32(object + 24, rounded != 0 ? object + 76 : 0);
    put_guest_u8(object + 28, uint8_t(type));
    put_guest_u8(object + 30, 1);
    put_guest_u32(object + 40, 20 | (16u << 16));
    // Each of these pairs holds its own address twice, the form of an empty doubly-linked list
    // head.
    put_guest_u32(object + 44, object + 44);
    put_guest_u32(object + 48, object + 44);
    put_guest_u8(object + 56, 1);
    put_guest_u8(object + 58, 4);
    put_guest_u32(object + 60, 1);
    put_guest_u32(object + 64, object + 64);
    put_guest_u32(object + 68, object + 64);
    if (!key.empty()) {
        std::lock_guard<token::RuntimeMutex> lock(file_object_mutex());
        device_names()[key] = object;
    }
    // The guest receives the object address only after it is fully built and recorded.
    put_guest_u32(out, object);
    log("IoCreateDevice(%s, type 0x%x, extension %u) -> 0x%08x", name.empty() ? "(unnamed)" : name.c_str(), type,
        extension, object);
    return 0;
}

// FscSetCacheSize(NumberOfCachePages): the host's page cache does this job.
uint64_t fsc_set_cache_size(GuestContext&, const KArgs& a) {
    // Nothing is sized; the call is logged and succeeds.
    log("FscSetCacheSize(%u pages)", a.arg(0));
    return 0;
}

// Builds the message and stops the runtime through fatal with code 70.
[[noreturn]] void fatal_unsupported_io(const char* name, uint32_t code) {
    char text[160];
    std::snprintf(text, sizeof text, "%s (code 0x%08x) is not supported by the runtime", name, code);
    fatal(70, text);
}

// Defines a handler that stops the runtime, naming the export and a code taken from one argument,
// or 0. The cast to void keeps a from going unused when the code is constant.
#define ZR4_UNSUPPORTED_IO(fn, name, code_expr)              \
    uint64_t fn(GuestContext&, const KArgs& a) {             \
        (void)a;                                             \
        fatal_unsupported_io(name, code_expr);               \
    }
// For the two control-file calls, argument 5 is the code named in the message.
ZR4_UNSUPPORTED_IO(nt_fs_control_file, "NtFsControlFile", a.arg(5))
ZR4_UNSUPPORTED_IO(nt_device_io_control_file, "NtDeviceIoControlFile", a.arg(5))
ZR4_UNSUPPORTED_IO(io_synchronous_device_io_control_request, "IoSynchronousDeviceIoControlRequest", a.arg(0))
ZR4_UNSUPPORTED_IO(io_build_synchronous_fsd_request, "IoBuildSynchronousFsdRequest", a.arg(0))
ZR4_UNSUPPORTED_IO(io_synchronous_fsd_request, "IoSynchronousFsdRequest", a.arg(0))
ZR4_UNSUPPORTED_IO(iof_call_driver, "IofCallDriver", 0)
ZR4_UNSUPPORTED_IO(iof_complete_request, "IofCompleteRequest", 0)
ZR4_UNSUPPORTED_IO(io_invalid_device_request, "IoInvalidDeviceRequest", 0)
ZR4_UNSUPPORTED_IO(io_start_next_packet, "IoStartNextPacket", 0)
ZR4_UNSUPPORTED_IO(io_start_packet, "IoStartPacket", 0)
ZR4_UNSUPPORTED_IO(io_mark_irp_must_complete, "IoMarkIrpMustComplete", 0)
#undef ZR4_UNSUPPORTED_IO

const bool g_exports_bound = [] {
    // The lambda runs during static initialisation, so each handler is registered before the
    // variable holds true.
    kernel::register_handler("NtQueryDirectoryFile", &nt_query_directory_file);
    kernel::register_handler("NtQueryVolumeInformationFile", &nt_query_volume_information_file);
    kernel::register_handler("NtQueryFullAttributesFile", &nt_query_full_attributes_file);
    kernel::register_handler("NtDeleteFile", &nt_delete_file);
    kernel::register_handler("IoCreateDevice", &io_create_device);
    kernel::register_handler("FscSetCacheSize", &fsc_set_cache_size);
    kernel::register_handler("NtFsControlFile", &nt_fs_control_file);
    kernel::register_handler("NtDeviceIoControlFile", &nt_device_io_control_file);
    kernel::register_handler("IoSynchronousDeviceIoControlRequest", &io_synchronous_device_io_control_request);
    kernel::register_handler("IoBuildSynchronousFsdRequest", &io_build_synchronous_fsd_request);
    kernel::register_handler("IoSynchronousFsdRequest", &io_synchronous_fsd_request);
    kernel::register_handler("IofCallDriver", &iof_call_driver);
    kernel::register_handler("IofCompleteRequest", &iof_complete_request);
    kernel::register_handler("IoInvalidDeviceRequest", &io_invalid_device_request);
    kernel::register_handler("IoStartNextPacket", &io_start_next_packet);
    kernel::register_handler("IoStartPacket", &io_start_packet);
    kernel::register_handler("IoMarkIrpMustComplete", &io_mark_irp_must_complete);
    return true;
}();

}  // namespace
}  // namespace zr4rt::fs
