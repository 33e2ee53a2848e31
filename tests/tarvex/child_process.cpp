/*
 * Runs a program as a real child process and hands back its exit status and everything it wrote.
 * run_child first builds the child's environment from this process's environ, with the entries in
 * options.env applied on top. It then forks, points stdout and stderr at two anonymous temporary
 * files and stdin at /dev/null, and execs argv[0]. The parent waits for the child before reading
 * either file back, so a child that writes a lot never blocks on a full pipe. Exit code 126 means
 * the chdir into options.cwd failed and 127 means execve failed.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

// The descriptor's offset is shared with the child and sits at the end of what the child wrote, so
// it is rewound before reading.
std::string slurp(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

int temp_fd() {
    FILE* f = std::tmpfile();
    if (!f) throw std::runtime_error("tmpfile failed");
    return dup(fileno(f));  // the FILE leaks until exit, harmless in a test
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    std::vector<std::string> env_strings;
    // Any variable named in options.env is dropped here, whether the override sets it or removes
    // it. The ones given a value are appended just below.
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (!options.env.count(name)) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : options.env) {
        if (value) env_strings.push_back(name + "=" + *value);
    }
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // execve takes non-const char*, so argv is copied into strings whose data() can be handed
    // over.
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    const int out_fd = temp_fd(), err_fd = temp_fd();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        // execve does no PATH search, so argv[0] must already be a path to the program.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ChildResult result;
    // A child ended by a signal has no exit status and is reported as -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(out_fd);
    result.err = slurp(err_fd);
    close(out_fd);
    close(err_fd);
    return result;
}
