// Random guest paths and links through resolution, lookup and listing: whatever the guest names, a host
// path the namespace hands out stays inside the data folder's override or saves folder.
//
// Input: lines. "L name=target" adds a link; any other line is a path to resolve, look up and list.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zr4rt/fs.hpp"
#include "zr4rt/reader.h"
#include "zr4test/xdvdfs_writer.h"

namespace {

// These are set once in LLVMFuzzerInitialize and read by every input: the temporary root, the data
// folder, its realpath and the open disc.
std::string g_root;
std::string g_data;
std::string g_data_real;
Zr4Disc* g_disc = nullptr;

// A broken rule aborts the process, so the fuzzer reports it as a crash, with the message on
// stderr.
void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_namespace: %s\n", what);
        std::abort();
    }
}

// Makes each parent folder in turn and ignores mkdir's failure for folders that exist. It then
// writes a one-byte file; only a failed fopen aborts.
void touch(const std::string& path) {
    const std::string cmd = path.substr(0, path.rfind('/'));
    for (size_t i = 1; i <= cmd.size(); ++i)
        if (i == cmd.size() || cmd[i] == '/') mkdir(cmd.substr(0, i).c_str(), 0755);
    FILE* f = std::fopen(path.c_str(), "w");
    must(f != nullptr, "cannot write the fixture tree");
    std::fputs("x", f);
    std::fclose(f);
}

// True only for a strict descendant: "/d/saves/x" is below "/d/saves", but "/d/saves" itself and
// "/d/saves2/x" are not, because the next character must be '/'.
bool below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// A host path is lexically confined: no "." or ".." component and no empty one.
bool clean(const std::string& path) {
    // Starts after the first character, so the path is taken to begin with '/'. A trailing or
    // doubled '/' gives an empty component and fails.
    size_t start = 1;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string c = path.substr(start, i - start);
            if (c.empty() || c == "." || c == "..") return false;
            start = i + 1;
        }
    }
    return path.find('\0') == std::string::npos;
}

void check_host_path(const std::string& host, const zr4rt::fs::ResolvedPath& r) {
    if (host.empty()) return;
    // Files from the disc may only come from the override folder. A hard-disk host path must stay
    // at or under its partition's own folder.
    const std::string root = r.device == zr4rt::fs::kDeviceDisc ? g_data + "/override" : r.host_path;
    must(host == root || below(host, root), "host path outside its store");
    must(below(host, g_data + (r.device == zr4rt::fs::kDeviceDisc ? "/override" : "/saves")), "host path outside the data folder");
    must(clean(host), "host path with a dot component or a NUL");
    char real[PATH_MAX];
    // realpath succeeds only for paths that exist, and then catches a host symlink leading out.
    // The result is compared with the data folder's realpath, so a symlinked /tmp gives no false
    // alarm.
    if (realpath(host.c_str(), real) != nullptr)
        must(below(real, g_data_real), "host path resolves outside the data folder");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/zr4-fuzz-fs-XXXXXX";
    must(mkdtemp(pattern) != nullptr, "mkdtemp");
    const std::string root = pattern;
    g_root = root;
    // The temporary tree is removed when the process exits.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    });
    g_data = root + "/data";
    // The disc has Media and Sub/Deep, while the override uses lower-case media, so lookups that
    // mix the two differ only in letter case.
    zr4test::write_disc_folder(root + "/disc", {{"default.xbe", {1}}, {"Media/A.bin", {2}}, {"Sub/Deep/b.bin", {3}}});
    char error[256];
    g_disc = zr4_disc_open((root + "/disc").c_str(), error, sizeof error);
    must(g_disc != nullptr, error);
    // The E and part3 fixtures give hard-disk lookups and listings something to find.
    touch(g_data + "/saves/E/Dir/File.txt");
    touch(g_data + "/saves/part3/x");
    touch(g_data + "/override/media/Over.bin");
    zr4rt::fs::init(g_disc, g_data);
    char real[PATH_MAX];
    must(realpath(g_data.c_str(), real) != nullptr, "realpath");
    g_data_real = real;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = zr4rt::fs;
    // Re-initialising drops the links added by earlier inputs, so every input starts from the same
    // namespace.
    fs::init(g_disc, g_data);  // back to the one link
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    int lines = 0;
    // An input gives at most 64 lines. Because the test is <=, a trailing newline or an empty
    // input still yields one empty line to resolve.
    while (start <= text.size() && lines++ < 64) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() >= 2 && line[0] == 'L' && line[1] == ' ') {
            const size_t eq = line.find('=');
            // The name runs from after "L " to the first '='; a link line without '=' is dropped.
            if (eq != std::string::npos) fs::create_symlink(line.substr(2, eq - 2), line.substr(eq + 1));
            continue;
        }
        fs::ResolvedPath r;
        const uint32_t status = fs::resolve(line, r);
        if (status != 0) {
            // Resolution may refuse a path, but only with one of these two statuses.
            must(status == fs::kStatusObjectPathNotFound || status == fs::kStatusObjectNameInvalid, "resolve status");
            continue;
        }
        // The three-character set includes NUL, which a plain C string literal would end at.
        for (const std::string& c : r.components)
            must(!c.empty() && c != "." && c != ".." && c.find_first_of(std::string("\\/\0", 3)) == std::string::npos,
                 "component that could climb or split");
        if (r.device == fs::kDeviceHardDisk) must(below(r.host_path, g_data + "/saves"), "partition outside saves");
        fs::FileEntry e;
        std::string host;
        bool parent = false;
        // Whatever locate returns, any host path it hands out is checked; an empty one means
        // nothing was found and is skipped.
        fs::locate(r, e, &host, &parent);
        check_host_path(host, r);
        for (const fs::FileEntry& entry : fs::list_directory(r))
            must(entry.name.find('/') == std::string::npos, "listed name with a separator");
    }
    return 0;
}
