/*
 * Starts outside programs with posix_spawnp and turns their wait statuses into text or codes.
 * run_captured points the child's output and error at two pipes, closes its own write ends, reads
 * both pipes to their end and then waits for the child. start_inheriting returns the bare process
 * id, which reap_in_background can collect later. Fd and SpawnActions release what they hold when
 * they go out of scope, and the early returns on errors rely on that.
 */
#include "programs/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace pallwick::programs {

namespace {

std::string sys_error(int code) { return std::strerror(code); }

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so the descriptor is not
// closed a second time by the source's destructor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // The descriptor held so far is closed first; otherwise the assignment would leak it.
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

Result<std::pair<Fd, Fd>> make_pipe() {
    int fds[2];
    // Close-on-exec is set as the pipe is made. Without it, a child started by another thread
    // could inherit the write end, and the reader would see no end of file while that child lives.
    if (pipe2(fds, O_CLOEXEC) != 0) return err(sys_error(errno));
    return std::make_pair(Fd(fds[0]), Fd(fds[1]));
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&a_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
    posix_spawn_file_actions_t* get() { return &a_; }

private:
    posix_spawn_file_actions_t a_{};
};

// The pointers refer to the strings of program and args, so both must outlive the returned list.
// It starts with the program's name and ends with the null that exec requires.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The process's environment with the overrides put in place.
std::vector<std::string> environment_with(const EnvOverrides& env) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // The character after the name must be "=": an override for PATH drops "PATH=/bin" but
        // keeps "PATHEXT=x".
        for (const auto& [k, _] : env)
            if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') replaced = true;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

pid_t wait_for(pid_t pid, int& status) {
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        // A signal handler can interrupt waitpid, which says nothing about the child, so that case
        // tries again.
        if (r >= 0 || errno != EINTR) return r;
    }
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
    auto it = names.find(sig);
    // Signals outside the table, such as the real-time ones, show as "?".
    return it == names.end() ? "?" : it->second;
}

}  // namespace

bool Captured::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args,
                              const EnvOverrides& env) {
    auto out = make_pipe();
    if (!out.ok()) return std::move(out).take_error();
    auto errp = make_pipe();
    if (!errp.ok()) return std::move(errp).take_error();

    SpawnActions actions;
    // These calls return their error code instead of setting errno. Once rc is not 0, the
    // remaining steps are skipped and that first error is reported.
    int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicates do not carry close-on-exec, so the child keeps them while the original pipe
    // ends close at exec.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), out->second.get(), STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), errp->second.get(), STDERR_FILENO);
    if (rc != 0) return err(sys_error(rc));

    auto argv = argv_of(program, args);
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    char** child_env = environ;
    if (!env.empty()) {
        env_text = environment_with(env);
        // envp points into env_text, which must not grow or go away before the spawn.
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        child_env = envp.data();
    }
    pid_t pid = -1;
    rc = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), child_env);
    if (rc != 0) return err(sys_error(rc));
    // The parent must give up its write ends: as long as one is open, the reads below would not
    // see end of file and the loop would not finish.
    out->second.reset();
    errp->second.reset();

    Captured c;
    // Both pipes are watched together. Reading one to its end first could block for good if the
    // child fills the other pipe and waits for room.
    pollfd fds[2] = {{out->first.get(), POLLIN, 0}, {errp->first.get(), POLLIN, 0}};
    std::string* sinks[2] = {&c.out, &c.err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed writer may show as POLLHUP without POLLIN; the read is still needed, since
            // its 0 marks the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished stream no longer wakes the loop.
                // The descriptor itself stays with its Fd, which closes it on return.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Waiting comes after reading, because a child blocked on a full pipe would not end. A
    // grandchild that still holds a pipe open keeps the loop above running even after the child
    // has ended.
    wait_for(pid, c.wait_status);
    return c;
}

Result<pid_t> start_inheriting(const std::string& program, const std::vector<std::string>& args) {
    auto argv = argv_of(program, args);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return err(sys_error(rc));
    return pid;
}

// Once the child is reaped the system may give its id to another process, so the caller must not
// signal this pid afterwards.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        wait_for(pid, status);
    }).detach();
}

// On Linux a status of 256 reads "exit status: 1", 9 reads "signal: 9 (SIGKILL)", and 139 reads
// "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        int sig = WTERMSIG(wait_status);
        std::string s = "signal: " + std::to_string(sig) + " (" + signal_name(sig) + ")";
        if (WCOREDUMP(wait_status)) s += " (core dumped)";
        return s;
    }
    return "exit status: " + std::to_string(wait_status);
}

int exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

}  // namespace pallwick::programs
