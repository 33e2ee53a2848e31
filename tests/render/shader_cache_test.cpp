// Pipelines and the shader cache on the display's real device: lavapipe under a private Xvfb with the
// validation layer on (any validation message fails the test). Every test starts the renderer afresh on a
// cache home of its own, seeded as earlier runs would have left it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../display/xvfb.hpp"
#include "render/renderer.hpp"
#include "render/shader_cache.hpp"
#include "shader_seed.hpp"
#include "test_files.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/gpu_vsh.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/precompile.hpp"

using namespace zr4rt::gpu::render;
namespace fs = std::filesystem;

namespace {

std::vector<std::pair<size_t, size_t>> g_progress;
void record_progress(size_t done, size_t total) { g_progress.emplace_back(done, total); }

// One X server, one log and one device for the whole program (the display opens once per process).
class Device : public ::testing::Environment {
public:
    void SetUp() override {
        xvfb_ = std::make_unique<zr4test::Xvfb>();
        ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
        zr4test::use_lavapipe_with_validation();
        setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);  // no settings.toml: the cache is on
        unsetenv("ZR4_SHADER_CACHE");
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(dir_ / "run.log", error)) << error;
        ASSERT_TRUE(zr4rt::display::init("Vantorr", 640, 480, true));
    }
    void TearDown() override { zr4rt::log_close(); }
    std::unique_ptr<zr4test::Xvfb> xvfb_;
    zr4test::ScratchDir dir_;
};

class ShaderCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(zr4rt::display::vulkan(), nullptr);
        home_ = dir_ / "zr4-native";
        setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
        g_progress.clear();
    }
    // A fresh renderer record, started as a run would (with progress reported).
    bool start() {
        init_record();
        renderer().progress = &record_progress;
        const bool ok = init();
        renderer().progress = nullptr;
        return ok;
    }
    std::string compiled(char kind, uint64_t key) { return renderer().shader_dir + zr4test::hex_name(kind, key, "spv"); }

    zr4test::ScratchDir dir_;
    std::string home_;
};

uint32_t first_word(const std::string& path) {
    std::vector<uint8_t> bytes;
    uint32_t word = 0;
    if (read_whole_file(path, bytes) && bytes.size() >= 4) std::memcpy(&word, bytes.data(), 4);
    return word;
}

}  // namespace

