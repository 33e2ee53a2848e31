// The namespace state (disc handle, data folder, link table) and what is built on it: resolution of NT
// paths to a device, the case-insensitive walk over host folders, lookups and directory listings with the
// override folder before the disc.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "sched/token.hpp"
#include "zr4rt/fs.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt::fs {
namespace {

struct Namespace {
    token::RuntimeMutex mutex;
    Zr4Disc* disc = nullptr;
    std::string data_dir;
    std::map<std::string, std::string> links;  // lower-case normalised link name -> normalised target
};

Namespace& ns() {
    static auto* state = new Namespace();  // never destroyed: guest threads outlive exit handlers
    return *state;
}

// Folders made at start, below the data folder.
constexpr const char* kFolders[] = {"/override", "/saves/E", "/saves/part2", "/saves/part3", "/saves/part4",
                                    "/saves/part5"};
constexpr int kMaxLinkPasses = 16;

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; errno of the first failure.
int make_folders(const std::string& path) {
    std::string at;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        at = path.substr(0, next);
        pos = next + 1;
        if (at.empty()) continue;
        // A folder that is there already may still refuse mkdir (a read-only mount, no write permission
        // in its parent) with another error than EEXIST.
        if (mkdir(at.c_str(), 0755) != 0) {
            const int error = errno;
            if (error != EEXIST && !is_directory(at)) return error;
        }
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

struct Walk {
    std::string path;
    size_t matched = 0;
    int error = 0;  // errno of a folder on the way that could not be read; the walk stopped there
};

// Follows the components from a host folder. Each is taken in its exact spelling when that exists,
// else as the first folder entry equal to it without regard to ASCII case: the game's own spelling of a
// name need not match the file the player put there.
Walk host_walk(const std::string& base, const std::vector<std::string>& components, size_t count) {
    Walk w{base, 0};
    for (size_t i = 0; i < count; ++i) {
        const std::string& c = components[i];
        std::string exact = w.path + "/" + c;
        struct stat st;
        if (lstat(exact.c_str(), &st) == 0) {
            w.path = std::move(exact);
            ++w.matched;
            continue;
        }
        // A folder that cannot be read (no descriptor or memory left, no permission) may still hold the
        // name in another spelling: taking it for absent would let a create make a second spelling that
        // hides the first from every later lookup. Only a folder that is not there holds nothing.
        DIR* dir = opendir(w.path.c_str());
        if (dir == nullptr) {
            if (errno != ENOENT && errno != ENOTDIR) w.error = errno;
            break;
        }
        bool found = false;
        errno = 0;
        while (dirent* e = readdir(dir)) {
            if (iequals(e->d_name, c)) {
                w.path += "/";
                w.path += e->d_name;
                found = true;
                break;
            }
        }
        if (!found && errno != 0) w.error = errno;
        closedir(dir);
        if (!found) break;
        ++w.matched;
    }
    return w;
}

FileEntry entry_from_stat(const std::string& name, const struct stat& st, uint32_t extra_attributes) {
    FileEntry e;
    e.name = name;
    e.is_dir = S_ISDIR(st.st_mode);
    e.size = e.is_dir ? 0 : uint64_t(st.st_size);
    e.attributes = (e.is_dir ? kAttrDirectory : kAttrNormal) | extra_attributes;
    e.write_time = filetime_from_host(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return e;
}

std::string last_component(const ResolvedPath& p) { return p.components.empty() ? "" : p.components.back(); }

bool disc_stat(const Namespace& s, const std::vector<std::string>& components, size_t count, Zr4DiscStat& st) {
    if (s.disc == nullptr) return false;
    std::vector<std::string> head(components.begin(), components.begin() + long(count));
    return zr4_disc_stat(s.disc, disc_path(head).c_str(), &st) == 0;
}

// Adds a host folder's entries whose names are not taken yet; the errno of a folder that could not be
// read, else 0.
int scan_host_folder(const std::string& folder, uint32_t extra_attributes, std::set<std::string>& taken,
                     std::vector<FileEntry>& out) {
    DIR* dir = opendir(folder.c_str());
    // As in the walk, a folder that is not there (or no longer a folder) holds nothing; only one that
    // cannot be read is an error.
    if (dir == nullptr) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    int error = 0;
    for (;;) {
        // readdir tells its end from its failure only by errno, which an entry's failed stat also sets.
        errno = 0;
        const dirent* e = readdir(dir);
        if (e == nullptr) {
            error = errno;
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string key = lower(name);
        if (taken.count(key) != 0) continue;
        struct stat st;
        if (stat((folder + "/" + name).c_str(), &st) != 0) continue;
        taken.insert(key);
        out.push_back(entry_from_stat(name, st, extra_attributes));
    }
    closedir(dir);
    return error;
}

struct DiscListing {
    std::set<std::string>* taken;
    std::vector<FileEntry>* out;
};

int add_disc_entry(void* ctx, const char* name, const Zr4DiscStat* st) {
    auto* listing = static_cast<DiscListing*>(ctx);
    std::string key = lower(name);
    if (listing->taken->count(key) != 0) return 0;
    listing->taken->insert(std::move(key));
    FileEntry e;
    e.name = name;
    e.is_dir = st->is_dir != 0;
    e.size = e.is_dir ? 0 : st->size;
    uint32_t attributes = st->attributes;
    if (attributes == 0) attributes = e.is_dir ? kAttrDirectory : kAttrNormal;
    e.attributes = attributes | kAttrReadOnly;
    e.write_time = kDiscFileTime;
    listing->out->push_back(std::move(e));
    return 0;
}

}  // namespace

void init(Zr4Disc* disc_handle, const std::string& data_folder) {
    Namespace& s = ns();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    s.disc = disc_handle;
    s.data_dir = data_folder;
    for (const char* folder : kFolders) {
        const int error = make_folders(data_folder + folder);
        if (error != 0) fatal(74, "cannot create " + data_folder + folder + ": " + std::strerror(error));
    }
    const std::string image = data_folder + "/saves/partition0.img";
    struct stat st;
    const bool missing = lstat(image.c_str(), &st) != 0;
    // An empty image holds nothing: it is what a run stopped between creating and sizing it leaves.
    if (missing || (S_ISREG(st.st_mode) && st.st_size == 0)) {
        // Sized without writing a byte: the image holds only what the game writes into it.
        const int flags = missing ? O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC : O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
        int fd = open(image.c_str(), flags, 0644);
        // A second run of the game started at the same moment can create the image between the look and the
        // create: its image is taken as found, and sized only while it is still empty.
        if (fd < 0 && missing && errno == EEXIST) fd = open(image.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat now;
        if (fd < 0 || ((fstat(fd, &now) != 0 || now.st_size == 0) && ftruncate(fd, off_t(kPartition0Bytes)) != 0))
            log("fs: cannot size the raw disk image %s: %s", image.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
    }
    s.links.clear();
    s.links[lower("\\??\\D:")] = "\\Device\\CdRom0";
}

Zr4Disc* disc() {
    Namespace& s = ns();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    return s.disc;
}

std::string data_dir() {
    Namespace& s = ns();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    return s.data_dir;
}

uint32_t resolve(const std::string& nt_path, ResolvedPath& out) {
    std::vector<std::string> components = split_guest_path(nt_path);
    Namespace& s = ns();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    for (int pass = 0; pass < kMaxLinkPasses; ++pass) {
        // The longest prefix that names a link wins.
        size_t matched = 0;
        const std::string* target = nullptr;
        std::string prefix;
        for (size_t k = 1; k <= components.size(); ++k) {
            prefix += '\\';
            prefix += lower(components[k - 1]);
            auto it = s.links.find(prefix);
            if (it != s.links.end()) {
                matched = k;
                target = &it->second;
            }
        }
        if (target != nullptr) {
            std::vector<std::string> next = split_guest_path(*target);
            next.insert(next.end(), components.begin() + long(matched), components.end());
            components = std::move(next);
            continue;
        }

        ResolvedPath r;
        size_t device_components = 0;
        if (components.size() >= 2 && iequals(components[0], "Device") && iequals(components[1], "CdRom0")) {
            r.device = kDeviceDisc;
            r.read_only = 1;
            r.host_folder = 0;
            r.device_name = "\\Device\\CdRom0";
            device_components = 2;
        } else if (components.size() >= 3 && iequals(components[0], "Device") &&
                   iequals(components[1], "Harddisk0")) {
            const std::string partition = lower(components[2]);
            if (partition.size() != 10 || partition.compare(0, 9, "partition") != 0 || partition[9] < '0' ||
                partition[9] > '5')
                return kStatusObjectPathNotFound;
            const char digit = partition[9];
            r.device = kDeviceHardDisk;
            r.read_only = digit == '2' ? 1 : 0;
            r.host_folder = digit == '0' ? 0 : 1;
            r.host_path = digit == '0'   ? s.data_dir + "/saves/partition0.img"
                          : digit == '1' ? s.data_dir + "/saves/E"
                                         : s.data_dir + "/saves/part" + digit;
            r.device_name = std::string("\\Device\\Harddisk0\\Partition") + digit;
            device_components = 3;
        } else {
            return kStatusObjectPathNotFound;
        }
        r.components.assign(components.begin() + long(device_components), components.end());
        // A name is handed to the host as a C string: a NUL inside it would cut it short, and "..<NUL>x"
        // would become "..".
        for (const std::string& c : r.components)
            if (c.find('\0') != std::string::npos) return kStatusObjectNameInvalid;
        out = std::move(r);
        return 0;
    }
    return kStatusObjectNameInvalid;
}

bool locate(const ResolvedPath& path, FileEntry& entry, std::string* host_path, bool* parent_exists,
            int* host_error) {
    entry = FileEntry{};
    if (host_path != nullptr) host_path->clear();
    if (parent_exists != nullptr) *parent_exists = false;
    if (host_error != nullptr) *host_error = 0;
    Namespace& s = ns();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    const std::vector<std::string>& c = path.components;
    const size_t n = c.size();

    if (path.device == kDeviceHardDisk) {
        const Walk w = host_walk(path.host_path, c, n);
        if (w.error != 0) {
            if (host_error != nullptr) *host_error = w.error;
            return false;
        }
        if (w.matched == n) {
            struct stat st;
            if (stat(w.path.c_str(), &st) != 0) return false;
            entry = entry_from_stat(last_component(path), st, 0);
            if (host_path != nullptr) *host_path = w.path;
            return true;
        }
        if (w.matched + 1 == n) {
            if (parent_exists != nullptr) *parent_exists = is_directory(w.path);
            if (host_path != nullptr) *host_path = w.path + "/" + c.back();
        }
        return false;
    }

    if (n == 0) {
        Zr4DiscStat st{};
        if (s.disc == nullptr || zr4_disc_stat(s.disc, "", &st) != 0) return false;
        entry.is_dir = true;
        entry.attributes = kAttrDirectory | kAttrReadOnly;
        entry.write_time = kDiscFileTime;
        return true;
    }
    // An override folder that cannot be read counts as holding nothing: the disc answers for its own files
    // (nothing in such a folder could be opened anyway).
    const Walk w = host_walk(s.data_dir + "/override", c, n);
    if (w.matched == n) {
        struct stat st;
        if (stat(w.path.c_str(), &st) == 0) {
            entry = entry_from_stat(c.back(), st, kAttrReadOnly);
            if (host_path != nullptr) *host_path = w.path;
            return true;
        }
    }
    Zr4DiscStat st{};
    if (disc_stat(s, c, n, st)) {
        entry.name = c.back();
        entry.is_dir = st.is_dir != 0;
        entry.size = entry.is_dir ? 0 : st.size;
        entry.attributes = st.attributes | kAttrReadOnly;
        entry.write_time = kDiscFileTime;
        return true;
    }
    if (parent_exists != nullptr) {
        // A folder that only the override folder holds is a disc folder like any other.
        Zr4DiscStat parent{};
        bool exists = disc_stat(s, c, n - 1, parent) && parent.is_dir != 0;
        if (!exists && w.matched + 1 >= n) exists = is_directory(host_walk(s.data_dir + "/override", c, n - 1).path);
        *parent_exists = exists;
    }
    return false;
}

std::vector<FileEntry> list_directory(const ResolvedPath& path, int* host_error) {
    std::vector<FileEntry> out;
    std::set<std::string> taken;
    int error = 0;
    Namespace& s = ns();
    {
        std::lock_guard<token::RuntimeMutex> lock(s.mutex);
        const std::vector<std::string>& c = path.components;
        if (path.device == kDeviceHardDisk) {
            const Walk w = host_walk(path.host_path, c, c.size());
            error = w.error;
            if (w.matched == c.size()) error = scan_host_folder(w.path, 0, taken, out);
        } else {
            // As in locating: an override folder that cannot be read holds nothing, and the disc still lists.
            const Walk w = host_walk(s.data_dir + "/override", c, c.size());
            if (w.matched == c.size()) scan_host_folder(w.path, kAttrReadOnly, taken, out);
            if (s.disc != nullptr) {
                DiscListing listing{&taken, &out};
                const size_t from_override = out.size();
                // A disc error (a folder only the override folder holds, among others) lists nothing from
                // the disc; the override entries stand.
                if (zr4_disc_read_dir(s.disc, disc_path(c).c_str(), &add_disc_entry, &listing) != 0)
                    out.resize(from_override);
            }
        }
    }
    if (host_error != nullptr) *host_error = error;
    // A folder that could not be read lists nothing rather than part of itself (or the disc alone).
    if (error != 0) return {};
    std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return lower(a.name) < lower(b.name); });
    return out;
}

uint32_t create_symlink(const std::string& link_name, const std::string& target) {
    const std::string name = normalise_guest_path(link_name);
    const std::string normalised_target = normalise_guest_path(target);
    Namespace& s = ns();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    if (!s.links.emplace(lower(name), normalised_target).second) return kStatusObjectNameCollision;
    log("fs: symlink %s -> %s", name.c_str(), normalised_target.c_str());
    return 0;
}

uint32_t delete_symlink(const std::string& link_name) {
    Namespace& s = ns();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    return s.links.erase(lower(normalise_guest_path(link_name))) != 0 ? 0 : kStatusObjectNameNotFound;
}

bool query_symlink(const std::string& link_name, std::string& target) {
    Namespace& s = ns();
    std::lock_guard<token::RuntimeMutex> lock(s.mutex);
    auto it = s.links.find(lower(normalise_guest_path(link_name)));
    if (it == s.links.end()) return false;
    target = it->second;
    return true;
}

}  // namespace zr4rt::fs
