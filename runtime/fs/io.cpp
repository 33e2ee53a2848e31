// Reads, writes, file information and flushes on an open file handle, and the completion of an I/O
// request through the status block, an event and a user APC.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs/file_objects.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/objects.hpp"
#include "zr4rt/thread.hpp"

namespace zr4rt::fs {

void put_guest_u8(uint32_t address, uint8_t v) { zr4_mem[address] = v; }
void put_guest_u16(uint32_t address, uint16_t v) { std::memcpy(zr4_mem + address, &v, 2); }
void put_guest_u32(uint32_t address, uint32_t v) { std::memcpy(zr4_mem + address, &v, 4); }
void put_guest_u64(uint32_t address, uint64_t v) { std::memcpy(zr4_mem + address, &v, 8); }
uint16_t get_guest_u16(uint32_t address) {
    uint16_t v;
    std::memcpy(&v, zr4_mem + address, 2);
    return v;
}
uint32_t get_guest_u32(uint32_t address) {
    uint32_t v;
    std::memcpy(&v, zr4_mem + address, 4);
    return v;
}
uint64_t get_guest_u64(uint32_t address) {
    uint64_t v;
    std::memcpy(&v, zr4_mem + address, 8);
    return v;
}

uint64_t allocation_size(uint64_t size, bool host_folder) {
    const uint64_t unit = host_folder ? 16384 : 2048;
    return (size + unit - 1) / unit * unit;
}

void signal_event_handle(uint32_t event) {
    if (event == 0) return;
    ObjectRef ref;
    if (ref.reference(event) != 0 || ref.type_index() != kernel::kObEvent) return;
    kernel::signal_object(ref.object());
}

uint32_t complete_io(uint32_t status, uint32_t information, uint32_t io_status, uint32_t event, uint32_t apc_routine,
                     uint32_t apc_context) {
    write_io_status(io_status, status, information);
    signal_event_handle(event);
    if (apc_routine != 0) {
        GuestThread* thread = thread::current();
        if (thread == nullptr || !kernel::queue_user_apc(thread, apc_routine, apc_context, io_status, 0))
            fatal(74, "I/O completion APC requested by a thread that cannot receive it");
    }
    return status;
}

namespace {

constexpr uint64_t kCurrentPosition = 0xFFFFFFFFFFFFFFFEull;  // -2
constexpr uint64_t kEndOfFile = 0xFFFFFFFFFFFFFFFFull;        // -1

bool io_log_on() {
    static const bool on = [] {
        const char* v = std::getenv("ZR4_IO_LOG");
        return v != nullptr && v[0] != '\0' && v[0] != '0';
    }();
    return on;
}

// The offset a read or write names: the ByteOffset value, or the position for a null pointer or -2.
// False when the LARGE_INTEGER itself is not in guest memory.
bool request_offset(uint32_t byte_offset, const FileObject& f, uint64_t& offset) {
    offset = f.position;
    if (byte_offset == 0) return true;
    if (!guest_span_ok(byte_offset, 8)) return false;
    const uint64_t value = get_guest_u64(byte_offset);
    if (value != kCurrentPosition) offset = value;
    return true;
}

// The ByteOffset as the log shows it, whatever became of the request: -1 for a null pointer (or one
// outside guest memory).
int64_t offset_as_given(uint32_t byte_offset) {
    if (byte_offset == 0 || !guest_span_ok(byte_offset, 8)) return -1;
    return int64_t(get_guest_u64(byte_offset));
}

// NtReadFile(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length, ByteOffset).
uint64_t nt_read_file(GuestContext&, const KArgs& a) {
    const uint32_t handle = a.arg(0), event = a.arg(1), apc = a.arg(2), apc_context = a.arg(3), io_status = a.arg(4),
                   buffer = a.arg(5), length = a.arg(6), byte_offset = a.arg(7);
    uint32_t status = 0;
    uint32_t count = 0;
    // Read before the read itself, whose buffer may lie over the LARGE_INTEGER.
    const int64_t as_given = io_log_on() ? offset_as_given(byte_offset) : -1;
    {
        FileLock fl;
        lock_file(handle, fl);
        status = fl.status;
        if (status == 0) {
            FileObject& f = *fl.file;
            uint64_t offset = 0;
            if (f.is_dir) {
                status = kStatusInvalidDeviceRequest;
            } else if (!request_offset(byte_offset, f, offset) || !guest_span_ok(buffer, length, true)) {
                // Checked before any host call: a span past 4 GiB would read into host memory beyond the window.
                status = kStatusAccessViolation;
            } else {
                int64_t n;
                if (f.fd >= 0) {
                    n = length == 0 ? 0 : pread(f.fd, zr4_mem + buffer, length, off_t(offset));
                    if (n < 0) status = kStatusAccessDenied;
                } else {
                    n = zr4_disc_read(disc(), disc_path(f.path.components).c_str(), offset, zr4_mem + buffer, length);
                    if (n < 0) status = kStatusEndOfFile;
                }
                if (status == 0) {
                    if (n > 0 || length == 0) {
                        f.position = offset + uint64_t(n);
                        count = uint32_t(n);
                    } else {
                        status = kStatusEndOfFile;
                    }
                }
            }
        }
    }
    if (io_log_on())
        log("io: read handle 0x%x at %lld, %u bytes -> status 0x%08x, %u read (event 0x%x, apc 0x%08x)", handle,
            static_cast<long long>(as_given), length, status, count, event, apc);
    const bool with_apc = status == 0 || status == kStatusEndOfFile;
    return complete_io(status, count, io_status, event, with_apc ? apc : 0, apc_context);
}

// NtWriteFile: the same arguments as the read.
uint64_t nt_write_file(GuestContext&, const KArgs& a) {
    const uint32_t handle = a.arg(0), event = a.arg(1), apc = a.arg(2), apc_context = a.arg(3), io_status = a.arg(4),
                   buffer = a.arg(5), length = a.arg(6), byte_offset = a.arg(7);
    uint32_t status = 0;
    uint32_t count = 0;
    {
        FileLock fl;
        lock_file(handle, fl);
        status = fl.status;
        if (status == 0) {
            FileObject& f = *fl.file;
            uint64_t offset = 0;
            if (f.is_dir) {
                status = kStatusInvalidDeviceRequest;
            } else if (f.fd < 0 || f.path.read_only != 0) {
                status = kStatusAccessDenied;
            } else if (!request_offset(byte_offset, f, offset) || !guest_span_ok(buffer, length)) {
                status = kStatusAccessViolation;
            } else {
                if (offset == kEndOfFile) {
                    struct stat st{};
                    offset = fstat(f.fd, &st) == 0 ? uint64_t(st.st_size) : 0;
                }
                // Length 0 goes to the host as well: a descriptor opened for reading refuses even that.
                const ssize_t n = pwrite(f.fd, zr4_mem + buffer, length, off_t(offset));
                if (n < 0) {
                    status = errno == ENOSPC ? kStatusDiskFull : kStatusAccessDenied;
                } else {
                    f.position = offset + uint64_t(n);
                    count = uint32_t(n);
                }
            }
        }
    }
    if (status != 0) {
        write_io_status(io_status, status, 0);
        signal_event_handle(event);
        return status;
    }
    return complete_io(0, count, io_status, event, apc, apc_context);
}

// What a query reports of the file: from the descriptor when there is one, else from the namespace.
// host_error gets the errno of a folder the lookup could not read.
FileEntry gather_entry(const FileObject& f, int& host_error) {
    FileEntry e;
    host_error = 0;
    struct stat st{};
    if (f.fd >= 0 && fstat(f.fd, &st) == 0) {
        // A handle on the raw partition image has no components: it answers with an empty name.
        e.name = f.path.components.empty() ? std::string() : f.path.components.back();
        e.size = uint64_t(st.st_size);
        e.attributes = kAttrNormal | (f.path.read_only != 0 ? kAttrReadOnly : 0);
        e.write_time = filetime_from_host(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        return e;
    }
    if (f.fd < 0 && locate(f.path, e, nullptr, nullptr, &host_error)) return e;
    e = FileEntry{};
    e.is_dir = f.is_dir;
    return e;
}

uint32_t record_size(uint32_t cls) {
    switch (cls) {
        case 4: return 40;
        case 5: return 24;
        case 6: return 8;
        case 7: case 8: case 16: case 17: return 4;
        case 9: return 4;
        case 14: return 8;
        case 34: return 56;
        default: return 0;
    }
}

// NtQueryInformationFile(FileHandle, IoStatusBlock, FileInformation, Length, FileInformationClass).
uint64_t nt_query_information_file(GuestContext&, const KArgs& a) {
    const uint32_t io_status = a.arg(1), info = a.arg(2), length = a.arg(3), cls = a.arg(4);
    FileLock fl;
    lock_file(a.arg(0), fl);
    if (fl.status != 0) {
        write_io_status(io_status, fl.status, 0);
        return fl.status;
    }
    FileObject& f = *fl.file;
    const uint32_t size = record_size(cls);
    if (size == 0) {
        log("NtQueryInformationFile: class %u not supported (%s)", cls, f.nt_path.c_str());
        write_io_status(io_status, kStatusInvalidInfoClass, 0);
        return kStatusInvalidInfoClass;
    }
    if (length < size) {
        write_io_status(io_status, kStatusInfoLengthMismatch, 0);
        return kStatusInfoLengthMismatch;
    }
    std::string name;
    uint32_t written = size;
    if (cls == 9) {
        name = f.path.components.empty() ? "\\" : join_guest_path(f.path.components);
        written = 4 + uint32_t(std::min<uint64_t>(name.size(), length - 4));
    }
    if (!guest_span_ok(info, written, true)) {
        write_io_status(io_status, kStatusAccessViolation, 0);
        return kStatusAccessViolation;
    }
    int host_error = 0;
    const FileEntry e = gather_entry(f, host_error);
    // The size, times and attributes of a file the lookup could not reach are unknown, not 0: a disc
    // file reported empty would be loaded as nothing.
    if (host_error != 0 && (cls == 4 || cls == 5 || cls == 34)) {
        write_io_status(io_status, kStatusAccessDenied, 0);
        return kStatusAccessDenied;
    }
    const uint64_t alloc = allocation_size(e.size, f.path.host_folder != 0);
    std::memset(zr4_mem + info, 0, written);
    switch (cls) {
        case 4:
        case 34:
            for (uint32_t i = 0; i < 4; ++i) put_guest_u64(info + 8 * i, e.write_time);
            if (cls == 4) {
                put_guest_u32(info + 32, e.attributes);
            } else {
                put_guest_u64(info + 32, alloc);
                put_guest_u64(info + 40, e.size);
                put_guest_u32(info + 48, e.attributes);
            }
            break;
        case 5:
            put_guest_u64(info, alloc);
            put_guest_u64(info + 8, e.size);
            put_guest_u32(info + 16, 1);
            put_guest_u8(info + 20, f.delete_on_close ? 1 : 0);
            put_guest_u8(info + 21, f.is_dir ? 1 : 0);
            break;
        case 6: put_guest_u64(info, fl.ref.object()); break;
        case 8: put_guest_u32(info, f.access); break;
        case 9:
            put_guest_u32(info, uint32_t(name.size()));
            std::memcpy(zr4_mem + info + 4, name.data(), written - 4);
            if (written - 4 < name.size()) {
                write_io_status(io_status, kStatusBufferOverflow, length);
                return kStatusBufferOverflow;
            }
            break;
        case 14: put_guest_u64(info, f.position); break;
        case 16: put_guest_u32(info, f.options & 0x103E); break;
        default: break;  // 7 and 17: zero
    }
    write_io_status(io_status, 0, written);
    return 0;
}

// False when the file object's host name now holds another file, or none: another handle renamed a file
// over it, or it was deleted by name and made anew. An operation by name would then act on that other file.
bool names_its_own_file(const FileObject& f) {
    if (!f.identified) return true;
    struct stat st{};
    return stat(f.host_path.c_str(), &st) == 0 && uint64_t(st.st_dev) == f.device && uint64_t(st.st_ino) == f.inode;
}

uint32_t rename_file(FileLock& fl, uint32_t info) {
    const uint32_t object = fl.ref.object();
    FileObject* f = fl.file;
    if (f->path.read_only != 0 || f->host_path.empty() || is_device_root(f->path)) return kStatusAccessDenied;
    // The file this handle holds has no name left to rename: moving the name would carry off another file.
    if (!names_its_own_file(*f)) return kStatusAccessDenied;
    const bool replace = zr4_mem[info] != 0;
    const uint32_t root = get_guest_u32(info + 4);
    const ResolvedPath source = f->path;
    const std::string source_host = f->host_path;
    fl.lock.unlock();

    std::string name;
    if (!read_ansi_string(info + 8, name)) return kStatusAccessViolation;
    if (root != 0) {
        FileLock root_file;
        lock_file(root, root_file);
        if (root_file.status != 0) return root_file.status;
        name = root_file.file->nt_path + "\\" + name;
    }
    const std::string nt_path = normalise_guest_path(name);
    ResolvedPath target;
    uint32_t status = resolve(nt_path, target);
    if (status != 0) return status;
    // The target may not be a device root either: replacing partition0.img or a partition's folder
    // would lose the whole partition.
    if (target.device != kDeviceHardDisk || target.read_only != 0 || target.host_path != source.host_path ||
        is_device_root(target))
        return kStatusAccessDenied;
    FileEntry entry;
    std::string target_host;
    bool parent_exists = false;
    int host_error = 0;
    bool exists = locate(target, entry, &target_host, &parent_exists, &host_error);
    if (host_error != 0) return kStatusAccessDenied;
    if (!exists && !parent_exists) return kStatusObjectPathNotFound;
    // A new spelling of the file's own name ("save.dat" to "SAVE.DAT") finds the file itself, which
    // is no collision: the host file takes the spelling the game gave.
    if (exists && target_host == source_host && !target.components.empty()) {
        const size_t slash = source_host.rfind('/');
        target_host = source_host.substr(0, slash + 1) + target.components.back();
        exists = false;
    }
    if (exists && !replace) return kStatusObjectNameCollision;
    if (std::rename(source_host.c_str(), target_host.c_str()) != 0) return kStatusAccessDenied;

    // Every open of the file (not only this handle's object), and every open below a renamed folder,
    // follows it: a stale name would make a later rename or delete-on-close act on whatever file is
    // made under the old name.
    fl.lock.lock();
    for (auto& [other, file] : file_objects()) {
        if (other != object && file->host_path != source_host &&
            (file->host_path.size() <= source_host.size() || file->host_path.compare(0, source_host.size(), source_host) != 0 ||
             file->host_path[source_host.size()] != '/'))
            continue;
        const std::string below = file->host_path.substr(std::min(file->host_path.size(), source_host.size()));
        file->host_path = target_host + below;
        file->path = target;
        file->nt_path = nt_path;
        for (size_t at = 1; at < below.size();) {
            const size_t end = std::min(below.find('/', at), below.size());
            file->path.components.push_back(below.substr(at, end - at));
            file->nt_path += "\\" + below.substr(at, end - at);
            at = end + 1;
        }
    }
    return 0;
}

uint32_t set_information(FileLock& fl, uint32_t info, uint32_t length, uint32_t cls) {
    FileObject& f = *fl.file;
    auto need = [&](uint32_t n) -> uint32_t {
        if (length < n) return kStatusInfoLengthMismatch;
        if (!guest_span_ok(info, n)) return kStatusAccessViolation;
        return 0;
    };
    uint32_t status = 0;
    switch (cls) {
        case 4: {
            if ((status = need(40)) != 0) return status;
            if (f.path.read_only != 0) return kStatusAccessDenied;
            const int64_t t = int64_t(get_guest_u64(info + 16));
            if (t != 0 && !f.host_path.empty() && names_its_own_file(f)) {
                // Any 64-bit time the guest gives, the earliest too, fits once taken from 1601 in 128 bits.
                const __int128 since = __int128{t} - 116444736000000000ll;
                struct timespec times[2];
                times[0].tv_sec = 0;
                times[0].tv_nsec = UTIME_OMIT;
                times[1].tv_sec = time_t(since / 10000000);
                times[1].tv_nsec = long(since % 10000000) * 100;
                if (times[1].tv_nsec < 0) {
                    times[1].tv_nsec += 1000000000;
                    times[1].tv_sec -= 1;
                }
                utimensat(AT_FDCWD, f.host_path.c_str(), times, 0);
            }
            return 0;
        }
        case 10:
            if ((status = need(12)) != 0) return status;
            return rename_file(fl, info);
        case 13: {
            if ((status = need(1)) != 0) return status;
            if (f.path.read_only != 0 || f.host_path.empty() || is_device_root(f.path)) return kStatusCannotDelete;
            const bool del = zr4_mem[info] != 0;
            if (del && f.is_dir) {
                int host_error = 0;
                const bool empty = list_directory(f.path, &host_error).empty();
                // A folder that cannot be read may hold files: the removal at close would then fail
                // after the game was told it will happen.
                if (host_error != 0) return kStatusAccessDenied;
                if (!empty) return kStatusDirectoryNotEmpty;
            }
            f.delete_on_close = del;
            return 0;
        }
        case 14:
            if ((status = need(8)) != 0) return status;
            f.position = get_guest_u64(info);
            return 0;
        case 19:
        case 20: {
            if ((status = need(8)) != 0) return status;
            // Resizing the raw partition image would cut partition 0 short or grow the host file past it.
            if (f.fd < 0 || f.path.read_only != 0 || is_device_root(f.path)) return kStatusAccessDenied;
            const int64_t size = int64_t(get_guest_u64(info));
            struct stat st{};
            if (fstat(f.fd, &st) != 0) return kStatusAccessDenied;
            if (cls == 19 && size >= st.st_size) return 0;
            if (ftruncate(f.fd, off_t(size)) != 0) return errno == ENOSPC ? kStatusDiskFull : kStatusAccessDenied;
            return 0;
        }
        default:
            log("NtSetInformationFile: class %u not supported (%s)", cls, f.nt_path.c_str());
            return kStatusInvalidInfoClass;
    }
}

// NtSetInformationFile(FileHandle, IoStatusBlock, FileInformation, Length, FileInformationClass).
uint64_t nt_set_information_file(GuestContext&, const KArgs& a) {
    const uint32_t io_status = a.arg(1);
    uint32_t status;
    {
        FileLock fl;
        lock_file(a.arg(0), fl);
        status = fl.status != 0 ? fl.status : set_information(fl, a.arg(2), a.arg(3), a.arg(4));
    }
    write_io_status(io_status, status, 0);
    return status;
}

// NtFlushBuffersFile(FileHandle, IoStatusBlock).
uint64_t nt_flush_buffers_file(GuestContext&, const KArgs& a) {
    uint32_t status;
    {
        FileLock fl;
        lock_file(a.arg(0), fl);
        status = fl.status;
        if (status == 0 && fl.file->fd >= 0) fsync(fl.file->fd);
    }
    write_io_status(a.arg(1), status, 0);
    return status;
}

const bool g_exports_bound = [] {
    kernel::register_handler("NtReadFile", &nt_read_file);
    kernel::register_handler("NtWriteFile", &nt_write_file);
    kernel::register_handler("NtQueryInformationFile", &nt_query_information_file);
    kernel::register_handler("NtSetInformationFile", &nt_set_information_file);
    kernel::register_handler("NtFlushBuffersFile", &nt_flush_buffers_file);
    return true;
}();

}  // namespace
}  // namespace zr4rt::fs
