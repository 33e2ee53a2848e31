// Lifted code against native code: the guest instructions are assembled with `as --32`, lowered by the
// recompiler's lowerings and compiled with clang -O2 into a shared object together with the same
// instructions as native 64-bit loops; both run over the same data and the times per iteration are
// printed side by side.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lift/alu.h"
#include "lift/muldiv.h"
#include "lift/shift.h"
#include "lift/string.h"
#include "zr4rt/guest.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvex;

// One instruction of the benchmark loop. Its text is assembled as guest code and is also pasted
// verbatim into the native loop. The "live" variant lowers it with its own flag set, while the
// "all" variant ignores that set and passes kAllFlags.
struct GuestLine {
    const char* text;  // AT&T syntax, also used for the native loop
    FlagSet live;      // what flag liveness leaves live after it in this loop
};

// add, xor, shl, adc (reads the shift's CF), imul, sub, ror, cmp (its CF and ZF read by a branch).
const std::vector<GuestLine> kAluLoop = {
    {"addl %ecx, %eax", 0},     {"xorl %eax, %edx", 0},      {"shll $3, %edx", kFlagCF},
    {"adcl %edx, %esi", 0},     {"imull %esi, %ecx", 0},     {"subl $7, %edi", 0},
    {"rorl %cl, %edi", 0},      {"cmpl %edi, %eax", kFlagCF | kFlagZF},
};

// Runs the command through the shell with stderr merged into stdout and appends everything it
// prints to output. Returns pclose's status, which is nonzero when the command failed, or -1 when
// the pipe could not be opened.
int run(const std::string& command, std::string& output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    return pclose(pipe);
}

// Assembles every line into one flat binary and decodes each instruction back. Any assembler or
// decoder failure prints the reason and exits the process, so the caller always gets one decoded
// instruction per line, in the same order.
std::vector<InstructionDetail> assemble(const std::vector<std::string>& lines, const fs::path& dir) {
    std::ostringstream s;
    s << "  .text\n";
    // Each line gets its own 32-byte slot padded with 0xcc, longer than any x86 instruction.
    // Instruction i therefore starts at byte i*32 whatever the lengths of the others; for example,
    // the third line starts at byte 64.
    for (size_t i = 0; i < lines.size(); ++i) s << "  .org " << i * 32 << ", 0xcc\n  " << lines[i] << "\n";
    std::ofstream(dir / "guest.s") << s.str();
    std::string output;
    // objcopy keeps only .text as raw bytes, so offsets in guest.bin match the .org offsets above.
    if (run("as --32 -o " + (dir / "guest.o").string() + " " + (dir / "guest.s").string() + " && objcopy -O binary -j .text " +
                (dir / "guest.o").string() + " " + (dir / "guest.bin").string(),
            output) != 0) {
        std::fprintf(stderr, "as --32 failed:\n%s", output.c_str());
        std::exit(1);
    }
    std::ifstream in(dir / "guest.bin", std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<InstructionDetail> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The span runs from the slot's start to the end of the file, and the decoder is given a
        // guest address with the same 32-byte spacing as the slots.
        auto d = decode_detail(std::span<const uint8_t>(bytes).subspan(i * 32), 0x11000u + static_cast<uint32_t>(i * 32));
        if (!d) {
            std::fprintf(stderr, "cannot decode %s\n", lines[i].c_str());
            std::exit(1);
        }
        out.push_back(*d);
    }
    return out;
}

