// NtCreateFile, NtOpenFile and the symbolic-link exports called as generated code calls them, over a
// synthetic disc image and the data folder's emulated hard disk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <filesystem>

#include "fs/file_objects.hpp"
#include "fs_world.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/objects.hpp"
#include "zr4test/child.hpp"
#include "zr4test/refuse_syscall.hpp"

namespace {

namespace fs = zr4rt::fs;
using fsworld::bytes;
using fsworld::read_file;
using fsworld::write_file;

// Access bits, CreateDisposition values, CreateOptions bits and NTSTATUS results as the exports
// take and return them; the table and checks below are written in these names.
constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kDelete = 0x10000u;
constexpr uint32_t kReadData = 0x1, kWriteData = 0x2, kAppendData = 0x4, kWriteAttributes = 0x100,
                   kSynchronize = 0x100000u;
constexpr uint32_t kSupersede = 0, kOpen = 1, kCreate = 2, kOpenIf = 3, kOverwrite = 4, kOverwriteIf = 5;
constexpr uint32_t kDirectoryFile = 0x1, kNonDirectoryFile = 0x40, kDeleteOnClose = 0x1000;

constexpr uint32_t kNameNotFound = 0xC0000034u, kPathNotFound = 0xC000003Au, kCollision = 0xC0000035u,
                   kAccessDenied = 0xC0000022u, kIsADirectory = 0xC00000BAu, kNotADirectory = 0xC0000103u,
                   kNameInvalid = 0xC0000033u, kBufferTooSmall = 0xC0000023u, kNoResources = 0xC000009Au;

// Reads four bytes of guest memory at a guest address into a host integer; memcpy allows an
// unaligned address, and nothing checks the address, so it must lie inside zr4_mem.
uint32_t get_u32(uint32_t address) {
    uint32_t v;
    std::memcpy(&v, zr4_mem + address, 4);
    return v;
}
// Writes a word into guest memory; the tests use it to set the root-directory word of
// OBJECT_ATTRIBUTES and to patch string headers before calling an export.
void put_u32(uint32_t address, uint32_t v) { std::memcpy(zr4_mem + address, &v, 4); }

// What one open left behind: the export's return value, the word in the handle output slot (read
// even when the call failed), and the IO_STATUS_BLOCK read back afterwards.
struct Opened {
    uint32_t status;
    uint32_t handle;
    kworld::IoStatus io;
};

// Every test makes the namespace afresh over the same disc.
class FileExports : public ::testing::Test {
protected:
    // The disc holds Media/readme.txt for the read rows, a deeper Media/Level1/Data path, and no
    // System folder or missing.txt, which the not-found rows depend on.
    FileExports()
        : world_({{"default.xbe", bytes("xbe")},
                  {"Media/readme.txt", bytes("read me")},
                  {"Media/Level1/Data/map.bin", bytes("map")}}) {}

    // Root 0 leaves the path absolute; any other value is written into the first word of the
    // attributes, which the runtime reads as the handle the name is resolved against.
    Opened create(const std::string& path, uint32_t access, uint32_t disposition, uint32_t options,
                  uint32_t root = 0) {
        const uint32_t oa = kworld::object_attributes(path);
        put_u32(oa, root);
        return create_at(oa, access, disposition, options);
    }
    // Arguments follow the export's order, with disposition and options last. The status block
    // starts as 0xDEAD/0xBEEF so a test can tell that the export wrote both fields, on failure as
    // well as success.
    Opened create_at(uint32_t oa, uint32_t access, uint32_t disposition, uint32_t options) {
        const uint32_t handle_out = kworld::galloc(4), io = kworld::io_status_block(0xDEAD, 0xBEEF);
        Opened o;
        o.status = caller_.call("NtCreateFile", {handle_out, access, oa, io, 0, 0x80, 0, disposition, options});
        o.handle = get_u32(handle_out);
        o.io = kworld::read_io_status(io);
        return o;
    }
    // NtOpenFile takes six arguments and no disposition, so table rows marked nt_open ignore their
    // disposition column; the root word is left as object_attributes built it.
    Opened open(const std::string& path, uint32_t access, uint32_t options) {
        const uint32_t handle_out = kworld::galloc(4), io = kworld::io_status_block(0xDEAD, 0xBEEF);
        Opened o;
        o.status = caller_.call("NtOpenFile", {handle_out, access, kworld::object_attributes(path), io, 7, options});
        o.handle = get_u32(handle_out);
        o.io = kworld::read_io_status(io);
        return o;
    }
    // Returns NtClose's status; every test expects 0 for a handle it opened.
    uint32_t close(uint32_t handle) { return caller_.call("NtClose", {handle}); }

