// Shader modules and the on-disk shader cache: compiled SPIR-V by key, the device-independent sources,
// the pipeline list and the Vulkan pipeline cache, and the replay of recorded pipelines at start.
#include "render/shader_cache.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>

#include <spirv-tools/libspirv.hpp>

#include "render/renderer.hpp"
#include "zr4rt/gpu_pixel.hpp"
#include "zr4rt/gpu_vsh.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::gpu::render {

namespace {

constexpr uint32_t kSpirvMagic = 0x07230203;

std::string file_name(const std::string& folder, char kind, uint64_t key, const char* suffix) {
    char name[40];
    std::snprintf(name, sizeof name, "/%c%016llx.%s", kind, static_cast<unsigned long long>(key), suffix);
    return folder + name;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

VkShaderModule module_from_words(const void* code, size_t bytes) {
    Renderer& r = renderer();
    if (!r.context || bytes < 4 || bytes % 4 != 0) return VK_NULL_HANDLE;
    uint32_t magic = 0;
    std::memcpy(&magic, code, 4);
    if (magic != kSpirvMagic) return VK_NULL_HANDLE;  // never hand a driver something that is not SPIR-V
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = bytes;
    info.pCode = static_cast<const uint32_t*>(code);
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(r.context->device, &info, nullptr, &module) != VK_SUCCESS) return VK_NULL_HANDLE;
    return module;
}

// A compiled file may be damaged (cut short, overwritten) while its first word still reads as SPIR-V;
// invalid SPIR-V is not something a driver has to survive, so a file is checked in full before use.
bool valid_spirv(const std::vector<uint8_t>& code) {
    if (code.size() < 4 || code.size() % 4 != 0) return false;
    std::vector<uint32_t> words(code.size() / 4);
    std::memcpy(words.data(), code.data(), code.size());
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    return tools.IsValid() && tools.Validate(words);
}

// A compiled file sits under its stage's name, but nothing in it says so until its entry point is read: a
// valid module of the other stage (or without "main") would reach pipeline creation, which a driver need
// not survive either. True when the module has the entry point "main" of `model`.
bool has_main_entry_point(const std::vector<uint8_t>& code, uint32_t model) {
    constexpr uint32_t kOpEntryPoint = 15;
    const size_t count = code.size() / 4;
    std::vector<uint32_t> words(count);
    std::memcpy(words.data(), code.data(), count * 4);
    for (size_t at = 5; at < count;) {
        const uint32_t length = words[at] >> 16, opcode = words[at] & 0xFFFF;
        if (length == 0 || at + length > count) return false;
        // Operands: execution model, function id, then the name, NUL-terminated and padded to words.
        if (opcode == kOpEntryPoint && length >= 5 && words[at + 1] == model &&
            std::memcmp(&words[at + 3], "main", 5) == 0)
            return true;
        at += length;
    }
    return false;
}

// Removes every entry of the cache home whose name starts with `prefix` but is not `keep`. The entries
// are direct children, so nothing outside the cache home is reached; a link is removed as a link.
void remove_stale(const std::string& home, std::string_view prefix, const std::string& keep) {
    std::error_code ec;
    std::filesystem::directory_iterator it(home, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0 || name == keep) continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

// Finds the GNU build id of the loaded object that holds `address`.
struct BuildIdSearch {
    uintptr_t address;
    std::string id;
};

int find_build_id(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<BuildIdSearch*>(data);
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        const uintptr_t begin = info->dlpi_addr + p.p_vaddr;
        if (p.p_type == PT_LOAD && search->address >= begin && search->address < begin + p.p_memsz) holds = true;
    }
    if (!holds) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type != PT_NOTE) continue;
        const char* at = reinterpret_cast<const char*>(info->dlpi_addr + p.p_vaddr);
        const char* const end = at + p.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const char* name = at + sizeof *note;
            const char* desc = name + ((note->n_namesz + 3) & ~3u);
            const char* next = desc + ((note->n_descsz + 3) & ~3u);
            if (next > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                static constexpr char kHex[] = "0123456789abcdef";
                for (uint32_t k = 0; k < note->n_descsz; ++k) {
                    search->id += kHex[uint8_t(desc[k]) >> 4];
                    search->id += kHex[uint8_t(desc[k]) & 15];
                }
                return 1;
            }
            at = next;
        }
    }
    return 1;
}

}  // namespace

