// Reads, writes, information classes, listings, volumes and the remaining file exports, called as
// generated code calls them, over a synthetic disc image and the data folder's emulated hard disk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include "fs/file_objects.hpp"
#include "fs_world.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4test/child.hpp"

namespace {

namespace fs = zr4rt::fs;
using fsworld::bytes;
using fsworld::read_file;
using fsworld::write_file;

constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u;
constexpr uint32_t kOpen = 1, kCreate = 2;
constexpr uint32_t kDirectoryFile = 0x1, kDeleteOnClose = 0x1000, kDelete = 0x10000u;
constexpr uint32_t kAccessDenied = 0xC0000022u, kEndOfFile = 0xC0000011u, kAccessViolation = 0xC0000005u,
                   kLengthMismatch = 0xC0000004u, kBufferOverflow = 0x80000005u, kCollision = 0xC0000035u,
                   kPathNotFound = 0xC000003Au, kNameNotFound = 0xC0000034u, kNotEmpty = 0xC0000101u,
                   kCannotDelete = 0xC0000121u, kInvalidClass = 0xC0000003u, kNoMoreFiles = 0x80000006u,
                   kNoSuchFile = 0xC000000Fu, kDiskFull = 0xC000007Fu;
constexpr int64_t kCurrent = -2, kAppend = -1;

const std::string E = "\\Device\\Harddisk0\\Partition1\\";
const std::string D = "\\??\\D:\\";

uint32_t get_u32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, zr4_mem + a, 4);
    return v;
}
uint64_t get_u64(uint32_t a) {
    uint64_t v;
    std::memcpy(&v, zr4_mem + a, 8);
    return v;
}
std::string guest_text(uint32_t a, uint32_t n) { return std::string(reinterpret_cast<const char*>(zr4_mem + a), n); }
uint32_t guest_bytes(const std::string& text) {
    const uint32_t a = kworld::galloc(uint32_t(text.size()) + 1);
    std::memcpy(zr4_mem + a, text.data(), text.size());
    return a;
}

struct Io {
    uint32_t status;
    kworld::IoStatus io;
};

class FileIo : public ::testing::Test {
protected:
    FileIo()
        : world_({{"default.xbe", bytes("xbe")},
                  {"Media/readme.txt", bytes("read me")},
                  {"A/B/C/deep.bin", bytes(std::string(5000, 'd'))}}) {}

    uint32_t open(const std::string& path, uint32_t access = kGenericRead | kGenericWrite, uint32_t disposition = kOpen,
                  uint32_t options = 0, uint32_t* status = nullptr) {
        const uint32_t out = kworld::galloc(4), io = kworld::io_status_block();
        const uint32_t s = caller_.call("NtCreateFile", {out, access, kworld::object_attributes(path), io, 0, 0x80, 0,
                                                          disposition, options});
        if (status != nullptr) *status = s;
        else EXPECT_EQ(s, 0u) << path;
        return s == 0 ? get_u32(out) : 0;
    }
    // A null offset pointer when offset is unset.
    Io rw(const char* name, uint32_t handle, uint32_t buffer, uint32_t length, std::optional<int64_t> offset,
          uint32_t event = 0, uint32_t apc = 0) {
        const uint32_t io = kworld::io_status_block(0xDEAD, 0xBEEF);
        const uint32_t off = offset ? kworld::large_integer(*offset) : 0;
        Io r;
        r.status = caller_.call(name, {handle, event, apc, 0, io, buffer, length, off});
        r.io = kworld::read_io_status(io);
        return r;
    }
    Io write(uint32_t handle, const std::string& text, std::optional<int64_t> offset = std::nullopt) {
        return rw("NtWriteFile", handle, guest_bytes(text), uint32_t(text.size()), offset);
    }
    Io query(uint32_t handle, uint32_t info, uint32_t length, uint32_t cls, const char* name = "NtQueryInformationFile") {
        const uint32_t io = kworld::io_status_block(0xDEAD, 0xBEEF);
        Io r;
        r.status = caller_.call(name, {handle, io, info, length, cls});
        r.io = kworld::read_io_status(io);
        return r;
    }
    uint32_t set_info(uint32_t handle, uint32_t info, uint32_t length, uint32_t cls) {
        const uint32_t io = kworld::io_status_block(0xDEAD, 0xBEEF);
        const uint32_t s = caller_.call("NtSetInformationFile", {handle, io, info, length, cls});
        EXPECT_EQ(kworld::read_io_status(io).status, s);
        return s;
    }
    uint32_t set_u64(uint32_t handle, uint32_t cls, uint64_t value) {
        return set_info(handle, kworld::large_integer(int64_t(value)), 8, cls);
    }
    uint32_t rename(uint32_t handle, const std::string& to, bool replace) {
        const uint32_t rec = kworld::galloc(12);
        zr4_mem[rec] = replace ? 1 : 0;
        const uint32_t name = kworld::ansi_string(to);
        std::memcpy(zr4_mem + rec + 8, zr4_mem + name, 8);
        return set_info(handle, rec, 12, 10);
    }
    uint32_t close(uint32_t handle) { return caller_.call("NtClose", {handle}); }
    uint32_t make_event() {
        const uint32_t out = kworld::galloc(4);
        EXPECT_EQ(caller_.call("NtCreateEvent", {out, 0, 0, 0}), 0u);
        return get_u32(out);
    }
    bool signalled(uint32_t event) {
        return caller_.call("NtWaitForSingleObject", {event, 0, kworld::large_integer(0)}) == 0;
    }

    fsworld::Namespace world_;
    kworld::HostCaller caller_;
};

// Offsets: a null pointer and -2 continue at the position, -1 appends; Length 0 reads nothing.
TEST_F(FileIo, ReadsAndWritesFollowThePosition) {
    const uint32_t h = open(E + "log.txt", kGenericRead | kGenericWrite, kCreate);
    EXPECT_EQ(write(h, "hello").io.information, 5u);
    EXPECT_EQ(write(h, " world", kCurrent).status, 0u);
    EXPECT_EQ(write(h, "!", kAppend).io.information, 1u);
    EXPECT_EQ(read_file(world_.data("saves/E/log.txt")), "hello world!");

    const uint32_t buf = kworld::galloc(64);
    Io r = rw("NtReadFile", h, buf, 5, 0);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(guest_text(buf, 5), "hello");
    r = rw("NtReadFile", h, buf, 6, std::nullopt);
    EXPECT_EQ(r.io.information, 6u);
    EXPECT_EQ(guest_text(buf, 6), " world");
    r = rw("NtReadFile", h, buf, 64, kCurrent);  // a short read is a success
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.io.information, 1u);
    r = rw("NtReadFile", h, buf, 0, 100);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.io.information, 0u);
    r = rw("NtReadFile", h, buf, 4, kCurrent);  // Length 0 moved the position to 100
    EXPECT_EQ(r.status, kEndOfFile);

    // The disc: a 4-deep file read in two pieces, then its end.
    const uint32_t d = open(D + "a\\b\\c\\DEEP.BIN", kGenericRead);
    const uint32_t big = kworld::galloc(8192);
    EXPECT_EQ(rw("NtReadFile", d, big, 4096, std::nullopt).io.information, 4096u);
    r = rw("NtReadFile", d, big, 4096, kCurrent);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.io.information, 904u);
    r = rw("NtReadFile", d, big, 4096, std::nullopt);
    EXPECT_EQ(r.status, kEndOfFile);
    EXPECT_EQ(r.io.information, 0u);
    EXPECT_EQ(rw("NtReadFile", d, big, 0, 9999).status, 0u);
    close(h);
    close(d);
}