// Tries the lowering families in a fixed order: an ALU mnemonic, then shifts, multiply/divide and
// string instructions. The first family that matches produces the C text. The live set is passed
// on so a lowering can leave dead flags uncomputed. An instruction no family lowers ends the
// process.
std::string lower(const InstructionDetail& insn, FlagSet live) {
    std::optional<std::string> text;
    if (auto op = lift::alu_op_of(insn.insn.mnemonic)) text = lift::lower_alu(insn, live, *op);
    else if (lift::is_shift_family(insn)) text = lift::lower_shift_family(insn, live);
    else if (lift::is_muldiv_family(insn)) text = lift::lower_muldiv_family(insn, live);
    else if (lift::is_string_family(insn)) text = lift::lower_string_insn(insn, live);
    if (!text) {
        std::fprintf(stderr, "no lowering for %s\n", intel_text(insn.insn).c_str());
        std::exit(1);
    }
    return *text;
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

// Takes the timed iteration count as its argument (default 20,000,000). It builds, compiles and
// loads one shared object holding both the lifted and the native code, then times them pair by
// pair. The temporary directory carries the process id, so concurrent runs do not share files.
int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 20000000;
    const fs::path dir = fs::temp_directory_path() / ("zr4-bench-diff-" + std::to_string(getpid()));
    fs::create_directories(dir);

    std::vector<std::string> lines;
    // The eight ALU lines come first and the two string lines after them, so
    // insns[kAluLoop.size()] is the MOVS and the next one is the STOS.
    for (const GuestLine& l : kAluLoop) lines.push_back(l.text);
    const std::vector<std::string> strings = {"rep movsl (%esi), %es:(%edi)", "rep stosl %eax, %es:(%edi)"};
    for (const auto& s : strings) lines.push_back(s);
    const auto insns = assemble(lines, dir);

    std::ostringstream c;
    // The generated C defines what the lowered code links against: the memory base zr4_mem, an
    // MMIO store hook that ignores its arguments, an unimplemented-instruction hook that aborts,
    // and set_mem so the host can point zr4_mem at its own window after dlopen.
    c << "#include <zr4rt/guest.h>\n#include <stdlib.h>\n"
         "uint8_t *zr4_mem;\nvoid zr4_mmio_write(uint32_t a, uint32_t v, uint32_t s) { (void)a; (void)v; (void)s; }\n"
         "void zr4_unimpl(GuestContext *ctx, uint32_t eip, const char *what) { (void)ctx; (void)eip; (void)what; abort(); }\n"
         "void set_mem(uint8_t *m) { zr4_mem = m; }\n";
    // Variant 0 lowers every instruction with all flags live and variant 1 with the liveness sets,
    // so the gap between the two timings is what flag liveness saves.
    for (int variant = 0; variant < 2; ++variant) {
        c << "void lifted_alu_" << (variant == 0 ? "all" : "live") << "(GuestContext *ctx, long n) {\n  for (; n; --n) {\n";
        for (size_t i = 0; i < kAluLoop.size(); ++i) c << lower(insns[i], variant == 0 ? kAllFlags : kAluLoop[i].live);
        // The empty asm with a memory clobber makes clang store and reload the context on every
        // iteration, so it cannot collapse the loop or keep guest registers out of memory.
        c << "    __asm__ volatile(\"\" ::: \"memory\");\n  }\n}\n";
    }
    // Each REP instruction is lowered once into its own function, and one call runs the whole
    // count held in ECX.
    c << "void lifted_movs(GuestContext *ctx) {\n" << lower(insns[kAluLoop.size()], kAllFlags) << "}\n";
    c << "void lifted_stos(GuestContext *ctx) {\n" << lower(insns[kAluLoop.size() + 1], kAllFlags) << "}\n";
    // The same instructions natively: registers from and back to a record of eight 32-bit values.
    c << "__asm__(\".text\\n.globl native_alu\\nnative_alu:\\n push %rbx\\n push %rbp\\n mov %rsi, %r8\\n mov %rdi, %r9\\n"
         " mov 0(%r9), %eax\\n mov 4(%r9), %ecx\\n mov 8(%r9), %edx\\n mov 24(%r9), %esi\\n mov 28(%r9), %edi\\n1:\\n";
    // The native loop loads the record's slots 0, 1, 2, 6 and 7 into EAX, ECX, EDX, ESI and EDI.
    // It keeps the count (second argument) in r8 and the record (first argument) in r9, runs the
    // same AT&T lines, and stores the registers back afterwards.
    for (const GuestLine& l : kAluLoop) c << " " << l.text << "\\n";
    c << " dec %r8\\n jnz 1b\\n mov %eax, 0(%r9)\\n mov %ecx, 4(%r9)\\n mov %edx, 8(%r9)\\n mov %esi, 24(%r9)\\n"
         " mov %edi, 28(%r9)\\n pop %rbp\\n pop %rbx\\n ret\\n\");\n";
    // Native string copies as plain inline REP instructions, which run with the direction flag
    // clear as the x86-64 System V ABI requires at a call.
    c << "void native_movs(void *to, const void *from, unsigned long count) {\n"
         "  __asm__ volatile(\"rep movsl\" : \"+D\"(to), \"+S\"(from), \"+c\"(count) :: \"memory\");\n}\n"
         "void native_stos(void *to, unsigned value, unsigned long count) {\n"
         "  __asm__ volatile(\"rep stosl\" : \"+D\"(to), \"+c\"(count) : \"a\"(value) : \"memory\");\n}\n";
    std::ofstream(dir / "lifted.c") << c.str();
    std::string output;
    const std::string so = (dir / "lifted.so").string();
    // -fwrapv makes signed overflow wrap and -fno-strict-aliasing keeps type-punned memory
    // accesses as written. The guest header directory comes in as a string-literal macro.
    if (run("clang -std=c11 -O2 -fPIC -shared -fno-strict-aliasing -fwrapv -mno-red-zone -I" ZR4_GUEST_INCLUDE_DIR " " +
                (dir / "lifted.c").string() + " -o " + so,
            output) != 0) {
        std::fprintf(stderr, "clang failed:\n%s", output.c_str());
        return 1;
    }
    // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here rather than at
    // the first call.
    void* lib = dlopen(so.c_str(), RTLD_NOW);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    using GuestLoop = void (*)(GuestContext*, long);
    using GuestOne = void (*)(GuestContext*);
    // Each name matches a function written into lifted.c above; native_alu comes from the
    // top-level asm block.
    auto set_mem = reinterpret_cast<void (*)(uint8_t*)>(dlsym(lib, "set_mem"));
    auto alu_all = reinterpret_cast<GuestLoop>(dlsym(lib, "lifted_alu_all"));
    auto alu_live = reinterpret_cast<GuestLoop>(dlsym(lib, "lifted_alu_live"));
    auto movs = reinterpret_cast<GuestOne>(dlsym(lib, "lifted_movs"));
    auto stos = reinterpret_cast<GuestOne>(dlsym(lib, "lifted_stos"));
    auto native_alu = reinterpret_cast<void (*)(uint32_t*, long)>(dlsym(lib, "native_alu"));
    auto native_movs = reinterpret_cast<void (*)(void*, const void*, unsigned long)>(dlsym(lib, "native_movs"));
    auto native_stos = reinterpret_cast<void (*)(void*, unsigned, unsigned long)>(dlsym(lib, "native_stos"));

    // A 64 MiB guest window is enough for the string runs (the lowerings address it directly).
    static std::vector<uint8_t> window(64u << 20);
    set_mem(window.data());

    alignas(16) static GuestContext ctx{};
    // Both sides start from these same register values. Slots 0, 1, 2, 6 and 7 are the ones the
    // native loop reads.
    uint32_t regs[8] = {1, 2, 3, 4, 0, 0, 5, 6};
    std::printf("%-34s %12s %12s\n", "loop", "lifted ns", "native ns");
    // Resets the context registers, warms up with a tenth of the iterations, then times the full
    // count. It does the same for the native loop with its own fresh record. The timed run
    // continues from the state the warm-up left.
    auto time_alu = [&](GuestLoop fn, const char* name) {
        for (int i = 0; i < 8; ++i) ctx.r[i] = regs[i];
        fn(&ctx, iterations / 10);
        double t0 = now_s();
        fn(&ctx, iterations);
        // Nanoseconds per iteration: for example, 0.05 s over 20,000,000 iterations is 0.05e9 /
        // 2e7 = 2.5 ns.
        const double lifted = (now_s() - t0) * 1e9 / double(iterations);
        uint32_t native_regs[8] = {1, 2, 3, 4, 0, 0, 5, 6};
        native_alu(native_regs, iterations / 10);
        t0 = now_s();
        native_alu(native_regs, iterations);
        const double native = (now_s() - t0) * 1e9 / double(iterations);
        std::printf("%-34s %12.2f %12.2f\n", name, lifted, native);
    };
    time_alu(alu_all, "ALU loop of 8, all flags live");
    time_alu(alu_live, "ALU loop of 8, flags as liveness");

    for (uint32_t bytes : {64u, 4096u, 262144u}) {
        // The repetitions shrink with the run length so each size takes similar time. With the
        // default count, 64 bytes gives 1,000,000 reps, 4096 bytes gives 1,000,000/17 = 58,823 and
        // 262144 bytes gives 1,000,000/1025 = 975. The max keeps at least one.
        const long reps = std::max<long>(1, iterations / 20 / (1 + bytes / 256));
        // Both offsets lie 15 MiB apart inside the 64 MiB window, so even the 256 KiB run never
        // overlaps source and destination.
        const uint32_t from = 0x100000, to = 0x1000000;
        // Each call resets ECX, ESI and EDI because a REP run leaves ECX at 0 and the pointers
        // advanced.
        for (int df = 0; df < 2; ++df) {
            auto one = [&]() {
                ctx.df = static_cast<uint8_t>(df);
                ctx.r[ECX] = bytes / 4;
                // With DF set the copy walks downward, so both pointers start at the last dword,
                // bytes - 4 above the base, and cover the same range as the upward run.
                ctx.r[ESI] = df ? from + bytes - 4 : from;
                ctx.r[EDI] = df ? to + bytes - 4 : to;
                movs(&ctx);
            };
            // One untimed run first, so page faults and cold caches stay out of the timing.
            one();
            double t0 = now_s();
            for (long i = 0; i < reps; ++i) one();
            const double lifted = (now_s() - t0) * 1e9 / double(reps);
            t0 = now_s();
            for (long i = 0; i < reps; ++i) native_movs(window.data() + to, window.data() + from, bytes / 4);
            const double native = (now_s() - t0) * 1e9 / double(reps);
            char name[64];
            std::snprintf(name, sizeof name, "REP MOVSD %u bytes%s", bytes, df ? ", DF set" : "");
            std::printf("%-34s %12.1f %12.1f%s\n", name, lifted, native, df ? "  (native runs DF clear)" : "");
        }
        // STOS is timed with a zero and a nonzero fill value, both with DF clear.
        for (uint32_t value : {0u, 0x12345678u}) {
            auto one = [&]() {
                ctx.df = 0;
                ctx.r[ECX] = bytes / 4;
                ctx.r[EDI] = to;
                ctx.r[EAX] = value;
                stos(&ctx);
            };
            one();
            double t0 = now_s();
            for (long i = 0; i < reps; ++i) one();
            const double lifted = (now_s() - t0) * 1e9 / double(reps);
            t0 = now_s();
            for (long i = 0; i < reps; ++i) native_stos(window.data() + to, value, bytes / 4);
            const double native = (now_s() - t0) * 1e9 / double(reps);
            char name[64];
            std::snprintf(name, sizeof name, "REP STOSD %u bytes of 0x%x", bytes, value);
            std::printf("%-34s %12.1f %12.1f\n", name, lifted, native);
        }
    }
    dlclose(lib);
    fs::remove_all(dir);
    return 0;
}