TEST_F(ShaderCache, KeysBuildOnceAndAppendOnce) {
    ASSERT_TRUE(start());
    Renderer& r = renderer();
    ASSERT_FALSE(r.shader_dir.empty());
    EXPECT_TRUE(g_progress == (std::vector<std::pair<size_t, size_t>>{{0, 0}}));  // no list yet
    const std::vector<uint32_t> program = zr4test::mov_program(2);
    const uint64_t vkey = vertex_program_key(program.data(), 0);
    std::string text;
    zr4rt::gpu::translate_vertex_program(text, program.data(), 0, nullptr);
    VkShaderModule vs = compile_shader(text, shaderc_vertex_shader, "vertex", 'v', vkey);
    const zr4rt::gpu::PixelShaderKey pkey = zr4test::pixel_key(0);
    const uint64_t phash = zr4rt::gpu::hash_pixel_shader_key(pkey);
    VkShaderModule ps =
        compile_shader(zr4rt::gpu::translate_pixel_shader(pkey), shaderc_fragment_shader, "pixel", 'p', phash);
    ASSERT_TRUE(vs && ps);
    EXPECT_EQ(first_word(compiled('v', vkey)), 0x07230203u);
    EXPECT_EQ(first_word(compiled('p', phash)), 0x07230203u);

    // Every topology, with and without depth, culling, blending, stencil and bias.
    std::vector<PipelineKey> keys;
    for (uint32_t topology : {0u, 1u, 3u})
        for (uint32_t depth : {0u, 1u}) {
            PipelineKey k{};
            k.vertex_key = vkey, k.pixel_hash = phash, k.topology = topology, k.has_depth = depth;
            k.blend_enable = 1, k.blend_source = 0x8001, k.blend_dest = 0x0305, k.blend_equation = 0x800A;
            k.colour_mask = 0x01010100, k.depth_test = 1, k.depth_func = 0x0201, k.depth_write = 1;
            k.stencil_test = 1, k.stencil_func = 0x0202, k.stencil_fail = 0x1E01, k.stencil_pass = 0x8508;
            k.cull_enable = 1, k.cull_face = 0x0404 + depth * 4, k.front_face = 0x0900, k.depth_bias = depth;
            keys.push_back(k);
        }
    for (const PipelineKey& k : keys) EXPECT_NE(get_pipeline(k, vs, ps), VK_NULL_HANDLE) << k.topology;
    const VkPipeline again = get_pipeline(keys[0], vs, ps);
    EXPECT_EQ(again, r.pipelines.at(pipeline_id(keys[0])));
    const std::string list = r.source_dir + "/pipelines.list";
    ASSERT_EQ(zr4test::file_size(list), keys.size() * 96);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_whole_file(list, bytes));
    EXPECT_EQ(std::memcmp(bytes.data(), keys.data(), bytes.size()), 0);
    EXPECT_TRUE(r.cache_dirty);

    // A key of an unknown topology fails once, is remembered and never listed.
    PipelineKey bad = keys[0];
    bad.topology = 7;
    EXPECT_EQ(get_pipeline(bad, vs, ps), VK_NULL_HANDLE);
    EXPECT_TRUE(r.pipelines.count(pipeline_id(bad)));
    EXPECT_EQ(zr4test::file_size(list), keys.size() * 96);

    // "pipelines.vkcache" is the driver's data with its standard header; a new start takes it back, and
    // one that is garbage still gives a (fresh) pipeline cache.
    save_pipeline_cache();
    EXPECT_FALSE(r.cache_dirty);
    const std::string vkcache = r.shader_dir + "/pipelines.vkcache";
    std::vector<uint8_t> data;
    ASSERT_TRUE(read_whole_file(vkcache, data));
    ASSERT_GE(data.size(), 32u);
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(r.context->physical_device, &props);
    uint32_t header[4];
    std::memcpy(header, data.data(), sizeof header);
    EXPECT_EQ(header[0], 32u);
    EXPECT_EQ(header[1], uint32_t(VK_PIPELINE_CACHE_HEADER_VERSION_ONE));
    EXPECT_EQ(header[2], props.vendorID);
    EXPECT_EQ(header[3], props.deviceID);
    ASSERT_TRUE(start());
    EXPECT_NE(r.pipeline_cache, VK_NULL_HANDLE);
    EXPECT_EQ(zr4test::file_size(vkcache), data.size());
    std::vector<uint8_t> garbage(100, 0x5A);
    ASSERT_TRUE(zr4test::write_bytes(vkcache, garbage.data(), garbage.size()));
    ASSERT_TRUE(start());
    EXPECT_NE(r.pipeline_cache, VK_NULL_HANDLE);
    EXPECT_EQ(get_pipeline(keys[1], load_shader_module('v', vkey), load_shader_module('p', phash)) != VK_NULL_HANDLE,
              true);
}

