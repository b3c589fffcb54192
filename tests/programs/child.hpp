#pragma once
// Helpers of the program tests: a child whose standard output the test
// reads line by line (started with an argument list, no shell), a folder of
// programs that becomes the whole search path, and small file helpers.
#include "lib/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace pallwick::testing {

class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
        out_ = fds[0];
    }
    ~Child() {
        ::kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of standard output, without its line feed ("" at the end).
    std::string line() {
        std::string s;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Sets PATH to one folder for the life of the object. Programs are put in
// by linking the real ones or writing stub scripts.
class OwnPath {
public:
    OwnPath() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") { setenv("PATH", dir_.path().c_str(), 1); }
    ~OwnPath() { setenv("PATH", old_.c_str(), 1); }

    // Links the program as found on the old search path.
    void link(const std::string& name) {
        std::stringstream dirs(old_);
        std::string d;
        while (std::getline(dirs, d, ':')) {
            auto p = std::filesystem::path(d) / name;
            if (access(p.c_str(), X_OK) == 0) {
                std::filesystem::create_symlink(p, dir_ / name);
                return;
            }
        }
        throw std::runtime_error(name + " is not installed");
    }
    // A script run by /bin/sh.
    void stub(const std::string& name, const std::string& body) {
        auto p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    std::string old_;
    TempDir dir_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace pallwick::testing
