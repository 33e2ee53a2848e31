/*
 * Runs code in a forked child and captures its exit status along with everything it wrote to
 * stdout and stderr. run flushes the parent's streams, points the child's descriptors 1 and 2 at
 * two temporary files, waits for the child, then reads both files back from the start.
 * run_in_child exits with the return value of a function, and run_program sets the environment and
 * replaces the child with another program.
 */
#include "zr4test/child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kworld {
namespace {

std::string read_all(FILE* f) {
    std::string text;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// If either temporary file cannot be made, the default ChildResult comes back without a fork.
ChildResult run(const std::function<void()>& in_child) {
    // Flushing first stops buffered parent output from being written a second time by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    // Files rather than pipes: the parent reads only after the child has ended, so nothing can block.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    ChildResult result;
    if (out == nullptr || err == nullptr) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        in_child();
        // Reached only when in_child returns, as after a failed execv; _exit skips atexit handlers
        // and the stdio buffers copied from the parent.
        _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    result.exited = pid > 0 && WIFEXITED(status);
    // code is the exit status when the child exited, otherwise the signal number, so a child
    // killed by signal 9 gives exited false and code 9; -1 means fork failed.
    result.code = pid <= 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
    result.out = read_all(out);
    result.err = read_all(err);
    return result;
}

}  // namespace

ChildResult run_in_child(const std::function<int()>& body) {
    return run([&] {
        int code = body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    });
}

ChildResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    return run([&] {
        for (const std::string& entry : env) {
            size_t eq = entry.find('=');
            if (eq == std::string::npos) {
                // An entry without '=' removes that variable; "A=b=c" sets A to "b=c".
                unsetenv(entry.c_str());
            } else {
                setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
            }
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // argv[0] is used as the program path as given, with no PATH search.
        execv(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    });
}

}  // namespace kworld
