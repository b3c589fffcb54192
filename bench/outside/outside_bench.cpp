// Latency of a local command while N knowledge calls wait on a knowledge
// server that accepts connections and never answers.
//
//   outside_bench [address]    (default 127.0.0.7; its port 3306 must be free)
#include "knowledge/commands.hpp"
#include "lib/outside_calls.hpp"
#include "lib/runtime.hpp"
#include "shell/headless_app.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace pallwick;

namespace {

constexpr int kSamples = 200;

// Listens on port 3306 and keeps accepted connections open in silence. In the MySQL protocol the
// server speaks first, so a client that connects here waits for a greeting that never comes.
struct SilentServer {
    int fd = -1;
    std::vector<int> accepted;
    explicit SilentServer(const char* address) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Connections ended by close_all can linger in the kernel; without this option they could
        // make the next row's bind to the same port fail.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(3306);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) {
            std::fprintf(stderr, "%s:3306 is not free\n", address);
            std::exit(2);
        }
    }
    // Blocks until a client connects, so it must not be called more often than clients will come:
    // with 16 stalled calls and a pool of 8, main calls it 8 times.
    void accept_one() { accepted.push_back(::accept(fd, nullptr, nullptr)); }
    void close_all() {
        for (int c : accepted) ::close(c);
        accepted.clear();
        ::close(fd);
        fd = -1;
    }
};

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const char* address = argc > 1 ? argv[1] : "127.0.0.7";
    // Set before main starts its async calls, as setenv must not race with a reader of the
    // environment; the 1 replaces values inherited from the caller.
    setenv("CLAUDE_MYSQL_HOST", address, 1);
    setenv("CLAUDE_MYSQL_USER", "nobody", 1);
    setenv("CLAUDE_MYSQL_PASS", "secret-word", 1);
    setenv("CLAUDE_MYSQL_DB", "none", 1);

    CommandTable table;
    knowledge::register_knowledge_commands(table);
    shell::HeadlessApp app;
    app.set_command_handler([&](shell::Invocation& c) { return table.dispatch(app, c); });

    // hardware_concurrency may return 0, and the floor of 4 then applies. With 8 hardware threads
    // this is 16, and the rows run with 0, 4, 16, 32 and 64 stalled calls.
    const std::size_t command_threads = std::max(4u, std::thread::hardware_concurrency() * 2);
    fmt::print("command threads: {}, outside-call threads: {}, samples per row: {}\n", command_threads,
               outside::pool().size(), kSamples);
    fmt::print("{:>8} {:>12} {:>12} {:>12}\n", "stalled", "median ms", "p99 ms", "max ms");

    for (std::size_t stalled : {std::size_t{0}, std::size_t{4}, command_threads, 2 * command_threads,
                                4 * command_threads}) {
        SilentServer silent(address);
        std::vector<std::future<Result<Json>>> calls;
        for (std::size_t i = 0; i < stalled; ++i)
            calls.push_back(std::async(std::launch::async, [&app, i] {
                return app.invoke("get_tool_hints", {{"tool", "Bash"}, {"command", fmt::format("npm {}", i)}});
            }));
        // Wait until every stalled call that can be running is inside its
        // connection attempt.
        for (std::size_t i = 0; i < std::min(stalled, outside::pool().size()); ++i) silent.accept_one();

        std::vector<double> samples;
        for (int s = 0; s < kSamples; ++s) {
            const auto start = std::chrono::steady_clock::now();
            auto r = app.invoke("extract_message_keywords", {{"message", "docker compose startet nicht"}});
            samples.push_back(ms(std::chrono::steady_clock::now() - start));
            if (!r.ok()) {
                std::fprintf(stderr, "local command failed: %s\n", r.error().c_str());
                return 1;
            }
        }
        // With 200 sorted samples the row takes index 100 as the median, 198 as p99 and 199 as the
        // maximum.
        std::sort(samples.begin(), samples.end());
        fmt::print("{:>8} {:>12.3f} {:>12.3f} {:>12.3f}\n", stalled, samples[samples.size() / 2],
                   samples[samples.size() * 99 / 100], samples.back());
        // Must come before get(): closing ends the silent connections and frees the port for the
        // next row, while get() first would wait on calls the server still holds.
        silent.close_all();
        for (auto& c : calls) (void)c.get();
    }
}