TEST_F(ShaderCache, ReplayProgressAndRebuildFromSources) {
    const zr4test::SeededCache seed = zr4test::seed_shader_cache(home_, 40);
    ASSERT_TRUE(start());
    Renderer& r = renderer();
    const std::vector<std::pair<size_t, size_t>> expected{{0, 40}, {16, 40}, {32, 40}, {39, 40}, {40, 40}};
    EXPECT_TRUE(g_progress == expected);
    EXPECT_EQ(r.pipelines.size(), 40u);
    EXPECT_EQ(r.vertex_modules.size(), 4u);
    EXPECT_EQ(r.pixel_modules.size(), 10u);
    EXPECT_EQ(zr4test::file_size(seed.source_dir + "/pipelines.list"), 40u * 96);  // replay appends nothing
    for (uint64_t k : seed.vertex_keys) EXPECT_EQ(first_word(compiled('v', k)), 0x07230203u);
    EXPECT_TRUE(zr4test::file_exists(r.shader_dir + "/pipelines.vkcache"));
    // The precompile entry on a started renderer reports nothing new and gives the counts.
    g_progress.clear();
    size_t counts[3] = {};
    EXPECT_TRUE(precompile(&record_progress, &counts[0], &counts[1], &counts[2]));
    EXPECT_TRUE(g_progress.empty());
    EXPECT_EQ(counts[0], 40u);
    EXPECT_EQ(counts[1], 4u);
    EXPECT_EQ(counts[2], 10u);

    // Without the compiled folder everything is compiled again from the sources.
    const std::string shader_dir = r.shader_dir;
    fs::remove_all(shader_dir);
    ASSERT_TRUE(start());
    EXPECT_EQ(r.pipelines.size(), 40u);
    for (uint64_t k : seed.pixel_hashes) EXPECT_EQ(first_word(compiled('p', k)), 0x07230203u);

    // A list of 100 bytes is one record; a record of an unknown topology is skipped but counted.
    PipelineKey one = seed.keys[5];
    PipelineKey odd = seed.keys[6];
    odd.topology = 2;
    std::vector<uint8_t> list(100, 0xEE);
    std::memcpy(list.data(), &one, 96);
    ASSERT_TRUE(zr4test::write_bytes(seed.source_dir + "/pipelines.list", list.data(), list.size()));
    g_progress.clear();
    ASSERT_TRUE(start());
    EXPECT_TRUE(g_progress == (std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 1}}));
    EXPECT_EQ(r.pipelines.size(), 1u);
    ASSERT_TRUE(zr4test::write_bytes(seed.source_dir + "/pipelines.list", &odd, 96));
    ASSERT_TRUE(start());
    EXPECT_TRUE(r.pipelines.empty());
}

TEST_F(ShaderCache, BadFilesAreMisses) {
    const zr4test::SeededCache seed = zr4test::seed_shader_cache(home_, 1);
    ASSERT_TRUE(start());
    Renderer& r = renderer();
    const uint64_t v = seed.vertex_keys[0];
    // Compiled files that are short, not whole words or not SPIR-V are rebuilt from the source.
    const std::vector<std::vector<uint8_t>> bad = {std::vector<uint8_t>(6, 0x03),
                                                   std::vector<uint8_t>(64, 0xFF),
                                                   {0x03, 0x02, 0x23, 0x07, 0, 0, 0}};
    for (const std::vector<uint8_t>& bytes : bad) {
        ASSERT_TRUE(zr4test::write_bytes(compiled('v', v), bytes.data(), bytes.size()));
        EXPECT_EQ(load_shader_module('v', v), VK_NULL_HANDLE) << bytes.size();
        EXPECT_NE(module_from_source_cache('v', v), VK_NULL_HANDLE) << bytes.size();
        EXPECT_EQ(first_word(compiled('v', v)), 0x07230203u);
        EXPECT_NE(load_shader_module('v', v), VK_NULL_HANDLE);
    }
    // A compiled file cut short at a word boundary keeps its SPIR-V header but is no module: the driver never
    // sees it, and the source replaces it.
    std::vector<uint8_t> whole;
    ASSERT_TRUE(read_whole_file(compiled('v', v), whole));
    ASSERT_TRUE(zr4test::write_bytes(compiled('v', v), whole.data(), (whole.size() / 2) & ~size_t(3)));
    EXPECT_EQ(load_shader_module('v', v), VK_NULL_HANDLE);
    EXPECT_NE(module_from_source_cache('v', v), VK_NULL_HANDLE);
    EXPECT_EQ(zr4test::file_size(compiled('v', v)), whole.size());

    // Sources of the wrong length are ignored.
    std::vector<uint32_t> full = zr4test::mov_program(136);
    full.resize(full.size() + 4, 0);
    full[4 * 136 + 3] = full[4 * 135 + 3];  // a 137th slot behind the last
    struct Case { char kind; size_t bytes; bool accepted; };
    const Case cases[] = {{'v', 2176, true}, {'v', 2192, false}, {'v', 24, false},
                          {'p', 171, false}, {'p', 172, true},   {'p', 173, false}};
    uint64_t key = 0x1000;
    for (const Case& c : cases) {
        ++key;
        std::vector<uint8_t> bytes(c.bytes, 0);
        if (c.kind == 'v') std::memcpy(bytes.data(), full.data(), std::min(bytes.size(), full.size() * 4));
        ASSERT_TRUE(zr4test::write_bytes(r.source_dir + zr4test::hex_name(c.kind, key, "src"), bytes.data(), c.bytes));
        EXPECT_EQ(module_from_source_cache(c.kind, key) != VK_NULL_HANDLE, c.accepted) << c.kind << " " << c.bytes;
        EXPECT_EQ(zr4test::file_exists(compiled(c.kind, key)), c.accepted) << c.kind << " " << c.bytes;
    }

    // Sources are written once; the file of a key is not replaced.
    const zr4rt::gpu::PixelShaderKey other = zr4test::pixel_key(200);
    save_pixel_shader_key(seed.pixel_hashes[0], other.bytes);
    std::vector<uint8_t> kept;
    ASSERT_TRUE(read_whole_file(seed.source_dir + zr4test::hex_name('p', seed.pixel_hashes[0], "src"), kept));
    EXPECT_EQ(kept[zr4rt::gpu::kKeySignedMask], 0);
    const std::vector<uint32_t> program = zr4test::mov_program(3);
    save_vertex_source(0x77, program.data(), 1);  // slots 1 and 2
    EXPECT_EQ(zr4test::file_size(r.source_dir + zr4test::hex_name('v', 0x77, "src")), 32u);
    save_vertex_source(0x78, zr4test::mov_program(0).data(), 0);  // no end instruction
    EXPECT_FALSE(zr4test::file_exists(r.source_dir + zr4test::hex_name('v', 0x78, "src")));
}

