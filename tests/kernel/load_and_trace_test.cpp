// Binding by name as the runtime's units do it, from a library's static initialiser, and the kernel call
// trace: both need a fresh process, so they run the probe program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zr4test/child.hpp"
#include "../runtime/test_files.hpp"

namespace {

using kworld::ChildResult;
using kworld::run_program;

// Each kind of binding is a separate build of the registration module, found as
// kernel_bind_<kind>.so in the modules directory.
std::string module_path(const std::string& kind) { return std::string(ZR4_KERNEL_MODULES_DIR) + "/kernel_bind_" + kind + ".so"; }

TEST(KernelBinding, AGoodBindingLoadsAndServesCalls) {
    ChildResult child = run_program({ZR4_KERNEL_PROBE, "load", module_path("good")});
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(child.code, 0);
    // The module binds KeBugCheck to a handler that returns 0x1234, and the probe prints EAX after
    // the call, so this output shows the call reached that handler.
    EXPECT_EQ(child.out, "eax=1234\n");
}

// Registration runs from the library's static initialiser during dlopen. Each bad kind stops the
// probe with code 72 and puts the reason on stderr twice, once as a registration message and once
// as the fatal line. Nothing reaches stdout, because the probe prints only after dlopen returns.
TEST(KernelBinding, BadBindingsStopTheLoadWithCode72) {
    struct Case {
        const char* kind;
        std::string reason_and_name;
    };
    const Case cases[] = {
        {"duplicate_handler", "duplicate handler for 'NtClose'"},
        {"unknown_name", "no such export 'NtFrobnicateFile'"},
        {"handler_for_data", "data export given a handler 'KeTickCount'"},
        {"kdata_for_function", "function export given KDATA contents 'NtClose'"},
        {"duplicate_kdata", "duplicate KDATA initializer for 'XboxHardwareInfo'"},
        {"unknown_kdata", "no such export 'XboxSecretKey'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ChildResult child = run_program({ZR4_KERNEL_PROBE, "load", module_path(c.kind)});
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.code, 72);
        EXPECT_EQ(child.err, "zr4rt: bad kernel registration: " + c.reason_and_name +
                                 "\nzr4-run: fatal: bad kernel registration: " + c.reason_and_name + "\n");
        EXPECT_EQ(child.out, "") << "the load never finished";
    }
}

// The text of each log line, without its time stamp.
std::vector<std::string> log_texts(const std::string& path) {
    std::vector<std::string> texts;
    for (const std::string& line : zr4test::read_lines(path)) {
        size_t close = line.find("] ");
        texts.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return texts;
}

std::vector<std::string> trace_lines(const std::vector<std::string>& texts) {
    std::vector<std::string> traced;
    for (const std::string& t : texts) {
        // Keeps only the lines the trace writes, which begin with "k ".
        if (t.rfind("k ", 0) == 0) traced.push_back(t);
    }
    return traced;
}

// The probe's handler returns its first argument plus one: 0x1234 gives 0x1235 and 0xa gives 0xb,
// while 0xffffffff + 1 shows as 0x0. NtQueryDirectoryFile's ten arguments show as four followed by
// "...".
const std::vector<std::string> kTraced = {
    "k NtClose(1234) = 0x1235  [from 0x00012000]",
    "k NtQueryDirectoryFile(a, bb, ccc, dddd, ...) = 0xb  [from 0x00012010]",
    "k InterlockedExchange(ffffffff, 10) = 0x0  [from 0x00012020]",
};

// The switches are read once, at the first kernel call, so each case runs a fresh probe, and an
// entry without "=" leaves that variable unset. A start time turns tracing on by itself, even with
// the switch at 0. One that is not yet reached, too large for 64 bits of nanoseconds or infinite
// keeps tracing off.
TEST(KernelTrace, SwitchesDecideWhetherCallsAreTraced) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        bool traced;
    };
    const Case cases[] = {
        {"on", {"ZR4_TRACE_KERNEL=1", "ZR4_TRACE_KERNEL_AFTER"}, true},
        {"any text not starting with 0", {"ZR4_TRACE_KERNEL=yes", "ZR4_TRACE_KERNEL_AFTER"}, true},
        {"0 is off", {"ZR4_TRACE_KERNEL=0", "ZR4_TRACE_KERNEL_AFTER"}, false},
        {"empty is off", {"ZR4_TRACE_KERNEL=", "ZR4_TRACE_KERNEL_AFTER"}, false},
        {"unset", {"ZR4_TRACE_KERNEL", "ZR4_TRACE_KERNEL_AFTER"}, false},
        {"a start time alone turns it on", {"ZR4_TRACE_KERNEL", "ZR4_TRACE_KERNEL_AFTER=0"}, true},
        {"even with the switch at 0", {"ZR4_TRACE_KERNEL=0", "ZR4_TRACE_KERNEL_AFTER=0"}, true},
        {"a start time not yet reached", {"ZR4_TRACE_KERNEL=1", "ZR4_TRACE_KERNEL_AFTER=100000"}, false},
        {"a start time past 64 bits of nanoseconds", {"ZR4_TRACE_KERNEL=1", "ZR4_TRACE_KERNEL_AFTER=1e30"}, false},
        {"an infinite start time", {"ZR4_TRACE_KERNEL=1", "ZR4_TRACE_KERNEL_AFTER=inf"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zr4test::ScratchDir dir;
        const std::string log = dir / "run.log";
        ChildResult child = run_program({ZR4_KERNEL_PROBE, "trace", log}, c.env);
        ASSERT_EQ(child.code, 0) << child.err;
        EXPECT_EQ(trace_lines(log_texts(log)), c.traced ? kTraced : std::vector<std::string>{});
    }
}

}  // namespace
