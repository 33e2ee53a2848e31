// Structured exception dispatch for guest code. RtlRaiseException walks the thread's handler chain (the
// word at fs:[0]) and calls each guest handler on the guest stack below the raiser; RtlUnwind calls the
// handlers between the head and a target frame and unlinks them. A handler that accepts an exception
// never returns here: the guest's own code unwinds, runs its catch or __except code and jumps to a
// continuation, which leaves through the exception landings and abandons these host frames. That is why
// nothing here holds a lock or owns anything on the host stack while a guest handler runs.
#include "services/seh.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/diag.hpp"
#include "sched/token.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/thread.hpp"

namespace zr4rt {
namespace {

constexpr uint32_t kChainEnd = 0xFFFFFFFFu;
constexpr uint32_t kMarkerHandler = 0xFEE1DEADu;
constexpr uint32_t kNonContinuable = 1, kUnwinding = 2, kExitUnwind = 4;
constexpr uint32_t kUnwindStatus = 0xC0000027u;
constexpr uint32_t kCxxThrow = 0xE06D7363u;

// Offsets below the 16-byte aligned guest stack pointer of the scratch records.
constexpr uint32_t kContextBelow = 0x300, kDispatcherWordBelow = 0xC8, kNestedBelow = 0xC0, kRecordBelow = 0xB8;
constexpr uint32_t kContextBytes = 568, kRecordBytes = 80;

// Fields of the context record the handlers see.
constexpr uint32_t kCtxEdi = 520, kCtxEsi = 524, kCtxEbx = 528, kCtxEdx = 532, kCtxEcx = 536, kCtxEax = 540;
constexpr uint32_t kCtxEbp = 544, kCtxEip = 548, kCtxSegCs = 552, kCtxEFlags = 556, kCtxEsp = 560, kCtxSegSs = 564;

uint32_t g32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, zr4_mem + a, 4);
    return v;
}
void p32(uint32_t a, uint32_t v) { std::memcpy(zr4_mem + a, &v, 4); }

uint32_t g_raise_count = 0;  // only token holders touch it

bool handler_log_on() {
    static const bool on = std::getenv("ZR4_EH_LOG") != nullptr;
    return on;
}
bool unwind_log_on() {
    static const bool on = std::getenv("ZR4_EH_LOG") != nullptr;
    return on;
}

// The chain head lives in the first word of the thread's KPCR. A context without one (a runtime caller
// that is not a guest thread) has an empty chain that nothing can be linked into.
uint32_t chain_head(const GuestContext& ctx) { return ctx.fs_base != 0 ? g32(ctx.fs_base) : kChainEnd; }
void set_chain_head(const GuestContext& ctx, uint32_t record) {
    if (ctx.fs_base != 0) p32(ctx.fs_base, record);
}

bool walkable(uint32_t record) { return record >= 0x10000 && record <= 0xFFFFFFFEu && record % 4 == 0; }

// The records each chain walk in progress on this thread has met, for the cycle check. They cannot live in
// the walk's own host frame: a handler that accepts the exception leaves through a landing (longjmp) that
// abandons that frame without running its destructors, so anything it owned would leak with every caught
// exception. The walks are told apart by their scratch base on the guest stack: a live outer walk always
// lies higher, so entries at or below a new walk's base belong to walks that ended or were abandoned.
struct Walk {
    uint32_t base;
    std::unordered_set<uint32_t> seen;
};
thread_local std::vector<Walk> t_walks;

class WalkedRecords {
public:
    explicit WalkedRecords(uint32_t base) : base_(base) {
        while (!t_walks.empty() && t_walks.back().base <= base) t_walks.pop_back();
        t_walks.push_back(Walk{base, {}});
    }
    ~WalkedRecords() {
        if (!t_walks.empty() && t_walks.back().base == base_) t_walks.pop_back();
    }
    WalkedRecords(const WalkedRecords&) = delete;
    WalkedRecords& operator=(const WalkedRecords&) = delete;
    // False when the walk met the record before. Walks nested in a handler have ended by the time this
    // walk goes on, so theirs are dropped first.
    bool first_visit(uint32_t record) {
        while (!t_walks.empty() && t_walks.back().base < base_) t_walks.pop_back();
        if (t_walks.empty() || t_walks.back().base != base_) t_walks.push_back(Walk{base_, {}});
        return t_walks.back().seen.insert(record).second;
    }

private:
    uint32_t base_;
};

