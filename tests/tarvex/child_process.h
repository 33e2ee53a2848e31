// Runs a program as a real child process and collects its exit code and both output streams.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct ChildResult {
    int exit_code = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

struct ChildOptions {
    // Variables to set (a value) or to remove (nullopt) in the child's copy of this environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;  // empty: this process's working directory
};

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});