// Every read and write completes before its export returns, so no I/O is ever pending on a file object: a
// wait on a file handle (code that waits on the handle of an overlapped read given no event) ends at once.
TEST_F(FileIo, AWaitOnAFileHandleEndsAtOnce) {
    for (const uint32_t h : {open(E + "wait.txt", kGenericRead | kGenericWrite, kCreate),
                             open(D + "media\\readme.txt", kGenericRead), open(D + "A", kGenericRead, kOpen, kDirectoryFile)}) {
        ASSERT_NE(h, 0u);
        EXPECT_TRUE(signalled(h)) << std::hex << h;
        const uint32_t buf = kworld::galloc(16);
        rw("NtReadFile", h, buf, 4, 0);
        EXPECT_TRUE(signalled(h)) << std::hex << h;
        close(h);
    }
}

// Failed writes: the status block and the event, never an APC (this host caller is no guest thread, so
// a queued APC would stop the run). Spans past 4 GiB are refused before any host call.
TEST_F(FileIo, RefusedWritesSignalTheEventAndWriteNothing) {
    write_file(world_.data("saves/part2/ro.bin"), "ro");
    const uint32_t disc_file = open(D + "Media\\readme.txt", kGenericRead);
    const uint32_t p2 = open("\\Device\\Harddisk0\\Partition2\\ro.bin", kGenericRead);
    const uint32_t dir = open(E, kGenericRead, kOpen, kDirectoryFile);
    const uint32_t h = open(E + "f.bin", kGenericRead | kGenericWrite, kCreate);
    write_file(world_.data("saves/E/kept.bin"), "kept");
    const uint32_t read_only = open(E + "kept.bin", kGenericRead);  // no write access: a host descriptor for reading
    const uint32_t near_top = 0xFFFFF000u;  // guest memory up there, but the span runs past 4 GiB
    struct Case {
        const char* name;
        uint32_t handle, buffer, length, status;
    } cases[] = {
        {"NtWriteFile", disc_file, kworld::galloc(4), 4, kAccessDenied},
        {"NtWriteFile", p2, kworld::galloc(4), 4, kAccessDenied},
        {"NtWriteFile", read_only, kworld::galloc(4), 4, kAccessDenied},
        {"NtWriteFile", dir, kworld::galloc(4), 4, 0xC0000010u},
        {"NtReadFile", dir, kworld::galloc(4), 4, 0xC0000010u},
        {"NtWriteFile", h, near_top, 0x2000, kAccessViolation},
        {"NtReadFile", h, near_top, 0x2000, kAccessViolation},
        {"NtWriteFile", h, 0x7FFFF000u, 0x90000000u, kAccessViolation},
        {"NtWriteFile", 0x7777, kworld::galloc(4), 4, kworld::kInvalidHandle},
    };
    for (const Case& c : cases) {
        const uint32_t event = make_event();
        const Io r = rw(c.name, c.handle, c.buffer, c.length, 0, event, 0x40000);
        EXPECT_EQ(r.status, c.status) << c.name << " " << c.handle;
        EXPECT_EQ(r.io.status, c.status);
        EXPECT_EQ(r.io.information, 0u);
        EXPECT_TRUE(signalled(event));
        close(event);
    }
    EXPECT_EQ(std::filesystem::file_size(world_.data("saves/E/f.bin")), 0u);
    EXPECT_EQ(read_file(world_.data("saves/part2/ro.bin")), "ro");
    // Nothing to write is still a write: refused without write access, and the position stays.
    const Io empty = rw("NtWriteFile", read_only, kworld::galloc(4), 0, 3);
    EXPECT_EQ(empty.status, kAccessDenied);
    EXPECT_EQ(empty.io.status, kAccessDenied);
    const uint32_t position = kworld::galloc(8);
    EXPECT_EQ(query(read_only, position, 8, 14).status, 0u);
    EXPECT_EQ(get_u64(position), 0u);
    EXPECT_EQ(read_file(world_.data("saves/E/kept.bin")), "kept");
    for (uint32_t x : {disc_file, p2, dir, h, read_only}) close(x);
}

// ---- A disc read at the end of its file: status block, event and the APC on the alertable thread ----
enum : uint32_t { kApHandle = 0, kApIo = 4, kApBuf = 12, kApRead = 44, kApWait = 48, kApCtx = 52, kApIoArg = 56,
                  kApThird = 60, kApCalls = 64, kApIoSeen = 68, kApPath = 72, kApEvent = 80, kApEventState = 84 };

void f_00040000(GuestContext* ctx) {  // APC routine: stdcall (ApcContext, IoStatusBlock, 0)
    const uint32_t block = kworld::stack_arg(ctx, 0);
    M32(block + kApCtx) = block;
    M32(block + kApIoArg) = kworld::stack_arg(ctx, 1);
    M32(block + kApThird) = kworld::stack_arg(ctx, 2);
    M32(block + kApIoSeen) = M32(kworld::stack_arg(ctx, 1));
    M32(block + kApCalls) += 1;
    kworld::guest_ret(ctx, 12);
}
void f_00040100(GuestContext* ctx) {
    const uint32_t block = kworld::stack_arg(ctx, 0);
    kworld::kcall(ctx, "NtCreateFile", {block + kApHandle, kGenericRead, M32(block + kApPath), block + kApIo, 0, 0x80,
                                        0, kOpen, 0});
    kworld::kcall(ctx, "NtCreateEvent", {block + kApEvent, 0, 0, 0});
    const uint32_t offset = block + kApBuf + 24;
    M32(offset) = 7;  // the file holds 7 bytes
    M32(block + kApRead) = kworld::kcall(ctx, "NtReadFile", {M32(block + kApHandle), M32(block + kApEvent), 0x40000,
                                                            block, block + kApIo, block + kApBuf, 8, offset});
    M32(block + kApEventState) = kworld::kcall(ctx, "NtWaitForSingleObject", {M32(block + kApEvent), 0, block + 88});
    M32(block + 96) = uint32_t(-1000000);  // a relative 100 ms wait, alertable
    M32(block + 100) = 0xFFFFFFFFu;
    M32(block + kApWait) = kworld::kcall(ctx, "KeDelayExecutionThread", {1, 1, block + 96});
    kworld::kcall(ctx, "NtClose", {M32(block + kApHandle)});
    kworld::guest_ret(ctx, 4);
}
const kworld::GuestFunction r40000(0x40000, f_00040000), r40100(0x40100, f_00040100);

TEST_F(FileIo, DiscEndOfFileRunsTheApcOnTheAlertableThread) {
    const uint32_t block = kworld::galloc(128);
    M32(block + kApPath) = kworld::object_attributes(D + "Media\\readme.txt");
    auto* t = kworld::start_guest(0x40100, block);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(kworld::join_guest(t));
    EXPECT_EQ(M32(block + kApRead), kEndOfFile);
    EXPECT_EQ(M32(block + kApEventState), 0u);
    EXPECT_EQ(M32(block + kApWait), kworld::kUserApc);
    EXPECT_EQ(M32(block + kApCalls), 1u);
    EXPECT_EQ(M32(block + kApCtx), block);
    EXPECT_EQ(M32(block + kApIoArg), block + kApIo);
    EXPECT_EQ(M32(block + kApThird), 0u);
    EXPECT_EQ(M32(block + kApIoSeen), kEndOfFile);
}

