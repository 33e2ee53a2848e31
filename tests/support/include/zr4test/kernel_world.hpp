// The world the kernel-service tests run in: the runtime brought up in the test process (guest memory,
// the kernel and thread allocators, the OBJECT_TYPE data exports placed), a function table of guest
// functions written the way the recompiler writes them (f_<address> over the guest context, kernel
// calls through zr4_kernel_call), guest records written into guest RAM, and a scratch game folder with
// a disc (folder or image) beside a data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "zr4rt/guest.h"
#include "zr4rt/mem.hpp"
#include "zr4test/xdvdfs_writer.h"

namespace zr4rt {
struct GuestThread;
}

namespace kworld {

// Brings the runtime up once per process (idempotent).
void init_runtime();
// Guest RAM for test data, zeroed, from a bump allocator (never freed).
uint32_t galloc(uint32_t size, uint32_t align = 16);
// The allocators handed to the kernel and thread layers, as boot hands them over.
zr4rt::mem::PhysAlloc& phys();
zr4rt::mem::VirtAlloc& virt();

// Adds a guest function to the table that init_runtime installs; use from static initialisers.
struct GuestFunction {
    GuestFunction(uint32_t address, void (*fn)(GuestContext*));
};

// Guest-side helpers for the generated-style functions.
inline void push(GuestContext* ctx, uint32_t value) {
    ctx->r[ESP] -= 4;
    M32(ctx->r[ESP]) = value;
}
// ret n: pops the return address into eip and n bytes of arguments.
inline void guest_ret(GuestContext* ctx, uint32_t pop_bytes) {
    ctx->eip = M32(ctx->r[ESP]);
    ctx->r[ESP] += 4 + pop_bytes;
}
// Stack argument i of a stdcall function at its entry.
inline uint32_t stack_arg(GuestContext* ctx, uint32_t i) { return M32(ctx->r[ESP] + 4 + 4 * i); }

// A call of a kernel export by name as generated code makes it: arguments pushed last to first, the
// return address pushed, then zr4_kernel_call. Returns EAX (kcall64: EDX:EAX); stops the process if the
// call came back anywhere but the return address.
uint32_t kcall(GuestContext* ctx, const char* name, std::initializer_list<uint32_t> args);
uint64_t kcall64(GuestContext* ctx, const char* name, std::initializer_list<uint32_t> args);

// A guest context for a host thread (no KPCR) with its own guest stack, to call exports from test code.
struct HostCaller {
    HostCaller();
    uint32_t call(const char* name, std::initializer_list<uint32_t> args) { return kcall(&ctx, name, args); }
    uint64_t call64(const char* name, std::initializer_list<uint32_t> args) { return kcall64(&ctx, name, args); }
    GuestContext ctx{};
};

// Starts a guest thread at a start routine from the table with the start context; null on failure.
zr4rt::GuestThread* start_guest(uint32_t start_routine, uint32_t start_context, uint32_t stack = 0x10000);
// Waits for the thread's end, at most the given milliseconds; false if it did not end.
bool join_guest(zr4rt::GuestThread* t, int64_t timeout_ms = 20000);
uint32_t kthread_of(zr4rt::GuestThread* t);

// Guest records, written into fresh guest RAM; each returns the record's address.
// ANSI_STRING {u16 Length, u16 MaximumLength (Length + 1), u32 Buffer -> the text and a NUL}.
uint32_t ansi_string(const std::string& text);
// OBJECT_ATTRIBUTES {RootDirectory 0, ObjectName -> ANSI_STRING, Attributes 0}.
uint32_t object_attributes(const std::string& name);
// IO_STATUS_BLOCK {u32 Status, u32 Information}, filled with the given values.
uint32_t io_status_block(uint32_t status = 0, uint32_t information = 0);
struct IoStatus {
    uint32_t status;
    uint32_t information;
};
IoStatus read_io_status(uint32_t block);
// LARGE_INTEGER (i64).
uint32_t large_integer(int64_t value);
int64_t read_large_integer(uint32_t address);

// A scratch game folder, removed with the object: the disc (an extracted folder "disc" or an image
// "disc.iso" in the given layout offset) and an empty data folder "data" beside it.
class GameFolder {
public:
    enum class Disc { Folder, Image };
    explicit GameFolder(const std::vector<zr4test::DiscFileSpec>& files, Disc kind = Disc::Folder,
                        uint64_t partition_offset = zr4test::kXisoOffset);
    ~GameFolder();
    GameFolder(const GameFolder&) = delete;
    GameFolder& operator=(const GameFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string disc() const { return disc_.string(); }
    std::string data_dir() const { return data_.string(); }
    // Makes the data folder the runtime's (the runner's --data-dir).
    void use_as_runtime_data_dir() const;

private:
    std::filesystem::path root_, disc_, data_;
};

// Status codes the tests compare against.
inline constexpr uint32_t kTimeout = 0x102;
inline constexpr uint32_t kUserApc = 0xC0;
inline constexpr uint32_t kInvalidHandle = 0xC0000008u;
inline constexpr uint32_t kInvalidParameter = 0xC000000Du;
inline constexpr uint32_t kTypeMismatch = 0xC0000024u;

}  // namespace kworld
