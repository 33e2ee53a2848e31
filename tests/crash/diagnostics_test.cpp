// The diagnostics in this process: a runtime fault on a thread that runs no guest code, a fault during a
// report, the memory words and rounds of the state dumps, the profiler's window and its sample cap.
#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/crash.hpp"
#include "core/dump.hpp"
#include "core/profiler.hpp"
#include "sched/token.hpp"
#include "test_files.hpp"
#include "zr4rt/boot.hpp"
#include "zr4rt/mem.hpp"
#include "zr4test/refuse_syscall.hpp"

namespace {

using zr4test::read_text;
using zr4test::ScratchDir;

struct ChildResult {
    int exit_code = -1;
    std::string err;
};

// Runs `body` in a child whose standard error goes to a file; its exit status and that text.
template <typename Body>
ChildResult in_child(const ScratchDir& dir, Body body) {
    const std::string path = dir / "child-err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_text(path)};
}

TEST(CrashReport, RuntimeFaultOffAGuestThreadNamesTheHostAddressOnly) {
    ScratchDir dir;
    ChildResult r = in_child(dir, [] {
        zr4rt::mem::init(0x4000000);
        zr4rt::boot::install_crash_handler();
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    });
    EXPECT_EQ(r.exit_code, 74) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("zr4-run: SIGSEGV: runtime fault at host address \\(nil\\) in [^ ]+ \\(\\+0x[0-9a-f]+\\) "
                          "\\[[^\\]]*crash_test\\]\n")))
        << r.err;
}

// Recurses until the thread's stack is gone (no stack holds this many 4 KiB frames).
volatile int g_depth_limit = 1 << 30;
int overflow_stack(int depth) {
    volatile char frame[4096];
    frame[0] = char(depth);
    if (depth >= g_depth_limit) return frame[0];
    return overflow_stack(depth + 1) + frame[0];
}

// Overflows the stack of a new thread (that installed its own crash stack, or not) in a child.
ChildResult overflow_in_thread(const ScratchDir& dir, bool own_crash_stack) {
    return in_child(dir, [own_crash_stack] {
        zr4rt::boot::install_crash_handler();
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t thread;
        static bool with_stack;
        with_stack = own_crash_stack;
        pthread_create(
            &thread, &attr,
            [](void*) -> void* {
                if (with_stack) zr4rt::boot::install_thread_crash_stack();
                overflow_stack(0);
                return nullptr;
            },
            nullptr);
        pthread_join(thread, nullptr);
    });
}

TEST(CrashReport, ThreadWithItsOwnCrashStackReportsTheOverflowOfItsStack) {
    ScratchDir dir;
    const ChildResult reported = overflow_in_thread(dir, true);
    EXPECT_EQ(reported.exit_code, 74) << reported.err;
    EXPECT_EQ(reported.err.rfind("zr4-run: SIGSEGV: runtime fault at host address ", 0), 0u) << reported.err;
    // Without one the kernel cannot run the handler at all: the process dies of the signal, silently.
    const ChildResult silent = overflow_in_thread(dir, false);
    EXPECT_EQ(silent.exit_code, 128 + SIGSEGV) << silent.err;
    EXPECT_EQ(silent.err, "");
}

