/*
 * Starts child programs with posix_spawnp, moves data through their pipes and turns their wait
 * status into codes and text. run() builds on spawn(): it takes our pipe ends, polls them together
 * with a descriptor for the child's end when there is a time limit, closes each one when it is
 * finished, and reaps the child last. Failures come back as values carrying text, and run() keeps
 * the first it meets. Whoever calls spawn() directly takes over the process id and has to see it
 * reaped, through wait(), ended() or reap_in_background().
 */
#include "lib/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

extern char** environ;

namespace pallwick::process {

namespace {

std::string sys_error(int code) { return std::strerror(code); }

// posix_spawn reports its own failures as a return code; keeps the action
// set and the attributes freed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        // Each success is remembered separately, because destroying an object whose init failed is
        // undefined.
        actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
        attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSetup() {
        if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
        if (attr_ok_) posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    bool ok() const { return actions_ok_ && attr_ok_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool actions_ok_ = false;
    bool attr_ok_ = false;
};

// 0 or the system's error code.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    // The flag is set in the same step that creates the pipe, so a program started by another
    // thread at this moment cannot inherit either end.
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
    return 0;
}

// Puts one standard stream of the child in place. dup2 clears close-on-exec
// on the child's copy only; the original vanishes at the exec.
int add_stream(posix_spawn_file_actions_t* actions, Stream stream, int target, const UniqueFd& child_end,
               int null_flags) {
    switch (stream) {
        case Stream::Inherit: return 0;
        case Stream::Null: return posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
        case Stream::Pipe: return posix_spawn_file_actions_adddup2(actions, child_end.get(), target);
    }
    return EINVAL;
}

// The name of an environment entry "NAME=value" (all of it without "=").
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// With PATH=/a and LANG=C inherited, removing LANG and setting PATH to /b leaves PATH=/b alone.
// The inherited PATH is dropped first, so the child does not find two entries of that name.
std::vector<std::string> environment_with(const Environment& changes) {
    auto dropped = [&](std::string_view name) {
        return std::find(changes.remove.begin(), changes.remove.end(), name) != changes.remove.end() ||
               std::any_of(changes.set.begin(), changes.set.end(), [&](const auto& kv) { return kv.first == name; });
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (!dropped(entry_name(entry))) env.emplace_back(entry);
    }
    for (const auto& [name, value] : changes.set) env.push_back(name + "=" + value);
    return env;
}

void set_nonblocking(const UniqueFd& fd) {
    // F_SETFL replaces the flags, so the present ones are read and kept. The two ends of a pipe
    // are separate open files: the child's end stays blocking.
    if (fd) fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// Appends what the descriptor offers now; false at its end or on an error.
bool drain(int fd, std::string* into) {
    std::array<char, 65536> buf;
    // Needs a nonblocking descriptor: the loop stops on EAGAIN, which means empty but still open.
    // A read of 0 means that every writer has closed, and falls through to the false below.
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            if (into) into->append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// A program that stops reading its input must give us a write error, not
// SIGPIPE, also where the process has not set the signal aside: it is held
// back on this thread while we write, and one raised meanwhile is taken away
// again before the mask is restored.
class HoldSigpipe {
public:
    HoldSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before the hold is not ours to take away, so the destructor
        // leaves it alone.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~HoldSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            timespec none{0, 0};
            // The zero timeout takes the signal without waiting. Left pending, it would be
            // delivered as soon as the old mask is back.
            sigtimedwait(&pipe_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    HoldSigpipe(const HoldSigpipe&) = delete;
    HoldSigpipe& operator=(const HoldSigpipe&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

std::string limit_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    // 5000 ms reads "5 s", while 1500 ms stays "1500 ms", so no fraction is lost.
    return "Zeitlimit von " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
           " überschritten";
}

const char* signal_name(int sig) {
    static const std::map<int, const char*> names = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"}, {SIGSTKFLT, "SIGSTKFLT"},
        {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},
        {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
        {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
    };
    // Signals outside the table, such as the real-time ones, give "?"; exit_status_text() prints
    // the number beside it.
    auto it = names.find(sig);
    return it == names.end() ? "?" : it->second;
}

}  // namespace

// Assigning an empty UniqueFd is how run() closes a pipe early. The source is left at -1, so that
// one owner closes the number, and the self-check keeps a move onto itself from closing it.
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

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) return err("Kein Programm zum Starten angegeben");
    Child child;
    // The child's ends must stay open until the spawn has happened and close on every return after
    // that. If we kept the write end of an output pipe, reading it would never reach the end.
    UniqueFd in_child, out_child, err_child;
    int rc = 0;
    if (options.in == Stream::Pipe) rc = make_pipe(in_child, child.stdin_write);
    if (rc == 0 && options.out == Stream::Pipe) rc = make_pipe(child.stdout_read, out_child);
    if (rc == 0 && options.err == Stream::Pipe) rc = make_pipe(child.stderr_read, err_child);
    if (rc != 0) return err(sys_error(rc));

    SpawnSetup setup;
    if (!setup.ok()) return err(sys_error(ENOMEM));
    rc = add_stream(setup.actions(), options.in, STDIN_FILENO, in_child, O_RDONLY);
    if (rc == 0) rc = add_stream(setup.actions(), options.out, STDOUT_FILENO, out_child, O_WRONLY);
    if (rc == 0) rc = add_stream(setup.actions(), options.err, STDERR_FILENO, err_child, O_WRONLY);
    if (rc == 0 && !options.workdir.empty())
        rc = posix_spawn_file_actions_addchdir_np(setup.actions(), options.workdir.c_str());

    // An ignored signal stays ignored across an exec, unlike one with a handler, so the reset has
    // to be asked for.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // The flags are collected and stored once below; an attribute whose flag is not set has no
    // effect.
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (rc == 0) rc = posix_spawnattr_setsigdefault(setup.attr(), &defaults);
    if (rc == 0 && options.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child's process id its group id as well, which is why run() can hand
        // child.pid to killpg.
        rc = posix_spawnattr_setpgroup(setup.attr(), 0);
    }
    if (rc == 0) rc = posix_spawnattr_setflags(setup.attr(), flags);
    if (rc != 0) return err(sys_error(rc));

    // The pointer arrays point into these strings and end with a null. Neither list of strings may
    // change between here and the spawn, or the pointers would dangle.
    std::vector<std::string> args = argv;
    std::vector<char*> c_args;
    c_args.reserve(args.size() + 1);
    for (auto& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    auto env = environment_with(options.env);
    std::vector<char*> c_env;
    c_env.reserve(env.size() + 1);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);

    rc = posix_spawnp(&child.pid, c_args[0], setup.actions(), setup.attr(), c_args.data(), c_env.data());
    if (rc != 0) return err(sys_error(rc));
    return child;  // the child's ends close here, in the parent
}

bool Run::exited_ok() const { return process::exited_ok(wait_status); }

Run run(const std::vector<std::string>& argv, const RunOptions& options) {
    Run run;
    // The first failure wins: if a write has failed, a later wait error does not replace its text.
    auto fail = [&](Run::Failure kind, std::string text) {
        if (run.failure != Run::Failure::None) return;
        run.failure = kind;
        run.error = std::move(text);
    };

    // A time limit brings three things with it: a process group to kill, a descriptor that tells
    // of the child's end, and a timeout for poll.
    const bool limited = options.time_limit.has_value();
    auto started = spawn(argv, {.in = options.in,
                                .out = options.out,
                                .err = options.err,
                                .workdir = options.workdir,
                                .env = options.env,
                                .own_group = limited});
    if (!started.ok()) {
        fail(Run::Failure::Start, started.error());
        return run;
    }
    Child& child = *started;
    // Without a limit this is just the present moment, and it is not looked at.
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit.value_or(std::chrono::milliseconds(0));
    // Readable once the child has ended. Only a time limit needs it: without
    // one, the run waits for the child at the end anyway.
    UniqueFd ended_fd;
    if (limited) {
        // The child has not been waited for yet, so its id cannot have passed to another process,
        // even if it has already ended. A failed call gives -1, which counts as empty.
        ended_fd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
        if (!ended_fd) {
            fail(Run::Failure::Start, sys_error(errno));
            ::killpg(child.pid, SIGKILL);
            (void)wait(child.pid);
            return run;
        }
    }

    // Poll reporting the input as writable promises room for some bytes, not for all. A blocking
    // write of a long input could stall while the child itself waits for us to empty its output.
    for (const UniqueFd* fd : {&child.stdin_write, &child.stdout_read, &child.stderr_read}) set_nonblocking(*fd);
    std::optional<HoldSigpipe> hold;
    if (child.stdin_write) hold.emplace();
    std::string_view pending = options.input;
    // With nothing to write, the child gets its end of input before the first poll.
    if (child.stdin_write && pending.empty()) child.stdin_write = UniqueFd();

    // A limited run goes on until the pipes are closed and the child has ended. So the limit also
    // covers a child that closes its outputs and lives on, and a descendant that keeps them open
    // after the child.
    while (child.stdin_write || child.stdout_read || child.stderr_read || ended_fd) {
        int wait_ms = -1;
        if (limited) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                ::killpg(child.pid, SIGKILL);
                fail(Run::Failure::TimedOut, limit_text(*options.time_limit));
                break;
            }
            // Rounded up, because 0.4 ms cut to 0 would make poll return at once, again and again,
            // until the deadline. The cap is for poll's int: 30 days are 2592000000 ms, above
            // 2147483647, and the next pass works out the rest.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            wait_ms = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
        }
        std::array<pollfd, 4> fds{};
        nfds_t n = 0;
        if (child.stdin_write) fds[n++] = {child.stdin_write.get(), POLLOUT, 0};
        if (child.stdout_read) fds[n++] = {child.stdout_read.get(), POLLIN, 0};
        if (child.stderr_read) fds[n++] = {child.stderr_read.get(), POLLIN, 0};
        if (ended_fd) fds[n++] = {ended_fd.get(), POLLIN, 0};
        if (::poll(fds.data(), n, wait_ms) < 0) {
            // The next pass computes the remaining time afresh, so interruptions do not stretch
            // the limit.
            if (errno == EINTR) continue;
            // Nothing more can be moved: let the child see its pipes close.
            fail(Run::Failure::Wait, sys_error(errno));
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // Any event counts, not just the one asked for: poll also reports hang-ups and errors,
            // and the read or write below then finds the end. Passing over them would leave the
            // pipe open and the loop spinning.
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            // A closed owner returns -1, which matches no polled descriptor, so streams closed
            // earlier in this pass are not confused with this one.
            if (fd == child.stdin_write.get()) {
                ssize_t w = ::write(fd, pending.data(), pending.size());
                // A write may take a part: if 65536 of 100000 bytes fit, the other 34464 wait for
                // the next turn.
                if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
                if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                    fail(Run::Failure::Write, sys_error(errno));
                    child.stdin_write = UniqueFd();
                } else if (pending.empty()) {
                    child.stdin_write = UniqueFd();
                }
            } else if (fd == child.stdout_read.get()) {
                if (!drain(fd, &run.out)) child.stdout_read = UniqueFd();
            } else if (fd == child.stderr_read.get()) {
                if (!drain(fd, &run.err)) child.stderr_read = UniqueFd();
            } else if (fd == ended_fd.get()) {
                // Only the watch ends here. Output still in the pipes is read until they close.
                ended_fd = UniqueFd();
            }
        }
    }
    // After a failure or the time limit nothing more is read; a child still
    // writing sees its pipes close.
    child.stdin_write = UniqueFd();
    child.stdout_read = UniqueFd();
    child.stderr_read = UniqueFd();

