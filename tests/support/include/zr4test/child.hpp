// Running a piece of a test, or another program, in a child process and collecting what it printed and
// how it ended: fatal stops end the whole process, so they can only be watched from outside.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kworld {

struct ChildResult {
    bool exited = false;  // ended by exit (else by a signal)
    int code = -1;        // exit status, or the signal number
    std::string out;      // standard output
    std::string err;      // standard error
};

// Forks; the child runs `body` and exits with its result. GoogleTest failures inside the child are
// printed to the child's standard output, so a body can end with `return HasFailure() ? 1 : 0`.
ChildResult run_in_child(const std::function<int()>& body);

// Runs a program with the given arguments and extra environment entries ("NAME=value"; "NAME" alone
// removes the variable).
ChildResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace kworld