    // Owns the disc image and the data folder; world_.data(rel) gives the host path of rel below
    // the data folder.
    fsworld::Namespace world_;
    kworld::HostCaller caller_;
};

// The host-side check a table row gets after its open and close: contents still "hello", size 0, a
// new 0644 file, a new 0755 directory, nothing there, or partition 0's image still at its full
// size.
enum class Effect { None, Kept, Emptied, FileMade, DirMade, Absent, ImageKept };

// One row per device x existence x disposition x options x access.
TEST_F(FileExports, OpenTable) {
    // Fixes the process file mask so the 0644 and 0755 mode checks below do not depend on the mask
    // the test runner inherited.
    umask(022);
    // Partition 1 is backed by saves/E in the data folder, as the host column of its rows shows.
    const std::string E = "\\Device\\Harddisk0\\Partition1\\";
    // The raw partition 0 device is backed by the file saves/partition0.img, whose size must stay
    // fs::kPartition0Bytes.
    const std::string P0 = "\\Device\\Harddisk0\\Partition0";
    // Expected information is 1 when an existing object is opened, 2 when one is made, 3 for
    // OVERWRITE and OVERWRITE_IF on an existing file, and 0 for SUPERSEDE of an existing file and
    // on every failure; status is expected both as the return and in the status block.
    struct Case {
        bool nt_open;
        std::string path;
        uint32_t access, disposition, options;
        uint32_t status, information;
        std::string host;  // below the data folder
        Effect effect;
    } cases[] = {
        // The disc: reads only, nothing made, truncated or deleted.
        {false, "\\??\\D:\\Media\\readme.txt", kGenericRead, kOpen, 0, 0, 1, "", Effect::None},
        {false, "\\??\\d:\\MEDIA\\README.TXT", kGenericRead | kSynchronize, kOpenIf, 0, 0, 1, "", Effect::None},
        {true, "\\??\\D:\\Media\\readme.txt", kWriteData, kOpen, 0, kAccessDenied, 0, "", Effect::None},
        {false, "\\??\\D:\\Media\\readme.txt", kDelete, kOpen, 0, kAccessDenied, 0, "", Effect::None},
        {false, "\\??\\D:\\Media\\readme.txt", kGenericRead, kOverwrite, 0, kAccessDenied, 0, "", Effect::None},
        {false, "\\??\\D:\\Media\\readme.txt", kGenericRead, kOpen, kDeleteOnClose, kAccessDenied, 0, "", Effect::None},
        {false, "\\??\\D:\\Media\\readme.txt", kGenericRead, kCreate, 0, kCollision, 0, "", Effect::None},
        {false, "\\??\\D:\\Media\\missing.txt", kGenericRead, kOpenIf, 0, kAccessDenied, 0, "", Effect::None},
        {false, "\\??\\D:\\Media\\missing.txt", kGenericRead, kOpen, 0, kNameNotFound, 0, "", Effect::None},
        {false, "\\??\\D:\\Media\\missing.txt", kGenericRead, kOverwrite, 0, kNameNotFound, 0, "", Effect::None},
        {false, "\\??\\D:\\nodir\\missing.txt", kGenericRead, kOpen, 0, kPathNotFound, 0, "", Effect::None},
        {false, "\\??\\D:\\Media", kGenericRead, kOpen, kDirectoryFile, 0, 1, "", Effect::None},
        {false, "\\??\\D:\\Media", kGenericRead, kOpen, kNonDirectoryFile, kIsADirectory, 0, "", Effect::None},
        {false, "\\??\\D:\\Media\\readme.txt", kGenericRead, kOpen, kDirectoryFile, kNotADirectory, 0, "",
         Effect::None},
        {false, "\\??\\D:\\System\\x", kGenericRead, kOpen, 0, kPathNotFound, 0, "", Effect::None},
        {false, "\\??\\D:\\Media\\readme.txt", kGenericRead, 6, 0, 0xC000000Du, 0, "", Effect::None},
        {false, "\\Device\\Harddisk0\\Partition6\\x", kGenericRead, kOpen, 0, kPathNotFound, 0, "", Effect::None},
        // Partition 1: every disposition on an existing and a missing file.
        {false, E + "exist.txt", kGenericWrite, kCreate, 0, kCollision, 0, "saves/E/exist.txt", Effect::Kept},
        {false, E + "exist.txt", kGenericRead, kOpen, 0, 0, 1, "saves/E/exist.txt", Effect::Kept},
        {false, E + "EXIST.TXT", kGenericWrite, kOpenIf, 0, 0, 1, "saves/E/exist.txt", Effect::Kept},
        {false, E + "exist.txt", kGenericWrite, kSupersede, 0, 0, 0, "saves/E/exist.txt", Effect::Emptied},
        {false, E + "exist.txt", kGenericRead, kOverwrite, 0, 0, 3, "saves/E/exist.txt", Effect::Emptied},
        {false, E + "exist.txt", kGenericWrite, kOverwriteIf, 0, 0, 3, "saves/E/exist.txt", Effect::Emptied},
        {false, E + "exist.txt", kGenericRead, kOpen, kDirectoryFile, kNotADirectory, 0, "saves/E/exist.txt",
         Effect::Kept},
        {false, E + "new.txt", kGenericWrite, kCreate, kNonDirectoryFile, 0, 2, "saves/E/new.txt", Effect::FileMade},
        {false, E + "new.txt", kGenericWrite, kOpenIf, 0, 0, 2, "saves/E/new.txt", Effect::FileMade},
        {false, E + "new.txt", kGenericWrite, kSupersede, 0, 0, 2, "saves/E/new.txt", Effect::FileMade},
        {false, E + "new.txt", kGenericWrite, kOverwriteIf, 0, 0, 2, "saves/E/new.txt", Effect::FileMade},
        {false, E + "new.txt", kGenericWrite, kOpen, 0, kNameNotFound, 0, "saves/E/new.txt", Effect::Absent},
        {false, E + "new.txt", kGenericWrite, kOverwrite, 0, kNameNotFound, 0, "saves/E/new.txt", Effect::Absent},
        {false, E + "nodir\\new.txt", kGenericWrite, kCreate, 0, kPathNotFound, 0, "saves/E/nodir", Effect::Absent},
        {false, E + "exist.txt\\new.txt", kGenericWrite, kCreate, 0, kPathNotFound, 0, "saves/E/exist.txt",
         Effect::Kept},
        {false, E + "newdir", kGenericRead, kCreate, kDirectoryFile, 0, 2, "saves/E/newdir", Effect::DirMade},
        {false, E + "Dir", kGenericRead, kOpen, kDirectoryFile, 0, 1, "saves/E/dir", Effect::None},
        {false, E + "dir", kGenericRead, kOpen, kNonDirectoryFile, kIsADirectory, 0, "saves/E/dir", Effect::None},
        {false, E + "dir", kGenericWrite, kSupersede, 0, kIsADirectory, 0, "saves/E/dir", Effect::None},
        {false, E + "dir", kGenericWrite, kOverwriteIf, 0, kIsADirectory, 0, "saves/E/dir", Effect::None},
        // Partition 2 is read-only, existing files included.
        {false, "\\Device\\Harddisk0\\Partition2\\ro.txt", kGenericRead, kOpen, 0, 0, 1, "saves/part2/ro.txt",
         Effect::Kept},
        {true, "\\Device\\Harddisk0\\Partition2\\ro.txt", kAppendData, kOpen, 0, kAccessDenied, 0,
         "saves/part2/ro.txt", Effect::Kept},
        {false, "\\Device\\Harddisk0\\Partition2\\ro.txt", kWriteAttributes, kOpen, 0, kAccessDenied, 0,
         "saves/part2/ro.txt", Effect::Kept},
        {false, "\\Device\\Harddisk0\\Partition2\\new.txt", kGenericRead, kCreate, 0, kAccessDenied, 0,
         "saves/part2/new.txt", Effect::Absent},
        // The device roots stay: the raw image is opened but never truncated, no root is deleted at close.
        {false, P0, kGenericRead | kGenericWrite, kOpen, 0, 0, 1, "saves/partition0.img", Effect::ImageKept},
        {false, P0, kGenericWrite, kOverwriteIf, 0, kAccessDenied, 0, "saves/partition0.img", Effect::ImageKept},
        {false, P0, kGenericWrite, kSupersede, 0, kAccessDenied, 0, "saves/partition0.img", Effect::ImageKept},
        {false, P0, kGenericWrite, kOverwrite, 0, kAccessDenied, 0, "saves/partition0.img", Effect::ImageKept},
        {false, P0, kDelete, kOpen, kDeleteOnClose, kAccessDenied, 0, "saves/partition0.img", Effect::ImageKept},
        {false, P0 + "\\x", kGenericWrite, kCreate, 0, kPathNotFound, 0, "saves/partition0.img", Effect::ImageKept},
        {false, "\\Device\\Harddisk0\\Partition1", kDelete, kOpen, kDeleteOnClose, kAccessDenied, 0, "saves/E",
         Effect::None},
        {false, "\\Device\\Harddisk0\\Partition3", kGenericRead, kOpen, kDirectoryFile, 0, 1, "saves/part3",
         Effect::None},
    };
    // Each row starts from the same host state, since rows create, empty and delete files: without
    // the reset, a row that makes new.txt would make the later OPEN and OVERWRITE rows on new.txt
    // find it instead of failing with kNameNotFound.
    for (const Case& c : cases) {
        std::filesystem::remove_all(world_.data("saves/E"));
        write_file(world_.data("saves/E/exist.txt"), "hello");
        std::filesystem::create_directories(world_.data("saves/E/dir"));
        write_file(world_.data("saves/part2/ro.txt"), "hello");
        // All rows share one test, so each expectation carries this label to show which row
        // failed.
        const std::string label = c.path + " access " + std::to_string(c.access) + " disposition " +
                                  std::to_string(c.disposition) + " options " + std::to_string(c.options);

        const Opened o = c.nt_open ? open(c.path, c.access, c.options) : create(c.path, c.access, c.disposition, c.options);
        EXPECT_EQ(o.status, c.status) << label;
        // The status block must carry the same status as the return value, failures included,
        // replacing the 0xDEAD preset.
        EXPECT_EQ(o.io.status, c.status) << label;
        EXPECT_EQ(o.io.information, c.information) << label;
        // Closing before the host checks means each effect is seen after the last handle is gone,
        // so anything deferred to close, such as delete-on-close, has already happened.
        if (o.status == 0) {
            EXPECT_NE(o.handle, 0u) << label;
            EXPECT_EQ(close(o.handle), 0u) << label;
        }

        // An empty host column gives an empty path; only Effect::None rows have one, and they
        // never read it.
        const std::string host = c.host.empty() ? "" : world_.data(c.host);
        struct stat st;
        switch (c.effect) {
        case Effect::None:
            break;
        case Effect::Kept:
            EXPECT_EQ(read_file(host), "hello") << label;
            break;
        case Effect::Emptied:
            // An ASSERT here leaves the whole test body, so a missing file also skips every later
            // row.
            ASSERT_EQ(stat(host.c_str(), &st), 0) << label;
            EXPECT_EQ(st.st_size, 0) << label;
            break;
        case Effect::FileMade:
            ASSERT_EQ(stat(host.c_str(), &st), 0) << label;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << label;
            // Masking with 0777 drops the file-type bits so only the permission bits are compared.
            EXPECT_EQ(st.st_mode & 0777, 0644u) << label;
            break;
        case Effect::DirMade:
            ASSERT_EQ(stat(host.c_str(), &st), 0) << label;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << label;
            EXPECT_EQ(st.st_mode & 0777, 0755u) << label;
            break;
        case Effect::Absent:
            EXPECT_FALSE(std::filesystem::exists(host)) << label;
            break;
        case Effect::ImageKept:
            ASSERT_EQ(stat(host.c_str(), &st), 0) << label;
            // st_size is a signed off_t, hence the cast before comparing with the partition's byte
            // count.
            EXPECT_EQ(uint64_t(st.st_size), fs::kPartition0Bytes) << label;
            break;
        }
    }
    // The partition 1 folder must still exist after the last row, including the one that asks for
    // delete-on-close on the partition root.
    EXPECT_TRUE(std::filesystem::is_directory(world_.data("saves/E")));
}

// Relative opens go through a directory handle; a file handle or a stranger's handle is refused.
TEST_F(FileExports, RootDirectoryHandles) {
    // The host folder is spelled Profiles while the open below uses profiles, so the directory
    // lookup must match case-insensitively.
    write_file(world_.data("saves/E/Profiles/inner.sav"), "inner");
    const Opened dir = create("\\Device\\Harddisk0\\Partition1\\profiles", kGenericRead, kOpen, kDirectoryFile);
    ASSERT_EQ(dir.status, 0u);
    // INNER.SAV is resolved against the directory handle; the file object records the joined guest
    // name as given and the host path as spelled on disc.
    const Opened inner = create("INNER.SAV", kGenericRead, kOpen, 0, dir.handle);
    ASSERT_EQ(inner.status, 0u);
    {
        // The braces limit f to these checks, so whatever lock_file holds is given up before the
        // next export runs.
        fs::FileLock f;
        fs::lock_file(inner.handle, f);
        ASSERT_EQ(f.status, 0u);
        EXPECT_EQ(f.file->nt_path, "\\Device\\Harddisk0\\Partition1\\profiles\\INNER.SAV");
        EXPECT_EQ(f.file->host_path, world_.data("saves/E/Profiles/inner.sav"));
        // A hard-disk file is backed by a host descriptor, unlike the disc file checked further
        // down, whose fd is -1.
        EXPECT_GE(f.file->fd, 0);
    }
    // A create relative to the handle lands in the existing Profiles folder rather than making a
    // second spelling of it.
    EXPECT_EQ(create("new.sav", kGenericWrite, kCreate, 0, dir.handle).status, 0u);
    EXPECT_TRUE(std::filesystem::exists(world_.data("saves/E/Profiles/new.sav")));
    // ".." in the name climbs out of the root directory like any other path.
    EXPECT_EQ(create("..\\Profiles\\inner.sav", kGenericRead, kOpen, 0, dir.handle).status, 0u);

    // A file handle as root is refused with kNotADirectory, in the return value and in the status
    // block alike.
    const Opened as_file = create("x", kGenericRead, kOpen, 0, inner.handle);
    EXPECT_EQ(as_file.status, kNotADirectory);
    EXPECT_EQ(as_file.io.status, kNotADirectory);
    // 0x7FF0 is a handle value this test never opened; the open fails with a status of its own.
    EXPECT_EQ(create("x", kGenericRead, kOpen, 0, 0x7FF0).status, 0xC0000008u);
    // The current-thread pseudo-handle of a host caller names no thread; a link object is the wrong type.
    const uint32_t link_out = kworld::galloc(4);
    // This export takes just the handle output slot and the attributes; a link object's handle is
    // then offered as a root.
    ASSERT_EQ(caller_.call("NtOpenSymbolicLinkObject", {link_out, kworld::object_attributes("\\??\\D:")}), 0u);
    EXPECT_EQ(create("x", kGenericRead, kOpen, 0, get_u32(link_out)).status, 0xC0000024u);
    EXPECT_EQ(close(get_u32(link_out)), 0u);

    // 0xFFFFFFFD stands for \??\ .
    const Opened disc = create("D:\\Media\\readme.txt", kGenericRead, kOpen, 0, 0xFFFFFFFDu);
    ASSERT_EQ(disc.status, 0u);
    {
        fs::FileLock f;
        fs::lock_file(disc.handle, f);
        ASSERT_EQ(f.status, 0u);
        EXPECT_EQ(f.file->nt_path, "\\??\\D:\\Media\\readme.txt");
        EXPECT_EQ(f.file->path.device, 0u);
        EXPECT_EQ(f.file->fd, -1) << "a disc file without override is read from the disc";
    }
    // Each of the three handles is closed exactly once and each close must succeed.
    for (uint32_t h : {dir.handle, inner.handle, disc.handle}) EXPECT_EQ(close(h), 0u);

    // No OBJECT_ATTRIBUTES at all, and a name beyond guest memory.
    const Opened none = create_at(0, kGenericRead, kOpen, 0);
    EXPECT_EQ(none.status, 0xC000000Du);
    EXPECT_EQ(none.io.status, 0xC000000Du);
    // The word at offset 4 of the attributes points to the name's string header; offset 4 of that
    // header is the string's buffer address, set here to 0xFFFFFFF0 so the name's bytes would run
    // past the end of guest memory.
    const uint32_t oa = kworld::object_attributes("x");
    put_u32(get_u32(oa + 4) + 4, 0xFFFFFFF0u);
    EXPECT_EQ(create_at(oa, kGenericRead, kOpen, 0).status, 0xC0000005u);
}

// The object goes at the last reference: another handle keeps the file, the last NtClose deletes it.
TEST_F(FileExports, DeleteOnCloseAtTheLastReference) {
    // A file opened with delete access and delete-on-close; the object, not the handle, decides
    // when the host file goes.
    const Opened file = create("\\Device\\Harddisk0\\Partition1\\temp.bin", kGenericWrite | kDelete, kCreate,
                               kDeleteOnClose);
    ASSERT_EQ(file.status, 0u);
    const Opened dir = create("\\Device\\Harddisk0\\Partition1\\TempDir", kDelete, kCreate,
                              kDirectoryFile | kDeleteOnClose);
    ASSERT_EQ(dir.status, 0u);
    const uint32_t copy_out = kworld::galloc(4);
    // NtDuplicateObject gives the same object a second handle, so two references exist before
    // either is closed.
    ASSERT_EQ(caller_.call("NtDuplicateObject", {file.handle, copy_out, 0}), 0u);
    // handle_target gives the object the handle names, which is the key of the runtime's
    // file-object map.
    const uint32_t object = zr4rt::kernel::handle_target(file.handle);
    {
        // The file-object map is shared with the exports, so it is read only under its mutex.
        std::lock_guard<zr4rt::token::RuntimeMutex> lock(fs::file_object_mutex());
        EXPECT_EQ(fs::file_objects().count(object), 1u);
    }

    // The first close leaves the file because the duplicate still refers to the object; only the
    // second close deletes it and removes the map entry.
    EXPECT_EQ(close(file.handle), 0u);
    EXPECT_TRUE(std::filesystem::exists(world_.data("saves/E/temp.bin")));
    EXPECT_EQ(close(get_u32(copy_out)), 0u);
    EXPECT_FALSE(std::filesystem::exists(world_.data("saves/E/temp.bin")));
    {
        std::lock_guard<zr4rt::token::RuntimeMutex> lock(fs::file_object_mutex());
        EXPECT_EQ(fs::file_objects().count(object), 0u);
    }
    // The directory made with delete-on-close stays while its handle is open and is removed at
    // that handle's close.
    EXPECT_TRUE(std::filesystem::is_directory(world_.data("saves/E/TempDir")));
    EXPECT_EQ(close(dir.handle), 0u);
    EXPECT_FALSE(std::filesystem::exists(world_.data("saves/E/TempDir")));

    // Without the option the file stays.
    const Opened kept = create("\\Device\\Harddisk0\\Partition1\\kept.bin", kGenericWrite, kCreate, 0);
    ASSERT_EQ(kept.status, 0u);
    EXPECT_EQ(close(kept.handle), 0u);
    EXPECT_TRUE(std::filesystem::exists(world_.data("saves/E/kept.bin")));
}

// The open's log lines, success and failure.
TEST_F(FileExports, OpenLogLines) {
    // The log goes to run.log inside the data folder, so each test's log is separate.
    const std::string log_path = world_.data("run.log");
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(log_path, error)) << error;
    const Opened ok = create("\\??\\D:\\Media\\readme.txt", kGenericRead, kOpen, 0);
    const Opened e = create("\\Device\\Harddisk0\\Partition1\\made", kGenericWrite, kCreate, 0);
    // A missing disc file logs "not found" and kNameNotFound's value; the OPEN_IF that follows
    // logs "error" and kAccessDenied's value, as in OpenTable's missing-file rows.
    create("\\??\\D:\\Media\\none", kGenericRead, kOpen, 0);
    create("\\??\\D:\\Media\\none", kGenericRead, kOpenIf, 0);
    // The log is closed before its file is read back.
    zr4rt::log_close();
    const std::string log = read_file(log_path);
    // The handle is formatted as lowercase hex without leading zeros to match the "handle 0x"
    // text; 16 bytes hold any 32-bit value.
    char handle_text[16];
    snprintf(handle_text, sizeof handle_text, "%x", ok.handle);
    // The second line stops at "(handle 0x" because e's handle is not formatted; each line is
    // matched only as a substring, so their order is not checked.
    const std::string lines[] = {
        "fs: open \\??\\D:\\Media\\readme.txt -> \\Device\\CdRom0 (handle 0x" + std::string(handle_text) + ", info 1)\n",
        "fs: open \\Device\\Harddisk0\\Partition1\\made -> \\Device\\Harddisk0\\Partition1 " +
            world_.data("saves/E/made") + " (handle 0x",
        "fs: open \\??\\D:\\Media\\none -> not found\n",
        "fs: open \\??\\D:\\Media\\none status 0xc0000034\n",
        "fs: open \\??\\D:\\Media\\none -> error\n",
        "fs: open \\??\\D:\\Media\\none status 0xc0000022\n",
    };
    // A missing line prints both the expected text and the whole log.
    for (const std::string& line : lines)
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    close(ok.handle);
    close(e.handle);
}

