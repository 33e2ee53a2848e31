/*
 * Sets up one process-wide guest runtime and offers test helpers that call kernel exports and
 * build guest data. init_runtime, under call_once, creates guest memory, the physical and virtual
 * allocators, the kernel, a 16 MiB scratch region, import thunks and threads. It then installs the
 * sorted GuestFunction registrations as the function table. Each helper that needs the runtime
 * calls init_runtime first, but GuestFunction objects must exist before that first call to reach
 * the table. Scratch memory is bump-allocated under a mutex, zeroed and never freed; GameFolder
 * makes and removes a temporary disc and data directory.
 */
#include "zr4test/kernel_world.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <mutex>
#include <vector>

#include "zr4rt/config.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/thread.hpp"

namespace zr4rt {
void set_func_table(const ZR4FuncEntry* entries, uint32_t count);
}

namespace kworld {
namespace {

constexpr uint32_t kReturnAddress = 0x0001F000;
constexpr uint32_t kScratchBytes = 16u << 20;

// Allocated on first use and never freed, so static GuestFunction objects can append to it
// whatever the order of static initialisation.
std::vector<ZR4FuncEntry>& function_list() {
    static auto* list = new std::vector<ZR4FuncEntry>();
    return *list;
}

std::once_flag g_once;
zr4rt::mem::PhysAlloc* g_phys = nullptr;
zr4rt::mem::VirtAlloc* g_virt = nullptr;
std::mutex g_scratch_mutex;
uint32_t g_scratch_next = 0, g_scratch_end = 0;

}  // namespace

GuestFunction::GuestFunction(uint32_t address, void (*fn)(GuestContext*)) {
    function_list().push_back(ZR4FuncEntry{address, fn});
}

zr4rt::mem::PhysAlloc& phys() {
    init_runtime();
    return *g_phys;
}

zr4rt::mem::VirtAlloc& virt() {
    init_runtime();
    return *g_virt;
}

uint32_t scratch_alloc(uint32_t size, uint32_t align) {
    std::lock_guard<std::mutex> lock(g_scratch_mutex);
    // align must be a power of two: with next 0x1005 and align 16, at is 0x1010. Running past the
    // region aborts the process.
    uint32_t at = (g_scratch_next + align - 1) & ~(align - 1);
    if (at + size > g_scratch_end) {
        std::fprintf(stderr, "kernel world: guest scratch memory exhausted\n");
        std::abort();
    }
    g_scratch_next = at + size;
    // The memory is zeroed, so callers can fill only the fields they need, as object_attributes
    // does.
    std::memset(zr4_mem + at, 0, size);
    return at;
}

uint32_t galloc(uint32_t size, uint32_t align) {
    // galloc is the entry for helpers; before init_runtime, g_scratch_end is 0 and any nonzero
    // scratch_alloc request aborts.
    init_runtime();
    return scratch_alloc(size, align);
}

void init_runtime() {
    std::call_once(g_once, [] {
        zr4rt::mem::init(64u << 20);
        g_phys = new zr4rt::mem::PhysAlloc();
        g_phys->init();
        g_virt = new zr4rt::mem::VirtAlloc(*g_phys);
        zr4rt::kernel::init(*g_phys);
        const uint32_t scratch = g_phys->alloc(kScratchBytes, 0, zr4rt::mem::ram_size(), 4096);
        // The scratch block comes from physical memory and is addressed through kRamView, so the
        // bump pointer holds guest addresses.
        g_scratch_next = zr4rt::mem::kRamView + scratch;
        g_scratch_end = g_scratch_next + kScratchBytes;
        // The OBJECT_TYPE exports the object manager compares required types against.
        static const uint32_t ordinals[] = {16, 30, 22, 259};
        // The thunk table takes one 4-byte slot per ordinal.
        const uint32_t thunks = scratch_alloc(sizeof ordinals, 16);
        zr4rt::kernel::init_thunks(thunks, ordinals, sizeof ordinals / sizeof ordinals[0]);
        zr4rt::thread::init(*g_phys, *g_virt);
        auto& list = function_list();
        // Sorted by address when installed; registrations made after this point never reach the
        // table.
        std::sort(list.begin(), list.end(),
                  [](const ZR4FuncEntry& a, const ZR4FuncEntry& b) { return a.address < b.address; });
        zr4rt::set_func_table(list.data(), uint32_t(list.size()));
    });
}

// Pushes the arguments last to first and then a fixed return address, and aborts unless the export
// leaves eip at that address. The result is EDX:EAX as one 64-bit value.
uint64_t kcall64(GuestContext* ctx, const char* name, std::initializer_list<uint32_t> args) {
    const zr4rt::kernel::ExportRow* row = zr4rt::kernel::find_export(name);
    if (row == nullptr) {
        std::fprintf(stderr, "kernel world: no export %s\n", name);
        std::abort();
    }
    for (auto it = std::rbegin(args); it != std::rend(args); ++it) push(ctx, *it);
    push(ctx, kReturnAddress);
    zr4_kernel_call(ctx, row->ordinal);
    if (ctx->eip != kReturnAddress) {
        std::fprintf(stderr, "kernel world: %s returned to 0x%08x\n", name, ctx->eip);
        std::abort();
    }
    return uint64_t(ctx->r[EDX]) << 32 | ctx->r[EAX];
}

uint32_t kcall(GuestContext* ctx, const char* name, std::initializer_list<uint32_t> args) {
    // Keeps only the EAX half.
    return uint32_t(kcall64(ctx, name, args));
}

HostCaller::HostCaller() {
    init_runtime();
    const uint32_t stack = galloc(0x4000);
    // The stack grows down from near the top of a 16 KiB block, 16 bytes below its end.
    ctx.r[ESP] = stack + 0x4000 - 16;
}

zr4rt::GuestThread* start_guest(uint32_t start_routine, uint32_t start_context, uint32_t stack) {
    init_runtime();
    zr4rt::ThreadParams params;
    params.stack_size = stack;
    params.start_routine = start_routine;
    params.start_context = start_context;
    return zr4rt::thread::create(params);
}

bool join_guest(zr4rt::GuestThread* t, int64_t timeout_ms) {
    // A null thread counts as not joined; the millisecond timeout is scaled by 1,000,000 before
    // being passed on.
    return t != nullptr && zr4rt::thread::wait_terminated(t, timeout_ms * 1000000);
}

uint32_t kthread_of(zr4rt::GuestThread* t) { return zr4rt::thread::kthread_of(t); }

// Builds an 8-byte counted string: a 16-bit length, a 16-bit maximum that counts the terminating
// zero, then a pointer to the text. "abc" gives 3 and 4, and galloc's zero fill supplies the
// terminator.
uint32_t ansi_string(const std::string& text) {
    const uint32_t buffer = galloc(uint32_t(text.size()) + 1);
    std::memcpy(zr4_mem + buffer, text.data(), text.size());
    const uint32_t string = galloc(8);
    M16(string) = uint16_t(text.size());
    M16(string + 2) = uint16_t(text.size() + 1);
    M32(string + 4) = buffer;
    return string;
}

uint32_t object_attributes(const std::string& name) {
    const uint32_t string = ansi_string(name);
    // Only the name pointer at offset 4 is set; the other fields of the 12-byte block stay zero.
    const uint32_t attributes = galloc(12);
    M32(attributes + 4) = string;
    return attributes;
}

uint32_t io_status_block(uint32_t status, uint32_t information) {
    const uint32_t block = galloc(8);
    M32(block) = status;
    M32(block + 4) = information;
    return block;
}

IoStatus read_io_status(uint32_t block) { return IoStatus{M32(block), M32(block + 4)}; }

uint32_t large_integer(int64_t value) {
    // 8-byte aligned; the value is stored in host byte order.
    const uint32_t at = galloc(8, 8);
    std::memcpy(zr4_mem + at, &value, 8);
    return at;
}

int64_t read_large_integer(uint32_t address) {
    int64_t value;
    std::memcpy(&value, zr4_mem + address, 8);
    return value;
}

// Creates a unique folder under the temp directory holding data/ and either a disc/ folder or a
// disc.iso image built from files; partition_offset is used only for the image.
GameFolder::GameFolder(const std::vector<zr4test::DiscFileSpec>& files, Disc kind, uint64_t partition_offset) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zr4-world-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        std::fprintf(stderr, "kernel world: cannot make a scratch folder\n");
        std::abort();
    }
    root_ = buf.data();
    data_ = root_ / "data";
    std::filesystem::create_directories(data_);
    if (kind == Disc::Folder) {
        disc_ = root_ / "disc";
        zr4test::write_disc_folder(disc_.string(), files);
    } else {
        disc_ = root_ / "disc.iso";
        zr4test::write_xdvdfs_image(disc_.string(), files, partition_offset);
    }
}

GameFolder::~GameFolder() {
    std::error_code ec;
    // The error_code overload keeps removal failures from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
}

// The setting is global and is not restored when this GameFolder is destroyed.
void GameFolder::use_as_runtime_data_dir() const { zr4rt::config().data_dir = data_.string(); }

}  // namespace kworld
