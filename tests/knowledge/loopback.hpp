#pragma once
// Port 3306, the knowledge server's fixed port, held on a loopback address of
// this test's own. The address is found at run time: from a random start in
// 127.0.0.0/8, the first one whose port 3306 this process can bind. A bound
// port belongs to this process for as long as the object lives, so no other
// test run on the machine can start a server there in the meantime.
//
// Refusing: bound but not listening, so every connection is refused at once.
// Silent: listening, so the kernel completes a client's connection and then
// nothing is ever said.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

namespace pallwick::testing {

class Loopback3306 {
public:
    enum class Kind { Refusing, Silent };

    explicit Loopback3306(Kind kind) {
        std::random_device seed;
        std::mt19937 pick(seed());
        // 127.1.0.1 to 127.254.255.254: clear of 127.0.0.x, where services
        // and the private MariaDB of scripts/test live.
        std::uniform_int_distribution<std::uint32_t> first(0, 254u * 65536u - 1u);
        std::uint32_t n = first(pick);
        for (int tries = 0; tries < 256 && fd_ < 0; ++tries, n = (n + 7919u) % (254u * 65536u)) {
            const std::uint32_t host = (127u << 24) | (((n >> 16) + 1u) << 16) | (n & 0xffffu);
            if ((host & 0xffu) == 0 || (host & 0xffu) == 255) continue;
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(3306);
            a.sin_addr.s_addr = htonl(host);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                (kind == Kind::Refusing || ::listen(fd, 64) == 0)) {
                fd_ = fd;
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
                address_ = text;
            } else {
                ::close(fd);
            }
        }
        if (fd_ < 0) ADD_FAILURE() << "no loopback address with port 3306 free for this test";
    }
    ~Loopback3306() { close_all(); }
    Loopback3306(const Loopback3306&) = delete;
    Loopback3306& operator=(const Loopback3306&) = delete;

    bool usable() const { return fd_ >= 0; }
    const std::string& address() const { return address_; }

    // Takes one completed connection; waits at most `timeout_ms` (-1: no
    // limit). False when none came.
    bool accept_one(int timeout_ms = -1) {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return false;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return false;
        accepted_.push_back(c);
        return true;
    }

    // Ends every connection and the port, so that waiting clients fail.
    void close_all() {
        for (int c : accepted_) ::close(c);
        accepted_.clear();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string address_;
    std::vector<int> accepted_;
};

}  // namespace pallwick::testing
