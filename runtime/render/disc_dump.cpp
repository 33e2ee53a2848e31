// The disc texture dump: walks the texture bundles on the disc and writes every texture it can decode as
// a TGA named by the id the running game would give it, with an index "names.txt".
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "render/texture_bundle.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/texture_pack.hpp"

namespace zr4rt::gpu {

namespace {

// Larger bundles are not read: the dump holds a whole bundle in memory.
constexpr uint64_t kMaxBundleBytes = 0x10000000;

bool ends_with_xpr(const char* name, size_t length) {
    const char* tail = name + length - 4;
    return tail[0] == '.' && (tail[1] | 0x20) == 'x' && (tail[2] | 0x20) == 'p' && (tail[3] | 0x20) == 'r';
}

}  // namespace

int collect_xpr_file(void* context, const char* name, const Zr4DiscStat* stat) {
    XprListing& listing = *static_cast<XprListing*>(context);
    const size_t length = std::strlen(name);
    if (stat != nullptr && !stat->is_dir && length > 4 && ends_with_xpr(name, length))
        listing.paths.push_back(listing.folder + "/" + name);
    return 0;
}

size_t dump_disc_textures(Zr4Disc* disc) {
    const std::string folder = config().data_dir + "/dump/textures";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // The index is built beside the old one and replaces it whole at the end.
    const std::string names_path = folder + "/names.txt", names_part = names_path + ".part";
    FILE* names = std::fopen(names_part.c_str(), "w");

    BundleDumpCounts counts;
    for (const char* disc_folder : {"XboxTextures", "Textures"}) {
        XprListing listing{disc_folder, {}};
        if (zr4_disc_read_dir(disc, disc_folder, collect_xpr_file, &listing) != 0) listing.paths.clear();
        for (const std::string& path : listing.paths) {
            Zr4DiscStat st;
            if (zr4_disc_stat(disc, path.c_str(), &st) != 0 || st.is_dir || st.size > kMaxBundleBytes) continue;
            // Uninitialised on purpose: it is filled whole or skipped, and bundles can be large.
            std::unique_ptr<uint8_t[]> file(new uint8_t[st.size ? st.size : 1]);
            if (zr4_disc_read(disc, path.c_str(), 0, file.get(), st.size) != int64_t(st.size)) continue;
            dump_texture_bundle(path, file.get(), st.size, folder, names, counts);
        }
    }
    if (names != nullptr) {
        // A write that failed part way (a full disk) drops what was buffered, and the close can still
        // succeed when nothing was left to write: only the error flag tells that lines are missing.
        const bool written = std::ferror(names) == 0;
        const bool complete = std::fclose(names) == 0 && written;
        if (!complete || std::rename(names_part.c_str(), names_path.c_str()) != 0) std::remove(names_part.c_str());
    }
    log("texpack: %zu texture files, %zu textures, %zu written to %s (%zu not dumpable: paletted, cube, linear or "
        "volume)",
        counts.bundles, counts.textures, counts.written, folder.c_str(), counts.not_dumpable);
    return counts.written;
}

}  // namespace zr4rt::gpu