// A folder where a cache file should be (a damaged cache folder) reads as a missing file: a miss that the
// source or a fresh compile replaces, never a read of the length the folder reports.
TEST_F(ShaderCache, AFolderInPlaceOfACacheFileIsAMiss) {
    const zr4test::SeededCache seed = zr4test::seed_shader_cache(home_, 3);
    const std::string list = seed.source_dir + "/pipelines.list";
    fs::remove(list);
    ASSERT_EQ(::mkdir(list.c_str(), 0755), 0);
    ASSERT_TRUE(start());
    Renderer& r = renderer();
    EXPECT_TRUE(r.pipelines.empty());  // nothing to replay
    const uint64_t v = seed.vertex_keys[0];
    ASSERT_EQ(::mkdir(compiled('v', v).c_str(), 0755), 0);
    EXPECT_EQ(load_shader_module('v', v), VK_NULL_HANDLE);
    // So is a file no buffer can hold (sparse, 4 TiB), where the system refuses such an allocation rather
    // than promising it (overcommit mode 1 would, and filling it would take the machine's memory).
    std::ifstream mode("/proc/sys/vm/overcommit_memory");
    int overcommit = 1;
    mode >> overcommit;
    const uint64_t v2 = seed.vertex_keys[1];
    ASSERT_TRUE(zr4test::write_bytes(compiled('v', v2), "\x03\x02\x23\x07", 4));
    if (overcommit != 1 && ::truncate(compiled('v', v2).c_str(), off_t(4) << 40) == 0)
        EXPECT_EQ(load_shader_module('v', v2), VK_NULL_HANDLE);
    fs::remove(compiled('v', v2));
    const uint64_t p = seed.pixel_hashes[0];
    const std::string source = r.source_dir + zr4test::hex_name('p', p, "src");
    fs::remove(source);
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    EXPECT_EQ(module_from_source_cache('p', p), VK_NULL_HANDLE);
    // The driver's pipeline data: the next start goes on without it.
    const std::string vkcache = r.shader_dir + "/pipelines.vkcache";
    fs::remove(vkcache);
    ASSERT_EQ(::mkdir(vkcache.c_str(), 0755), 0);
    EXPECT_TRUE(start());
}

