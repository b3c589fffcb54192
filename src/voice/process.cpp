/*
 * Runs one outside program from spawn to exit and fills a Run with its outputs, wait status and
 * failure. The pipes are made first, the child is started on them, and one poll loop then feeds
 * the input and drains both outputs until our ends are closed. Only after that is the child waited
 * for. SIGPIPE is blocked for this thread during the transfer, so a closed input shows up as an
 * ordinary write error.
 */
#include "voice/process.hpp"

#include "claude/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

extern char** environ;

namespace pallwick::voice {

namespace {

using claude::SpawnActions;
using claude::UniqueFd;

std::string sys_error(int code) { return std::strerror(code); }

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

bool make_pipe(Pipe& p) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = UniqueFd(fds[0]);
    p.write = UniqueFd(fds[1]);
    return true;
}

// Appends what the descriptor offers now; false at its end or on an error.
bool drain(int fd, std::string& into) {
    std::array<char, 65536> buf;
    // Leaves only at EAGAIN, end of file or a real error, so the descriptor must be non-blocking.
    // On a blocking one the read would wait here while the other pipes went unserved.
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            into.append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// A program that stops reading its input must give us a write error, not
// SIGPIPE: the signal is held back on this thread while we write and any
// that was raised is taken away again before the mask is restored.
class HoldSigpipe {
public:
    HoldSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was already pending came from elsewhere, so the destructor must leave it
        // in place.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~HoldSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            timespec none{0, 0};
            // The zero timeout takes the pending signal without waiting for one.
            sigtimedwait(&pipe_, nullptr, &none);
        }
        // Has to follow the removal above, since unblocking a signal that is still pending
        // delivers it at once.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    HoldSigpipe(const HoldSigpipe&) = delete;
    HoldSigpipe& operator=(const HoldSigpipe&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

}  // namespace

// Look at `failure` first: a program that could not be started keeps the initial wait_status 0,
// which decodes here as a normal exit with 0.
bool Run::exited_zero() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Run run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    Run run;
    // Records the failure in `run` and returns a copy of it. The calls inside the loop drop that
    // copy and use the recording alone.
    auto fail = [&](Run::Failure kind, int code) {
        run.failure = kind;
        run.error = sys_error(code);
        return run;
    };

    Pipe in, out, errp;
    if (options.input && !make_pipe(in)) return fail(Run::Failure::Start, errno);
    if (options.capture && (!make_pipe(out) || !make_pipe(errp))) return fail(Run::Failure::Start, errno);

    SpawnActions actions;
    if (!actions.ok()) return fail(Run::Failure::Start, ENOMEM);
    int rc = options.input ? posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO)
                           : posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = options.capture
                 ? posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO)
                 : posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = options.capture
                 ? posix_spawn_file_actions_adddup2(actions.get(), errp.write.get(), STDERR_FILENO)
                 : posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc != 0) return fail(Run::Failure::Start, rc);

    // posix_spawnp wants writable char pointers, hence the copies. The pointers are taken once
    // `owned` is complete, because a growing vector would move its strings.
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Our own process ignores SIGPIPE; the program gets the default back.
    posix_spawnattr_t attr;
    if ((rc = posix_spawnattr_init(&attr)) != 0) return fail(Run::Failure::Start, rc);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    rc = posix_spawnp(&pid, program.c_str(), actions.get(), &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(Run::Failure::Start, rc);
    // The child's ends belong to the child now.
    in.read = UniqueFd();
    // A write end kept open here would stop the reads from ever seeing end of file.
    out.write = UniqueFd();
    errp.write = UniqueFd();

    // A blocking write of a large input could wait for a child that itself waits for us to read
    // its output.
    for (const UniqueFd* fd : {&in.write, &out.read, &errp.read})
        if (*fd) fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

    // Created after the spawn on purpose: a child inherits the signal mask and would otherwise
    // start with SIGPIPE blocked.
    HoldSigpipe hold;
    std::string_view pending = options.input.value_or(std::string_view());
    // With empty input there is nothing to wait for, and closing now gives the program its end of
    // file at once.
    if (in.write && pending.empty()) in.write = UniqueFd();
    while (in.write || out.read || errp.read) {
        // Rebuilt each round because closed pipes drop out. Positions therefore shift, and the
        // loop below finds the pipe by descriptor, not by index.
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        if (in.write) fds[n++] = {in.write.get(), POLLOUT, 0};
        if (out.read) fds[n++] = {out.read.get(), POLLIN, 0};
        if (errp.read) fds[n++] = {errp.read.get(), POLLIN, 0};
        if (::poll(fds.data(), n, -1) < 0) {
            if (errno == EINTR) continue;
            // Nothing more can be moved: let the program see its pipes close.
            if (run.failure == Run::Failure::None) fail(Run::Failure::Wait, errno);
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (in.write && fds[i].fd == in.write.get()) {
                ssize_t w = ::write(in.write.get(), pending.data(), pending.size());
                // A pipe may take just a part. If 65536 of 200000 bytes go in, 134464 stay pending
                // for the next round; the input is closed when none are left.
                if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
                if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                    fail(Run::Failure::Write, errno);
                    in.write = UniqueFd();
                } else if (pending.empty()) {
                    in.write = UniqueFd();
                }
            } else if (out.read && fds[i].fd == out.read.get()) {
                if (!drain(out.read.get(), run.out)) out.read = UniqueFd();
            } else if (errp.read && fds[i].fd == errp.read.get()) {
                if (!drain(errp.read.get(), run.err)) errp.read = UniqueFd();
            }
        }
    }
    in = Pipe();
    out = Pipe();
    errp = Pipe();

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        // An earlier write or poll failure is kept, as it lies nearer to the cause.
        if (run.failure == Run::Failure::None) fail(Run::Failure::Wait, errno);
        return run;
    }
    run.wait_status = status;
    return run;
}

}  // namespace pallwick::voice
