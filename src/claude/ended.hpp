#pragma once
// What happens when a bridge's output ends: the bridge is gone (crashed, or
// ended after a failed login), so the program forgets it, tells every window
// with the bridge's last error lines, and lets the next request start a new
// one that is told the context, model and mode the old one had.
#include "claude/state.hpp"
#include "lib/host.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::claude {

// The last lines one bridge wrote to its standard error, shared by its two
// reader threads.
class BridgeTail {
public:
    static constexpr std::size_t kKeep = 10;

    explicit BridgeTail(pid_t pid) : pid_(pid) {}

    pid_t pid() const { return pid_; }
    void add(std::string_view line);
    void close();
    // The kept lines once the error stream has ended; when it stays open
    // longer than `patience` (a child of the bridge may hold it), those so far.
    std::vector<std::string> lines(std::chrono::milliseconds patience);

private:
    pid_t pid_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool closed_ = false;
};

// Called by the output reader when the output of the bridge `tail` belongs
// to has ended. Forgets that bridge when it is still the current one (its
// input pipe, process and agents), reaps it, and emits "bridge-ended" with
// {"lines": [...]} to every window.
void bridge_ended(Host& app, BridgeTail& tail);

// Remembers the last "set-context", "set-model" and "set-mode" text, so a
// bridge started later is told them too. The caller holds state.mutex.
void remember_setting(ClaudeState& state, std::string_view command, std::string_view text);

// The remembered settings as (command, text), in the order a new bridge is
// told them: model, mode, context.
std::vector<std::pair<std::string, std::string>> remembered_settings(const ClaudeState& state);

}  // namespace pallwick::claude
