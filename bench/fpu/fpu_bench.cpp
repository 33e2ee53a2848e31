// Lifted floating-point code against native code: the guest instructions are assembled with `as --32`,
// lowered as the function lifter lowers one block and compiled with clang -O2 into a shared object
// together with the same instructions as native 64-bit loops (memory through RSI); both run over the same
// data and the times per iteration are printed side by side.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lift/locals.h"
#include "lift/sse.h"
#include "lift/x87.h"
#include "zr4rt/guest.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvex;

// acc = acc * 0.5 + a * b; out = sqrt(c) * acc. The stack holds acc between iterations.
const std::vector<std::string> kX87Loop = {
    "fmuls 32(%esi)", "fldl (%esi)", "fmull 8(%esi)", "faddp %st, %st(1)",
    "fldl 16(%esi)",  "fsqrt",       "fmul %st(1), %st", "fstpl 24(%esi)",
};
// xmm2 = max(xmm2 + a * ones, b), stored, reversed and halved.
const std::vector<std::string> kSseLoop = {
    "movaps (%esi), %xmm0",   "mulps %xmm1, %xmm0",          "addps %xmm0, %xmm2", "maxps 16(%esi), %xmm2",
    "movaps %xmm2, 32(%esi)", "shufps $0x1b, %xmm2, %xmm2", "mulps %xmm3, %xmm2",
};

int run(const std::string& command, std::string& output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    return pclose(pipe);
}

std::vector<InstructionDetail> assemble(const std::vector<std::string>& lines, const fs::path& dir) {
    std::ostringstream s;
    s << "  .text\n";
    for (size_t i = 0; i < lines.size(); ++i) s << "  .org " << i * 32 << ", 0xcc\n  " << lines[i] << "\n";
    std::ofstream(dir / "guest.s") << s.str();
    std::string output;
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
        auto d = decode_detail(std::span<const uint8_t>(bytes).subspan(i * 32), 0x11000u + static_cast<uint32_t>(i * 32));
        if (!d) {
            std::fprintf(stderr, "cannot decode %s\n", lines[i].c_str());
            std::exit(1);
        }
        out.push_back(*d);
    }
    return out;
}

// keep_c1 as the lifter decides it inside a block: only where the next x87 instruction does not replace C1.
std::string lower(const InstructionDetail& insn, bool keep_c1 = true) {
    std::optional<std::string> text = lift::is_x87_family(insn.insn.mnemonic) ? lift::lower_x87(insn, kAllFlags, keep_c1)
                                                                             : lift::lower_sse_insn(insn, kAllFlags);
    if (!text) {
        std::fprintf(stderr, "no lowering for %s\n", intel_text(insn.insn).c_str());
        std::exit(1);
    }
    return *text;
}

