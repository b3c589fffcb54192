/*
 * Starts another program in this process through execv, with an argument list rebuilt from
 * /proc/self/cmdline and the descriptors above 2 marked beforehand.
 */
#include "lib/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace pallwick {

namespace {

// Marked close-on-exec rather than closed, so that a failed start leaves
// the running program intact.
void close_on_exec_above_stderr() {
    // The upper bound ~0U takes in every higher descriptor with one call; where the kernel refuses
    // the call or the flag, the walk over /proc/self/fd takes its place.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    int own = ::dirfd(dir);
    std::vector<int> fds;
    while (auto* e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    for (int fd : fds) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

std::string exec_in_place(const std::filesystem::path& program) {
    std::vector<std::string> args;
    {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    }
    if (args.empty()) args.push_back(program.filename().string());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change until execv has run.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv drops unwritten stdio buffers along with the old memory, so they are flushed first.
    std::fflush(nullptr);
    close_on_exec_above_stderr();
    ::execv(program.c_str(), argv.data());
    return std::strerror(errno);
}

}  // namespace pallwick
