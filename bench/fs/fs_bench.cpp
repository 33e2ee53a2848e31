// NtCreateFile + NtClose on a path four components below the device, with the open log line written,
// against a host open and close of the same file. The game opens thousands of files per level.
//   override_hit  \??\D:\Media\Level1\Data\map.bin, shadowed by the override folder
//   disc_hit      \??\D:\Media\Level2\Data\map.bin, on a disc image (each lookup walks the disc's tables)
//   miss          \??\D:\Media\Level2\Data\none.bin, 0xC0000034
//   partition1    \??\E:\Saves\Level1\Data\slot.bin on the emulated hard disk
//   host          open(2) and close(2) of the partition 1 file
// Run by hand: fs_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zr4rt/fs.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/reader.h"
#include "zr4test/kernel_world.hpp"

namespace {

struct World {
    World() {
        std::vector<zr4test::DiscFileSpec> files{{"default.xbe", {1}}};
        // Neighbours in every folder, so that each lookup reads tables of a realistic size.
        for (const char* folder : {"Media/", "Media/Level1/", "Media/Level2/", "Media/Level2/Data/"})
            for (int i = 0; i < 40; ++i) files.push_back({std::string(folder) + "file" + std::to_string(i), {2}});
        files.push_back({"Media/Level1/Data/map.bin", std::vector<uint8_t>(4096, 3)});
        files.push_back({"Media/Level2/Data/map.bin", std::vector<uint8_t>(4096, 4)});
        folder = new kworld::GameFolder(files, kworld::GameFolder::Disc::Image);
        kworld::init_runtime();
        char error[256];
        Zr4Disc* disc = zr4_disc_open(folder->disc().c_str(), error, sizeof error);
        folder->use_as_runtime_data_dir();
        zr4rt::fs::init(disc, folder->data_dir());
        std::filesystem::create_directories(folder->data_dir() + "/override/Media/Level1/Data");
        std::ofstream(folder->data_dir() + "/override/Media/Level1/Data/map.bin") << "override";
        std::filesystem::create_directories(folder->data_dir() + "/saves/E/Saves/Level1/Data");
        std::ofstream(folder->data_dir() + "/saves/E/Saves/Level1/Data/slot.bin") << "slot";
        zr4rt::fs::create_symlink("\\??\\E:", "\\Device\\Harddisk0\\Partition1");
        std::string log_error;
        zr4rt::log_open(folder->data_dir() + "/bench.log", log_error);
    }
    kworld::GameFolder* folder;
    kworld::HostCaller caller;
};

World& world() {
    static World* w = new World();
    return *w;
}

void open_close(benchmark::State& state, const char* path, uint32_t expected) {
    World& w = world();
    const uint32_t oa = kworld::object_attributes(path), handle_out = kworld::galloc(4), io = kworld::io_status_block();
    for (auto _ : state) {
        const uint32_t status = w.caller.call("NtCreateFile", {handle_out, 0x80000000u, oa, io, 0, 0x80, 1, 1, 0});
        if (status != expected) {
            state.SkipWithError("unexpected status");
            break;
        }
        if (status == 0) {
            uint32_t handle;
            std::memcpy(&handle, zr4_mem + handle_out, 4);
            w.caller.call("NtClose", {handle});
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void override_hit(benchmark::State& s) { open_close(s, "\\??\\D:\\Media\\Level1\\Data\\map.bin", 0); }
void disc_hit(benchmark::State& s) { open_close(s, "\\??\\D:\\Media\\Level2\\Data\\map.bin", 0); }
void miss(benchmark::State& s) { open_close(s, "\\??\\D:\\Media\\Level2\\Data\\none.bin", 0xC0000034u); }
void partition1(benchmark::State& s) { open_close(s, "\\??\\E:\\Saves\\Level1\\Data\\slot.bin", 0); }

void host(benchmark::State& state) {
    const std::string path = world().folder->data_dir() + "/saves/E/Saves/Level1/Data/slot.bin";
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(override_hit);
BENCHMARK(disc_hit);
BENCHMARK(miss);
BENCHMARK(partition1);
BENCHMARK(host);

}  // namespace

BENCHMARK_MAIN();
