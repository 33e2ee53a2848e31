// Handlers that let the game run without its fixed boot-screen waits, the memory unit and the audio
// processor's acknowledgements: the intro movie, the utility drive, the DSP mailbox, the wait for stopped
// voices, the stream packet status, the boot sleeps and the content question.
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "hle/hle_internal.hpp"
#include "sched/clock.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/fs.hpp"
#include "zr4rt/hle.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::hle {
namespace {

// Reads the word k slots above the stack top in r[4], so k = 0 is the return address and k = 1 the
// first argument; an unreadable slot yields 0.
uint32_t stack_arg(const GuestContext& ctx, uint32_t k) {
    uint32_t v = 0;
    read32(uint64_t{ctx.r[4]} + 4u * k, v);
    return v;
}
uint32_t return_address(const GuestContext& ctx) {
    uint32_t v = 0;
    read32(ctx.r[4], v);
    return v;
}

// The exchange lets only the first call on any thread log, and the game always gets 0 back.
void skip_movie(GuestContext& ctx, unsigned) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) log("hle: intro movie skipped (needs the DirectSound replacement to play)");
    hle_return(ctx, 0, 0);
}

// Empties a partition folder. Links inside it are removed as links and never followed, so nothing
// outside the folder changes.
void empty_folder(const std::string& folder) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    // An empty name, a missing path or a folder that is itself a link does nothing, since
    // symlink_status does not follow a link to judge it.
    if (folder.empty() || !stdfs::is_directory(stdfs::symlink_status(folder, ec))) return;
    // Errors end the walk without throwing, and a failed removal is ignored so the remaining
    // entries are still tried.
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        stdfs::remove_all(it->path(), ignored);
    }
}

void mount_utility_drive(GuestContext& ctx, unsigned) {
    static const std::string kTarget = "\\Device\\Harddisk0\\Partition3";
    // A nonzero first argument asks for a format, which only empties the host folder when the
    // partition resolves to the hard disk.
    const bool format = stack_arg(ctx, 1) != 0;
    fs::ResolvedPath resolved;
    uint32_t status = fs::resolve(kTarget, resolved);
    if (status == 0) {
        if (format && resolved.device == fs::kDeviceHardDisk) empty_folder(resolved.host_path);
        // The old Z: link is deleted first, so the new one replaces it; the game gets 1 only when
        // resolving and creating both returned status 0.
        fs::delete_symlink("\\??\\Z:");
        status = fs::create_symlink("\\??\\Z:", kTarget);
    }
    log("hle: XMountUtilityDrive(%s) -> Z: = %s (status 0x%08x)", format ? "format clean" : "keep", kTarget.c_str(),
        status);
    hle_return(ctx, status == 0 ? 1 : 0, 4);
}

void dsp_command_mailbox(GuestContext& ctx, unsigned) {
    uint32_t r = 0, w = 0, a = 0;
    // Follows a chain of three words, from r[1] + 8 to that word + 16 and on to the word it names;
    // a zero or unreadable link ends it quietly.
    if (!read32(uint64_t{ctx.r[1]} + 8, r) || r == 0) return;
    if (!read32(uint64_t{r} + 16, w) || w == 0) return;
    if (!read32(w, a)) return;
    // The mailbox word itself must lie in RAM: every tick clears it.
    if (in_ram_view(a, 0x814)) hw::add_dsp_mailbox(a + 0x810);
}

// Counts shared by all threads, used only to space out the log lines.
std::atomic<uint64_t> g_answered{0}, g_forced{0};

void dsound_stop_wait(GuestContext& ctx, unsigned) {
    const uint32_t o = ctx.r[1];
    // The object must span 0x80 bytes of RAM, which covers both the flags at +0x12 and the 8-byte
    // stamp written at +0x78.
    if (!in_ram_view(o, 0x80)) return;
    auto done = [o] {
        uint16_t flags;
        std::memcpy(&flags, zr4_mem + o + 0x12, 2);
        // Both bits must be set: flags 0x8000 alone still count as not done.
        return (flags & 0x8001) == 0x8001;
    };
    if (done()) return;
    if (hw::apu::idle_reports()) {
        const uint32_t vec = hw::apu::vector();
        bool stop = false;
        // Up to 3 rounds serve the audio interrupt here, stopping once the voices report stopped
        // or no interrupt could be served; a stop here skips the second loop.
        for (int i = 0; i < 3 && !stop; ++i) {
            if (done() || !kernel::service_interrupt_here(ctx, vec) || done()) stop = true;
            else (void)hw::apu::trap_pending();
        }
        // Up to 29 further rounds, ending after one last interrupt once no trap is pending.
        for (int i = 0; i < 29 && !stop; ++i) {
            if (done() || !kernel::service_interrupt_here(ctx, vec) || done()) break;
            if (!hw::apu::trap_pending()) {
                kernel::service_interrupt_here(ctx, vec);
                break;
            }
        }
        if (done()) {
            const uint64_t before = g_answered.fetch_add(1);
            // Logs the 1st, 101st, 201st and later answers.
            if (before % 100 == 0)
                log("dsound: stopped voices answered at once: %" PRIu64 " (forced %" PRIu64 ")", before + 1,
                    g_forced.load());
            return;
        }
    }
    const uint64_t before = g_forced.fetch_add(1);
    // Logs the 1st, 21st, 41st and later forced waits.
    if (before % 20 == 0)
        log("dsound: stopped voices forced: %" PRIu64 " (answered %" PRIu64 ")", before + 1, g_answered.load());
    const int64_t stamp = clock::system_time() - 5000001;
    std::memcpy(zr4_mem + o + 0x78, &stamp, 8);
}

