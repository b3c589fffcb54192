#pragma once
// Child programs. Each is started directly with an argument list, never
// through a shell; a name without a slash is looked up on the search path.
// Every descriptor made here is close-on-exec, so a program started anywhere
// else in the process never inherits another child's pipe (a bridge whose
// input a stranger keeps open would never see its input end).
//
// run() starts a program and waits for its end, writing its input and
// reading both outputs at the same time, so a program that fills one pipe
// before it reads the other cannot stall it; spawn() starts one that lives
// on, and its caller owns the pipes and the waiting.
#include <pallwick/result.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pallwick::process {

// An owned file descriptor, closed with its owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Where one of the child's standard streams goes.
enum class Stream {
    Inherit,  // the program's own
    Null,     // /dev/null
    Pipe,     // a pipe whose other end is ours
};

// Changes to the inherited environment for one child: the entries named in
// `remove` are left out, and each of `set` replaces the entry of its name;
// the set ones come last.
struct Environment {
    std::vector<std::string> remove{};
    std::vector<std::pair<std::string, std::string>> set{};
};

struct SpawnOptions {
    Stream in = Stream::Null;
    Stream out = Stream::Null;
    Stream err = Stream::Null;
    std::filesystem::path workdir{};  // empty: ours
    Environment env{};
    // The child leads a process group of its own, so that it can be ended
    // together with whatever it has started.
    bool own_group = false;
};

struct Child {
    pid_t pid = -1;
    // Our ends of the streams given as Stream::Pipe.
    UniqueFd stdin_write;
    UniqueFd stdout_read;
    UniqueFd stderr_read;
};

// Starts argv[0] with the arguments that follow it. The program ignores
// SIGPIPE; the child gets the default action back, as programs expect. The
// child is neither signalled nor waited for: its process id stays ours until
// someone waits for it. The error is the system's text.
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

struct RunOptions {
    Stream in = Stream::Null;   // Pipe: `input` is written, then the pipe is closed
    Stream out = Stream::Null;  // Pipe: read into Run::out
    Stream err = Stream::Null;  // Pipe: read into Run::err
    std::string_view input{};
    std::filesystem::path workdir{};
    Environment env{};
    // Once it has passed, the child's whole process group is killed and its
    // outputs are no longer read. Without one the run lasts as long as the
    // child and whoever holds its output pipes open.
    std::optional<std::chrono::milliseconds> time_limit{};
};

struct Run {
    enum class Failure {
        None,
        Start,     // nothing ran
        Write,     // the input did not all arrive; the outputs were read and the child waited for all the same
        Wait,      // no wait status
        TimedOut,  // the time limit ended the child; what it wrote until then is kept
    };
    Failure failure = Failure::None;
    std::string error;  // the system's text, or the time limit's
    int wait_status = 0;
    std::string out;
    std::string err;

    bool exited_ok() const;
};

// Runs the program to its end, and waits for it after any failure but Start.
Run run(const std::vector<std::string>& argv, const RunOptions& options);

// Waits for the child's end; its wait status, or the system's text.
Result<int> wait(pid_t pid);

// Whether the child has ended, without waiting: its wait status once it has
// (it is reaped then), also 0 when it is no longer ours to wait for.
std::optional<int> ended(pid_t pid);

// Reaps the child when it ends, on a thread of its own (a server may run for
// as long as the program does).
void reap_in_background(pid_t pid);

// Writes all of `data`; the error is the system's text (a pipe whose reader
// has gone gives the broken-pipe text, as the program ignores SIGPIPE).
Result<void> write_all(int fd, std::string_view data);

// Whether the child exited with status 0.
bool exited_ok(int wait_status);

// The exit code, or -1 when a signal ended the child.
int exit_code(int wait_status);

// "exit status: N", or "signal: N (SIGNAME)" and " (core dumped)" when the
// child left a core.
std::string exit_status_text(int wait_status);

}  // namespace pallwick::process