std::string runtime_build_id() {
    BuildIdSearch search{reinterpret_cast<uintptr_t>(&runtime_build_id), {}};
    dl_iterate_phdr(find_build_id, &search);
    return search.id;
}

bool compiled_shaders_trusted() {
    return std::getenv("ZR4_GPU_FULLSCREEN") == nullptr && std::getenv("ZR4_GPU_FLAT") == nullptr &&
           std::getenv("ZR4_GPU_MARK_MODES") == nullptr;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>& bytes) {
    // Opened without waiting: a named pipe in the cache would otherwise block the open for good.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return false;
    }
    // Only a regular file holds cache data: a folder in its place opens too, and the length a folder
    // reports (2^63-1 on ext4) is no size of anything.
    struct stat st;
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        return false;
    }
    const off_t length = st.st_size;
    try {
        bytes.resize(length < 0 ? 0 : size_t(length));
    } catch (const std::bad_alloc&) {  // a damaged (huge, sparse) file is a miss, not the end of the run
        std::fclose(f);
        bytes.clear();
        return false;
    }
    const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return length > 0 && got == bytes.size();
}

void write_file_atomic(const std::string& path, const void* bytes, size_t length, bool append) {
    if (append) {
        if (FILE* f = std::fopen(path.c_str(), "ab")) {
            // Another process (a second game, a precompile) may be appending at the same time, and its
            // record can be half in the file for a moment (a write that crosses a page boundary grows the
            // file in two steps): its short "tail" must not be mistaken for a cut one. Appenders take turns.
            // Without the lock (a file system that refuses it) the tail is left as it is.
            const bool locked = ::flock(::fileno(f), LOCK_EX) == 0;
            // An appended file is a run of records of this one length, read back by whole records from
            // the start. A tail shorter than a record is what an interrupted append (a full disk) left:
            // it is cut, else this record and every later one would be read out of step for good.
            if (locked && length != 0 && std::fseek(f, 0, SEEK_END) == 0) {
                const long end = std::ftell(f);
                if (end > 0 && size_t(end) % length != 0)
                    if (::ftruncate(::fileno(f), off_t(size_t(end) - size_t(end) % length)) != 0) {
                        std::fclose(f);  // appending behind the cut tail would leave it out of step too
                        return;
                    }
            }
            std::fwrite(bytes, 1, length, f);
            std::fclose(f);
        }
        return;
    }
    // The process id keeps a game and a precompile that write the same file from sharing one temporary.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    bool whole = std::fwrite(bytes, 1, length, f) == length;
    whole = std::fclose(f) == 0 && whole;
    if (whole && std::rename(tmp.c_str(), path.c_str()) == 0) return;
    std::remove(tmp.c_str());
}

VkShaderModule load_shader_module(char kind, uint64_t key) {
    const Renderer& r = renderer();
    if (r.shader_dir.empty() || !compiled_shaders_trusted()) return VK_NULL_HANDLE;
    std::vector<uint8_t> code;
    constexpr uint32_t kExecutionModelVertex = 0, kExecutionModelFragment = 4;
    if (!read_whole_file(file_name(r.shader_dir, kind, key, "spv"), code) || !valid_spirv(code) ||
        !has_main_entry_point(code, kind == 'v' ? kExecutionModelVertex : kExecutionModelFragment))
        return VK_NULL_HANDLE;
    return module_from_words(code.data(), code.size());
}

VkShaderModule compile_shader(const std::string& glsl, shaderc_shader_kind stage, const char* name, char kind,
                              uint64_t key) {
    Renderer& r = renderer();
    if (!r.compiler || !r.compile_options) return VK_NULL_HANDLE;
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(r.compiler, glsl.data(), glsl.size(), stage, name, "main", r.compile_options);
    if (!result) return VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    if (shaderc_result_get_compilation_status(result) != shaderc_compilation_status_success) {
        zr4rt::log("gpu: %s shader does not compile: %s\n%s", name, shaderc_result_get_error_message(result),
                   glsl.c_str());
    } else {
        const char* code = shaderc_result_get_bytes(result);
        const size_t length = shaderc_result_get_length(result);
        module = module_from_words(code, length);
        if (module && !r.shader_dir.empty() && compiled_shaders_trusted())
            write_file_atomic(file_name(r.shader_dir, kind, key, "spv"), code, length, false);
    }
    shaderc_result_release(result);
    return module;
}

