// A process of its own for what has to start fresh: loading a library whose static initialiser binds
// kernel exports, and the kernel call trace, whose switches are read once at the first kernel call.
//   kernel_probe load LIBRARY   load the library, then call KeBugCheck and print its EAX
//   kernel_probe trace LOG      make three traced kernel calls with the log open at LOG
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "guest_call.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"

using namespace kerneltest;

namespace {

uint64_t first_plus_one(GuestContext&, const zr4rt::KArgs& a) { return uint64_t{a.arg(0)} + 1; }

void call(GuestContext& ctx, const char* name, const std::vector<uint32_t>& args, uint32_t ret) {
    const zr4rt::kernel::ExportRow* row = zr4rt::kernel::find_export(name);
    guest_call(ctx, *row, args, ret);
    zr4rt::kernel::dispatch(ctx, row->ordinal);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ensure_guest_memory();
    alignas(16) GuestContext ctx{};
    ctx.r[ESP] = kStackTop;
    const std::string mode = argv[1];
    if (mode == "load") {
        if (dlopen(argv[2], RTLD_NOW) == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return 3;
        }
        call(ctx, "KeBugCheck", {0x50}, 0x00011111);
        std::printf("eax=%x\n", ctx.r[EAX]);
        return 0;
    }
    if (mode == "trace") {
        std::string error;
        if (!zr4rt::log_open(argv[2], error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 3;
        }
        for (const char* name : {"NtClose", "NtQueryDirectoryFile", "InterlockedExchange"})
            zr4rt::kernel::register_handler(name, &first_plus_one, true);
        call(ctx, "NtClose", {0x1234}, 0x00012000);
        call(ctx, "NtQueryDirectoryFile", {0xa, 0xbb, 0xccc, 0xdddd, 0xeeeee, 6, 7, 8, 9, 10}, 0x00012010);
        call(ctx, "InterlockedExchange", {0xffffffff, 0x10}, 0x00012020);
        return 0;
    }
    return 2;
}
