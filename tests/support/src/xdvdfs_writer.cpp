// Writes XDVDFS game partitions: 32 empty sectors, the volume descriptor in sector 32, then every
// directory table (root first, depth-first) and then every file's data, each starting on a sector.
// A directory table holds its entries as a balanced binary search tree ordered by the upper-cased name,
// the root entry at offset 0 and the others in pre-order behind it; entries never straddle a sector and
// the unused tail of a table's last sector is 0xFF, as the console's mastering tools leave it.
#include "zr4test/xdvdfs_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace zr4test {
namespace {

// Every directory table and file starts at a multiple of this size, and the sector numbers in the
// volume descriptor and in entries count in these units.
constexpr uint32_t kSector = 2048;
constexpr uint32_t kVolumeDescriptorSector = 32;
// The magic is written twice: at the start of the descriptor sector and at byte 2028, so the
// second copy ends exactly at byte 2048.
constexpr char kMagic[] = "MICROSOFT*XBOX*MEDIA";  // 20 bytes without the NUL
// This value goes in the attribute byte at offset 12 of an entry: directories get 0x10 and files
// get 0x80.
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrNormal = 0x80;

// One path element of the in-memory tree. A file node points at the caller's DiscFileSpec bytes
// instead of copying them, so those specs must stay alive until build_xdvdfs_partition has copied
// the data into its output.
struct Node {
    std::string name;
    bool is_dir = false;
    const std::vector<uint8_t>* data = nullptr;
    std::vector<std::unique_ptr<Node>> children;  // sorted by upper-cased name before layout
    // Stays 0 until the layout pass in build_xdvdfs_partition assigns tables and then file data.
    uint32_t sector = 0;
    uint32_t size = 0;                             // file size, or directory table size
};

// Only ASCII a to z are changed. Every other byte, non-ASCII included, is left as it is, so such
// names sort by their raw bytes.
std::string upper(const std::string& s) {
    std::string u = s;
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return u;
}

// Both '/' and '\' separate parts, and empty parts are dropped. "a//b", "/a/b" and "a/b/" all give
// {"a","b"}, "\Media\empty.bin" gives {"Media","empty.bin"}, and "//" gives nothing.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// The match is exact and case-sensitive, so "media" and "Media" become two sibling directories.
// The search is a linear scan over the children in insertion order.
Node* child_named(Node* dir, const std::string& name) {
    for (auto& c : dir->children)
        if (c->name == name) return c.get();
    return nullptr;
}

// Walks the first count parts under root and creates any directory that is missing; count lets a
// caller stop before a file's own name. It throws on a part longer than 255 bytes, because the
// name length is a single byte in the entry, and on a part that already exists as a file. It
// returns the deepest directory.
Node* make_dirs(Node* root, const std::vector<std::string>& parts, size_t count, const std::string& path) {
    Node* cur = root;
    for (size_t i = 0; i < count; ++i) {
        if (parts[i].size() > 255) throw std::invalid_argument("disc name longer than 255 bytes: " + path);
        Node* next = child_named(cur, parts[i]);
        if (!next) {
            auto n = std::make_unique<Node>();
            n->name = parts[i];
            n->is_dir = true;
            next = n.get();
            cur->children.push_back(std::move(n));
        } else if (!next->is_dir) {
            throw std::invalid_argument("disc path runs through a file: " + path);
        }
        cur = next;
    }
    return cur;
}

// An entry is a 14-byte fixed part plus the name, rounded up to 4 bytes because child links count
// in 4-byte units: "zz.dat" gives 14+6=20, and "default.xbe" gives 14+11=25, rounded to 28.
uint32_t entry_bytes(const Node& n) { return (14 + uint32_t(n.name.size()) + 3) & ~3u; }

// Order of the entries in the table: pre-order of the balanced tree over the sorted children.
void tree_preorder(const std::vector<Node*>& sorted, size_t lo, size_t hi, std::vector<size_t>& order,
                   std::vector<std::pair<long, long>>& kids) {
    // kids[i] = (left index, right index) into sorted, -1 for none
    if (lo >= hi) return;
    // The middle of [lo,hi) becomes the root of this subtree; with an even count the upper middle
    // is taken. For 4 sorted names, mid is 2, the left range [0,2) gets root 1 and the right range
    // [3,4) gets root 3.
    size_t mid = lo + (hi - lo) / 2;
    order.push_back(mid);
    // Both child indices use the same midpoint formula that the recursive calls below use for
    // their roots, so kids always names the entries that those calls put into the order.
    kids[mid].first = (lo < mid) ? long(lo + (mid - lo) / 2) : -1;
    kids[mid].second = (mid + 1 < hi) ? long(mid + 1 + (hi - mid - 1) / 2) : -1;
    tree_preorder(sorted, lo, mid, order, kids);
    tree_preorder(sorted, mid + 1, hi, order, kids);
}

// sorted holds the children in name order, and order lists indices into sorted in the pre-order
// the entries are written. kids and offset are indexed like sorted, so a link can be turned into
// its target's byte offset directly.
struct TablePlan {
    std::vector<Node*> sorted;
    std::vector<size_t> order;
    std::vector<std::pair<long, long>> kids;
    std::vector<uint32_t> offset;  // byte offset of sorted[i] in the table
    uint32_t bytes = 0;            // table size, a whole number of sectors
};

// stable_sort keeps names that are equal once upper-cased (such as "media" and "Media") in
// insertion order, so the layout is the same on every run. An empty directory gets no entries and
// pos stays 0.
TablePlan plan_table(Node& dir) {
    TablePlan p;
    for (auto& c : dir.children) p.sorted.push_back(c.get());
    std::stable_sort(p.sorted.begin(), p.sorted.end(),
                     [](const Node* a, const Node* b) { return upper(a->name) < upper(b->name); });
    p.kids.assign(p.sorted.size(), {-1, -1});
    p.offset.assign(p.sorted.size(), 0);
    tree_preorder(p.sorted, 0, p.sorted.size(), p.order, p.kids);
    uint32_t pos = 0;
    for (size_t idx : p.order) {
        uint32_t len = entry_bytes(*p.sorted[idx]);
        // An entry that would cross a sector boundary moves to the start of the next sector, and
        // the skipped bytes keep the 0xFF filler. Example: at pos 2040 with len 28, the entry
        // would end at byte 2067, which lies in sector 1, so pos becomes 2048.
        if (pos / kSector != (pos + len - 1) / kSector) pos = (pos / kSector + 1) * kSector;
        p.offset[idx] = pos;
        pos += len;
    }
    // Links store offset/4 in 16 bits, and 0xFFFF marks padding, so the table's end in 4-byte
    // units must stay at or below 0xFFFE.
    if (pos / 4 > 0xFFFE) throw std::invalid_argument("directory table too large: " + dir.name);
    // The size is rounded up to whole sectors with a minimum of one: 5000 bytes give 6144, and an
    // empty directory still gets one all-0xFF sector.
    p.bytes = std::max<uint32_t>(kSector, (pos + kSector - 1) / kSector * kSector);
    return p;
}

// The value is stored little-endian whatever the host's byte order.
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }

// dirs fixes the order in which the tables are placed, one after another from sector 33. The file
// data follows all of the tables, in the order given by files.
struct Layout {
    std::vector<std::pair<Node*, TablePlan>> dirs;  // depth-first, root first
    std::vector<Node*> files;                       // in the same walk order
};

// A directory's files are recorded in name order before the walk descends into its subdirectories,
// which are also taken in name order. So the root's files come first in files, followed by each
// subtree's files.
void collect(Node& dir, Layout& out) {
    out.dirs.emplace_back(&dir, plan_table(dir));
    const TablePlan& plan = out.dirs.back().second;
    std::vector<Node*> sorted = plan.sorted;  // copy: out.dirs may reallocate below
    for (Node* c : sorted)
        if (!c->is_dir) out.files.push_back(c);
    for (Node* c : sorted)
        if (c->is_dir) collect(*c, out);
}

}  // namespace

// The tree is built from empty_dirs first, and then from files, whose missing parent directories
// are created on the way. The tree is then laid out and written into one zero-filled buffer.
std::vector<uint8_t> build_xdvdfs_partition(const std::vector<DiscFileSpec>& files,
                                            const std::vector<std::string>& empty_dirs) {
    Node root;
    root.is_dir = true;
    for (const auto& d : empty_dirs) {
        auto parts = split_path(d);
        make_dirs(&root, parts, parts.size(), d);
    }
    for (const auto& f : files) {
        auto parts = split_path(f.path);
        // A path made only of separators, or an empty path, has no name to store.
        if (parts.empty()) throw std::invalid_argument("disc file without a name");
        Node* dir = make_dirs(&root, parts, parts.size() - 1, f.path);
        if (parts.back().size() > 255) throw std::invalid_argument("disc name longer than 255 bytes: " + f.path);
        // The check is case-sensitive against files and directories alike. "x" and "/x" both
        // reduce to {"x"} and are rejected, while "X" could sit beside "x".
        if (child_named(dir, parts.back())) throw std::invalid_argument("disc path given twice: " + f.path);
        // The entry's size field is 32 bits wide.
        if (f.data.size() > 0xFFFFFFFFull) throw std::invalid_argument("disc file over 4 GiB: " + f.path);
        auto n = std::make_unique<Node>();
        n->name = parts.back();
        n->data = &f.data;
        n->size = uint32_t(f.data.size());
        dir->children.push_back(std::move(n));
    }

    Layout layout;
    collect(root, layout);
    // The sector counter starts just after the volume descriptor. It is 64-bit so that running
    // past 32 bits can be detected below rather than wrapping.
    uint64_t next = kVolumeDescriptorSector + 1;
    for (auto& [dir, plan] : layout.dirs) {
        dir->sector = uint32_t(next);
        dir->size = plan.bytes;
        next += plan.bytes / kSector;
    }
    for (Node* f : layout.files) {
        f->sector = uint32_t(next);
        // The length is rounded up to whole sectors: 5000 bytes take 3. An empty file takes none,
        // so its sector number is the same as the next item's.
        next += (uint64_t(f->size) + kSector - 1) / kSector;
    }
    // Sector numbers are stored as 32-bit values in the descriptor and in entries.
    if (next > 0xFFFFFFFFull) throw std::invalid_argument("disc partition too large");

    // The buffer is zero-filled, so sectors 0 to 31 and the rest of the descriptor sector stay
    // zero.
    std::vector<uint8_t> out(size_t(next) * kSector, 0);
    uint8_t* vd = out.data() + size_t(kVolumeDescriptorSector) * kSector;
    std::memcpy(vd, kMagic, 20);
    // The root table's sector and size sit at bytes 20 and 24 of the descriptor.
    put32(vd + 20, root.sector);
    put32(vd + 24, root.size);
    std::memcpy(vd + 2028, kMagic, 20);

    for (auto& [dir, plan] : layout.dirs) {
        uint8_t* table = out.data() + size_t(dir->sector) * kSector;
        // The whole table is filled with 0xFF first, so skipped gaps and the tail of the last
        // sector read as padding, whose link words are 0xFFFF.
        std::memset(table, 0xFF, plan.bytes);
        for (size_t i = 0; i < plan.sorted.size(); ++i) {
            const Node& n = *plan.sorted[i];
            uint8_t* e = table + plan.offset[i];
            long l = plan.kids[i].first, r = plan.kids[i].second;
            // A link is the target's offset divided by 4, and 0 means no child. That cannot be
            // confused with a real target, because offset 0 always holds the tree's root, which is
            // never anyone's child.
            put16(e + 0, l < 0 ? 0 : uint16_t(plan.offset[size_t(l)] / 4));
            put16(e + 2, r < 0 ? 0 : uint16_t(plan.offset[size_t(r)] / 4));
            // For a directory, these two fields give its own table's sector and byte size.
            put32(e + 4, n.sector);
            put32(e + 8, n.size);
            e[12] = n.is_dir ? kAttrDirectory : kAttrNormal;
            e[13] = uint8_t(n.name.size());
            std::memcpy(e + 14, n.name.data(), n.name.size());
            // Pad the entry to its 4-byte unit with zeros rather than the table's 0xFF filler.
            std::memset(e + 14 + n.name.size(), 0, entry_bytes(n) - 14 - n.name.size());
        }
    }
    for (Node* f : layout.files)
        if (f->size) std::memcpy(out.data() + size_t(f->sector) * kSector, f->data->data(), f->size);
    return out;
}