void save_pixel_shader_key(uint64_t hash, const uint8_t* key_bytes) {
    const Renderer& r = renderer();
    if (r.source_dir.empty()) return;
    const std::string path = file_name(r.source_dir, 'p', hash, "src");
    if (!exists(path)) write_file_atomic(path, key_bytes, kPixelShaderKeySize, false);
}

uint64_t vertex_program_key(const uint32_t* program, uint32_t start) {
    uint64_t key = kFnvOffsetBasis;
    for (uint32_t slot = start; slot < kVertexProgramSlots; ++slot) {
        key = key * 31 ^ fnv1a64(program + 4 * slot, 16);
        if (program[4 * slot + 3] & 1) break;
    }
    return key;
}

void save_vertex_source(uint64_t key, const uint32_t* program, uint32_t start) {
    const Renderer& r = renderer();
    if (r.source_dir.empty() || start >= kVertexProgramSlots) return;
    uint32_t end = start;
    while (end < kVertexProgramSlots && !(program[4 * end + 3] & 1)) ++end;
    if (end == kVertexProgramSlots) return;  // no end instruction: nothing a later run could rebuild
    const std::string path = file_name(r.source_dir, 'v', key, "src");
    if (!exists(path)) write_file_atomic(path, program + 4 * start, size_t(end - start + 1) * 16, false);
}

VkShaderModule module_from_source_cache(char kind, uint64_t key) {
    if (VkShaderModule module = load_shader_module(kind, key)) return module;
    const Renderer& r = renderer();
    if (r.source_dir.empty()) return VK_NULL_HANDLE;
    std::vector<uint8_t> source;
    if (!read_whole_file(file_name(r.source_dir, kind, key, "src"), source)) return VK_NULL_HANDLE;
    // The key comes from the file name; the source is not hashed again.
    if (kind == 'v') {
        if (source.size() > kMaxVertexSourceBytes || source.size() % 16 != 0) return VK_NULL_HANDLE;
        uint32_t program[kVertexProgramWords] = {};
        std::memcpy(program, source.data(), source.size());
        std::string text;
        translate_vertex_program(text, program, 0, nullptr);
        if (text.empty()) return VK_NULL_HANDLE;
        return compile_shader(text, shaderc_vertex_shader, "vertex", 'v', key);
    }
    if (source.size() != kPixelShaderKeySize) return VK_NULL_HANDLE;
    PixelShaderKey pixel_key;
    std::memcpy(&pixel_key, source.data(), sizeof pixel_key);
    return compile_shader(translate_pixel_shader(pixel_key), shaderc_fragment_shader, "pixel", 'p', key);
}

void save_pipeline_cache() {
    Renderer& r = renderer();
    if (!r.pipeline_cache || !r.cache_dirty || !r.context) return;
    size_t size = 0;
    if (vkGetPipelineCacheData(r.context->device, r.pipeline_cache, &size, nullptr) != VK_SUCCESS || size == 0) return;
    std::vector<uint8_t> data(size, 0);
    if (vkGetPipelineCacheData(r.context->device, r.pipeline_cache, &size, data.data()) != VK_SUCCESS) return;
    write_file_atomic(r.shader_dir + "/pipelines.vkcache", data.data(), size, false);
    r.cache_dirty = false;
}

std::string compiled_folder_name(const char* build_date, const char* build_time, const char* device_name,
                                 uint32_t driver_version, uint32_t vendor_id, uint32_t depth_format) {
    char text[512];
    const int n = std::snprintf(text, sizeof text, "%s %s|%s|%u|%u|%d", build_date, build_time, device_name,
                                driver_version, vendor_id, int(depth_format));
    const size_t length = n < 0 ? 0 : std::min(size_t(n), sizeof text - 1);
    char name[40];
    std::snprintf(name, sizeof name, "shaders-%016llx", static_cast<unsigned long long>(fnv1a64(text, length)));
    return name;
}

