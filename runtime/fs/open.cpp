// Opening and creating files and directories (NtCreateFile, NtOpenFile), the file objects they make and
// release, the guest object type of files, and the symbolic-link exports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs/file_objects.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/objects.hpp"

namespace zr4rt::fs {
namespace {

constexpr uint32_t kRootDosDevices = 0xFFFFFFFDu;
constexpr uint32_t kRootBaseNamedObjects = 0xFFFFFFFCu;
constexpr uint32_t kObjectBodyBytes = 16;

struct FileTables {
    token::RuntimeMutex mutex;
    std::map<uint32_t, std::unique_ptr<FileObject>> files;
    std::map<uint32_t, std::string> links;
};

FileTables& tables() {
    static auto* t = new FileTables();  // never destroyed: guest threads outlive exit handlers
    return *t;
}


// Type-5 delete procedure: the last reference to a file object went. Runs under the object manager's lock.
void release_file_object(uint32_t object) {
    FileTables& t = tables();
    std::lock_guard<token::RuntimeMutex> lock(t.mutex);
    auto it = t.files.find(object);
    if (it == t.files.end()) return;
    FileObject& f = *it->second;
    if (f.fd >= 0) close(f.fd);
    if (f.delete_on_close && !f.host_path.empty()) {
        struct stat st{};
        if (f.identified && (stat(f.host_path.c_str(), &st) != 0 || uint64_t(st.st_dev) != f.device ||
                             uint64_t(st.st_ino) != f.inode)) {
            log("fs: delete-on-close %s: the name now holds another file (or none), left as it is", f.host_path.c_str());
        } else {
            const int result = f.is_dir ? rmdir(f.host_path.c_str()) : unlink(f.host_path.c_str());
            if (result != 0) log("fs: delete-on-close %s failed: %s", f.host_path.c_str(), std::strerror(errno));
        }
    }
    // Only now: while it is held, no folder made under the name can have taken the folder's inode number.
    if (f.folder_fd >= 0) close(f.folder_fd);
    t.files.erase(it);
}

// Type-6 delete procedure.
void release_symlink_object(uint32_t object) {
    FileTables& t = tables();
    std::lock_guard<token::RuntimeMutex> lock(t.mutex);
    t.links.erase(object);
}

// Deletes an object that never got a handle: one reference taken and dropped runs its delete procedure.
void drop_unhandled_object(uint32_t object) {
    kernel::ob_reference(object);
    kernel::ob_dereference(object);
}

uint32_t fail_open(const std::string& nt_path, uint32_t status, uint32_t io_status) {
    log("fs: open %s -> %s", nt_path.c_str(), status == kStatusObjectNameNotFound ? "not found" : "error");
    log("fs: open %s status 0x%08x", nt_path.c_str(), status);
    write_io_status(io_status, status, 0);
    return status;
}

}  // namespace

token::RuntimeMutex& file_object_mutex() { return tables().mutex; }
std::map<uint32_t, std::unique_ptr<FileObject>>& file_objects() { return tables().files; }
std::map<uint32_t, std::string>& link_objects() { return tables().links; }

ObjectRef::~ObjectRef() {
    if (object_ != 0) kernel::ob_dereference(object_);
}

uint32_t ObjectRef::reference(uint32_t handle) {
    uint32_t object = 0;
    uint8_t type = 0;
    const uint32_t status = kernel::reference_by_handle(handle, 0, &object, &type);
    if (status != 0) return status;
    if (object_ != 0) kernel::ob_dereference(object_);
    object_ = object;
    type_index_ = type;
    return 0;
}

void lock_file(uint32_t handle, FileLock& out) {
    out.status = out.ref.reference(handle);
    if (out.status != 0) return;
    if (out.ref.type_index() != kernel::kObFile) {
        out.status = kStatusObjectTypeMismatch;
        return;
    }
    out.lock = std::unique_lock<token::RuntimeMutex>(tables().mutex);
    auto it = tables().files.find(out.ref.object());
    if (it == tables().files.end()) {
        out.lock.unlock();
        out.status = kStatusInvalidHandle;
        return;
    }
    out.file = it->second.get();
}

bool guest_span_ok(uint32_t address, uint64_t length, bool write) {
    return mem::span_allows(address, length, write ? mem::kProtReadWrite : mem::kProtRead);
}

bool read_ansi_string(uint32_t address, std::string& out) {
    out.clear();
    if (address == 0) return true;
    if (!guest_span_ok(address, 8)) return false;
    const uint16_t length = get_guest_u16(address);
    const uint32_t buffer = get_guest_u32(address + 4);
    if (buffer == 0 || length == 0) return true;
    if (!guest_span_ok(buffer, length)) return false;
    out.assign(reinterpret_cast<const char*>(zr4_mem + buffer), length);
    return true;
}

void write_io_status(uint32_t block, uint32_t status, uint32_t information) {
    if (block == 0 || !guest_span_ok(block, 8, true)) return;
    put_guest_u32(block, status);
    put_guest_u32(block + 4, information);
}

uint32_t object_attributes_path(uint32_t object_attributes, std::string& out) {
    if (object_attributes == 0) return kStatusInvalidParameter;
    if (!guest_span_ok(object_attributes, 12)) return kStatusAccessViolation;
    const uint32_t root = get_guest_u32(object_attributes);
    std::string name;
    if (!read_ansi_string(get_guest_u32(object_attributes + 4), name)) return kStatusAccessViolation;
    std::string full;
    if (root == 0) {
        full = name;
    } else if (root == kRootDosDevices) {
        full = "\\??\\" + name;
    } else if (root == kRootBaseNamedObjects) {
        full = "\\BaseNamedObjects\\" + name;
    } else {
        FileLock root_file;
        lock_file(root, root_file);
        if (root_file.status != 0) return root_file.status;
        if (!root_file.file->is_dir) return kStatusNotADirectory;
        full = root_file.file->nt_path + "\\" + name;
    }
    out = normalise_guest_path(full);
    return 0;
}

uint32_t open_file(uint32_t handle_out, uint32_t access, uint32_t object_attributes, uint32_t io_status,
                   uint32_t disposition, uint32_t options) {
    // 1. The full path.
    std::string nt_path;
    uint32_t status = object_attributes_path(object_attributes, nt_path);
    if (status == 0 && !guest_span_ok(handle_out, 4, true)) status = kStatusAccessViolation;
    if (status != 0) {
        write_io_status(io_status, status, 0);
        return status;
    }

    // 2. The device, and a disposition it can mean.
    ResolvedPath resolved;
    status = resolve(nt_path, resolved);
    if (status == 0 && disposition > kOverwriteIf) status = kStatusInvalidParameter;
    if (status != 0) return fail_open(nt_path, status, io_status);

    // 3. What is there.
    FileEntry entry;
    std::string host_path;
    bool parent_exists = false;
    int host_error = 0;
    const bool exists = locate(resolved, entry, &host_path, &parent_exists, &host_error);
    if (host_error != 0) return fail_open(nt_path, kStatusAccessDenied, io_status);
    const uint32_t not_found = parent_exists ? kStatusObjectNameNotFound : kStatusObjectPathNotFound;
    const bool write_like = (access & kWriteLikeAccess) != 0;
    const bool truncates = disposition == kSupersede || disposition == kOverwrite || disposition == kOverwriteIf;
    const bool delete_on_close = (options & kFileDeleteOnClose) != 0;

    // 4. Read-only devices change nothing.
    if (resolved.read_only != 0 && (write_like || truncates || delete_on_close || (disposition != kOpen && !exists))) {
        if (!exists && (disposition == kOpen || disposition == kOverwrite)) return fail_open(nt_path, not_found, io_status);
        return fail_open(nt_path, kStatusAccessDenied, io_status);
    }
    // The device roots are fixed: truncating the raw image would wipe partition 0, and a delete at close
    // would remove the image or a partition's folder.
    if (is_device_root(resolved) && exists && ((resolved.host_folder == 0 && truncates) || delete_on_close))
        return fail_open(nt_path, kStatusAccessDenied, io_status);

    uint32_t information;
    bool create = false;
    if (exists) {
        // 5. An existing target.
        if (disposition == kCreate) return fail_open(nt_path, kStatusObjectNameCollision, io_status);
        information = disposition == kSupersede                              ? kFileSuperseded
                      : (disposition == kOpen || disposition == kOpenIf) ? kFileOpened
                                                                             : kFileOverwritten;
        if ((options & kFileDirectoryFile) != 0 && !entry.is_dir)
            return fail_open(nt_path, kStatusNotADirectory, io_status);
        if (entry.is_dir && (truncates || (options & kFileNonDirectoryFile) != 0))
            return fail_open(nt_path, kStatusFileIsADirectory, io_status);
    } else {
        // 6. A missing target: made only on the hard disk, inside a folder that exists.
        if (disposition == kOpen || disposition == kOverwrite) return fail_open(nt_path, not_found, io_status);
        if (!parent_exists || resolved.device != kDeviceHardDisk)
            return fail_open(nt_path, kStatusObjectPathNotFound, io_status);
        information = kFileCreated;
        create = true;
    }

    // 7. The file object.
    auto file = std::make_unique<FileObject>();
    file->path = resolved;
    file->nt_path = nt_path;
    file->host_path = host_path;
    file->access = access;
    file->options = options;
    file->delete_on_close = delete_on_close;
    file->is_dir = exists ? entry.is_dir : (options & kFileDirectoryFile) != 0;

    // 8. Its host side.
    if (create && file->is_dir) {
        if (mkdir(host_path.c_str(), 0755) != 0) return fail_open(nt_path, kStatusAccessDenied, io_status);
    } else if (create) {
        file->fd = open(host_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file->fd < 0)
            return fail_open(nt_path, errno == ENOSPC ? kStatusDiskFull : kStatusAccessDenied, io_status);
    } else if (!file->is_dir && !host_path.empty()) {
        int flags = O_CLOEXEC;
        if (resolved.read_only != 0) {
            flags |= O_RDONLY;
        } else {
            // No O_TRUNC: the file is emptied only once the open can no longer fail (below), so an open
            // refused for want of memory or handles leaves the player's data as it was.
            flags |= (write_like || truncates) ? O_RDWR : O_RDONLY;
            if (!truncates) patch_ini_in_place(host_path);
        }
        file->fd = open(host_path.c_str(), flags);
        if (file->fd < 0) return fail_open(nt_path, kStatusAccessDenied, io_status);
    }

    if (!file->host_path.empty()) {
        if (file->is_dir) file->folder_fd = open(host_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int held = file->fd >= 0 ? file->fd : file->folder_fd;
        struct stat st{};
        if ((held >= 0 ? fstat(held, &st) : stat(host_path.c_str(), &st)) == 0) {
            file->identified = true;
            file->device = uint64_t(st.st_dev);
            file->inode = uint64_t(st.st_ino);
        }
    }

    // A failure from here on leaves nothing behind: the descriptor is closed and what this open created
    // is removed again.
    auto undo_host_side = [&](int fd, bool is_dir) {
        if (fd >= 0) close(fd);
        if (create) {
            if (is_dir) rmdir(host_path.c_str());
            else unlink(host_path.c_str());
        }
    };

    // 9. The object and its handle.
    const uint32_t object = kernel::create_object(kernel::kObFile, kObjectBodyBytes, "", nullptr);
    if (object == 0) {
        if (file->folder_fd >= 0) close(file->folder_fd);
        undo_host_side(file->fd, file->is_dir);
        return fail_open(nt_path, kStatusInsufficientResources, io_status);
    }
    // The body is waited on as a notification event. Every read and write completes before its export
    // returns, so no I/O is ever pending on the file: a wait on its handle ends at once.
    put_guest_u32(object + kernel::kHeaderSignalState, 1);
    const bool is_dir = file->is_dir;
    {
        std::lock_guard<token::RuntimeMutex> lock(tables().mutex);
        tables().files[object] = std::move(file);
    }
    const uint32_t handle = kernel::create_handle(object);
    if (handle == 0) {
        int fd = -1;
        {
            // The object goes with its record; the descriptor is closed here, before its release.
            std::lock_guard<token::RuntimeMutex> lock(tables().mutex);
            FileObject& f = *tables().files[object];
            f.delete_on_close = false;
            fd = f.fd;
            f.fd = -1;
        }
        drop_unhandled_object(object);
        undo_host_side(fd, is_dir);
        return fail_open(nt_path, kStatusInsufficientResources, io_status);
    }

    // The overwrite of an existing file, now that the open has succeeded.
    if (truncates && !create && !is_dir && !host_path.empty()) {
        int fd = -1;
        {
            std::lock_guard<token::RuntimeMutex> lock(tables().mutex);
            auto it = tables().files.find(object);
            if (it != tables().files.end()) fd = it->second->fd;
        }
        if (fd >= 0 && ftruncate(fd, 0) != 0) {
            const uint32_t status = errno == ENOSPC ? kStatusDiskFull : kStatusAccessDenied;
            {
                // The open failed: its delete-at-close must not take the player's file with the handle.
                std::lock_guard<token::RuntimeMutex> lock(tables().mutex);
                auto it = tables().files.find(object);
                if (it != tables().files.end()) it->second->delete_on_close = false;
            }
            kernel::close_handle(handle);
            return fail_open(nt_path, status, io_status);
        }
    }

    // 10-12. The handle, the log line, the status block.
    put_guest_u32(handle_out, handle);
    log("fs: open %s -> %s%s%s (handle 0x%x, info %u)", nt_path.c_str(), resolved.device_name.c_str(),
        host_path.empty() ? "" : " ", host_path.c_str(), handle, information);
    write_io_status(io_status, 0, information);
    return 0;
}

namespace {

// NtCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
// ShareAccess, CreateDisposition, CreateOptions): the allocation size, attributes and sharing mean
// nothing to host files.
uint64_t nt_create_file(GuestContext&, const KArgs& a) {
    return open_file(a.arg(0), a.arg(1), a.arg(2), a.arg(3), a.arg(7), a.arg(8));
}

// NtOpenFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess, OpenOptions).
uint64_t nt_open_file(GuestContext&, const KArgs& a) {
    return open_file(a.arg(0), a.arg(1), a.arg(2), a.arg(3), kOpen, a.arg(5));
}

// IoCreateSymbolicLink(LinkName, DeviceName), both ANSI strings.
uint64_t io_create_symbolic_link(GuestContext&, const KArgs& a) {
    std::string name, target;
    if (!read_ansi_string(a.arg(0), name) || !read_ansi_string(a.arg(1), target)) return kStatusAccessViolation;
    return create_symlink(name, target);
}

// IoDeleteSymbolicLink(LinkName).
uint64_t io_delete_symbolic_link(GuestContext&, const KArgs& a) {
    std::string name;
    if (!read_ansi_string(a.arg(0), name)) return kStatusAccessViolation;
    return delete_symlink(name);
}

// NtOpenSymbolicLinkObject(LinkHandle, ObjectAttributes): the object keeps the target as it is now.
uint64_t nt_open_symbolic_link_object(GuestContext&, const KArgs& a) {
    const uint32_t handle_out = a.arg(0);
    std::string path;
    uint32_t status = object_attributes_path(a.arg(1), path);
    if (status != 0) return status;
    if (!guest_span_ok(handle_out, 4, true)) return kStatusAccessViolation;
    std::string target;
    if (!query_symlink(path, target)) return kStatusObjectNameNotFound;
    const uint32_t object = kernel::create_object(kernel::kObSymbolicLink, kObjectBodyBytes, "", nullptr);
    if (object == 0) return kStatusInsufficientResources;
    {
        std::lock_guard<token::RuntimeMutex> lock(tables().mutex);
        tables().links[object] = target;
    }
    const uint32_t handle = kernel::create_handle(object);
    if (handle == 0) {
        drop_unhandled_object(object);
        return kStatusInsufficientResources;
    }
    put_guest_u32(handle_out, handle);
    return 0;
}

// NtQuerySymbolicLinkObject(LinkHandle, LinkTarget, ReturnedLength): the target's bytes without a
// terminator; ReturnedLength gets the target's length even when the string is too small for it.
uint64_t nt_query_symbolic_link_object(GuestContext&, const KArgs& a) {
    const uint32_t target_string = a.arg(1), returned_length = a.arg(2);
    ObjectRef ref;
    const uint32_t status = ref.reference(a.arg(0));
    if (status != 0) return status;
    if (ref.type_index() != kernel::kObSymbolicLink) return kStatusObjectTypeMismatch;
    std::string target;
    {
        std::lock_guard<token::RuntimeMutex> lock(tables().mutex);
        auto it = tables().links.find(ref.object());
        if (it == tables().links.end()) return kStatusInvalidHandle;
        target = it->second;
    }
    const uint32_t length = uint32_t(target.size());
    if (returned_length != 0) {
        if (!guest_span_ok(returned_length, 4, true)) return kStatusAccessViolation;
        put_guest_u32(returned_length, length);
    }
    if (!guest_span_ok(target_string, 8, true)) return kStatusAccessViolation;
    if (get_guest_u16(target_string + 2) < length) return kStatusBufferTooSmall;
    const uint32_t buffer = get_guest_u32(target_string + 4);
    if (!guest_span_ok(buffer, length, true)) return kStatusAccessViolation;
    std::memcpy(zr4_mem + buffer, target.data(), length);
    put_guest_u16(target_string, uint16_t(length));
    return 0;
}

// The guest OBJECT_TYPE of files: only its pool tag is filled.
void init_io_file_object_type(uint8_t* host, uint32_t, uint32_t size) {
    if (size >= 28) std::memcpy(host + 24, "File", 4);
}

const bool g_exports_bound = [] {
    kernel::set_delete_procedure(kernel::kObFile, &release_file_object);
    kernel::set_delete_procedure(kernel::kObSymbolicLink, &release_symlink_object);
    kernel::register_kdata("IoFileObjectType", 0, &init_io_file_object_type);
    kernel::register_handler("NtCreateFile", &nt_create_file);
    kernel::register_handler("NtOpenFile", &nt_open_file);
    kernel::register_handler("IoCreateSymbolicLink", &io_create_symbolic_link);
    kernel::register_handler("IoDeleteSymbolicLink", &io_delete_symbolic_link);
    kernel::register_handler("NtOpenSymbolicLinkObject", &nt_open_symbolic_link_object);
    kernel::register_handler("NtQuerySymbolicLinkObject", &nt_query_symbolic_link_object);
    return true;
}();

}  // namespace
}  // namespace zr4rt::fs