// The partition is built in memory and written at partition_offset into a temporary file named
// after the process id, which is then renamed onto host_path. A reader of host_path sees either
// the old file or the complete image.
void write_xdvdfs_image(const std::string& host_path, const std::vector<DiscFileSpec>& files,
                        uint64_t partition_offset, const std::vector<std::string>& empty_dirs) {
    std::vector<uint8_t> partition = build_xdvdfs_partition(files, empty_dirs);
    const std::string tmp = host_path + ".tmp-" + std::to_string(getpid());
    // errno is captured first because close and unlink may change it. fail always throws, after
    // closing fd if it is valid and removing the temporary file.
    auto fail = [&](const char* what, int fd) {
        int err = errno;
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        throw std::runtime_error(std::string(what) + " " + tmp + ": " + std::strerror(err));
    };
    // O_TRUNC empties a leftover temporary file of the same name, so the image never contains
    // stale bytes.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create", -1);
    // Extending the empty file leaves a hole: the bytes before the partition cost no disk blocks.
    if (ftruncate(fd, off_t(partition_offset)) != 0) fail("cannot size", fd);
    size_t done = 0;
    while (done < partition.size()) {
        // pwrite may write fewer bytes than asked, so the loop continues from done. A call
        // interrupted by a signal is retried.
        ssize_t w = pwrite(fd, partition.data() + done, partition.size() - done, off_t(partition_offset + done));
        if (w < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", fd);
        }
        done += size_t(w);
    }
    // close can report a delayed write error. The descriptor is gone either way, so -1 keeps fail
    // from closing it again.
    if (close(fd) != 0) fail("cannot close", -1);
    // rename replaces any existing file at host_path.
    if (rename(tmp.c_str(), host_path.c_str()) != 0) fail("cannot rename", -1);
}

}  // namespace zr4test