// A compiled file that is whole, valid SPIR-V but of the other stage (a foreign file under the name) is a
// miss like any other bad file: it never reaches a pipeline, and the source replaces it.
TEST_F(ShaderCache, CompiledFileOfTheOtherStageIsAMiss) {
    const zr4test::SeededCache seed = zr4test::seed_shader_cache(home_, 1, 1, 1);
    ASSERT_TRUE(start());  // compiles and writes both shaders
    const uint64_t v = seed.vertex_keys[0], p = seed.pixel_hashes[0];
    std::vector<uint8_t> vertex, pixel;
    ASSERT_TRUE(read_whole_file(compiled('v', v), vertex));
    ASSERT_TRUE(read_whole_file(compiled('p', p), pixel));
    ASSERT_TRUE(zr4test::write_bytes(compiled('v', v), pixel.data(), pixel.size()));
    ASSERT_TRUE(zr4test::write_bytes(compiled('p', p), vertex.data(), vertex.size()));
    EXPECT_EQ(load_shader_module('v', v), VK_NULL_HANDLE);
    EXPECT_EQ(load_shader_module('p', p), VK_NULL_HANDLE);
    ASSERT_TRUE(start());  // the replay rebuilds both from their sources
    EXPECT_EQ(renderer().pipelines.size(), 1u);
    std::vector<uint8_t> again;
    ASSERT_TRUE(read_whole_file(compiled('v', v), again));
    EXPECT_EQ(again, vertex);
    ASSERT_TRUE(read_whole_file(compiled('p', p), again));
    EXPECT_EQ(again, pixel);
}

// A list whose last record was cut short (an append that hit a full disk) still takes later records in
// step: the next start replays them instead of reading them shifted, and they are not appended again.
TEST_F(ShaderCache, ARecordAfterACutTailIsReplayed) {
    const zr4test::SeededCache seed = zr4test::seed_shader_cache(home_, 5);
    const std::string list = seed.source_dir + "/pipelines.list";
    ASSERT_TRUE(zr4test::write_bytes(list, seed.keys.data(), 4 * 96));
    ASSERT_TRUE(zr4test::write_bytes(list, &seed.keys[4], 40, "ab"));  // the cut fifth record
    ASSERT_TRUE(start());
    Renderer& r = renderer();
    ASSERT_EQ(r.pipelines.size(), 4u);
    const PipelineKey fresh = seed.keys[4];
    ASSERT_NE(get_pipeline(fresh, module_from_source_cache('v', fresh.vertex_key),
                           module_from_source_cache('p', fresh.pixel_hash)),
              VK_NULL_HANDLE);
    ASSERT_TRUE(start());
    EXPECT_EQ(r.pipelines.size(), 5u);
    EXPECT_TRUE(has_pipeline(fresh));
    EXPECT_EQ(zr4test::file_size(list) % 96, 0u);
}