void xact_stream_in_flight(GuestContext& ctx, unsigned) {
    const uint32_t s = ctx.r[1];
    const uint32_t caller = return_address(ctx);
    // Two records, at s + 16 and s + 48, each holding a status, a marker at +8 and a detail at
    // +12; an unreadable record ends the scan with 0.
    for (uint32_t base : {16u, 48u}) {
        uint32_t status = 0, marker = 0, detail = 0;
        if (!read32(uint64_t{s} + base, status) || !read32(uint64_t{s} + base + 8, marker) ||
            !read32(uint64_t{s} + base + 12, detail)) break;
        if (marker == 0xDEAD) continue;
        if (marker == 0xAAAA) {
            // A 0xAAAA record gets 0x8000000A for detail 0x103; otherwise its status becomes 0,
            // except when called from 0x00369C08, where it keeps the stored status.
            if (detail == 0x103) status = 0x8000000A;
            else if (caller != 0x00369C08) status = 0;
            write32(uint64_t{s} + base, status);
        }
        if (status == 0x8000000A) return hle_return(ctx, 1, 0);
    }
    hle_return(ctx, 0, 0);
}

void boot_sleep(GuestContext& ctx, unsigned) {
    const uint32_t ret = return_address(ctx);
    // Only the two boot-screen call sites are touched, and only when the setting asks for it; the
    // wait length is zeroed in the game's stack.
    if ((ret != 0x00019D1C && ret != 0x00019CED) || !settings().skip_boot_waits) return;
    uint32_t ms = 0;
    if (!read32(uint64_t{ctx.r[4]} + 4, ms)) return;
    log("boot: skipping a %u ms wait of the boot screens", ms);
    write32(uint64_t{ctx.r[4]} + 4, 0);
}

std::mutex g_content_mutex;
// Allocated once and never freed; guarded by g_content_mutex.
std::set<std::pair<uint32_t, std::string>>* g_content_logged = new std::set<std::pair<uint32_t, std::string>>();

void has_content(GuestContext& ctx, unsigned) {
    const uint32_t kind = stack_arg(ctx, 1);
    const uint32_t record = ctx.r[6];
    uint32_t text = 0, length = 0;
    std::string name;
    // Length is read as signed and must be at least 2; at most length - 1 characters, up to 256,
    // are copied, so a length of 5 gives 4 characters at most, fewer at a NUL or the top of the
    // window.
    if (read32(record, text) && read32(uint64_t{record} + 4, length) && text != 0 && static_cast<int32_t>(length) >= 2) {
        const uint32_t most = std::min<uint32_t>(length - 1, 256);
        for (uint64_t at = text; at < uint64_t{text} + most && at < (uint64_t{1} << 32); ++at) {
            const char c = static_cast<char>(zr4_mem[at]);
            if (c == 0) break;
            name.push_back(c);
        }
    }
    const bool present = mutator_package_allowed(kind, name.c_str());
    {
        std::lock_guard<std::mutex> lock(g_content_mutex);
        // Each distinct pair is logged once, and nothing new is logged once 256 pairs are held.
        if (g_content_logged->size() < 256 && g_content_logged->emplace(kind, name).second) {
            static const char* const kKinds[] = {"skin", "map", "mutator"};
            log("hle: HasContent(%s, \"%s\") -> %s", kind <= 2 ? kKinds[kind] : "?", name.c_str(),
                present ? "yes" : "no");
        }
    }
    hle_return(ctx, present ? 1 : 0, 0);
}

bool equal_ignoring_case(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

[[maybe_unused]] const bool g_registered = [] {
    register_handler("SkipMovie", &skip_movie);
    register_handler("XMountUtilityDrive", &mount_utility_drive);
    register_handler("DspCommandMailbox", &dsp_command_mailbox);
    register_handler("DsoundStopWait", &dsound_stop_wait);
    register_handler("XactStreamInFlight", &xact_stream_in_flight);
    register_handler("BootSleep", &boot_sleep);
    register_handler("HasContent", &has_content);
    return true;
}();

}  // namespace

bool mutator_package_allowed(uint32_t kind, const char* name) {
    // An empty or null name is never present; kinds 0 and 1 accept any other name, kinds above 2
    // none.
    if (name == nullptr || name[0] == 0) return false;
    if (kind == 0 || kind == 1) return true;
    if (kind != 2) return false;
    const std::string text(name);
    const size_t dot = text.find('.');
    // A mutator without a dot is accepted; otherwise only the text before the first dot counts, so
    // "qxmutators.MutFoo" passes and "Other.Mut" does not.
    if (dot == std::string::npos) return true;
    const std::string package = text.substr(0, dot);
    return equal_ignoring_case(package, "Engine") || equal_ignoring_case(package, "QXMutators");
}

}  // namespace zr4rt::hle

