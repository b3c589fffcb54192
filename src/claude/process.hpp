#pragma once
// The bridge's pipes at the system level. Every descriptor we create is
// close-on-exec, so a program started by any other part of the process never
// inherits a bridge pipe (and never keeps the bridge's input open).
#include <pallwick/result.hpp>

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pallwick::claude {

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

// posix_spawn reports its own failures as a return code; keeps the
// file-action set freed on every path.
class SpawnActions {
public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

struct ChildWithPipes {
    pid_t pid = -1;
    UniqueFd stdin_write;
    UniqueFd stdout_read;
    UniqueFd stderr_read;
};

// Starts `program` (looked up on the search path) with exactly one argument,
// in `workdir`, with the inherited environment less the program's own
// secrets (the knowledge base's user and password, the update token and its
// file, OPENAI_API_KEY) plus PALLWICK_PROJECT_DIR (our own working folder,
// where the agent is to work) and its three standard streams on new pipes. No shell is involved. The error is the system's text.
Result<ChildWithPipes> spawn_with_pipes(const std::string& program, const std::string& argument,
                                        const std::filesystem::path& workdir);

// Writes all of `data`; the error is the system's text (a pipe whose reader
// has gone gives the broken-pipe text, as SIGPIPE is ignored).
Result<void> write_all(int fd, std::string_view data);

// Calls on_line for each line of fd: a line ends at a line feed, dropped with
// a carriage return right before it; a last line without a line feed counts.
// Returns at the end of the stream, at a read error, or before the first line
// that is not valid UTF-8.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line);

// The same, and whenever `wake` names a time, a wait for input lasts only
// until then and `on_wake` runs once it has passed.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line,
                const std::function<std::optional<std::chrono::steady_clock::time_point>()>& wake,
                const std::function<void()>& on_wake);

}  // namespace pallwick::claude