std::string source_folder_name() {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "sources 1|%zu|%zu|%u", kPipelineKeySize, kPixelShaderKeySize,
                                kVertexProgramSlots);
    char name[48];
    std::snprintf(name, sizeof name, "shader-sources-%016llx",
                  static_cast<unsigned long long>(fnv1a64(text, size_t(n))));
    return name;
}

void open_shader_cache(const VkPhysicalDeviceProperties& properties) {
    Renderer& r = renderer();
    // With the cache off nothing is named, created or removed (cache_dir creates its folder).
    if (!settings().shader_cache) return;
    const std::string home = cache_dir();
    // __DATE__ and __TIME__ change only when this file is compiled again; the linker's build id changes
    // with any rebuilt part of the runtime, the shader translators included, whose old SPIR-V would
    // otherwise keep being loaded under unchanged keys.
    const std::string build_time = std::string(__TIME__) + " " + runtime_build_id();
    const std::string compiled = compiled_folder_name(__DATE__, build_time.c_str(), properties.deviceName,
                                                      properties.driverVersion, properties.vendorID, r.depth_format);
    std::error_code ignored;
    remove_stale(home, "shaders-", compiled);
    r.shader_dir = home + "/" + compiled;
    std::filesystem::create_directories(r.shader_dir, ignored);
    const std::string sources = source_folder_name();
    remove_stale(home, "shader-sources-", sources);
    r.source_dir = home + "/" + sources;
    std::filesystem::create_directories(r.source_dir, ignored);

    std::vector<uint8_t> data;
    const bool have_data = read_whole_file(r.shader_dir + "/pipelines.vkcache", data);
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = have_data ? data.size() : 0;
    info.pInitialData = have_data ? data.data() : nullptr;
    if (vkCreatePipelineCache(r.context->device, &info, nullptr, &r.pipeline_cache) != VK_SUCCESS) {
        info.initialDataSize = 0;
        info.pInitialData = nullptr;
        if (vkCreatePipelineCache(r.context->device, &info, nullptr, &r.pipeline_cache) != VK_SUCCESS)
            r.pipeline_cache = VK_NULL_HANDLE;
    }
}

void replay_shader_cache() {
    Renderer& r = renderer();
    if (r.shader_dir.empty()) return;
    std::vector<uint8_t> list;
    if (r.source_dir.empty() || !read_whole_file(r.source_dir + "/pipelines.list", list)) {
        if (r.progress) r.progress(0, 0);
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    r.replaying = true;
    const size_t total = list.size() / kPipelineKeySize;
    size_t built = 0;
    for (size_t i = 0; i < total; ++i) {
        if (r.progress && (i % 16 == 0 || i + 1 == total)) r.progress(i, total);
        PipelineKey key;
        std::memcpy(&key, list.data() + i * kPipelineKeySize, sizeof key);
        // A topology Vulkan does not know would go into the driver unmapped.
        if (!key_topology_valid(key.topology)) continue;
        if (!r.vertex_modules.count(key.vertex_key))
            if (VkShaderModule m = module_from_source_cache('v', key.vertex_key)) r.vertex_modules[key.vertex_key] = m;
        if (!r.pixel_modules.count(key.pixel_hash))
            if (VkShaderModule m = module_from_source_cache('p', key.pixel_hash)) r.pixel_modules[key.pixel_hash] = m;
        auto v = r.vertex_modules.find(key.vertex_key);
        auto p = r.pixel_modules.find(key.pixel_hash);
        if (v == r.vertex_modules.end() || p == r.pixel_modules.end() || has_pipeline(key)) continue;
        if (get_pipeline(key, v->second, p->second)) ++built;
    }
    if (r.progress) r.progress(total, total);
    r.replaying = false;
    save_pipeline_cache();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    zr4rt::log("gpu: shader cache: %zu pipelines, %zu vertex and %zu pixel shaders ready in %.0f ms (%s)", built,
               r.vertex_modules.size(), r.pixel_modules.size(), ms, r.shader_dir.c_str());
}

}  // namespace zr4rt::gpu::render