// Links through the exports; the object keeps the target it was opened with.
TEST_F(FileExports, SymbolicLinkExports) {
    // ansi_string builds a guest string header for each name; IoCreateSymbolicLink takes the link
    // name, then the target.
    const uint32_t e_name = kworld::ansi_string("\\??\\E:"), e_target = kworld::ansi_string("\\Device\\Harddisk0\\Partition1");
    ASSERT_EQ(caller_.call("IoCreateSymbolicLink", {e_name, e_target}), 0u);
    // The same name in lower case collides, so link names compare case-insensitively.
    EXPECT_EQ(caller_.call("IoCreateSymbolicLink", {kworld::ansi_string("\\??\\e:"), e_target}), kCollision);
    // A path through the new E: link reaches partition 1 and so lands in saves/E.
    EXPECT_EQ(create("\\??\\E:\\via-link.txt", kGenericWrite, kCreate, 0).status, 0u);
    EXPECT_TRUE(std::filesystem::exists(world_.data("saves/E/via-link.txt")));

    const uint32_t handle_out = kworld::galloc(4);
    ASSERT_EQ(caller_.call("NtOpenSymbolicLinkObject", {handle_out, kworld::object_attributes("\\??\\D:")}), 0u);
    const uint32_t d_link = get_u32(handle_out);
    // An 8-byte string header for the target, a 32-byte buffer for its text, and a word for the
    // reported length.
    const uint32_t target = kworld::galloc(8), buffer = kworld::galloc(32), length = kworld::galloc(4);
    // Fills the buffer with 0x5A so unwritten bytes show, puts maximum in the upper half of the
    // header's first word with Length 0 in the lower half, points the header at the buffer and
    // clears the length slot; query(h, 13) writes 0x000D0000 as that first word.
    auto query = [&](uint32_t handle, uint16_t maximum) {
        std::memset(zr4_mem + buffer, 0x5A, 32);
        put_u32(target, uint32_t(maximum) << 16);
        put_u32(target + 4, buffer);
        put_u32(length, 0);
        return caller_.call("NtQuerySymbolicLinkObject", {handle, target, length});
    };
    // "\Device\CdRom0" is 14 characters; a maximum of 13 fails with kBufferTooSmall, reports the
    // 14 needed and copies nothing.
    EXPECT_EQ(query(d_link, 13), kBufferTooSmall);
    EXPECT_EQ(get_u32(length), 14u);
    EXPECT_EQ(zr4_mem[buffer], 0x5A) << "nothing copied into a string that is too small";
    // A maximum of exactly 14 succeeds: Length becomes 14 and byte 15 is still 0x5A, so no
    // terminator is written.
    ASSERT_EQ(query(d_link, 14), 0u);
    EXPECT_EQ(get_u32(length), 14u);
    EXPECT_EQ(get_u32(target) & 0xFFFF, 14u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(zr4_mem + buffer), 15), "\\Device\\CdRom0\x5A");

    // A handle to E: is taken while the name still exists, then the name is deleted; a second
    // delete finds nothing.
    ASSERT_EQ(caller_.call("NtOpenSymbolicLinkObject", {handle_out, kworld::object_attributes("\\??\\e:")}), 0u);
    const uint32_t e_link = get_u32(handle_out);
    ASSERT_EQ(caller_.call("IoDeleteSymbolicLink", {e_name}), 0u);
    EXPECT_EQ(caller_.call("IoDeleteSymbolicLink", {e_name}), kNameNotFound);
    // The handle still yields its target after the name is gone, because the object keeps the
    // target it was opened with.
    ASSERT_EQ(query(e_link, 64), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(zr4_mem + buffer), get_u32(length)), "\\Device\\Harddisk0\\Partition1");
    // With the name deleted, paths through E: fail with kPathNotFound and opening the link by name
    // fails with kNameNotFound.
    EXPECT_EQ(create("\\??\\E:\\via-link.txt", kGenericRead, kOpen, 0).status, kPathNotFound);
    EXPECT_EQ(caller_.call("NtOpenSymbolicLinkObject", {handle_out, kworld::object_attributes("\\??\\E:")}),
              kNameNotFound);

    const Opened file = create("\\??\\D:\\Media\\readme.txt", kGenericRead, kOpen, 0);
    ASSERT_EQ(file.status, 0u);
    // A file handle given to the link query fails with a status of its own, and the unopened
    // 0x7FF0 with another.
    EXPECT_EQ(query(file.handle, 64), 0xC0000024u);
    EXPECT_EQ(query(0x7FF0, 64), 0xC0000008u);
    for (uint32_t h : {d_link, e_link, file.handle}) EXPECT_EQ(close(h), 0u);
    {
        std::lock_guard<zr4rt::token::RuntimeMutex> lock(fs::file_object_mutex());
        // After the last handles close, no link object remains, including the one whose name was
        // deleted earlier.
        EXPECT_TRUE(fs::link_objects().empty());
    }

    // The guest OBJECT_TYPE of files carries its pool tag.
    uint8_t type[28] = {};
    // kdata_initializer(71) returns a function that is given the buffer, a guest address and the
    // buffer's size; it leaves the first 24 bytes zero and writes the four-byte tag at offset 24.
    auto init = zr4rt::kernel::kdata_initializer(71);
    ASSERT_NE(init, nullptr);
    init(type, 0x80001000u, sizeof type);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(type + 24), 4), "File");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(type), 24), std::string(24, '\0'));
}