// The context record at `at` from the registers at a kernel call whose guest stack pointer is `esp`
// (pointing at the return address).
void build_context(const GuestContext& ctx, uint32_t at, uint32_t esp) {
    std::memset(zr4_mem + at, 0, kContextBytes);
    p32(at, 0x10007);
    p32(at + kCtxEdi, ctx.r[EDI]);
    p32(at + kCtxEsi, ctx.r[ESI]);
    p32(at + kCtxEbx, ctx.r[EBX]);
    p32(at + kCtxEdx, ctx.r[EDX]);
    p32(at + kCtxEcx, ctx.r[ECX]);
    p32(at + kCtxEax, ctx.r[EAX]);
    p32(at + kCtxEbp, ctx.r[EBP]);
    p32(at + kCtxEip, g32(esp));
    p32(at + kCtxSegCs, 8);
    p32(at + kCtxEFlags, 0x202);
    p32(at + kCtxEsp, esp + 4);
    p32(at + kCtxSegSs, 0x10);
}

// Puts back the registers of the kernel call; the chain head is guest memory and fs_base is the one
// register a handler may legitimately have moved, so it keeps its current value. The preemption mark is
// the runtime's, not the guest's: one that arrived while the handlers ran stays set. The floating-point
// state is not among what is put back, as the context record's flags (0x10007) say: the kernel call's exit
// gives the guest the unit as the handlers left it (a __finally that put the caller's control word back),
// and the record's words must stay those the unit holds, or FNSTCW would read back the word of the raise.
void restore(GuestContext& ctx, const GuestContext& kept) {
    const GuestContext now = ctx;
    ctx = kept;
    ctx.fs_base = now.fs_base;
    ctx.preempt = now.preempt;
    std::memcpy(ctx.st, now.st, sizeof ctx.st);
    ctx.x87_top = now.x87_top;
    ctx.fcw = now.fcw;
    ctx.fsw = now.fsw;
    ctx.x87_valid = now.x87_valid;
    std::memcpy(ctx.xmm, now.xmm, sizeof ctx.xmm);
    ctx.mxcsr = now.mxcsr;
    std::memcpy(ctx.mm, now.mm, sizeof ctx.mm);
    token::mirror_interrupt_flag(ctx.eflags);  // a handler's CLI or STI is undone with the flags
}

// One guest handler call. While it runs, a marker record heads the chain so that a raise inside the
// handler can tell the dispatch in progress apart from the frames it walks.
uint32_t call_exception_handler(GuestContext& ctx, uint32_t nested, uint32_t handler, uint32_t record,
                                uint32_t frame, uint32_t context, uint32_t dispatcher_word) {
    p32(nested, chain_head(ctx));
    p32(nested + 4, kMarkerHandler);
    set_chain_head(ctx, nested);
    p32(dispatcher_word, 0);
    if (handler_log_on())
        log("eh: handler 0x%08x for frame 0x%08x (flags %x, next 0x%08x)", handler, frame, g32(record + 4),
            g32(frame));
    const uint32_t disposition = call_guest(ctx, handler, {record, frame, context, dispatcher_word}, true);
    if (handler_log_on()) log("eh: handler 0x%08x for frame 0x%08x returned %u", handler, frame, disposition);
    set_chain_head(ctx, g32(nested));
    return disposition;
}

// ---- fault-free reads for the report --------------------------------------------------------------

bool read32(uint32_t address, uint32_t* value) { return diag::read_guest_u32(address, value); }

// One byte through the aligned word that holds it: that word never straddles a page.
bool read8(uint32_t address, uint8_t* value) {
    uint32_t word;
    if (!diag::read_guest_u32(address & ~3u, &word)) return false;
    *value = uint8_t(word >> (8 * (address & 3)));
    return true;
}

bool read16(uint32_t address, uint16_t* value) {
    uint8_t lo, hi;
    if (!read8(address, &lo) || !read8(address + 1, &hi) || address == 0xFFFFFFFFu) return false;
    *value = uint16_t(lo | hi << 8);
    return true;
}