// The first fault's report blocks on a full standard-error pipe; a second fault arriving meanwhile on
// the same thread must end the process with 75 and the one line that says so.
TEST(CrashReport, FaultWhileReportingEndsWith75) {
    int err_pipe[2], ready_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    ASSERT_EQ(pipe(ready_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(err_pipe[0]);
        close(ready_pipe[0]);
        dup2(err_pipe[1], 2);
        close(err_pipe[1]);
        fcntl(2, F_SETFL, fcntl(2, F_GETFL) | O_NONBLOCK);
        const std::vector<char> filler(4096, '.');
        while (write(2, filler.data(), filler.size()) > 0) {
        }
        fcntl(2, F_SETFL, fcntl(2, F_GETFL) & ~O_NONBLOCK);
        zr4rt::boot::install_crash_handler();
        const pid_t reporter = pid_t(syscall(SYS_gettid));
        const int ready = ready_pipe[1];
        std::thread([reporter, ready] {
            const std::string syscall_file = "/proc/self/task/" + std::to_string(reporter) + "/syscall";
            for (;;) {
                std::ifstream in(syscall_file);
                if (!in) _exit(99);
                std::string number, fd;
                in >> number >> fd;
                if (number == "1" && fd == "0x2") break;  // write(2, ...): blocked in the report
                usleep(1000);
            }
            syscall(SYS_tgkill, getpid(), reporter, SIGSEGV);
            const char byte = 1;
            (void)!write(ready, &byte, 1);
            for (;;) pause();
        }).detach();
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
        _exit(0);
    }
    close(err_pipe[1]);
    close(ready_pipe[1]);
    char byte;
    const bool signalled = read(ready_pipe[0], &byte, 1) == 1;
    std::string err;
    char buffer[65536];
    for (ssize_t n; (n = read(err_pipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(err_pipe[0]);
    close(ready_pipe[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "this kernel does not show a thread's system call";
    ASSERT_TRUE(signalled);
    EXPECT_EQ(WEXITSTATUS(status), 75);
    const std::string line = "zr4-run: fault while reporting a fault\n";
    ASSERT_GE(err.size(), line.size());
    EXPECT_EQ(err.substr(err.size() - line.size()), line);
}

// A second fault on another thread while the first is being reported: once its line is written, the status
// is 75 even if the reporter gets to its end first. On one processor the order is forced: the reporter waits
// in dladdr() for the loader lock, which a thread loading a library holds until the second fault's line
// arrives on standard error, and the faulting thread runs only when nothing else can.
TEST(CrashReport, SecondFaultOnAnotherThreadEndsWith75EvenIfTheReportEndsFirst) {
    int err[2], ready[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, err), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        setenv("CRASH_CTOR_FD", std::to_string(err[0]).c_str(), 1);
        setenv("CRASH_CTOR_READY", std::to_string(ready[1]).c_str(), 1);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
        zr4rt::boot::install_crash_handler();
        static std::atomic<bool> reporting{false};
        std::thread([] { dlopen(CRASH_BLOCKING_CTOR, RTLD_NOW); }).detach();
        std::thread([] {
            const sched_param none{};
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
            while (!reporting.load()) {
            }
            volatile int* volatile nowhere = nullptr;
            *nowhere = 2;
        }).detach();
        char started;
        if (read(ready[0], &started, 1) != 1) _exit(1);  // the loader thread is in the constructor
        reporting.store(true);
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
        _exit(0);
    }
    close(err[1]);
    close(ready[0]);
    close(ready[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = recv(err[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) text.append(buffer, size_t(n));
    close(err[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(text.find("zr4-run: fault while reporting a fault\n"), std::string::npos) << text;
    EXPECT_EQ(WEXITSTATUS(status), 75) << text;
}

// The guest window, once per test process, with a few known words in guest RAM.
void guest_window_with_words() {
    static const bool ready = [] {
        zr4rt::mem::init(0x4000000);
        for (uint32_t i = 0; i < 64; ++i) {
            const uint32_t word = 0xD0000000u + i;
            std::memcpy(zr4_mem + 0x80100000u + 4 * i, &word, 4);
        }
        return true;
    }();
    (void)ready;
}

// One dump round in this process with ZR4_DUMP_MEM set to `spec`; what it wrote to standard error.
std::string one_round_with_memory(const char* spec) {
    guest_window_with_words();
    ScratchDir dir;
    const std::string path = dir / "err";
    const int saved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    setenv("ZR4_DUMP_MEM", spec, 1);
    zr4rt::dump::run_rounds(0, 1);
    unsetenv("ZR4_DUMP_MEM");
    dup2(saved, 2);
    close(saved);
    return read_text(path);
}

std::string words_from(uint32_t address, uint32_t count) {
    std::string text = "dump: ---\n";
    char line[64];
    for (uint32_t i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "dump: mem %08x = %08x\n", address + 4 * i,
                      0xD0000000u + (address + 4 * i - 0x80100000u) / 4);
        text += line;
    }
    return text;
}

TEST(StateDump, MemoryWordsFollowTheAddressAndCount) {
    EXPECT_EQ(one_round_with_memory("80100000:3"), words_from(0x80100000, 3));
    EXPECT_EQ(one_round_with_memory("80100010"), words_from(0x80100010, 8));
    EXPECT_EQ(one_round_with_memory("80100000:0"), words_from(0x80100000, 0));
    EXPECT_EQ(one_round_with_memory("80100000:100"), words_from(0x80100000, 64));
}

TEST(StateDump, MemoryWordsNeverReadOutsideTheGuestWindow) {
    // Two words fit below 4 GiB; nothing is mapped there, which the lines say instead of faulting.
    EXPECT_EQ(one_round_with_memory("fffffff8:4"),
              "dump: ---\ndump: mem fffffff8 not mapped\ndump: mem fffffffc not mapped\n");
    EXPECT_EQ(one_round_with_memory("fffffffe:2"), "dump: ---\n");
    EXPECT_EQ(one_round_with_memory("100000000:2"), "dump: ---\n");
    EXPECT_EQ(one_round_with_memory("00500000:1"), "dump: ---\ndump: mem 00500000 not mapped\n");
}

// Makes process_vm_readv fail with `error` in this process from now on, as a sandbox's system call filter
// or a kernel built without it does; false when no filter can be installed here.
bool refuse_process_vm_readv(int error) {
    if (!zr4test::refuse_syscall(SYS_process_vm_readv, error)) return false;
    char byte = 0, copy = 1;
    iovec local{&copy, 1}, remote{&byte, 1};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) < 0 && errno == error;
}

TEST(StateDump, MemoryWordsOnUnmappedPagesAreNamedWhereTheKernelCannotCopyThem) {
    guest_window_with_words();
    for (int error : {EPERM, ENOSYS}) {
        ScratchDir dir;
        const ChildResult r = in_child(dir, [error] {
            if (!refuse_process_vm_readv(error)) _exit(77);
            for (const char* spec : {"00500000:1", "80100000:1"}) {
                setenv("ZR4_DUMP_MEM", spec, 1);
                zr4rt::dump::run_rounds(0, 1);
            }
        });
        if (r.exit_code == 77) GTEST_SKIP() << "no system call filter can be installed here";
        EXPECT_EQ(r.exit_code, 0) << strerror(error);
        EXPECT_EQ(r.err, "dump: ---\ndump: mem 00500000 not mapped\ndump: ---\ndump: mem 80100000 = d0000000\n")
            << strerror(error);
    }
}

// Makes `signal` pending together with the quantum timer's signal on this thread, as a thread the host took
// off the processor finds them, then unblocks both: they are delivered as pthread_sigmask returns into the
// C library. Run in a child, whose only thread this is, so that a signal sent to the process goes nowhere else.
void deliver_with_the_quantum_signal(int signal, bool to_the_process) {
    zr4rt::token::install_preemption_handler();
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, signal);
    sigaddset(&both, SIGRTMIN + 1);
    pthread_sigmask(SIG_BLOCK, &both, nullptr);
    const pid_t self = pid_t(syscall(SYS_gettid));
    syscall(SYS_tgkill, getpid(), self, SIGRTMIN + 1);
    if (to_the_process)
        kill(getpid(), signal);
    else
        syscall(SYS_tgkill, getpid(), self, signal);
    pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
}

// The C library's code the signals of deliver_with_the_quantum_signal interrupt.
Dl_info unblocking_code() {
    Dl_info info{};
    dladdr(dlsym(RTLD_DEFAULT, "pthread_sigmask"), &info);
    return info;
}

TEST(StateDump, ThreadSignalledAsThePreemptionHandlerStartsIsNamedWhereItWas) {
    ScratchDir dir;
    const ChildResult r = in_child(dir, [] {
        zr4rt::dump::install_thread_dump_handler();
        deliver_with_the_quantum_signal(SIGRTMIN + 2, false);
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Dl_info unblocker = unblocking_code();
    ASSERT_NE(unblocker.dli_sname, nullptr);
    EXPECT_EQ(r.err, std::string("dump: host thread in ") + unblocker.dli_sname + "\n");
}

TEST(StateDump, RepeatCountsAtLeastOneRound) {
    struct Case {
        const char* text;
        long rounds;
    } cases[] = {{nullptr, 3}, {"", 3}, {"0", 1}, {"-4", 1}, {"1", 1}, {"5", 5}};
    for (const Case& c : cases) EXPECT_EQ(zr4rt::dump::parse_repeat(c.text), c.rounds) << (c.text ? c.text : "unset");
}

TEST(Profiler, WindowIsADelayAndOptionallyASamplingTime) {
    struct Case {
        const char* text;
        double delay, seconds;
    } cases[] = {{"30", 30, 10}, {"0,60", 0, 60}, {"2.5,0.5", 2.5, 0.5}, {"", 0, 10}};
    for (const Case& c : cases) {
        const zr4rt::profiler::Window w = zr4rt::profiler::parse_window(c.text);
        EXPECT_EQ(w.delay, c.delay) << c.text;
        EXPECT_EQ(w.seconds, c.seconds) << c.text;
    }
}

TEST(Profiler, SampleTakenAsThePreemptionHandlerStartsNamesTheCodeItInterrupted) {
    ASSERT_TRUE(zr4rt::profiler::install());
    ScratchDir dir;
    const std::string path = dir / "profile.txt";
    const ChildResult r = in_child(dir, [&path] {
        const size_t before = zr4rt::profiler::sample_count();
        deliver_with_the_quantum_signal(SIGPROF, true);
        const size_t after = zr4rt::profiler::sample_count();
        if (after != before + 1 || after >= zr4rt::profiler::kMostSamples) {
            std::fprintf(stderr, "%zu samples before, %zu after\n", before, after);
            _exit(1);
        }
        _exit(zr4rt::profiler::write_profile(path, after) ? 0 : 2);
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(path);
    std::string line, last;
    std::getline(in, line);
    while (std::getline(in, line) && line != "maps") last = line;
    const uintptr_t pc = std::stoull(last.substr(0, last.find(' ')), nullptr, 16);
    Dl_info sampled{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(pc), &sampled), 0) << last;
    EXPECT_EQ(sampled.dli_fbase, unblocking_code().dli_fbase)
        << last << " in " << sampled.dli_fname << " " << (sampled.dli_sname ? sampled.dli_sname : "");
}

TEST(Profiler, SamplesBeyondTheArrayAreDroppedAndTheFileHoldsTheRest) {
    ASSERT_TRUE(zr4rt::profiler::install());
    // A few real signals, then the rest of a million samples straight through the handler's store.
    const unsigned self = unsigned(syscall(SYS_gettid));
    for (int i = 0; i < 5; ++i) raise(SIGPROF);
    ASSERT_EQ(zr4rt::profiler::sample_count(), 5u);
    for (size_t i = 5; i < zr4rt::profiler::kMostSamples + 10; ++i) zr4rt::profiler::record_sample(0x1000 + i, self);
    const std::vector<unsigned> raiser_ids{self};
    EXPECT_EQ(zr4rt::profiler::sample_count(), zr4rt::profiler::kMostSamples);

    ScratchDir dir;
    const std::string path = dir / "profile.txt";
    ASSERT_TRUE(zr4rt::profiler::write_profile(path, zr4rt::profiler::sample_count()));
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "samples 1048576");
    size_t samples = 0, foreign = 0;
    while (std::getline(in, line) && line != "maps") {
        unsigned long long pc = 0;
        unsigned tid = 0;
        if (std::sscanf(line.c_str(), "%llx %u", &pc, &tid) != 2 || pc == 0 ||
            std::find(raiser_ids.begin(), raiser_ids.end(), tid) == raiser_ids.end())
            ++foreign;
        ++samples;
    }
    EXPECT_EQ(samples, zr4rt::profiler::kMostSamples);
    EXPECT_EQ(foreign, 0u);
    EXPECT_EQ(line, "maps");
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_TRUE(std::regex_match(line, std::regex("[0-9a-f]+-[0-9a-f]+ .*"))) << line;
    EXPECT_FALSE(std::filesystem::exists(path + ".zr4tmp"));

    // A folder that does not exist: no file, and no leftover twin.
    EXPECT_FALSE(zr4rt::profiler::write_profile(dir / "missing/profile.txt", 1));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
