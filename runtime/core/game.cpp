// Opening the game library and the disc summary of the runner's information mode.
#include "zr4rt/game.hpp"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zr4rt/reader.h"

namespace zr4rt {
namespace {

const char* const kRebuild = "; rebuild with scripts/build-game";

// Indirect calls binary-search the function table and landings the continuation table, so a table
// out of order would silently lose functions at run time; it is refused at load instead.
bool check_tables_sorted(const std::string& path, const GameLib& lib, std::string& error) {
    for (uint32_t i = 1; i < lib.func_count; ++i) {
        if (lib.funcs[i].address <= lib.funcs[i - 1].address) {
            char detail[160];
            std::snprintf(detail, sizeof detail,
                          " has an unsorted zr4_func_table (entry %u at 0x%08x follows 0x%08x)", i,
                          lib.funcs[i].address, lib.funcs[i - 1].address);
            error = path + detail + kRebuild;
            return false;
        }
    }
    for (uint32_t i = 1; i < lib.continuation_count; ++i) {
        if (lib.continuations[i] < lib.continuations[i - 1]) {
            char detail[160];
            std::snprintf(detail, sizeof detail,
                          " has an unsorted zr4_eh_continuations table (entry %u at 0x%08x follows 0x%08x)", i,
                          lib.continuations[i], lib.continuations[i - 1]);
            error = path + detail + kRebuild;
            return false;
        }
    }
    return true;
}

// The loader maps a library's segments straight from the file and reads them without looking at its
// length, so a library cut short (a build or copy that did not finish) ends the process with SIGBUS
// inside dlopen. Every byte its program headers place must be in the file; false names what is missing.
bool segments_in_file(const std::string& path, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // the loader reports it
    struct stat st{};
    Elf64_Ehdr header{};
    bool whole = true;
    if (fstat(fd, &st) == 0 && pread(fd, &header, sizeof header, 0) == ssize_t(sizeof header) &&
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
        header.e_phentsize == sizeof(Elf64_Phdr)) {
        const uint64_t size = uint64_t(st.st_size);
        const uint64_t table_end = header.e_phoff + uint64_t(header.e_phnum) * sizeof(Elf64_Phdr);
        if (header.e_phoff > size || table_end > size) {
            whole = false;
            why = "the end of its program headers";
        }
        for (uint16_t i = 0; whole && i < header.e_phnum; ++i) {
            Elf64_Phdr segment{};
            if (pread(fd, &segment, sizeof segment, off_t(header.e_phoff + uint64_t(i) * sizeof segment)) !=
                ssize_t(sizeof segment)) {
                whole = false;
                why = "the end of its program headers";
            } else if (segment.p_type == PT_LOAD &&
                       (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)) {
                whole = false;
                char text[96];
                std::snprintf(text, sizeof text, "the end of its segment %u (bytes 0x%llx to 0x%llx)", unsigned(i),
                              (unsigned long long)segment.p_offset,
                              (unsigned long long)(segment.p_offset + segment.p_filesz));
                why = text;
            }
        }
    }
    ::close(fd);
    return whole;
}

}  // namespace

bool game_open(const std::string& path, GameLib& lib, std::string& error) {
    // A bare file name means the file in the working folder, as for every other path the runner takes;
    // dlopen would look for it in the loader's search path instead and could load another library.
    const std::string load = path.find('/') == std::string::npos ? "./" + path : path;
    std::string missing;
    if (!segments_in_file(load, missing)) {
        error = "cannot load game library: " + load + ": the file is cut short before " + missing + kRebuild;
        return false;
    }
    void* handle = dlopen(load.c_str(), RTLD_NOW);
    if (!handle) {
        const char* why = dlerror();
        error = std::string("cannot load game library: ") + (why ? why : "unknown error");
        return false;
    }
    auto fail = [&](std::string text) {
        dlclose(handle);
        error = std::move(text);
        return false;
    };
    auto* table = static_cast<const ZR4FuncEntry*>(dlsym(handle, "zr4_func_table"));
    auto* count = static_cast<const uint32_t*>(dlsym(handle, "zr4_func_count"));
    if (!table || !count)
        return fail(path + " does not define zr4_func_table/zr4_func_count (not a zr4 game library)");
    auto* version = static_cast<const uint32_t*>(dlsym(handle, "zr4_game_abi_version"));
    if (!version)
        return fail(path + " has no ABI version symbol (zr4_game_abi_version)" + kRebuild);
    if (*version != kGameAbiVersion)
        return fail("game library ABI " + std::to_string(*version) + " does not match runtime ABI " +
                    std::to_string(kGameAbiVersion) + kRebuild);
    GameLib opened;
    opened.abi_version = kGameAbiVersion;
    opened.handle = handle;
    opened.funcs = table;
    opened.func_count = *count;
    auto* continuations = static_cast<const uint32_t*>(dlsym(handle, "zr4_eh_continuations"));
    auto* continuation_count = static_cast<const uint32_t*>(dlsym(handle, "zr4_eh_continuation_count"));
    if (!continuations || !continuation_count)
        return fail(path + " has no zr4_eh_continuations table" + kRebuild);
    opened.continuations = continuations;
    opened.continuation_count = *continuation_count;
    if (!check_tables_sorted(path, opened, error)) {
        dlclose(handle);
        return false;
    }
    lib = opened;
    return true;
}

bool describe_disc(const std::string& disc_path, std::string& out, std::string& error) {
    char message[512] = {};
    Zr4Disc* disc = zr4_disc_open(disc_path.c_str(), message, sizeof message);
    if (!disc) {
        error = message;
        return false;
    }
    Zr4Xbe* xbe = zr4_xbe_open(disc, message, sizeof message);
    if (!xbe) {
        error = message;
        zr4_disc_close(disc);
        return false;
    }
    Zr4XbeInfo info;
    zr4_xbe_info(xbe, &info);
    char line[256];
    std::snprintf(line, sizeof line,
                  "xbe: base=0x%x entry=0x%x thunk=0x%x tls=0x%x stack_commit=0x%x image=0x%x "
                  "title_id=0x%08x sections=%u imports=%u",
                  info.base, info.entry, info.thunk, info.tls, info.stack_commit, info.image, info.title_id,
                  info.sections, info.imports);
    out = line;
    zr4_xbe_free(xbe);
    zr4_disc_close(disc);
    return true;
}

}  // namespace zr4rt