// The native loop: the same instruction texts with memory through RSI (the data is above 4 GiB here).
std::string native_loop(const std::string& name, const std::vector<std::string>& lines, const std::string& before,
                        const std::string& after) {
    std::string s = "__asm__(\".text\\n.globl " + name + "\\n" + name + ":\\n mov %rdi, %rsi\\n" + before + "1:\\n";
    for (std::string line : lines) {
        for (size_t at; (at = line.find("%esi")) != std::string::npos;) line.replace(at, 4, "%rsi");
        s += " " + line + "\\n";
    }
    return s + " dec %rdx\\n jnz 1b\\n" + after + " ret\\n\");\n";
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 20000000;
    const fs::path dir = fs::temp_directory_path() / ("zr4-bench-fpu-" + std::to_string(getpid()));
    fs::create_directories(dir);

    std::vector<std::string> lines = kX87Loop;
    lines.insert(lines.end(), kSseLoop.begin(), kSseLoop.end());
    const auto insns = assemble(lines, dir);

    std::ostringstream c;
    c << "#include <zr4rt/guest.h>\n#include <stdlib.h>\n"
         "uint8_t *zr4_mem;\nvoid zr4_mmio_write(uint32_t a, uint32_t v, uint32_t s) { (void)a; (void)v; (void)s; }\n"
         "void zr4_unimpl(GuestContext *ctx, uint32_t eip, const char *what) { (void)ctx; (void)eip; (void)what; abort(); }\n"
         "void set_mem(uint8_t *m) { zr4_mem = m; }\n";
    // Each loop body is one block as the function lifter lowers it: a run (the x87 stack in locals behind
    // its check, values handed to the next iteration's run), registers and XMM registers in locals.
    auto loop_body = [&](size_t first, size_t count) {
        std::vector<lift::X87RunItem> items;
        for (size_t i = first; i < first + count; ++i) {
            // The loop's next block is itself: C1 is kept only where the next x87 instruction, around the
            // loop, does not replace it.
            const InstructionDetail& next = insns[i + 1 == first + count ? first : i + 1];
            const bool keep_c1 = !lift::x87_replaces_c1(next.insn.mnemonic);
            items.push_back({&insns[i], kAllFlags, keep_c1, "", lower(insns[i], keep_c1)});
        }
        return lift::keep_registers_in_locals(std::string(lift::kX87ForwardLocals) + "  for (; n; --n) {\n" +
                                              lift::lower_x87_run(items, true) + "  }\n  " + lift::kX87Flush + "\n");
    };
    c << "void lifted_x87(GuestContext *ctx, long n) {\n" << loop_body(0, kX87Loop.size()) << "}\n";
    c << "void lifted_sse(GuestContext *ctx, long n) {\n" << loop_body(kX87Loop.size(), kSseLoop.size()) << "}\n";
    // Native: (data, unused, count). The x87 loop keeps its accumulator on the stack; the SSE loop starts
    // from ones in XMM1 and halves in XMM3.
    c << native_loop("native_x87", kX87Loop, " fldz\\n", " fstp %st(0)\\n");
    c << native_loop("native_sse", kSseLoop, " movaps 64(%rsi), %xmm1\\n movaps 80(%rsi), %xmm3\\n xorps %xmm2, %xmm2\\n", "");
    std::ofstream(dir / "lifted.c") << c.str();
    std::string output;
    const std::string so = (dir / "lifted.so").string();
    if (run("clang -std=c11 -O2 -fPIC -shared -fno-strict-aliasing -fwrapv -ffp-model=strict -mno-red-zone -I" ZR4_GUEST_INCLUDE_DIR
            " " + (dir / "lifted.c").string() + " -o " + so,
            output) != 0) {
        std::fprintf(stderr, "clang failed:\n%s", output.c_str());
        return 1;
    }
    void* lib = dlopen(so.c_str(), RTLD_NOW);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    using GuestLoop = void (*)(GuestContext*, long);
    using NativeLoop = void (*)(void*, void*, long);
    auto set_mem = reinterpret_cast<void (*)(uint8_t*)>(dlsym(lib, "set_mem"));
    auto lifted_x87 = reinterpret_cast<GuestLoop>(dlsym(lib, "lifted_x87"));
    auto lifted_sse = reinterpret_cast<GuestLoop>(dlsym(lib, "lifted_sse"));
    auto native_x87 = reinterpret_cast<NativeLoop>(dlsym(lib, "native_x87"));
    auto native_sse = reinterpret_cast<NativeLoop>(dlsym(lib, "native_sse"));

    // Data: doubles a, b, c, out and the float 0.5 for the x87 loop; floats for the SSE loop.
    static std::vector<uint8_t> window(1u << 20);
    set_mem(window.data());
    const uint32_t data = 0x1000;
    uint8_t* host = window.data() + data;
    const double doubles[] = {1.25, 0.75, 2.0, 0.0};
    std::memcpy(host, doubles, sizeof doubles);
    const float half = 0.5f;
    std::memcpy(host + 32, &half, 4);
    const float floats[24] = {1.5f, -2.0f, 0.25f, 3.0f, 0.5f, 0.5f, -1.0f, 2.0f, 0, 0, 0, 0, 0, 0, 0, 0,
                              1.0f, 1.0f, 1.0f, 1.0f, 0.5f, 0.5f, 0.5f, 0.5f};
    const uint32_t sse_data = 0x2000;
    std::memcpy(window.data() + sse_data, floats, sizeof floats);

    alignas(16) static GuestContext ctx{};
    std::printf("%-36s %12s %12s\n", "loop", "lifted ns", "native ns");
    auto time = [&](GuestLoop lifted, NativeLoop native, uint32_t at, const char* name, bool x87) {
        std::memset(&ctx, 0, sizeof ctx);
        ctx.fcw = 0x37F;
        ctx.mxcsr = 0x1F80;
        ctx.r[ESI] = at;
        if (x87) {  // the accumulator in ST(0)
            ctx.x87_top = 7;
            ctx.x87_valid = 0x80;
            ctx.st[7] = 0;
        } else {
            std::memcpy(&ctx.xmm[1], window.data() + at + 64, 16);
            std::memcpy(&ctx.xmm[3], window.data() + at + 80, 16);
        }
        lifted(&ctx, iterations / 10);
        double t0 = now_s();
        lifted(&ctx, iterations);
        const double lifted_ns = (now_s() - t0) * 1e9 / double(iterations);
        native(window.data() + at, nullptr, iterations / 10);
        t0 = now_s();
        native(window.data() + at, nullptr, iterations);
        const double native_ns = (now_s() - t0) * 1e9 / double(iterations);
        std::printf("%-36s %12.2f %12.2f\n", name, lifted_ns, native_ns);
    };
    time(lifted_x87, native_x87, data, "x87 kernel of 8 (loads, mul, sqrt)", true);
    time(lifted_sse, native_sse, sse_data, "SSE kernel of 7 (packed, shuffle)", false);
    dlclose(lib);
    // ZR4_BENCH_KEEP keeps the generated source for a look at what the compiler made of it.
    if (std::getenv("ZR4_BENCH_KEEP"))
        std::printf("sources kept in %s\n", dir.c_str());
    else
        fs::remove_all(dir);
    return 0;
}
