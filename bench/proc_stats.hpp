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

// PSS of the process and all its descendants, in MB.
inline double tree_pss_mb(pid_t root) {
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
    double kb = 0;
    for (pid_t p : tree) kb += pss_kb(p);
    return kb / 1024.0;
}

}  // namespace pallwick::bench
