#include "claude/process.hpp"

#include "lib/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace pallwick::claude {

namespace {

std::string sys_error(int code) { return std::strerror(code); }

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return err(sys_error(errno));
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Secrets of the program's own services. The agent runs commands and reads
// files as the model asks, and whatever its environment holds can end up in
// a command's output or a request; none of these is any of its business.
// Its own key, base URL, PATH and HOME stay.
constexpr std::array<std::string_view, 5> kWithheld = {"CLAUDE_MYSQL_PASS", "CLAUDE_MYSQL_USER",
                                                       "PALLWICK_UPDATE_TOKEN", "PALLWICK_UPDATE_TOKEN_FILE",
                                                       "OPENAI_API_KEY"};

// The name of an environment entry "NAME=value" (all of it without "=").
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment without the program's secrets, with
// PALLWICK_PROJECT_DIR naming our own working folder: the bridge runs in its
// own folder, while the agent is to work in the user's project, the folder
// Pallwick was started from. Without a working folder the variable is left
// out rather than inherited.
std::vector<std::string> bridge_environment() {
    constexpr std::string_view kKey = "PALLWICK_PROJECT_DIR=";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto name = entry_name(entry);
        if (entry.starts_with(kKey) || std::find(kWithheld.begin(), kWithheld.end(), name) != kWithheld.end())
            continue;
        env.emplace_back(entry);
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) env.push_back(std::string(kKey) + cwd.string());
    return env;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<ChildWithPipes> spawn_with_pipes(const std::string& program, const std::string& argument,
                                        const std::filesystem::path& workdir) {
    auto in = make_pipe();
    if (!in.ok()) return std::move(in).take_error();
    auto out = make_pipe();
    if (!out.ok()) return std::move(out).take_error();
    auto errp = make_pipe();
    if (!errp.ok()) return std::move(errp).take_error();

    SpawnActions actions;
    if (!actions.ok()) return err(sys_error(ENOMEM));
    // dup2 clears close-on-exec on the child's copies only; every original
    // stays close-on-exec and vanishes at the exec.
    int rc = posix_spawn_file_actions_adddup2(actions.get(), in->first.get(), STDIN_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), out->second.get(), STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), errp->second.get(), STDERR_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(actions.get(), workdir.c_str());
    if (rc != 0) return err(sys_error(rc));

    std::string prog = program;
    std::string arg = argument;
    std::array<char*, 3> argv{prog.data(), arg.data(), nullptr};
    auto env = bridge_environment();
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    rc = posix_spawnp(&pid, prog.c_str(), actions.get(), nullptr, argv.data(), envp.data());
    if (rc != 0) return err(sys_error(rc));

    ChildWithPipes child;
    child.pid = pid;
    child.stdin_write = std::move(in->second);
    child.stdout_read = std::move(out->first);
    child.stderr_read = std::move(errp->first);
    return child;  // the child's ends close here, in the parent
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(sys_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
    read_lines(fd, on_line, [] { return std::nullopt; }, [] {});
}

void read_lines(int fd, const std::function<void(std::string_view)>& on_line,
                const std::function<std::optional<std::chrono::steady_clock::time_point>()>& wake,
                const std::function<void()>& on_wake) {
    std::string pending;
    std::array<char, 8192> buf;
    // false when the line ends the reading. A carriage return goes only
    // together with the line feed after it.
    auto deliver = [&](std::string_view line, bool ended) {
        if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!text::valid_utf8(line)) return false;
        on_line(line);
        return true;
    };
    for (;;) {
        if (auto when = wake()) {
            auto now = std::chrono::steady_clock::now();
            int wait_ms = 0;
            if (*when > now)
                wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*when - now).count());
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, wait_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                on_wake();
                continue;
            }
        }
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        pending.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            if (!deliver(std::string_view(pending).substr(start, nl - start), true)) return;
        pending.erase(0, start);
    }
    if (!pending.empty()) (void)deliver(pending, false);
}

}  // namespace pallwick::claude
