/*
 * Runs Xvfb as a child process for as long as the object lives: start() spawns it, waits for the
 * display number on a pipe and puts it in DISPLAY for X clients opened later, and the destructor
 * terminates and reaps it.
 */
#pragma once
// A private X display for a benchmark run that has none.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pallwick::bench {

// The display number is read from Xvfb itself.
struct OwnDisplay {
    pid_t pid = -1;
    ~OwnDisplay() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool start() {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        std::string fd_arg = std::to_string(fds[1]);
        char xvfb[] = "Xvfb";
        char displayfd[] = "-displayfd";
        char screen[] = "-screen";
        char zero[] = "0";
        char geometry[] = "1920x1080x24";
        char* argv[] = {xvfb, displayfd, fd_arg.data(), screen, zero, geometry, nullptr};
        if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv, environ) != 0) return false;
        ::close(fds[1]);
        // The parent's write end is closed by now, so an Xvfb that exits early ends the read with
        // an empty number instead of a hang; "99\n" gives ":99".
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return false;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }
};

}  // namespace pallwick::bench