// The information classes over a partition-1 file, a disc file and their folders.
TEST_F(FileIo, QueryInformationClasses) {
    const uint32_t h = open(E + "one.bin", kGenericRead | kGenericWrite, kCreate);
    write(h, "x");
    const uint32_t d = open(D + "Media\\readme.txt", kGenericRead);
    const uint32_t info = kworld::galloc(128);
    struct Case {
        uint32_t handle, cls, length, status, information;
        uint32_t offset;
        uint64_t value;  // u64 (or u32 for 4-byte fields) at offset
    } cases[] = {
        {h, 5, 24, 0, 24, 0, 16384},          // allocation by device
        {h, 5, 24, 0, 24, 8, 1},
        {d, 5, 24, 0, 24, 0, 2048},
        {d, 5, 24, 0, 24, 8, 7},
        {h, 5, 23, kLengthMismatch, 0, 0, 0},
        {h, 34, 56, 0, 56, 32, 16384},
        {h, 34, 56, 0, 56, 40, 1},
        {d, 34, 56, 0, 56, 48, 0x81},         // a disc file reads as read-only
        {h, 4, 40, 0, 40, 32, 0x80},
        {h, 8, 4, 0, 4, 0, kGenericRead | kGenericWrite},
        {h, 14, 8, 0, 8, 0, 1},
        {h, 7, 4, 0, 4, 0, 0},
        {h, 99, 64, kInvalidClass, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::memset(zr4_mem + info, 0xCC, 128);
        const Io r = query(c.handle, info, c.length, c.cls);
        EXPECT_EQ(r.status, c.status) << "class " << c.cls;
        EXPECT_EQ(r.io.status, c.status);
        EXPECT_EQ(r.io.information, c.information);
        if (c.status == 0) {
            const uint64_t got = c.cls == 8 || c.cls == 7 || (c.cls == 34 && c.offset == 48) || (c.cls == 4 && c.offset == 32)
                                     ? get_u32(info + c.offset) : get_u64(info + c.offset);
            EXPECT_EQ(got, c.value) << "class " << c.cls << " +" << c.offset;
        }
    }
    // Class 9: '\' and the components; Length 5 writes one name byte and reports the whole length.
    Io r = query(h, info, 64, 9);
    EXPECT_EQ(r.io.information, 4u + 8u);
    EXPECT_EQ(guest_text(info, 12), std::string("\x08\0\0\0\\one.bin", 12));
    std::memset(zr4_mem + info, 0xCC, 16);
    r = query(h, info, 5, 9);
    EXPECT_EQ(r.status, kBufferOverflow);
    EXPECT_EQ(r.io.information, 5u);
    EXPECT_EQ(get_u32(info), 8u);
    EXPECT_EQ(zr4_mem[info + 4], '\\');
    EXPECT_EQ(zr4_mem[info + 5], 0xCC);
    // A record that runs past 4 GiB.
    EXPECT_EQ(query(h, 0xFFFFFFF0u, 56, 34).status, kAccessViolation);
    close(h);
    close(d);
}

TEST_F(FileIo, SetInformationSizesRenamesAndDeletes) {
    const uint32_t h = open(E + "a.bin", kGenericRead | kGenericWrite, kCreate);
    write(h, "12345678");
    const std::string a = world_.data("saves/E/a.bin");
    EXPECT_EQ(set_u64(h, 19, 100), 0u);  // allocation above the size: nothing changes
    EXPECT_EQ(std::filesystem::file_size(a), 8u);
    EXPECT_EQ(set_u64(h, 19, 3), 0u);
    EXPECT_EQ(std::filesystem::file_size(a), 3u);
    EXPECT_EQ(set_u64(h, 20, 20000), 0u);
    EXPECT_EQ(std::filesystem::file_size(a), 20000u);
    EXPECT_EQ(set_info(h, kworld::large_integer(1), 7, 20), kLengthMismatch);
    EXPECT_EQ(set_u64(h, 14, 2), 0u);
    const uint32_t buf = kworld::galloc(4);
    rw("NtReadFile", h, buf, 1, std::nullopt);
    EXPECT_EQ(zr4_mem[buf], '3');

    // The last-write time moves the host file's time; one from before 1601 (the most negative the guest can
    // give) lands before 1970, not wrapped into the far future.
    const uint32_t basic = kworld::galloc(40);
    std::memset(zr4_mem + basic, 0, 40);
    struct LastWrite {
        int64_t guest;
        bool before_1970;
    };
    for (const LastWrite& t : {LastWrite{116444736000000000ll + 10000000ll * 978307200ll, false},
                               LastWrite{std::numeric_limits<int64_t>::min(), true},
                               LastWrite{std::numeric_limits<int64_t>::max(), false}}) {
        std::memcpy(zr4_mem + basic + 16, &t.guest, 8);
        EXPECT_EQ(set_info(h, basic, 40, 4), 0u);
        struct stat st {};
        ASSERT_EQ(::stat(a.c_str(), &st), 0);
        if (t.before_1970) {
            EXPECT_LT(st.st_mtim.tv_sec, 0) << t.guest;
        } else {
            EXPECT_GE(st.st_mtim.tv_sec, 978307200) << t.guest;  // 2001-01-01 or later
        }
    }

    // Renames.
    write_file(world_.data("saves/E/b.bin"), "b");
    write_file(world_.data("saves/part3/x"), "");
    EXPECT_EQ(rename(h, "\\Device\\Harddisk0\\Partition3\\a.bin", false), kAccessDenied);
    EXPECT_EQ(rename(h, D + "a.bin", true), kAccessDenied);
    EXPECT_EQ(rename(h, E + "B.BIN", false), kCollision);
    EXPECT_EQ(rename(h, E + "no\\dir\\a.bin", false), kPathNotFound);
    EXPECT_EQ(rename(h, E, true), kAccessDenied);  // onto the partition's root
    EXPECT_EQ(rename(h, E + "b.bin", true), 0u);
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_EQ(std::filesystem::file_size(world_.data("saves/E/b.bin")), 20000u);
    const uint32_t info = kworld::galloc(64);
    query(h, info, 64, 9);
    EXPECT_EQ(guest_text(info + 4, get_u32(info)), "\\b.bin");
    write(h, "Z", 0);  // the descriptor follows the file
    EXPECT_EQ(read_file(world_.data("saves/E/b.bin"))[0], 'Z');

    // Disposition: a non-empty folder refuses; a file goes at close; clearing is allowed.
    std::filesystem::create_directories(world_.data("saves/E/full/sub"));
    const uint32_t full = open(E + "full", kGenericRead, kOpen, kDirectoryFile);
    const uint32_t yes = kworld::galloc(1), no = kworld::galloc(1);
    zr4_mem[yes] = 1;
    EXPECT_EQ(set_info(full, yes, 1, 13), kNotEmpty);
    query(full, info, 24, 5);
    EXPECT_EQ(zr4_mem[info + 20], 0);  // DeletePending
    EXPECT_EQ(zr4_mem[info + 21], 1);  // Directory
    close(full);
    EXPECT_TRUE(std::filesystem::exists(world_.data("saves/E/full/sub")));
    EXPECT_EQ(set_info(h, yes, 1, 13), 0u);
    EXPECT_EQ(set_info(h, no, 1, 13), 0u);
    EXPECT_EQ(set_info(h, yes, 1, 13), 0u);
    close(h);
    EXPECT_FALSE(std::filesystem::exists(world_.data("saves/E/b.bin")));

    const uint32_t d = open(D + "Media\\readme.txt", kGenericRead);
    EXPECT_EQ(set_info(d, yes, 1, 13), kCannotDelete);
    EXPECT_EQ(set_u64(d, 20, 0), kAccessDenied);
    EXPECT_EQ(set_info(d, kworld::galloc(4), 4, 99), kInvalidClass);
    close(d);
}

// Renames and delete-on-close act on the file each handle holds, not on whatever now bears its old name:
// a save written to a temporary name and renamed over the old one survives the old one's delete-on-close,
// a second handle on a renamed file follows it, and so does an open file inside a renamed folder.
TEST_F(FileIo, RenamesAndDeletesFollowTheFileNotItsOldName) {
    const uint32_t yes = kworld::galloc(1);
    zr4_mem[yes] = 1;
    auto saved = [&](const std::string& name) { return world_.data("saves/E/" + name); };

    write_file(saved("save.dat"), "old save");
    const uint32_t old_save = open(E + "save.dat", kGenericRead | kDelete, kOpen, kDeleteOnClose);
    const uint32_t tmp = open(E + "save.tmp", kGenericWrite | kDelete, kCreate);
    write(tmp, "new save");
    EXPECT_EQ(rename(tmp, E + "save.dat", true), 0u);
    close(tmp);
    close(old_save);
    EXPECT_EQ(read_file(saved("save.dat")), "new save");

    const uint32_t h1 = open(E + "save.dat", kGenericRead | kDelete), h2 = open(E + "save.dat", kGenericRead | kDelete);
    EXPECT_EQ(rename(h1, E + "save.bak", false), 0u);
    const uint32_t fresh = open(E + "save.dat", kGenericWrite, kCreate);
    write(fresh, "newest");
    close(fresh);
    EXPECT_EQ(set_info(h2, yes, 1, 13), 0u);  // the backup: the file h2 holds
    close(h2);
    close(h1);
    EXPECT_FALSE(std::filesystem::exists(saved("save.bak")));
    EXPECT_EQ(read_file(saved("save.dat")), "newest");

    write_file(saved("slot1/data.bin"), "slot data");
    const uint32_t dir = open(E + "slot1", kGenericRead | kDelete, kOpen, kDirectoryFile);
    const uint32_t child = open(E + "slot1\\data.bin", kGenericRead | kGenericWrite | kDelete);
    EXPECT_EQ(rename(dir, E + "slot2", false), 0u);
    write_file(saved("slot1/data.bin"), "fresh");
    EXPECT_EQ(rename(child, E + "slot2\\moved.bin", false), 0u);
    const uint32_t info = kworld::galloc(64);
    query(child, info, 64, 9);
    EXPECT_EQ(guest_text(info + 4, get_u32(info)), "\\slot2\\moved.bin");
    close(child);
    close(dir);
    EXPECT_EQ(read_file(saved("slot2/moved.bin")), "slot data");
    EXPECT_EQ(read_file(saved("slot1/data.bin")), "fresh");
    // A new spelling of a file's own name is a rename, not a collision.
    const uint32_t spelled = open(E + "save.dat", kGenericRead | kDelete);
    EXPECT_EQ(rename(spelled, E + "SAVE.DAT", false), 0u);
    close(spelled);
    EXPECT_EQ(read_file(saved("SAVE.DAT")), "newest");
    EXPECT_FALSE(std::filesystem::exists(saved("save.dat")));
}

// A handle whose file lost its name (another file was renamed over it, or it was deleted by name and a
// new one made there) no longer owns that name: renaming it or setting its times leaves the file that now
// bears the name alone.
TEST_F(FileIo, HandlesWhoseFileLostItsNameLeaveTheNewFileAlone) {
    auto saved = [&](const std::string& name) { return world_.data("saves/E/" + name); };
    enum Replace { kRenamedOver, kDeletedAndMadeAnew };
    for (const Replace how : {kRenamedOver, kDeletedAndMadeAnew}) {
        SCOPED_TRACE(how == kRenamedOver ? "renamed over" : "deleted and made anew");
        write_file(saved("save.dat"), "old save");
        const uint32_t stale = open(E + "save.dat", kGenericRead | kGenericWrite | kDelete);
        if (how == kRenamedOver) {
            const uint32_t tmp = open(E + "save.tmp", kGenericWrite | kDelete, kCreate);
            write(tmp, "new save");
            EXPECT_EQ(rename(tmp, E + "save.dat", true), 0u);
            close(tmp);
        } else {
            EXPECT_EQ(caller_.call("NtDeleteFile", {kworld::object_attributes(E + "save.dat")}), 0u);
            const uint32_t fresh = open(E + "save.dat", kGenericWrite, kCreate);
            write(fresh, "new save");
            close(fresh);
        }
        struct stat before {};
        ASSERT_EQ(::stat(saved("save.dat").c_str(), &before), 0);
        const uint32_t basic = kworld::galloc(40);
        std::memset(zr4_mem + basic, 0, 40);
        const int64_t day_two = 116444736000000000ll + 10000000ll * 86400;  // 1970-01-02
        std::memcpy(zr4_mem + basic + 16, &day_two, 8);
        EXPECT_EQ(set_info(stale, basic, 40, 4), 0u);
        struct stat after {};
        ASSERT_EQ(::stat(saved("save.dat").c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(rename(stale, E + "save.bak", false), kAccessDenied);
        close(stale);
        EXPECT_EQ(read_file(saved("save.dat")), "new save");
        EXPECT_FALSE(std::filesystem::exists(saved("save.bak")));
        std::filesystem::remove(saved("save.dat"));
    }
}

// The same for a folder, which a handle holds no descriptor of: a folder removed by name and made anew
// is another folder, though the host may give it the removed one's inode number. Several rounds, as
// the host reuses a number only now and then.
TEST_F(FileIo, FolderHandlesWhoseFolderLostItsNameLeaveTheNewFolderAlone) {
    const std::string slot = world_.data("saves/E/slot");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const uint32_t stale = open(E + "slot", kDelete, 3 /* FILE_OPEN_IF */, kDirectoryFile | kDeleteOnClose);
        ASSERT_NE(stale, 0u);
        ASSERT_EQ(caller_.call("NtDeleteFile", {kworld::object_attributes(E + "slot")}), 0u);
        close(open(E + "slot", kDelete, kCreate, kDirectoryFile));
        EXPECT_EQ(rename(stale, E + "moved", false), kAccessDenied);
        close(stale);
        ASSERT_TRUE(std::filesystem::is_directory(slot));
        EXPECT_FALSE(std::filesystem::exists(world_.data("saves/E/moved")));
        std::filesystem::remove(slot);
    }
}

// The device roots stay fixed: the raw partition image and the partitions' folders are never deleted,
// renamed or resized, whatever the guest asks.
TEST_F(FileIo, DeviceRootsRefuseDeletesRenamesAndResizes) {
    const std::string image = world_.data("saves/partition0.img");
    const uint64_t image_size = std::filesystem::file_size(image);
    const uint32_t p0 = open("\\Device\\Harddisk0\\Partition0", kGenericRead | kGenericWrite);
    const uint32_t p1 = open("\\Device\\Harddisk0\\Partition1", kGenericRead, kOpen, kDirectoryFile);
    const uint32_t yes = kworld::galloc(1);
    zr4_mem[yes] = 1;
    for (uint32_t root : {p0, p1}) {
        EXPECT_EQ(set_info(root, yes, 1, 13), kCannotDelete);
        EXPECT_EQ(rename(root, E + "moved", true), kAccessDenied);
    }
    EXPECT_EQ(set_u64(p0, 20, 4096), kAccessDenied);
    EXPECT_EQ(set_u64(p0, 19, 4096), kAccessDenied);
    const uint32_t info = kworld::galloc(64);
    EXPECT_EQ(query(p0, info, 64, 5).status, 0u);
    EXPECT_EQ(get_u64(info + 8), image_size);
    close(p0);
    close(p1);
    for (const std::string& path : {std::string("\\Device\\Harddisk0\\Partition0"), E, std::string("\\??\\D:\\")})
        EXPECT_EQ(caller_.call("NtDeleteFile", {kworld::object_attributes(path)}), kCannotDelete) << path;
    EXPECT_EQ(std::filesystem::file_size(image), image_size);
    EXPECT_TRUE(std::filesystem::is_directory(world_.data("saves/E")));
}

TEST_F(FileIo, PathExportsDeleteAndAttributes) {
    std::filesystem::create_directories(world_.data("saves/E/dir/sub"));
    std::filesystem::create_directories(world_.data("saves/E/empty"));
    write_file(world_.data("saves/E/file.txt"), "abc");
    struct Case {
        std::string path;
        uint32_t status;
    } deletes[] = {
        {E + "dir", kNotEmpty},
        {E + "EMPTY", 0},
        {E + "file.txt", 0},
        {E + "file.txt", kNameNotFound},
        {E + "nodir\\x", kPathNotFound},
        {D + "Media\\readme.txt", kCannotDelete},
    };
    const uint32_t info = kworld::galloc(56);
    EXPECT_EQ(caller_.call("NtQueryFullAttributesFile", {kworld::object_attributes(E + "file.txt"), info}), 0u);
    EXPECT_EQ(get_u64(info + 32), 16384u);
    EXPECT_EQ(get_u64(info + 40), 3u);
    EXPECT_EQ(get_u32(info + 48), 0x80u);
    EXPECT_EQ(caller_.call("NtQueryFullAttributesFile", {kworld::object_attributes(D + "Media"), info}), 0u);
    EXPECT_EQ(get_u32(info + 48), 0x11u);
    EXPECT_EQ(get_u64(info), fs::kDiscFileTime);
    EXPECT_EQ(caller_.call("NtQueryFullAttributesFile", {kworld::object_attributes(D + "Media\\no"), info}), kNameNotFound);
    for (const Case& c : deletes) {
        EXPECT_EQ(caller_.call("NtDeleteFile", {kworld::object_attributes(c.path)}), c.status) << c.path;
    }
    EXPECT_TRUE(std::filesystem::exists(world_.data("saves/E/dir/sub")));
    EXPECT_FALSE(std::filesystem::exists(world_.data("saves/E/empty")));
    EXPECT_FALSE(std::filesystem::exists(world_.data("saves/E/file.txt")));
}

TEST(Wildcard, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"", "anything", true},       {"*", "noext", true},        {"*.*", "noext", true},
        {"*.ini", "User.INI", true},  {"*.ini", "a.ini.bak", false}, {"*.ini", ".ini", true},
        {"*.ini", "ini", false},      {"a?c", "abc", true},        {"a?c", "ac", false},
        {"a?c", "abbc", false},       {"a*c", "abbbc", true},      {"a*c", "abcd", false},
        {"*b*", "abc", true},         {"**", "", true},            {"x", "", false},
        {"*", "", true},              {"A*", "a*", true},          {"<.ini", "a.ini", false},
        {"SAVE??.DAT", "save01.dat", true}, {"SAVE??.DAT", "save1.dat", false}, {"*a", "banana", true},
    };
    for (const Case& c : cases) EXPECT_EQ(fs::wildcard_match(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

class Listing : public FileIo {
protected:
    struct Entry {
        uint32_t status, information, index;
        std::string name;
        uint64_t size, alloc;
        uint32_t attributes;
    };
    Entry next(uint32_t dir, const char* mask, bool restart = false, uint32_t length = 320) {
        const uint32_t info = kworld::galloc(320), io = kworld::io_status_block(0xDEAD, 0xBEEF);
        std::memset(zr4_mem + info, 0xCC, 320);
        const uint32_t m = mask != nullptr ? kworld::ansi_string(mask) : 0;
        Entry e{};
        e.status = caller_.call("NtQueryDirectoryFile", {dir, 0, 0, 0, io, info, length, 1, m, restart ? 1u : 0u});
        e.information = kworld::read_io_status(io).information;
        EXPECT_EQ(kworld::read_io_status(io).status, e.status);
        if (e.status == 0 || e.status == kBufferOverflow) {
            e.index = get_u32(info + 4);
            e.size = get_u64(info + 40);
            e.alloc = get_u64(info + 48);
            e.attributes = get_u32(info + 56);
            if (e.status == 0) e.name = guest_text(info + 64, get_u32(info + 60));
        }
        return e;
    }
    std::vector<std::string> names(uint32_t dir, const char* mask) {
        std::vector<std::string> out;
        Entry e = next(dir, mask, true);
        while (e.status == 0) {
            out.push_back(e.name);
            e = next(dir, nullptr);
        }
        EXPECT_EQ(e.status, out.empty() ? kNoSuchFile : kNoMoreFiles);
        return out;
    }
};

TEST_F(Listing, OneEntryPerCallWithTheMask) {
    write_file(world_.data("saves/E/save/b.TXT"), "bb");
    write_file(world_.data("saves/E/save/a.txt"), "a");
    write_file(world_.data("saves/E/save/c.dat"), "");
    write_file(world_.data("saves/E/save/readme"), "");
    std::filesystem::create_directories(world_.data("saves/E/save/Zdir"));
    const uint32_t dir = open(E + "save", kGenericRead, kOpen, kDirectoryFile);
    Entry e = next(dir, nullptr);  // the first listing without a mask is "*"
    EXPECT_EQ(e.status, 0u);
    EXPECT_EQ(e.name, "a.txt");
    EXPECT_EQ(e.index, 0u);
    EXPECT_EQ(e.alloc, 16384u);
    EXPECT_EQ(e.information, 64u + 5u);
    e = next(dir, "*.nothing");  // a mask without a restart is ignored while the listing runs
    EXPECT_EQ(e.name, "b.TXT");
    EXPECT_EQ(e.size, 2u);
    EXPECT_EQ(names(dir, "*.TXT"), (std::vector<std::string>{"a.txt", "b.TXT"}));
    // A restart without a mask keeps the last one.
    EXPECT_EQ(next(dir, nullptr, true).name, "a.txt");
    EXPECT_EQ(next(dir, nullptr).name, "b.TXT");
    EXPECT_EQ(next(dir, nullptr).status, kNoMoreFiles);
    EXPECT_EQ(names(dir, "*"), (std::vector<std::string>{"a.txt", "b.TXT", "c.dat", "readme", "Zdir"}));
    EXPECT_EQ(names(dir, "?.dat"), (std::vector<std::string>{"c.dat"}));
    EXPECT_TRUE(names(dir, "x*").empty());
    // Length 64 holds no name: the same entry comes again with room for it.
    e = next(dir, "*", true, 64);
    EXPECT_EQ(e.status, kBufferOverflow);
    EXPECT_EQ(e.information, 64u);
    EXPECT_EQ(e.index, 0u);
    EXPECT_EQ(next(dir, nullptr).name, "a.txt");
    EXPECT_EQ(next(dir, nullptr, false, 63).status, kLengthMismatch);
    // The disc: the same record with its sector rounding and read-only attributes.
    const uint32_t media = open(D + "media", kGenericRead, kOpen, kDirectoryFile);
    e = next(media, nullptr);
    EXPECT_EQ(e.name, "readme.txt");
    EXPECT_EQ(e.alloc, 2048u);
    EXPECT_EQ(e.attributes, 0x81u);
    const uint32_t file = open(D + "Media\\readme.txt", kGenericRead);
    EXPECT_EQ(next(file, nullptr).status, 0xC000000Du);
    for (uint32_t h : {dir, media, file}) close(h);
}

// A folder that cannot be read (here for want of descriptors) is an error, never an empty folder: the
// game would take the player's saves for gone. Once it can be read again the same handles list it. A disc
// folder still lists the disc's entries: what its override folder holds cannot be opened meanwhile.
TEST_F(Listing, UnreadableFolderIsAnErrorNotAnEmptyOne) {
    write_file(world_.data("saves/E/Saves/a.sav"), "a");
    write_file(world_.data("override/Media/extra.txt"), "x");
    const uint32_t handles[] = {open(E + "Saves", kGenericRead, kOpen, kDirectoryFile),
                                open(E + "SAVES", kGenericRead, kOpen, kDirectoryFile),
                                open(D + "Media", kGenericRead, kOpen, kDirectoryFile)};
    const kworld::ChildResult r = kworld::run_in_child([&] {
        {
            fsworld::NoFreeDescriptors full;
            if (!full.stops_listing(world_.data("saves/E"))) return 2;
            EXPECT_EQ(next(handles[0], nullptr).status, kAccessDenied);
            EXPECT_EQ(next(handles[1], nullptr).status, kAccessDenied);
            EXPECT_EQ(next(handles[2], nullptr).status, 0u);
        }
        EXPECT_EQ(names(handles[0], "*"), (std::vector<std::string>{"a.sav"}));
        EXPECT_EQ(names(handles[1], "*"), (std::vector<std::string>{"a.sav"}));
        EXPECT_EQ(names(handles[2], "*"), (std::vector<std::string>{"extra.txt", "readme.txt"}));
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(r.exited && r.code == 0) << r.out << r.err;
    for (uint32_t h : handles) close(h);
}

// A folder handle whose folder was removed and whose name now holds a file lists nothing: no such folder is
// no unreadable one. Its delete disposition is then allowed, and the file that bears the name stays.
TEST_F(Listing, FolderWhoseNameNowHoldsAFileListsNothing) {
    write_file(world_.data("saves/E/Slot/a.sav"), "a");
    const uint32_t dir = open(E + "Slot", kGenericRead | kDelete, kOpen, kDirectoryFile);
    std::filesystem::remove_all(world_.data("saves/E/Slot"));
    write_file(world_.data("saves/E/Slot"), "a file now");
    EXPECT_EQ(next(dir, nullptr).status, kNoSuchFile);
    const uint32_t yes = kworld::galloc(1);
    zr4_mem[yes] = 1;
    EXPECT_EQ(set_info(dir, yes, 1, 13), 0u);
    close(dir);
    EXPECT_EQ(read_file(world_.data("saves/E/Slot")), "a file now");
}

// An entry that goes away between the folder's read and its own look-up (here a link to nothing, which
// can never be looked at) is left out of the listing; it is no failure to read the folder.
TEST_F(Listing, EntryThatCannotBeLookedAtIsLeftOutNotAFailedRead) {
    std::filesystem::create_directories(world_.data("saves/E/Links"));
    ASSERT_EQ(::symlink("nowhere", world_.data("saves/E/Links/gone").c_str()), 0);
    const uint32_t only_gone = open(E + "Links", kGenericRead, kOpen, kDirectoryFile);
    EXPECT_EQ(next(only_gone, nullptr).status, kNoSuchFile);
    close(only_gone);
    write_file(world_.data("saves/E/Links/a.sav"), "a");
    const uint32_t with_file = open(E + "Links", kGenericRead, kOpen, kDirectoryFile);
    EXPECT_EQ(names(with_file, "*"), (std::vector<std::string>{"a.sav"}));
    close(with_file);
}

// Delete disposition on a folder it cannot list: the folder may hold the player's files, so the delete the
// close would try cannot be promised.
TEST_F(FileIo, DeleteDispositionOnAnUnreadableFolderIsRefused) {
    write_file(world_.data("saves/E/Saves/a.sav"), "a");
    std::filesystem::create_directories(world_.data("saves/E/Empty"));
    const uint32_t handles[] = {open(E + "Saves", kGenericRead | kDelete, kOpen, kDirectoryFile),
                                open(E + "Empty", kGenericRead | kDelete, kOpen, kDirectoryFile)};
    const uint32_t yes = guest_bytes(std::string(1, '\1')), info = kworld::galloc(24);
    const kworld::ChildResult r = kworld::run_in_child([&] {
        {
            fsworld::NoFreeDescriptors full;
            if (!full.stops_listing(world_.data("saves/E/Saves"))) return 2;
            for (uint32_t h : handles) {
                EXPECT_EQ(set_info(h, yes, 1, 13), kAccessDenied) << h;
                EXPECT_EQ(query(h, info, 24, 5).status, 0u);
                EXPECT_EQ(zr4_mem[info + 20], 0) << "delete pending on " << h;
            }
        }
        // Listed again, each folder gets its own answer.
        EXPECT_EQ(set_info(handles[0], yes, 1, 13), kNotEmpty);
        EXPECT_EQ(set_info(handles[1], yes, 1, 13), 0u);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(r.exited && r.code == 0) << r.out << r.err;
    for (uint32_t h : handles) close(h);
    EXPECT_TRUE(std::filesystem::exists(world_.data("saves/E/Saves/a.sav")));
    EXPECT_TRUE(std::filesystem::exists(world_.data("saves/E/Empty")));
}

// A query that needs the entry of a handle without a descriptor (a folder reached in another spelling)
// fails when the lookup cannot read a folder, rather than reporting size 0 and no attributes. A disc file
// still answers from the disc: an override folder that cannot be read holds nothing that could replace it.
TEST_F(FileIo, QueryOfAnEntryThatCannotBeLookedUpFails) {
    write_file(world_.data("saves/E/Saves/a.sav"), "a");
    const uint32_t disc_file = open(D + "Media\\readme.txt", kGenericRead);
    const uint32_t folder = open(E + "SAVES", kGenericRead, kOpen, kDirectoryFile);
    const uint32_t info = kworld::galloc(64);
    struct Case {
        uint32_t handle, cls, length, status;
    } cases[] = {
        {disc_file, 5, 24, 0},          {disc_file, 34, 56, 0},          {disc_file, 4, 40, 0},
        {folder, 4, 40, kAccessDenied},    {folder, 34, 56, kAccessDenied},
        {disc_file, 14, 8, 0},  // the position needs no lookup
        {folder, 9, 64, 0},
    };
    const kworld::ChildResult r = kworld::run_in_child([&] {
        {
            fsworld::NoFreeDescriptors full;
            if (!full.stops_listing(world_.data("override"))) return 2;
            for (const Case& c : cases) {
                const Io q = query(c.handle, info, c.length, c.cls);
                EXPECT_EQ(q.status, c.status) << c.handle << " class " << c.cls;
                EXPECT_EQ(q.io.status, c.status);
                if (c.status != 0) EXPECT_EQ(q.io.information, 0u);
                if (c.handle == disc_file && c.cls == 5) EXPECT_EQ(get_u64(info + 8), 7u) << "the disc's size";
                if (c.handle == disc_file && c.cls == 4) EXPECT_EQ(get_u32(info + 32), 0x81u) << "the disc's attributes";
            }
        }
        EXPECT_EQ(query(disc_file, info, 24, 5).status, 0u);
        EXPECT_EQ(get_u64(info + 8), 7u);
        EXPECT_EQ(query(folder, info, 40, 4).status, 0u);
        EXPECT_EQ(get_u32(info + 32), 0x10u);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(r.exited && r.code == 0) << r.out << r.err;
    close(disc_file);
    close(folder);
}

TEST_F(FileIo, VolumeInformation) {
    const uint32_t disc_file = open(D + "Media\\readme.txt", kGenericRead);
    const uint32_t p1 = open(E, kGenericRead, kOpen, kDirectoryFile);
    const uint32_t p0 = open("\\Device\\Harddisk0\\Partition0", kGenericRead);
    const uint32_t info = kworld::galloc(64);
    auto volume = [&](uint32_t h, uint32_t cls, uint32_t length) {
        std::memset(zr4_mem + info, 0xCC, 64);
        return query(h, info, length, cls, "NtQueryVolumeInformationFile");
    };
    Io r = volume(disc_file, 5, 14);
    EXPECT_EQ(r.status, kBufferOverflow);
    EXPECT_EQ(r.io.information, 14u);
    EXPECT_EQ(get_u32(info), 0x80002u);
    EXPECT_EQ(get_u32(info + 8), 6u);
    EXPECT_EQ(guest_text(info + 12, 3), "XD\xCC");
    r = volume(p1, 5, 64);
    EXPECT_EQ(r.io.information, 16u);
    EXPECT_EQ(guest_text(info + 12, 4), "FATX");
    EXPECT_EQ(get_u32(info + 4), 42u);
    EXPECT_EQ(volume(p1, 5, 11).status, kLengthMismatch);
    r = volume(p1, 3, 24);
    EXPECT_EQ(r.io.information, 24u);
    EXPECT_EQ(get_u32(info + 16), 32u);
    EXPECT_EQ(get_u32(info + 20), 512u);
    EXPECT_GT(get_u64(info), 0u);
    EXPECT_LE(get_u64(info + 8), get_u64(info));
    for (uint32_t h : {p0, disc_file}) {
        volume(h, 3, 24);
        EXPECT_EQ(get_u64(info), 7825184u);
        EXPECT_EQ(get_u64(info + 8), 0u);
        EXPECT_EQ(get_u32(info + 16), 1u);
        EXPECT_EQ(get_u32(info + 20), 2048u);
    }
    volume(p1, 1, 18);
    EXPECT_EQ(get_u32(info + 8), 0x5A523445u);
    volume(p0, 1, 18);
    EXPECT_EQ(get_u32(info + 8), 0x5A523444u);
    volume(disc_file, 4, 8);
    EXPECT_EQ(get_u32(info), 2u);
    EXPECT_EQ(get_u32(info + 4), 3u);
    r = volume(p1, 7, 32);
    EXPECT_EQ(r.io.information, 32u);
    EXPECT_EQ(get_u64(info + 8), get_u64(info + 16));
    EXPECT_EQ(volume(p1, 7, 31).status, kLengthMismatch);
    EXPECT_EQ(volume(p1, 2, 64).status, kInvalidClass);
    for (uint32_t h : {disc_file, p1, p0}) close(h);
}

TEST_F(FileIo, IoCreateDevice) {
    const uint32_t out = kworld::galloc(4);
    const uint32_t name = kworld::ansi_string("\\Device\\Zr4Test");
    EXPECT_EQ(caller_.call("IoCreateDevice", {0x1234, 5, name, 0x22, 1, out}), 0u);
    const uint32_t dev = get_u32(out);
    EXPECT_EQ(get_u32(dev), 3u | (76u << 16));
    EXPECT_EQ(get_u32(dev + 8), 0x1234u);
    EXPECT_EQ(get_u32(dev + 12), dev);
    EXPECT_EQ(get_u32(dev + 20), 0x88u);
    EXPECT_EQ(get_u32(dev + 24), dev + 76);
    EXPECT_EQ(zr4_mem[dev + 28], 0x22);
    EXPECT_EQ(get_u32(dev + 44), dev + 44);
    EXPECT_EQ(get_u32(dev + 68), dev + 64);
    EXPECT_GE(caller_.call("ExQueryPoolBlockSize", {dev}), 76u + 8u);  // 5 rounds up to 8
    EXPECT_EQ(caller_.call("IoCreateDevice", {0, 0, kworld::ansi_string("\\device\\ZR4TEST"), 0x22, 0, out}), kCollision);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(caller_.call("IoCreateDevice", {0, 0, 0, 7, 0, out}), 0u);
        EXPECT_EQ(get_u32(get_u32(out) + 24), 0u);
        EXPECT_EQ(get_u32(get_u32(out) + 20), 0x80u);
    }
}

// The I/O-manager exports the runtime does not serve end the run with 70 and their own text.
TEST(UnsupportedIo, EveryExportStopsWith70) {
    // Ten arguments for each: the run stops before any of them returns.
    struct Case {
        const char* name;
        int code_arg;  // -1: the code shown is 0
    } cases[] = {
        {"NtFsControlFile", 5},      {"NtDeviceIoControlFile", 5}, {"IoSynchronousDeviceIoControlRequest", 0},
        {"IoBuildSynchronousFsdRequest", 0}, {"IoSynchronousFsdRequest", 0}, {"IofCallDriver", -1},
        {"IofCompleteRequest", -1},  {"IoInvalidDeviceRequest", -1}, {"IoStartNextPacket", -1},
        {"IoStartPacket", -1},       {"IoMarkIrpMustComplete", -1},
    };
    kworld::init_runtime();
    for (const Case& c : cases) {
        const kworld::ChildResult r = kworld::run_in_child([&] {
            kworld::HostCaller caller;
            caller.call(c.name, {0x11, 0x22, 0x33, 0x44, 0x55, 0x2D1400, 0x77, 0x88, 0x99, 0xAA});
            return 0;
        });
        const uint32_t code = c.code_arg < 0 ? 0 : c.code_arg == 5 ? 0x2D1400u : 0x11u;
        char text[200];
        std::snprintf(text, sizeof text, "%s (code 0x%08x) is not supported by the runtime", c.name, code);
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.code, 70) << c.name;
        EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    }
}

// A full disk: 0xC000007F, and what was written before stays. Runs on a 64 KiB tmpfs mounted over
// partition 1 in a private mount namespace of a child; skipped where the system refuses that.
TEST_F(FileIo, FullDiskGivesDiskFullAndKeepsWhatIsThere) {
    const std::string e = world_.data("saves/E");
    const kworld::ChildResult r = kworld::run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", e.c_str(), "tmpfs", 0, "size=64k") != 0)
            return 77;
        write_file(e + "/keep.ini", "[A]\nx=1\n");
        const uint32_t h = open(E + "fill.bin", kGenericRead | kGenericWrite, kCreate);
        const std::string chunk(16384, 'f');
        uint32_t last = 0, total = 0;
        for (int i = 0; i < 16 && last == 0; ++i) {
            const Io w = write(h, chunk);
            last = w.status;
            total += w.io.information;
        }
        EXPECT_EQ(last, kDiskFull);
        EXPECT_EQ(std::filesystem::file_size(e + "/fill.bin"), total);
        // A replaced file that cannot be written keeps its old text and leaves no temporary twin.
        EXPECT_FALSE(fs::write_file_atomic(e + "/keep.ini", std::string(200000, 'y')));
        EXPECT_EQ(read_file(e + "/keep.ini"), "[A]\nx=1\n");
        EXPECT_FALSE(std::filesystem::exists(e + "/keep.ini.zr4tmp"));
        close(h);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (r.exited && r.code == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

}  // namespace

namespace {

// A completion APC asked for by a thread that is no guest thread cannot be delivered: the run stops.
TEST_F(FileIo, ApcFromAThreadThatCannotReceiveItStopsWith74) {
    const uint32_t h = open(D + "Media\\readme.txt", kGenericRead);
    const kworld::ChildResult r = kworld::run_in_child([&] {
        rw("NtReadFile", h, kworld::galloc(8), 4, 0, 0, 0x40000);
        return 0;
    });
    EXPECT_EQ(r.code, 74);
    EXPECT_NE(r.err.find("I/O completion APC requested by a thread that cannot receive it"), std::string::npos) << r.err;
    close(h);
}

}  // namespace

namespace {

// A page the guest mapped read-only or without access still has a translation, but a host store there
// (or any access to the second) faults: records on such pages are refused, and those the export only
// reads may sit on read-only pages.
TEST_F(FileIo, RecordsOnProtectedPagesAreRefusedWithoutFaulting) {
    namespace mem = zr4rt::mem;
    const uint32_t disc_file = open(D + "Media\\readme.txt", kGenericRead);
    const uint32_t folder = open(D + "Media", kGenericRead, kOpen, kDirectoryFile);
    constexpr uint32_t kPage = 0x7FE00000u;
    const uint32_t phys = kworld::phys().alloc(4096, 0, mem::ram_size(), 4096);
    enum Call { kQueryInfo, kRead, kOpenFrom, kHandleOut, kListing, kVolume, kFullAttributes, kLinkTarget };
    struct Row {
        const char* name;
        int prot;
        Call call;
        uint32_t status;
    };
    const Row rows[] = {
        {"information record on a read-only page", mem::kProtRead, kQueryInfo, kAccessViolation},
        {"read buffer on a read-only page", mem::kProtRead, kRead, kAccessViolation},
        {"object attributes on a page without access", mem::kProtNone, kOpenFrom, kAccessViolation},
        {"object attributes on a read-only page", mem::kProtRead, kOpenFrom, 0},
        {"handle out on a read-only page", mem::kProtRead, kHandleOut, kAccessViolation},
        {"directory record on a read-only page", mem::kProtRead, kListing, kAccessViolation},
        {"volume record on a read-only page", mem::kProtRead, kVolume, kAccessViolation},
        {"attributes record on a read-only page", mem::kProtRead, kFullAttributes, kAccessViolation},
        {"link target string on a read-only page", mem::kProtRead, kLinkTarget, kAccessViolation},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The records are written while the page is writable, then it takes the row's protection.
        mem::map(kPage, phys, 4096, mem::kProtReadWrite);
        const uint32_t attributes = kworld::object_attributes(D + "Media\\readme.txt");
        std::memcpy(zr4_mem + kPage, zr4_mem + attributes, 12);
        const uint32_t link = kworld::galloc(4);
        ASSERT_EQ(caller_.call("NtOpenSymbolicLinkObject", {link, kworld::object_attributes("\\??\\D:")}), 0u);
        const uint32_t link_string = kworld::ansi_string(std::string(32, 'x'));
        std::memcpy(zr4_mem + kPage + 16, zr4_mem + link_string, 8);
        mem::map(kPage, phys, 4096, row.prot);
        const kworld::ChildResult r = kworld::run_in_child([&] {
            const uint32_t out = kworld::galloc(4), io = kworld::io_status_block();
            uint32_t s = 0xFFFFFFFFu;
            switch (row.call) {
                case kQueryInfo: s = query(disc_file, kPage, 56, 34).status; break;
                case kRead: s = rw("NtReadFile", disc_file, kPage, 4, 0).status; break;
                case kOpenFrom: s = caller_.call("NtOpenFile", {out, kGenericRead, kPage, io, 0, 0}); break;
                case kHandleOut:
                    s = caller_.call("NtOpenFile", {kPage, kGenericRead, attributes, io, 0, 0});
                    break;
                case kListing:
                    s = caller_.call("NtQueryDirectoryFile", {folder, 0, 0, 0, io, kPage, 256, 1, 0, 1});
                    break;
                case kVolume: s = caller_.call("NtQueryVolumeInformationFile", {disc_file, io, kPage, 64, 5}); break;
                case kFullAttributes: s = caller_.call("NtQueryFullAttributesFile", {attributes, kPage}); break;
                case kLinkTarget: s = caller_.call("NtQuerySymbolicLinkObject", {get_u32(link), kPage + 16, 0}); break;
            }
            std::fprintf(stderr, "status 0x%08x\n", s);
            return s == row.status ? 0 : 1;
        });
        EXPECT_TRUE(r.exited) << "signal " << r.code;
        EXPECT_EQ(r.code, 0) << r.err;
        close(get_u32(link));
        mem::unmap(kPage, 4096);
    }
    close(disc_file);
    close(folder);
}

}  // namespace

namespace {

// ZR4_IO_LOG's read line shows the ByteOffset as the caller gave it, also when the read's own buffer lies
// over the LARGE_INTEGER (the file's bytes land on it) or the read fails. The runtime reads the switch
// once, so the lines are made in a process of its own with the switch on.
TEST_F(FileIo, IoLogShowsTheOffsetAsGiven) {
    if (std::getenv("ZR4_IO_LOG") == nullptr) {
        const kworld::ChildResult child = kworld::run_program(
            {"/proc/self/exe", "--gtest_filter=FileIo.IoLogShowsTheOffsetAsGiven"}, {"ZR4_IO_LOG=1"});
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.code, 0) << child.out << child.err;
        return;
    }
    const std::string log_path = world_.data("io.log");
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(log_path, error)) << error;
    const uint32_t h = open(D + "Media\\readme.txt", kGenericRead);
    const uint32_t closed = open(D + "Media\\readme.txt", kGenericRead);
    close(closed);
    struct Case {
        const char* what;
        uint32_t handle;
        int64_t offset;
        bool buffer_on_offset;  // the read lands on the LARGE_INTEGER itself
        const char* line;
    } cases[] = {
        {"a read into a separate buffer", h, 1, false, " at 1, 8 bytes -> status 0x00000000, 6 read"},
        {"a read over its own offset, from 0", h, 0, true, " at 0, 8 bytes -> status 0x00000000, 7 read"},
        {"a read over its own offset, from 3", h, 3, true, " at 3, 8 bytes -> status 0x00000000, 4 read"},
        {"a read on a closed handle", closed, 5, true, " at 5, 8 bytes -> status 0xc0000008, 0 read"},
    };
    for (const Case& c : cases) {
        const uint32_t off = kworld::large_integer(c.offset);
        const uint32_t buffer = c.buffer_on_offset ? off : kworld::galloc(16);
        const uint32_t io = kworld::io_status_block(0xDEAD, 0xBEEF);
        caller_.call("NtReadFile", {c.handle, 0, 0, 0, io, buffer, 8, off});
        char want[160];
        std::snprintf(want, sizeof want, "io: read handle 0x%x%s", c.handle, c.line);
        EXPECT_NE(read_file(log_path).find(want), std::string::npos) << c.what << "\n" << read_file(log_path);
    }
    close(h);
    zr4rt::log_close();
}

}  // namespace
