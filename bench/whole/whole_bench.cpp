// Whole programs lifted against the same C built for x86-64. For each synthetic game (integer mix, x87,
// SSE): `tarvex lift` with the built tarvex, the lift compiled with clang and cflags.txt into a game
// library on the test runtime, the game's generated C compiled with clang -O2 into a native library, and
// every manifest entry point called in a loop on both; the times per call are printed side by side with
// their sum and ratio. A third column runs the guest's own 32-bit code on this processor (compatibility
// mode, guest_on_cpu.h): the speed of the guest's code itself, so "lifted / guest" is what the translation
// costs and "guest / native" what the 32-bit code costs against the 64-bit build of the same C.
// Usage: bench_whole [milliseconds per entry point, default 40] [game: int, x87, sse] [entry point name]
// With ZR4_BENCH_TARVEX (and ZR4_BENCH_INCLUDE, its guest header folder) another tree's recompiler is
// measured in the same way, for before-and-after figures.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "exec_support.h"
#include "guest_on_cpu.h"

using namespace lifter_exec;

namespace {

struct Game {
    std::string name, iso, elf, manifest, profiles, generated;
};

std::vector<Game> games() {
    std::vector<Game> out;
    std::istringstream all(GAMES);
    for (std::string entry; std::getline(all, entry, ',');) {
        std::istringstream fields(entry);
        Game g;
        std::getline(fields, g.name, '|');
        std::getline(fields, g.iso, '|');
        std::getline(fields, g.elf, '|');
        std::getline(fields, g.manifest, '|');
        std::getline(fields, g.profiles, '|');
        std::getline(fields, g.generated, '|');
        out.push_back(g);
    }
    return out;
}

using Native = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
using Clock = std::chrono::steady_clock;

// Calls of a guest function per trip into compatibility mode: the trip costs ~170 ns, spread this thin
// it is under 3 ns a call.
constexpr uint32_t kCpuRepeat = 64;

double thread_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

// Nanoseconds of this thread's processor time per call of `call`: the best of rounds of 64 calls, at
// least ten rounds and until `budget` of wall time has passed (the machine is shared: the best round is
// the one least disturbed, and time spent descheduled is not counted).
template <typename F>
double time_per_call(F call, double budget_ms) {
    double best = 1e300;
    const auto start = Clock::now();
    for (int round = 0; round < 10 || std::chrono::duration<double, std::milli>(Clock::now() - start).count() < budget_ms;
         ++round) {
        const double t0 = thread_ns();
        for (int i = 0; i < 64; ++i) call();
        best = std::min(best, (thread_ns() - t0) / 64);
    }
    return best;
}

// One line of figures; the guest columns stay empty when the guest's code could not run here.
void print_row(const std::string& game, const std::string& what, double lifted, double native, double cpu) {
    std::printf("%s: %-28s %12.1f %12.1f %7.2f", game.c_str(), what.c_str(), lifted, native, lifted / native);
    if (cpu > 0) std::printf(" %12.1f %8.2f %8.2f", cpu, lifted / cpu, cpu / native);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const double budget = argc > 1 ? std::atof(argv[1]) : 40.0;
    if (zr4t_open_window() != 0) return 1;
    for (const Game& g : games()) {
        if (argc > 2 && g.name != argv[2]) continue;
        const fs::path out = scratch("lift_" + g.name);
        Lift lift = run_lift(g.iso, out, {"--shard", "50"}, g.profiles);
        if (const char* other = std::getenv("ZR4_BENCH_TARVEX")) {
            // Another tree's tarvex (and its guest header, ZR4_BENCH_INCLUDE): its lift replaces this one.
            std::vector<std::string> argv = {other, "lift", g.iso, "-o", out.string(), "--shard", "50"};
            ChildOptions options;
            options.env["ZR4_PROFILES"] = g.profiles;
            fs::remove_all(out);
            lift.child = run_child(argv, options);
        }
        if (lift.child.exit_code != 0) {
            std::fprintf(stderr, "%s: lift failed: %s\n", g.name.c_str(), lift.child.err.c_str());
            return 1;
        }
        const fs::path lifted = scratch(g.name + "_lifted.so");
        std::vector<std::string> flags = clang_flags(out);
        if (const char* include = std::getenv("ZR4_BENCH_INCLUDE")) flags.insert(flags.begin(), {"-I", include});
        if (auto failure = build_library(out, compiler_path("clang"), flags, lifted)) {
            std::fprintf(stderr, "%s: %s\n", g.name.c_str(), failure->c_str());
            return 1;
        }
        const fs::path native = scratch(g.name + "_native.so");
        std::vector<std::string> cc = {compiler_path("clang"), "-std=gnu11", "-O2", "-fPIC", "-shared", "-o", native.string()};
        for (const auto& e : fs::directory_iterator(g.generated)) {
            const std::string file = e.path().filename().string();
            if (e.path().extension() == ".c" && (file.rfind("synth_part_", 0) == 0 || file == "synth_twolevel_host.c"))
                cc.push_back(e.path().string());
        }
        cc.push_back("-lm");
        ChildResult built = run_child(cc);
        if (built.exit_code != 0) {
            std::fprintf(stderr, "%s: native build failed: %s\n", g.name.c_str(), built.err.c_str());
            return 1;
        }
        if (!load_guest_elf(g.elf)) return 1;
        GameLibrary game(lifted);
        void* host = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!host) {
            std::fprintf(stderr, "%s\n", dlerror());
            return 1;
        }
        zr4t_set_table(game.table, game.count);
        GuestOnCpu on_cpu;
        std::string cpu_error;
        const bool have_cpu = on_cpu.load(read_file(g.elf), cpu_error);
        if (!have_cpu) std::fprintf(stderr, "%s: the guest's code cannot run on this processor: %s\n", g.name.c_str(), cpu_error.c_str());
        uint16_t fcw = 0x27F;
        uint32_t mxcsr = 0x1F80;
        __asm__ volatile("fldcw %0" : : "m"(fcw));
        __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));

        double total_lifted = 0, total_native = 0, total_cpu = 0;
        std::printf("%s: %-28s %12s %12s %7s %12s %8s %8s\n", g.name.c_str(), "entry point (args)", "lifted ns",
                    "native ns", "ratio", "guest ns", "l/guest", "g/nat");
        for (const ManifestTest& t : manifest_tests(g.manifest)) {
            if (argc > 3 && t.function != argv[3]) continue;
            auto fn = game.find(t.address);
            auto nfn = reinterpret_cast<Native>(dlsym(host, t.function.c_str()));
            if (!fn || !nfn || t.args.size() > 6) {
                std::fprintf(stderr, "%s: %s not found\n", g.name.c_str(), t.function.c_str());
                return 1;
            }
            uint32_t a[6] = {};
            for (size_t i = 0; i < t.args.size(); ++i) a[i] = t.args[i];
            GuestContext ctx{};
            ctx.eflags = 0x202;
            ctx.fcw = 0x27F;
            ctx.mxcsr = 0x1F80;
            const double lifted_ns = time_per_call(
                [&] {
                    uint32_t sp = kStackTop;
                    for (size_t i = t.args.size(); i-- > 0;) {
                        sp -= 4;
                        M32(sp) = a[i];
                    }
                    sp -= 4;
                    M32(sp) = kReturnSentinel;
                    ctx.r[ESP] = sp;
                    fn(&ctx);
                },
                budget);
            volatile uint32_t sink = 0;
            const double native_ns = time_per_call([&] { sink = sink + nfn(a[0], a[1], a[2], a[3], a[4], a[5]); }, budget);
            // Every form must give the manifest's result, or its time means nothing.
            if (ctx.r[EAX] != t.result)
                std::fprintf(stderr, "%s: %s lifted gave 0x%08x, not 0x%08x\n", g.name.c_str(), t.function.c_str(),
                             ctx.r[EAX], t.result);
            double cpu_ns = 0;
            if (have_cpu) {
                const uint32_t got = on_cpu.call(t.address, a);
                if (got != t.result)
                    std::fprintf(stderr, "%s: %s on the processor gave 0x%08x, not 0x%08x\n", g.name.c_str(),
                                 t.function.c_str(), got, t.result);
                cpu_ns = time_per_call([&] { sink = sink + on_cpu.call(t.address, a, kCpuRepeat); }, budget) / kCpuRepeat;
            }
            total_lifted += lifted_ns;
            total_native += native_ns;
            total_cpu += cpu_ns;
            print_row(g.name, t.function + " (" + std::to_string(t.args.size()) + ")", lifted_ns, native_ns, cpu_ns);
        }
        print_row(g.name, "sum", total_lifted, total_native, total_cpu);
        std::printf("\n");
        dlclose(host);
    }
    return 0;
}
