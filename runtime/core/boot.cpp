// Start-up: guest memory, the disc and its executable, the game library, the kernel image header, the
// executable in guest memory, kernel and threads, files, devices, the window, then the game's main thread
// and the main thread's event loop until the game has no thread left.
#include "zr4rt/boot.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/boot_services.hpp"
#include "guest/functable.hpp"
#include "guest/landing.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/game.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/reader.h"
#include "zr4rt/thread.hpp"

namespace zr4rt::boot {
namespace {

constexpr uint32_t kGuestRamBytes = 0x4000000;
constexpr uint32_t kKernelImagePhys = 0x10000;
constexpr uint32_t kKernelImageVa = mem::kRamView + kKernelImagePhys;

struct Allocators {
    mem::PhysAlloc phys;
    mem::VirtAlloc virt{phys};
};

// Created on first use over all of guest RAM, never destroyed: guest threads use them until the end.
Allocators& allocators() {
    static Allocators* a = [] {
        auto* made = new Allocators();
        made->phys.init();
        return made;
    }();
    return *a;
}

template <typename T>
void put(uint32_t address, T value) {
    std::memcpy(zr4_mem + address, &value, sizeof value);
}

// The one page of kernel image the game may look at: a PE header whose only section is INIT.
void write_kernel_image_header() {
    std::memset(zr4_mem + kKernelImageVa, 0, mem::kPageSize);
    put<uint16_t>(kKernelImageVa + 0x00, 0x5A4D);
    put<uint32_t>(kKernelImageVa + 0x3C, 0x80);
    std::memcpy(zr4_mem + kKernelImageVa + 0x80, "PE\0\0", 4);
    put<uint16_t>(kKernelImageVa + 0x84, 0x014C);
    put<uint16_t>(kKernelImageVa + 0x86, 1);
    put<uint16_t>(kKernelImageVa + 0x94, 0xE0);
    put<uint16_t>(kKernelImageVa + 0x98, 0x010B);
    put<uint32_t>(kKernelImageVa + 0xB4, kKernelImageVa);
    std::memcpy(zr4_mem + kKernelImageVa + 0x178, "INIT\0\0\0\0", 8);
    put<uint32_t>(kKernelImageVa + 0x180, 0x3000);
    put<uint32_t>(kKernelImageVa + 0x184, 0x3000);
    put<uint32_t>(kKernelImageVa + 0x19C, 0x60000020);
}

void on_sigusr1(int) { hw::request_wait_dump(); }

void install_wait_dump_handler() {
    struct sigaction sa{};
    sa.sa_handler = &on_sigusr1;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
}

bool no_game_thread_left() { return thread::live_guest_threads() == 0; }

// The TLS directory copied for the main thread; it must outlive the thread's creation only, but is kept.
Zr4XbeTls g_main_tls{};

}  // namespace

int run(const Options& options) {
    mem::init(kGuestRamBytes);
    Allocators& alloc = allocators();

    char message[512] = {};
    Zr4Disc* disc = zr4_disc_open(options.iso.c_str(), message, sizeof message);
    if (disc == nullptr) {
        std::fprintf(stderr, "zr4-run: cannot open the disc %s: %s\n", options.iso.c_str(), message);
        return 2;
    }
    Zr4Xbe* xbe = zr4_xbe_open(disc, message, sizeof message);
    if (xbe == nullptr) {
        std::fprintf(stderr, "zr4-run: cannot read default.xbe: %s\n", message);
        return 2;
    }
    Zr4XbeInfo info{};
    zr4_xbe_info(xbe, &info);

    GameLib lib;
    std::string error;
    if (!game_open(options.game, lib, error)) {
        std::fprintf(stderr, "zr4-run: %s\n", error.c_str());
        return 2;
    }
    set_func_table(lib.funcs, lib.func_count);
    eh::set_continuations(lib.continuations, lib.continuation_count);

    if (alloc.phys.alloc(mem::kPageSize, kKernelImagePhys, kKernelImagePhys + mem::kPageSize, mem::kPageSize) !=
        kKernelImagePhys)
        fatal(74, "cannot reserve the kernel image page at physical 0x10000");
    write_kernel_image_header();
    log("boot: kernel image header at 0x%08x (PE header only, last section INIT)", kKernelImageVa);

    const uint32_t image_end = load_xbe(xbe, alloc.phys);
    if (image_end == mem::kNoPage) {
        // The game cannot run without its image in place; the reason is in the log.
        std::fputs("zr4-run: cannot place default.xbe in guest memory\n", stderr);
        return 2;
    }
    alloc.virt.add_image_region(info.base, image_end - info.base);

    kernel::init(alloc.phys);
    thread::init(alloc.phys, alloc.virt);
    kernel::init_thunks(xbe);

    const std::string& data_dir = config().data_dir;
    fs::init(disc, data_dir);
    fs::write_ini_overrides(disc, data_dir);
    if (config().dump_textures) {
        const size_t count = gpu::dump_disc_textures(disc);
        std::printf("%zu textures written to %s/dump/textures\n", count, data_dir.c_str());
        log_close();
        std::fflush(nullptr);
        std::_Exit(0);
    }

    net::start(net::settings_from_env());
    hw::init();
    start_profiler();
    install_wait_dump_handler();
    log("boot: xbe base=0x%x entry=0x%x image end=0x%x stack=0x%x, %u functions", info.base, info.entry, image_end,
        info.stack_commit, lib.func_count);

    ThreadParams main_params;
    main_params.stack_size = info.stack_commit;
    if (zr4_xbe_tls(xbe, &g_main_tls) == 0) main_params.tls = &g_main_tls;
    main_params.start_routine = info.entry;

    display::init("Vantorr", 1280, 960, false);

    const char* dump_after = std::getenv("ZR4_DUMP_AFTER");
    if (dump_after != nullptr && *dump_after != '\0') start_state_dumps();

    if (thread::create(main_params) == nullptr) {
        std::fputs("zr4-run: cannot create the main guest thread\n", stderr);
        return 74;
    }
    display::run_events(&no_game_thread_left);
    log("boot: every guest thread has ended: treated as a return to the dashboard");
    return 0;
}

}  // namespace zr4rt::boot
