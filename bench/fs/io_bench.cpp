// NtReadFile throughput on a file four components deep, on a disc image (each read walks the disc's
// tables to the file again) and on partition 1 (a host pread), against a plain host pread of the same
// bytes; and the longest single 16 MiB read, which runs inside one kernel call and so holds the
// execution token for its whole length (it should stay below a 16.7 ms frame).
//   BM_Read/disc/4096, BM_Read/disc/65536, BM_Read/partition1/..., BM_HostPread/...
//   BM_Longest16MiB/disc, BM_Longest16MiB/partition1 (counter max_ms)
// Run by hand: io_bench; compare with dd if=<file> of=/dev/null bs=4k / bs=64k.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zr4rt/fs.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/reader.h"
#include "zr4test/kernel_world.hpp"

namespace {

constexpr uint32_t kFileBytes = 16u << 20;

struct World {
    World() {
        std::vector<zr4test::DiscFileSpec> files{{"default.xbe", {1}}};
        for (const char* folder : {"Media/", "Media/Level1/", "Media/Level1/Data/"})
            for (int i = 0; i < 40; ++i) files.push_back({std::string(folder) + "file" + std::to_string(i), {2}});
        std::vector<uint8_t> big(kFileBytes);
        for (uint32_t i = 0; i < kFileBytes; ++i) big[i] = uint8_t(i * 7);
        files.push_back({"Media/Level1/Data/Sub/big.bin", big});
        folder = new kworld::GameFolder(files, kworld::GameFolder::Disc::Image);
        kworld::init_runtime();
        char error[256];
        Zr4Disc* disc = zr4_disc_open(folder->disc().c_str(), error, sizeof error);
        folder->use_as_runtime_data_dir();
        zr4rt::fs::init(disc, folder->data_dir());
        host_file = folder->data_dir() + "/saves/E/Media/Level1/Data/big.bin";
        std::filesystem::create_directories(std::filesystem::path(host_file).parent_path());
        std::ofstream(host_file, std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());
        std::string log_error;
        zr4rt::log_open(folder->data_dir() + "/bench.log", log_error);
        // Guest RAM through the kernel's view at 0x80000000: more than the test world's scratch holds.
        buffer = 0x80000000u + kworld::phys().alloc(kFileBytes, 0, zr4rt::mem::ram_size(), 4096);
        disc_handle = open("\\??\\D:\\Media\\Level1\\Data\\Sub\\big.bin");
        partition_handle = open("\\Device\\Harddisk0\\Partition1\\Media\\Level1\\Data\\big.bin");
    }
    uint32_t open(const std::string& path) {
        const uint32_t out = kworld::galloc(4);
        caller.call("NtCreateFile", {out, 0x80000000u, kworld::object_attributes(path), kworld::io_status_block(), 0,
                                     0x80, 0, 1, 0});
        return M32(out);
    }
    kworld::GameFolder* folder;
    kworld::HostCaller caller;
    std::string host_file;
    uint32_t buffer = 0, disc_handle = 0, partition_handle = 0;
};

World& world() {
    static World* w = new World();
    return *w;
}

void read_loop(benchmark::State& state, bool disc) {
    World& w = world();
    const uint32_t length = uint32_t(state.range(0));
    const uint32_t handle = disc ? w.disc_handle : w.partition_handle;
    const uint32_t offset = kworld::large_integer(0), io = kworld::io_status_block();
    uint64_t at = 0;
    for (auto _ : state) {
        std::memcpy(zr4_mem + offset, &at, 8);
        if (w.caller.call("NtReadFile", {handle, 0, 0, 0, io, w.buffer, length, offset}) != 0)
            state.SkipWithError("read failed");
        at = (at + length) % kFileBytes;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}

void BM_ReadDisc(benchmark::State& state) { read_loop(state, true); }
void BM_ReadPartition1(benchmark::State& state) { read_loop(state, false); }

void BM_HostPread(benchmark::State& state) {
    World& w = world();
    const int fd = ::open(w.host_file.c_str(), O_RDONLY | O_CLOEXEC);
    const size_t length = size_t(state.range(0));
    std::vector<uint8_t> out(length);
    uint64_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pread(fd, out.data(), length, off_t(at)));
        at = (at + length) % kFileBytes;
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}

void longest(benchmark::State& state, bool disc) {
    World& w = world();
    const uint32_t handle = disc ? w.disc_handle : w.partition_handle;
    const uint32_t offset = kworld::large_integer(0), io = kworld::io_status_block();
    double worst = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        w.caller.call("NtReadFile", {handle, 0, 0, 0, io, w.buffer, kFileBytes, offset});
        worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (kworld::read_io_status(io).information != kFileBytes) state.SkipWithError("short read");
    }
    state.counters["max_ms"] = worst;
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}
void BM_Longest16MiBDisc(benchmark::State& state) { longest(state, true); }
void BM_Longest16MiBPartition1(benchmark::State& state) { longest(state, false); }

BENCHMARK(BM_ReadDisc)->Arg(4096)->Arg(65536);
BENCHMARK(BM_ReadPartition1)->Arg(4096)->Arg(65536);
BENCHMARK(BM_HostPread)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Longest16MiBDisc)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Longest16MiBPartition1)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