// Another process is appending its record (its write is half in the file, as when it crosses a page
// boundary) while this one appends: both records stay whole, in turn.
TEST(ShaderCacheFiles, AppendWaitsForAnotherAppender) {
    zr4test::ScratchDir dir;
    const std::string list = dir / "pipelines.list";
    std::vector<PipelineKey> keys(6);
    for (size_t i = 0; i < keys.size(); ++i) keys[i].vertex_key = 0x1000 + i, keys[i].topology = 3;
    ASSERT_TRUE(zr4test::write_bytes(list, keys.data(), 4 * 96));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        const int fd = ::open(list.c_str(), O_WRONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
        const auto* b = reinterpret_cast<const uint8_t*>(&keys[4]);
        if (::pwrite(fd, b, 40, 4 * 96) != 40 || ::write(ready[1], "x", 1) != 1) _exit(1);
        ::usleep(300 * 1000);
        if (::pwrite(fd, b + 40, 56, 4 * 96 + 40) != 56) _exit(1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    write_file_atomic(list, &keys[5], 96, true);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_whole_file(list, bytes));
    ASSERT_EQ(bytes.size(), 6 * 96u);
    EXPECT_EQ(std::memcmp(bytes.data(), keys.data(), bytes.size()), 0);
}

TEST_F(ShaderCache, FailedPipelineCacheWriteKeepsTheOldFile) {
    zr4test::seed_shader_cache(home_, 4);
    ASSERT_TRUE(start());
    Renderer& r = renderer();
    const std::string path = r.shader_dir + "/pipelines.vkcache";
    std::vector<uint8_t> before;
    ASSERT_TRUE(read_whole_file(path, before));
    // The temporary name is taken by a folder: the write fails.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
    PipelineKey k = zr4test::seed_shader_cache(home_, 5).keys[4];
    ASSERT_NE(get_pipeline(k, r.vertex_modules.begin()->second, r.pixel_modules.begin()->second), VK_NULL_HANDLE);
    ASSERT_TRUE(r.cache_dirty);
    save_pipeline_cache();
    EXPECT_FALSE(r.cache_dirty);  // not tried again until another pipeline is created
    std::vector<uint8_t> after;
    ASSERT_TRUE(read_whole_file(path, after));
    EXPECT_EQ(after, before);
    ::rmdir(tmp.c_str());
    // A failed write of a compiled shader leaves neither a file nor a temporary behind.
    write_file_atomic(r.shader_dir + "/missing/x.spv", before.data(), before.size(), false);
    EXPECT_FALSE(zr4test::file_exists(r.shader_dir + "/missing"));
}

TEST_F(ShaderCache, DiagnosticTextIsNeverCachedCompiled) {
    const zr4test::SeededCache seed = zr4test::seed_shader_cache(home_, 1);
    ASSERT_TRUE(start());  // compiles and writes the ordinary shaders
    const std::string good = compiled('p', seed.pixel_hashes[0]);
    ASSERT_TRUE(zr4test::file_exists(good));
    for (const char* name : {"ZR4_GPU_FLAT", "ZR4_GPU_FULLSCREEN", "ZR4_GPU_MARK_MODES"}) {
        setenv(name, "1", 1);
        EXPECT_EQ(load_shader_module('p', seed.pixel_hashes[0]), VK_NULL_HANDLE) << name;
        fs::remove_all(renderer().shader_dir);
        ASSERT_TRUE(start());
        unsetenv(name);
        EXPECT_EQ(renderer().pipelines.size(), 1u) << name;
        EXPECT_TRUE(fs::is_empty(renderer().shader_dir) ||
                    (fs::directory_iterator(renderer().shader_dir)->path().filename() == "pipelines.vkcache" &&
                     std::distance(fs::directory_iterator(renderer().shader_dir), fs::directory_iterator()) == 1))
            << name << ": a compiled shader was written";
    }
}

// The compiled folder is named by the library's build id, so a runtime in which only a translator was
// rebuilt does not go on loading the SPIR-V of the old translation under unchanged keys: the id the
// runtime finds in memory is the one the linker wrote into the loaded file.
TEST(ShaderCacheName, FollowsTheLoadedRuntimeBuildId) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&compiled_shaders_trusted), &info), 0);
    // readelf words its lines in the developer's language: "Build ID" only under the C locale.
    const std::string command =
        std::string("LC_ALL=C readelf -n '") + info.dli_fname + "' | sed -n 's/.*Build ID: *//p'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    ASSERT_TRUE(got) << info.dli_fname << " has no build id";
    std::string from_file(line);
    while (!from_file.empty() && (from_file.back() == '\n' || from_file.back() == ' ')) from_file.pop_back();
    EXPECT_EQ(from_file.size(), 40u);
    EXPECT_EQ(runtime_build_id(), from_file);
}

TEST_F(ShaderCache, StaleFoldersGoLinksAsLinks) {
    zr4test::ScratchDir outside;
    ASSERT_TRUE(zr4test::write_bytes(outside / "keep.spv", "x", 1));
    fs::create_directories(home_ + "/shaders-0000000000000000/deep");
    ASSERT_TRUE(zr4test::write_bytes(home_ + "/shaders-0000000000000000/deep/v.spv", "x", 1));
    fs::create_directories(home_ + "/shader-sources-old");
    fs::create_directories(home_ + "/other");
    fs::create_directory_symlink(outside.path(), home_ + "/shaders-link");
    ASSERT_TRUE(start());
    EXPECT_FALSE(fs::exists(home_ + "/shaders-0000000000000000"));
    EXPECT_FALSE(fs::exists(home_ + "/shader-sources-old"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/shaders-link")));
    EXPECT_TRUE(fs::exists(outside / "keep.spv"));
    EXPECT_TRUE(fs::exists(home_ + "/other"));
    EXPECT_TRUE(fs::is_directory(renderer().shader_dir));
    EXPECT_TRUE(fs::is_directory(renderer().source_dir));
    EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 3);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Device);
    return RUN_ALL_TESTS();
}
