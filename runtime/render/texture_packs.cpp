// In-game texture dumps and replacement packs: the per-process state, the first-use scan of the two
// folders, the draw side's queue and lookups, and the detached worker that does all file work.
#include <dirent.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "zr4rt/config.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/texture_pack.hpp"
#include "zr4rt/host_thread.hpp"

namespace zr4rt::gpu {

namespace {

// A full dump queue drops further textures: the game must not wait on a slow disk.
constexpr size_t kMaxQueuedDumps = 4096;

struct TexturePackState {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<DumpJob> dump_queue;
    std::deque<uint64_t> load_queue;
    std::unordered_set<uint64_t> dump_ids;
    // Ids with a replacement file, and that file's name in the folder (the stem may be upper-case).
    std::unordered_map<uint64_t, std::string> available;
    // A null entry records a failed load, so a broken file is read (and logged) once.
    std::unordered_map<uint64_t, std::unique_ptr<const ReplacementTexture>> loaded;
    std::unordered_set<uint64_t> requested;
    bool scanned = false;
    uint64_t dumped_count = 0;
    uint64_t loaded_count = 0;
};

// Created on first use and never freed: the detached worker uses it until the process ends.
TexturePackState& state() {
    static TexturePackState* s = new TexturePackState;
    return *s;
}

std::string override_folder() { return config().data_dir + "/override/textures"; }
std::string dump_folder() { return config().data_dir + "/dump/textures"; }

// A file stem names an id only when it is exactly 16 hexadecimal digits (either case). Looser parsing
// ("0x", a sign, white space) would count a file the worker then cannot find by the id's name.
bool parse_id_stem(const char* name, const char* extension, uint64_t& id) {
    const size_t length = std::strlen(name);
    if (length != 16 + std::strlen(extension) || std::strcmp(name + 16, extension) != 0) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < 16; ++i) {
        const char c = name[i];
        uint64_t digit;
        if (c >= '0' && c <= '9') digit = uint64_t(c - '0');
        else if (c >= 'a' && c <= 'f') digit = uint64_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = uint64_t(c - 'A' + 10);
        else return false;
        value = value << 4 | digit;
    }
    id = value;
    return true;
}

template <typename Fn>
void list_folder(const std::string& folder, Fn&& on_entry) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) on_entry(entry->d_name);
    closedir(dir);
}

void start_worker() {
    start_runtime_thread("texture-pack", texture_pack_worker);
}

// Runs with the state's mutex held, at the start of every queue, has and find call.
void texture_pack_scan(TexturePackState& s) {
    if (s.scanned) return;
    s.scanned = true;
    if (texture_packs_enabled()) {
        const std::string folder = override_folder();
        list_folder(folder, [&](const char* name) {
            uint64_t id;
            if (!parse_id_stem(name, ".dds", id)) return;
            // Two spellings of one id: the lower-case one is the canonical name.
            auto [it, inserted] = s.available.emplace(id, name);
            if (!inserted && name == texture_id_text(id) + ".dds") it->second = name;
        });
        if (!s.available.empty())
            log("texpack: %zu replacement textures in %s", s.available.size(), folder.c_str());
    }
    if (texture_dump_enabled()) {
        const std::string folder = dump_folder();
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        list_folder(folder, [&](const char* name) {
            uint64_t id;
            if (parse_id_stem(name, ".tga", id)) s.dump_ids.insert(id);
        });
        log("texpack: dumping textures to %s (%zu there already)", folder.c_str(), s.dump_ids.size());
    }
    start_worker();
}

const char* pack_only() {
    static const char* value = std::getenv("ZR4_TEXTURE_PACK_ONLY");
    return value;
}

// Packs are downloaded: an entry that is a link may point anywhere on the player's disk. Only a file that
// resolves to a place inside the override folder (links within the pack are fine) is read; the resolved
// path is what is opened, so the check and the read are about the same file.
std::optional<std::string> inside_override(const std::string& folder, const std::string& path) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::canonical(folder, ec);
    if (ec) return std::nullopt;
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    auto t = target.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++t)
        if (t == target.end() || *t != *b) return std::nullopt;
    if (t == target.end()) return std::nullopt;  // the folder itself
    return target.string();
}