namespace zr4test {

// Writes the same files as a plain directory tree under host_dir. Each file goes to a temporary
// name beside its target and is renamed into place only after a complete write and close.
void write_disc_folder(const std::string& host_dir, const std::vector<DiscFileSpec>& files,
                       const std::vector<std::string>& empty_dirs) {
    namespace fs = std::filesystem;
    fs::create_directories(host_dir);
    for (const auto& d : empty_dirs) {
        fs::path p = host_dir;
        // split_path also splits on backslashes, so "a\b" becomes the nested folder a/b.
        for (const auto& part : split_path(d)) p /= part;
        fs::create_directories(p);
    }
    for (const auto& f : files) {
        auto parts = split_path(f.path);
        if (parts.empty()) throw std::invalid_argument("disc file without a name");
        fs::path p = host_dir;
        for (const auto& part : parts) {
            // A "." or ".." part is rejected so the file cannot land outside host_dir.
            if (part == "." || part == "..") throw std::invalid_argument("disc path leaves its folder: " + f.path);
            p /= part;
        }
        fs::create_directories(p.parent_path());
        // The temporary file sits in the target's own directory, so the rename stays within one
        // directory.
        const std::string tmp = p.string() + ".tmp-" + std::to_string(getpid());
        FILE* out = std::fopen(tmp.c_str(), "wb");
        if (!out) throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
        // Empty data skips fwrite and leaves an empty file.
        bool ok = f.data.empty() || std::fwrite(f.data.data(), 1, f.data.size(), out) == f.data.size();
        // fclose runs even after a short write so the stream is always released. Its failure also
        // counts, since buffered data is flushed there.
        ok = (std::fclose(out) == 0) && ok;
        if (!ok || std::rename(tmp.c_str(), p.c_str()) != 0) {
            std::remove(tmp.c_str());
            throw std::runtime_error("cannot write " + p.string());
        }
    }
}

}  // namespace zr4test
