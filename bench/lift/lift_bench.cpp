// Wall time and peak memory of `tarvex lift` on the large synthetic game, pinned to one processor and
// free to use every processor, each run three times (the output folder is reused, as a rebuild does).
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

Run lift_once(bool one_cpu, const char* out) {
    std::fflush(stdout);  // the child must not inherit unwritten output
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (one_cpu) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(0, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        setenv("ZR4_PROFILES", BENCH_PROFILES, 1);
        if (!freopen("/dev/null", "w", stdout)) _exit(126);
        execl(TARVEX_EXE, TARVEX_EXE, "lift", BENCH_ISO, "-o", out, "--check-ret", "--shard", "50", (char*)nullptr);
        _exit(127);
    }
    Run run;
    struct rusage usage {};
    if (wait4(pid, &run.status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.peak_kib = usage.ru_maxrss;
    return run;
}

}  // namespace

int main() {
    std::printf("tarvex lift %s\n", BENCH_ISO);
    for (bool one_cpu : {true, false}) {
        for (int i = 0; i < 3; ++i) {
            const Run run = lift_once(one_cpu, BENCH_OUT);
            const int code = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
            std::printf("%-14s run %d: %.3f s wall, peak %.1f MiB, exit %d\n", one_cpu ? "one processor" : "all processors",
                        i + 1, run.seconds, run.peak_kib / 1024.0, code);
        }
    }
    return 0;
}