    // Reaps the child after a kill or a poll error too, so it does not stay behind as a zombie.
    auto status = wait(child.pid);
    if (!status.ok()) {
        fail(Run::Failure::Wait, status.error());
        return run;
    }
    run.wait_status = *status;
    return run;
}

Result<int> wait(pid_t pid) {
    int status = 0;
    // Asks for this one process, which leaves the statuses of other children to whoever waits for
    // them.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return err(sys_error(errno));
    return status;
}

std::optional<int> ended(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        // While the child runs, WNOHANG makes this return 0, which passes both tests below and
        // ends as nullopt.
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) return status;
    if (r < 0) return 0;  // not ours to wait for any more: gone all the same
    return std::nullopt;
}

void reap_in_background(pid_t pid) {
    // The id is copied into the thread, which outlives this call. Nothing else should wait for the
    // same child afterwards, as its status can be collected once.
    std::thread([pid] { (void)wait(pid); }).detach();
}

// Meant for a blocking descriptor: on a nonblocking one a full pipe comes back as an error, with
// part of the data already written. SIGPIPE is not held back here, unlike in run().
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

// A wait status is not an exit code: on Linux, exit code 1 arrives as 256. The code may be taken
// out only after WIFEXITED has held.
bool exited_ok(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

int exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// A child ended by SIGKILL gives "signal: 9 (SIGKILL)", one that returned 2 gives "exit status:
// 2".
std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        int sig = WTERMSIG(wait_status);
        std::string s = "signal: " + std::to_string(sig) + " (" + signal_name(sig) + ")";
        if (WCOREDUMP(wait_status)) s += " (core dumped)";
        return s;
    }
    // Reached by a status that is neither an exit nor a signal's end; the raw number is shown.
    return "exit status: " + std::to_string(wait_status);
}

}  // namespace pallwick::process