// A zero-terminated 8-bit string of at most `limit` bytes; stops early at an unreadable byte.
std::string read_text(uint32_t address, uint32_t limit) {
    std::string out;
    uint8_t c;
    for (uint32_t i = 0; i < limit && uint64_t{address} + i < (uint64_t{1} << 32); ++i) {
        if (!read8(address + i, &c) || c == 0) break;
        out.push_back(char(c));
    }
    return out;
}

// A zero-terminated UTF-16 string of at most `limit` units, each reduced to its low 7 bits.
std::string read_wide_text(uint32_t address, uint32_t limit) {
    std::string out;
    uint16_t unit;
    for (uint32_t i = 0; i < limit && uint64_t{address} + 2 * i + 2 <= (uint64_t{1} << 32); ++i) {
        if (!read16(address + 2 * i, &unit) || unit == 0) break;
        out.push_back(char(unit & 0x7F));
    }
    return out;
}

void append(std::string& text, const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    char line[128];
    std::snprintf(line, sizeof line, format, a, b, c, d);
    text += line;
}

// The thrown C++ types, and the thrown text for the string types, of a throw record.
void describe_throw(std::string& text, uint32_t thrown_object, uint32_t throw_info) {
    uint32_t array = 0, count = 0;
    if (throw_info == 0 || !read32(uint64_t{throw_info} + 12, &array) || array == 0) return;
    if (!read32(array, &count) || count == 0) return;
    if (count > 8) count = 8;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type_record = 0, descriptor = 0;
        std::string name;
        if (read32(uint64_t{array} + 4 + 4 * i, &type_record) && read32(uint64_t{type_record} + 4, &descriptor) &&
            descriptor != 0 && uint64_t{descriptor} + 8 < (uint64_t{1} << 32))
            name = read_text(descriptor + 8, 120);
        text += "\n  C++ type ";
        text += name;
        uint32_t pointer = 0;
        if (thrown_object == 0 || !read32(thrown_object, &pointer) || pointer == 0) continue;
        if (name == ".PAD" || name == ".PBD") {
            text += " = \"" + read_text(pointer, 200) + "\"";
        } else if (name == ".PA_W" || name == ".PB_W" || name == ".PAG" || name == ".PBG") {
            text += " = L\"" + read_wide_text(pointer, 200) + "\"";
        }
    }
}

}  // namespace

[[noreturn]] void kernel::report_unhandled_exception(GuestContext& ctx, const char* message, uint32_t record) {
    std::string text = message;
    if (record != 0) {
        uint32_t head[5];
        bool readable = true;
        for (uint32_t i = 0; i < 5 && readable; ++i) readable = read32(uint64_t{record} + 4 * i, &head[i]);
        if (!readable) {
            append(text, "\n  exception record 0x%08x is not readable guest memory", record);
        } else {
            append(text, "\n  ExceptionCode 0x%08x  Flags 0x%08x  Address 0x%08x  Parameters %u:", head[0], head[1],
                   head[3], head[4]);
            uint32_t parameters[15] = {};
            const uint32_t shown = head[4] < 15 ? head[4] : 15;
            uint32_t read = 0;
            while (read < shown && read32(uint64_t{record} + 20 + 4 * read, &parameters[read])) ++read;
            for (uint32_t i = 0; i < read; ++i) append(text, " 0x%08x", parameters[i]);
            if (head[0] == kCxxThrow && head[4] >= 3 && read >= 3) describe_throw(text, parameters[1], parameters[2]);
        }
    }

    text += "\n  guest call stack:";
    void* frames[64];
    const int depth = backtrace(frames, 64);
    for (int i = 0; i < depth; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr && std::strncmp(info.dli_sname, "f_", 2) == 0) {
            text += ' ';
            text += info.dli_sname;
        }
    }

    text += "\n  SEH chain (fs:[0]):";
    uint32_t link = 0;
    if (ctx.fs_base != 0 && read32(ctx.fs_base, &link)) {
        for (int n = 0; n < 32 && link != kChainEnd && link != 0; ++n) {
            uint32_t handler = 0, next = 0;
            if (!read32(uint64_t{link} + 4, &handler)) {
                append(text, "\n    frame 0x%08x (not readable guest memory)", link);
                break;
            }
            append(text, "\n    frame 0x%08x handler f_%08x", link, handler);
            if (!read32(link, &next)) break;
            link = next;
        }
    }
    fatal(74, text);
}