void load_one(TexturePackState& s, uint64_t id, const std::string& file_name) {
    const std::string folder = override_folder();
    const std::string path = folder + "/" + file_name;
    const std::optional<std::string> resolved = inside_override(folder, path);
    std::optional<ReplacementTexture> texture;
    if (resolved) texture = load_dds_replacement(*resolved);
    std::unique_ptr<const ReplacementTexture> record;
    if (texture) record = std::make_unique<const ReplacementTexture>(std::move(*texture));
    else log("texpack: %s could not be read (DDS: DXT1, DXT3, DXT5 or 32-bit)", path.c_str());
    std::lock_guard<std::mutex> lock(s.mutex);
    const bool ok = record != nullptr;
    s.loaded.emplace(id, std::move(record));
    if (ok && ++s.loaded_count % 100 == 1)
        log("texpack: %llu replacements loaded", static_cast<unsigned long long>(s.loaded_count));
}

void dump_one(TexturePackState& s, const DumpJob& job) {
    const uint64_t pixels = uint64_t(job.width) * job.height * 4;
    std::vector<uint8_t> decoded;
    const uint8_t* source = job.bytes.data();
    if (job.bc_kind >= 1 && job.bc_kind <= 3) {
        const uint64_t blocks = uint64_t((job.width + 3) / 4) * ((job.height + 3) / 4);
        if (job.bytes.size() < blocks * (job.bc_kind == 1 ? 8 : 16)) return;  // a short level is not read past
        decoded.assign(pixels, 0);
        decode_dxt(job.bc_kind, job.bytes.data(), job.width, job.height, decoded.data());
        source = decoded.data();
    } else if (job.bytes.size() < pixels) {
        return;
    }
    const std::string folder = dump_folder();
    if (!write_tga(folder + "/" + texture_id_text(job.id) + ".tga", job.width, job.height, source)) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.dumped_count++ % 200 == 0)
        log("texpack: %llu textures dumped to %s", static_cast<unsigned long long>(s.dumped_count),
            folder.c_str());
}

}  // namespace

void queue_texture_dump(uint64_t id, const TextureDesc& desc, const std::vector<uint8_t>& texels,
                        const std::vector<uint64_t>& level_offsets) {
    if (!texture_dump_enabled() || level_offsets.empty()) return;
    TexturePackState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    texture_pack_scan(s);
    if (!s.dump_ids.insert(id).second) return;
    // The id stays listed even when the job is dropped: a dropped texture is not offered again.
    if (s.dump_queue.size() >= kMaxQueuedDumps) return;
    uint64_t size = level_offsets.size() >= 2 ? level_offsets[1] : texels.size();
    if (size > texels.size()) size = texels.size();
    DumpJob job;
    job.id = id;
    job.bc_kind = desc.bc_kind;
    job.width = desc.width;
    job.height = desc.height;
    job.bytes.assign(texels.begin(), texels.begin() + static_cast<std::ptrdiff_t>(size));
    s.dump_queue.push_back(std::move(job));
    lock.unlock();
    s.wake.notify_one();
}

bool has_replacement_texture(uint64_t id) {
    if (!texture_packs_enabled()) return false;
    TexturePackState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    texture_pack_scan(s);
    return s.available.count(id) != 0;
}

const ReplacementTexture* find_replacement_texture(uint64_t id) {
    if (!texture_packs_enabled()) return nullptr;
    TexturePackState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    texture_pack_scan(s);
    if (s.available.count(id) == 0) return nullptr;
    if (auto it = s.loaded.find(id); it != s.loaded.end()) {
        const ReplacementTexture* record = it->second.get();
        const char* only = pack_only();
        if (record == nullptr || only == nullptr) return record;
        if (std::strcmp(only, "opaque") == 0) return record->kind == 1 ? record : nullptr;
        if (std::strcmp(only, "alpha") == 0) return record->kind != 1 ? record : nullptr;
        return record;
    }
    if (!s.requested.insert(id).second) return nullptr;  // the load is pending
    s.load_queue.push_back(id);
    lock.unlock();
    s.wake.notify_one();
    return nullptr;
}

void texture_pack_worker() {
    TexturePackState& s = state();
    for (;;) {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.wake.wait(lock, [&] { return !s.load_queue.empty() || !s.dump_queue.empty(); });
        // Loads go first: a replacement is on screen the sooner, a dump can wait.
        if (!s.load_queue.empty()) {
            const uint64_t id = s.load_queue.front();
            s.load_queue.pop_front();
            const std::string file_name = s.available.at(id);
            lock.unlock();
            load_one(s, id, file_name);
        } else {
            DumpJob job = std::move(s.dump_queue.front());
            s.dump_queue.pop_front();
            lock.unlock();
            dump_one(s, job);
        }
    }
}

}  // namespace zr4rt::gpu