// Counts the entries of /proc/self/fd other than . and ..; the listing's own descriptor is counted
// on every call, so differences between two calls are exact.
int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// With guest memory exhausted no object can be made: the open fails with 0xC000009A and leaves neither
// the file it created nor a descriptor behind, and an overwrite that fails so leaves the file's data.
TEST_F(FileExports, FailureAfterTheHostFileLeavesNothing) {
    // keep.sav is written before the child starts, so the child's overwrite attempts have data to
    // lose.
    write_file(world_.data("saves/E/keep.sav"), "precious save data");
    // Exhausting guest memory happens in a child process so the other tests keep their memory.
    const kworld::ChildResult r = kworld::run_in_child([&] {
        // Takes 0x10000-byte blocks until the allocator reports kNoPage; smaller pieces may
        // remain, which is why opens are then tried repeatedly.
        while (kworld::phys().alloc(0x10000, 0, zr4rt::mem::ram_size(), 0x1000) != zr4rt::mem::kNoPage) {
        }
        std::vector<uint32_t> handles;
        const int descriptors = open_descriptors();
        // Successful opens stay open so memory keeps shrinking; the first failure is checked and
        // ends the loop. Each held handle owns one descriptor, so the count must be the start
        // count plus handles.size().
        for (int i = 0; i < 2048; ++i) {
            const std::string name = "f" + std::to_string(i);
            const Opened o = create("\\Device\\Harddisk0\\Partition1\\" + name, kGenericWrite, kCreate, 0);
            if (o.status == 0) {
                handles.push_back(o.handle);
                continue;
            }
            EXPECT_EQ(o.status, kNoResources);
            EXPECT_EQ(o.io.status, kNoResources);
            EXPECT_FALSE(std::filesystem::exists(world_.data("saves/E/" + name)));
            EXPECT_EQ(open_descriptors(), descriptors + int(handles.size()));
            // With memory still exhausted, each overwriting disposition on keep.sav must fail with
            // kNoResources before the host file is emptied.
            for (uint32_t disposition : {kSupersede, kOverwrite, kOverwriteIf}) {
                const Opened w = create("\\Device\\Harddisk0\\Partition1\\keep.sav", kGenericWrite, disposition, 0);
                EXPECT_EQ(w.status, kNoResources) << disposition;
                EXPECT_EQ(read_file(world_.data("saves/E/keep.sav")), "precious save data") << disposition;
            }
            break;
        }
        // If all 2048 opens succeed, memory never ran out and the test proved nothing.
        EXPECT_LT(handles.size(), 2048u) << "guest memory never ran out";
        for (uint32_t h : handles) close(h);
        EXPECT_EQ(open_descriptors(), descriptors);
        // The child's gtest failures become its exit code; the parent expects a normal exit with
        // code 0 and prints the child's output otherwise.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(r.exited && r.code == 0) << r.out << r.err;
}

// An overwrite that cannot empty the file fails, and a failed open leaves the file alone, even one asked
// to go at close: the host's ftruncate is made to fail with EIO in a child process.
TEST_F(FileExports, OverwriteThatCannotEmptyTheFileKeepsIt) {
    write_file(world_.data("saves/E/keep.sav"), "precious save data");
    const kworld::ChildResult r = kworld::run_in_child([&] {
        // Exit code 2 reports that ftruncate could not be made to fail, which the parent sees as a
        // failure.
        if (!zr4test::refuse_syscall(SYS_ftruncate, EIO)) return 2;
        for (uint32_t disposition : {kSupersede, kOverwrite, kOverwriteIf}) {
            // Each disposition is tried with and without delete-on-close: a failed open must
            // neither empty nor delete the file.
            for (uint32_t options : {0u, kDeleteOnClose}) {
                const Opened o = create("\\Device\\Harddisk0\\Partition1\\keep.sav", kGenericWrite | kDelete,
                                        disposition, options);
                EXPECT_EQ(o.status, kAccessDenied) << disposition << " " << options;
                EXPECT_EQ(read_file(world_.data("saves/E/keep.sav")), "precious save data") << disposition << " " << options;
            }
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(r.exited && r.code == 0) << r.out << r.err;
    // The parent checks the file again after the child has exited.
    EXPECT_EQ(read_file(world_.data("saves/E/keep.sav")), "precious save data");
}

// Out of descriptors the runtime cannot read a host folder. A lookup that has to search one for another
// spelling of a name fails with 0xC0000022 instead of taking the name for absent: an OPEN_IF would
// otherwise make a second, empty spelling of the player's folder that every later lookup finds first.
TEST_F(FileExports, UnreadableFolderFailsTheOpenAndMakesNoSecondSpelling) {
    // The host spelling SaveGame/Slot1.sav differs in case from every guest spelling below, so
    // each lookup must list a folder to find the match.
    write_file(world_.data("saves/E/SaveGame/Slot1.sav"), "precious save data");
    const std::string E = "\\Device\\Harddisk0\\Partition1\\";
    const kworld::ChildResult r = kworld::run_in_child([&] {
        struct Case {
            std::string path;
            uint32_t access, disposition, options;
        } cases[] = {
            {E + "SAVEGAME", kGenericRead, kOpenIf, kDirectoryFile},
            {E + "savegame", kGenericRead, kOpen, kDirectoryFile},
            {E + "SAVEGAME\\Slot1.sav", kGenericRead, kOpen, 0},
            {E + "SAVEGAME\\new.sav", kGenericWrite, kCreate, 0},
            {E + "SaveGame\\SLOT1.SAV", kGenericRead, kOpen, 0},
            {E + "SaveGame\\slot1.sav", kGenericWrite, kOpenIf, kDirectoryFile},
        };
        // Exit code 2 reports that listing saves/E still works, which would make the cases below
        // test nothing.
        fsworld::NoFreeDescriptors full;
        if (!full.stops_listing(world_.data("saves/E"))) return 2;
        // Every case fails with kAccessDenied, including the OPEN_IF of SAVEGAME and the CREATE of
        // new.sav, which would otherwise make something.
        for (const Case& c : cases) {
            const Opened o = create(c.path, c.access, c.disposition, c.options);
            EXPECT_EQ(o.status, kAccessDenied) << c.path;
            EXPECT_EQ(o.io.status, kAccessDenied) << c.path;
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(r.exited && r.code == 0) << r.out << r.err;
    // The host must hold exactly the original folder and save: no second SAVEGAME folder and no
    // new.sav.
    std::vector<std::string> on_host;
    for (const auto& e : std::filesystem::recursive_directory_iterator(world_.data("saves/E")))
        on_host.push_back(std::filesystem::relative(e.path(), world_.data("saves/E")).string());
    std::sort(on_host.begin(), on_host.end());
    EXPECT_EQ(on_host, (std::vector<std::string>{"SaveGame", "SaveGame/Slot1.sav"}));
    // Back in the parent, with descriptors free, a different spelling finds the original save.
    const Opened o = create(E + "SAVEGAME\\slot1.sav", kGenericRead, kOpen, 0);
    EXPECT_EQ(o.status, 0u);
    if (o.status == 0) close(o.handle);
}

}  // namespace

namespace {

// Relative opens (the root handle is referenced while file objects are looked up) race with closes that
// delete file objects (the object manager runs the delete procedure under its own lock): the two take
// the same two locks and must not wait on each other.
TEST_F(FileExports, RelativeOpensRaceWithClosesWithoutDeadlock) {
    write_file(world_.data("saves/E/Dir/inner.sav"), "inner");
    // The directory handle is opened before the child starts and is used by the child's relative
    // workers.
    const Opened dir = create("\\Device\\Harddisk0\\Partition1\\Dir", kGenericRead, kOpen, kDirectoryFile);
    ASSERT_EQ(dir.status, 0u);
    const kworld::ChildResult r = kworld::run_in_child([&] {
        alarm(30);  // a deadlock ends the child by SIGALRM
        std::atomic<int> failures{0};
        // Each thread has its own HostCaller and output slots; relative workers root "inner.sav"
        // at the shared directory handle, and the other opens the same file by its full path.
        // Every failed open or close is counted.
        auto worker = [&](bool relative) {
            kworld::HostCaller caller;
            const uint32_t handle_out = kworld::galloc(4), io = kworld::io_status_block();
            const uint32_t oa = relative ? kworld::object_attributes("inner.sav")
                                         : kworld::object_attributes("\\Device\\Harddisk0\\Partition1\\Dir\\inner.sav");
            if (relative) put_u32(oa, dir.handle);
            for (int i = 0; i < 3000; ++i) {
                if (caller.call("NtCreateFile", {handle_out, kGenericRead, oa, io, 0, 0, 0, kOpen, 0}) != 0) {
                    ++failures;
                    continue;
                }
                if (caller.call("NtClose", {get_u32(handle_out)}) != 0) ++failures;
            }
        };
        // Two relative workers and one absolute worker run 3000 open/close rounds each at the same
        // time.
        std::thread a(worker, true), b(worker, false), c(worker, true);
        a.join();
        b.join();
        c.join();
        // The failure count becomes the child's exit code, which the parent expects to be 0.
        return failures.load();
    });
    // A child ended by a signal, such as the alarm after a deadlock, reports exited false with the
    // signal in code.
    EXPECT_TRUE(r.exited) << "ended by signal " << r.code << r.err;
    EXPECT_EQ(r.code, 0);
    // The parent's directory handle is closed last, after the child is done with it.
    EXPECT_EQ(close(dir.handle), 0u);
}

}  // namespace
