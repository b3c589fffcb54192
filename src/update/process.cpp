/*
 * Starts outside programs with posix_spawnp and waits for them; a failed system call comes back as
 * the system's own text. Both runners turn the argument list into a null-ended pointer array,
 * spawn, and finish in the same waitpid loop. The capturing runner first sets up two pipes and the
 * working folder through spawn file actions, then reads both pipes to their end before it collects
 * the status. That status is the raw waitpid value, which the two helpers at the end decode.
 */
#include "update/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace pallwick::update {

namespace {

struct Actions {
    posix_spawn_file_actions_t a{};
    Actions() { posix_spawn_file_actions_init(&a); }
    ~Actions() { posix_spawn_file_actions_destroy(&a); }
};

// The pointers lead into the strings of `argv`, so that vector must stay alive and unchanged until
// the spawn is done. The closing null marks the end of the list for exec.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

Result<int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return err(std::strerror(errno));
    }
    return status;
}

}  // namespace

Result<int> run_inheriting(const std::vector<std::string>& argv) {
    auto args = c_args(argv);
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) return err(std::strerror(rc));
    return wait_for(pid);
}

Result<Captured> run_capturing(const std::vector<std::string>& argv, const std::filesystem::path& workdir) {
    int out[2], errp[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return err(std::strerror(errno));
    if (::pipe2(errp, O_CLOEXEC) != 0) {
        // close may change errno, so the reason for the failed pipe is kept first.
        int e = errno;
        ::close(out[0]), ::close(out[1]);
        return err(std::strerror(e));
    }
    Actions actions;
    int rc = posix_spawn_file_actions_addopen(&actions.a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 loses close-on-exec, so the child keeps descriptors 1 and 2 while the
    // original pipe ends vanish at exec.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.a, out[1], STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.a, errp[1], STDERR_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions.a, workdir.c_str());
    auto args = c_args(argv);
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawnp(&pid, args[0], &actions.a, nullptr, args.data(), environ);
    ::close(out[1]);
    ::close(errp[1]);
    // Our write ends are closed by now in either case; while one stayed open here, its pipe would
    // never report end of file.
    if (rc != 0) {
        ::close(out[0]), ::close(errp[0]);
        return err(std::strerror(rc));
    }
    Captured c;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    int open_streams = 2;
    char buf[8192];
    while (open_streams > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips a negative descriptor, which is how a finished stream stays out of later
            // rounds. POLLHUP can come without POLLIN, and the read then returns 0 and closes the
            // stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            } else if (i == 1) {
                c.err.append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    auto status = wait_for(pid);
    if (!status.ok()) return std::move(status).take_error();
    c.status = *status;
    return c;
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // Null for a number without a short name, such as a realtime signal; the text then stops
        // after the number.
        const char* abbrev = sigabbrev_np(sig);
        std::string text = "signal: " + std::to_string(sig);
        if (abbrev) text += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "unknown wait status " + std::to_string(status);
}

}  // namespace pallwick::update