namespace services::seh {

uint64_t rtl_raise_exception(GuestContext& ctx, const KArgs& args) {
    const uint32_t record = args.arg(0);
    const uint32_t entry_esp = ctx.r[ESP];
    const uint32_t base = entry_esp & ~15u;
    const uint32_t context = base - kContextBelow;
    const uint32_t return_address = g32(entry_esp);
    build_context(ctx, context, entry_esp);
    p32(record + 12, return_address);
    if (++g_raise_count <= 20)
        log("exception 0x%08x raised from 0x%08x: dispatching", g32(record), return_address);

    const GuestContext kept = ctx;
    ctx.r[ESP] = context;
    // A record met twice closes a cycle (a frame left registered after its function returned, whose
    // stack slot a new registration reused): the chain is broken there, and the walk ends instead of
    // going round for ever with the execution token held.
    WalkedRecords walked(base);
    for (uint32_t frame = chain_head(ctx); walkable(frame) && walked.first_visit(frame); frame = g32(frame)) {
        const uint32_t handler = g32(frame + 4);
        if (handler == kMarkerHandler) continue;
        const uint32_t disposition = call_exception_handler(ctx, base - kNestedBelow, handler, record, frame, context,
                                                            base - kDispatcherWordBelow);
        if (disposition == 0) {
            if ((g32(record + 4) & kNonContinuable) != 0) break;
            restore(ctx, kept);
            ctx.r[EDI] = g32(context + kCtxEdi);
            ctx.r[ESI] = g32(context + kCtxEsi);
            ctx.r[EBX] = g32(context + kCtxEbx);
            ctx.r[EDX] = g32(context + kCtxEdx);
            ctx.r[ECX] = g32(context + kCtxEcx);
            ctx.r[EAX] = g32(context + kCtxEax);
            ctx.r[EBP] = g32(context + kCtxEbp);
            return uint64_t{ctx.r[EDX]} << 32 | ctx.r[EAX];
        }
        if (disposition > 2) break;
    }
    restore(ctx, kept);
    kernel::report_unhandled_exception(ctx, "RtlRaiseException: unhandled exception", record);
}

uint64_t rtl_unwind(GuestContext& ctx, const KArgs& args) {
    const uint32_t target = args.arg(0), target_ip = args.arg(1), value = args.arg(3);
    uint32_t record = args.arg(2);
    const uint32_t entry_esp = ctx.r[ESP];
    const uint32_t base = entry_esp & ~15u;
    if (record == 0) {
        record = base - kRecordBelow;
        std::memset(zr4_mem + record, 0, kRecordBytes);
        p32(record, kUnwindStatus);
        p32(record + 12, target_ip);
    }
    p32(record + 4, g32(record + 4) | kUnwinding | (target == 0 ? kExitUnwind : 0));
    if (unwind_log_on())
        log("eh: RtlUnwind to frame 0x%08x, ip 0x%08x, chain head 0x%08x", target, target_ip, chain_head(ctx));

    const uint32_t context = base - kContextBelow;
    build_context(ctx, context, entry_esp);
    const GuestContext kept = ctx;
    ctx.r[ESP] = context;
    uint32_t frame = chain_head(ctx);
    WalkedRecords walked(base);  // a cycle ends the walk, as in the raise
    while (frame != target && walkable(frame) && walked.first_visit(frame)) {
        const uint32_t handler = g32(frame + 4);
        if (handler != kMarkerHandler)
            call_exception_handler(ctx, base - kNestedBelow, handler, record, frame, context,
                                   base - kDispatcherWordBelow);
        frame = g32(frame);
        set_chain_head(ctx, frame);
    }
    restore(ctx, kept);
    if (target != 0 && frame != target)
        kernel::report_unhandled_exception(ctx, "RtlUnwind: the target frame is not on the chain", record);
    return value;
}

uint64_t ke_bug_check(GuestContext&, const KArgs& args) {
    char text[64];
    std::snprintf(text, sizeof text, "KeBugCheck(0x%08x): the game stopped the system", args.arg(0));
    fatal(74, text);
}

}  // namespace services::seh
}  // namespace zr4rt
