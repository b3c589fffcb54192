#pragma once
// What /proc tells a benchmark about a running program: when it started,
// and the proportional memory (PSS) of it and every process below it (the
// web view's helper processes).
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pallwick::bench {

inline double now_epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fields of /proc/<pid>/stat after the command name (which may hold
// blanks); field 3 is the first.
inline std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::vector<std::string> out;
    if (!std::getline(stat, line)) return out;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return out;
    std::istringstream rest(line.substr(close + 2));
    for (std::string f; rest >> f;) out.push_back(f);
    return out;
}

// Milliseconds since 1970 at which the process started.
inline std::optional<double> process_start_epoch_ms(pid_t pid) {
    auto f = stat_fields(pid);
    if (f.size() < 20) return std::nullopt;
    double start_ticks = std::stod(f[19]);  // field 22
    double uptime_s = 0;
    std::ifstream("/proc/uptime") >> uptime_s;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return now_epoch_ms() - (uptime_s - start_ticks / ticks) * 1000.0;
}

inline double pss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4));
    return 0;
}

// The process and all its descendants.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const auto name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            pid_t pid = std::stoi(name);
            auto f = stat_fields(pid);
            if (f.size() > 1 && std::stoi(f[1]) == tree[i]) tree.push_back(pid);  // field 4: parent
        }
    }
    return tree;
}

// PSS of the process and all its descendants, in MB.
inline double tree_pss_mb(pid_t root) {
    double kb = 0;
    for (pid_t p : process_tree(root)) kb += pss_kb(p);
    return kb / 1024.0;
}

// CPU time the process and all its descendants have used, in clock ticks.
inline double tree_cpu_ticks(pid_t root) {
    double ticks = 0;
    for (pid_t p : process_tree(root)) {
        auto f = stat_fields(p);
        if (f.size() > 12) ticks += std::stod(f[11]) + std::stod(f[12]);  // fields 14 and 15: user, system
    }
    return ticks;
}

// Waits until the process and everything it started have gone quiet: less
// than a twentieth of a core over each of three quarter seconds in a row,
// or `limit_ms`. Work a program does once after its start (its helpers,
// its first page) then no longer falls on what is measured next.
inline void wait_until_quiet(pid_t root, int limit_ms = 20000) {
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    double before = tree_cpu_ticks(root);
    int quiet = 0;
    while (quiet < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        double now = tree_cpu_ticks(root);
        quiet = (now - before) * tick_ms < 250 / 20.0 ? quiet + 1 : 0;
        before = now;
    }
}

}  // namespace pallwick::bench
