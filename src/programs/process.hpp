#pragma once
// The outside programs of the display, screenshot and D-Bus commands. Each
// is looked up on the search path and started directly with an argument
// list, never through a shell. Every function here that waits blocks its
// thread; they are the only blocking calls of this area.
#include <pallwick/result.hpp>

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace pallwick::programs {

struct Captured {
    int wait_status = 0;  // as waitpid reports it
    std::string out;      // raw bytes
    std::string err;

    bool success() const;
};

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// Runs the program with an empty standard input, reads its standard output
// and error into memory and waits for its end. `env` sets variables for this
// child only. The error is the system's text when it cannot be started.
Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args,
                              const EnvOverrides& env = {});

// Starts the program with the process's own standard streams and returns at
// once. The child is not reaped: its process id stays ours until someone
// calls reap_in_background for it.
Result<pid_t> start_inheriting(const std::string& program, const std::vector<std::string>& args);

// Reaps the child when it ends, on a thread of its own (a server may run for
// as long as the program does).
void reap_in_background(pid_t pid);

// "exit status: N", or "signal: N (SIGNAME)" and " (core dumped)" when the
// child left a core.
std::string exit_status_text(int wait_status);

// The exit code, or -1 when a signal ended the child.
int exit_code(int wait_status);

}  // namespace pallwick::programs
