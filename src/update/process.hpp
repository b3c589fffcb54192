#pragma once
// The outside programs of the bundle update, started directly (looked up on
// the search path, never through a shell) and waited for.
#include <pallwick/result.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace pallwick::update {

// Runs with the program's own standard streams; answers the wait status.
Result<int> run_inheriting(const std::vector<std::string>& argv);

struct Captured {
    int status = 0;
    std::string err;  // standard error; standard output is read and dropped
};

// Runs in `workdir` with an empty standard input; both output streams are
// read at the same time, so neither can fill up and stall the child.
Result<Captured> run_capturing(const std::vector<std::string>& argv, const std::filesystem::path& workdir);

bool exited_ok(int status);

// "exit status: 2", or "signal: 9 (SIGKILL)" with " (core dumped)" when a
// core file was written.
std::string exit_status_text(int status);

}  // namespace pallwick::update
