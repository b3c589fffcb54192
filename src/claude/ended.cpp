#include "claude/ended.hpp"

#include "lib/log.hpp"
#include "lib/process.hpp"

#include <array>

namespace pallwick::claude {

using namespace std::chrono_literals;

namespace {
// The order in which a new bridge is told the old one's settings: the mode
// and context are phrased for the model already chosen.
constexpr std::array<std::string_view, 3> kRemembered = {"set-model", "set-mode", "set-context"};
}  // namespace

void BridgeTail::add(std::string_view line) {
    std::lock_guard l(m_);
    lines_.emplace_back(line);
    if (lines_.size() > kKeep) lines_.pop_front();
}

void BridgeTail::close() {
    {
        std::lock_guard l(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::vector<std::string> BridgeTail::lines(std::chrono::milliseconds patience) {
    std::unique_lock l(m_);
    cv_.wait_for(l, patience, [&] { return closed_; });
    return {lines_.begin(), lines_.end()};
}

void bridge_ended(Host& app, BridgeTail& tail) {
    {
        auto state = claude_state(app);
        std::lock_guard lock(state->mutex);
        // Dropping the input pipe is what lets ensure_bridge start anew; a
        // bridge that still runs with its output closed ends when it sees
        // its input close.
        if (state->bridge_process == tail.pid()) {
            state->bridge_stdin.reset();
            state->bridge_process.reset();
            state->running_agents.clear();
            // Its open turns will give no result any more.
            state->turns.clear();
        }
    }
    // The error stream ends with the process; its last lines say why.
    auto lines = tail.lines(2s);
    log::out("⚠️ Bridge beendet (PID {}), die nächste Anfrage startet sie neu", tail.pid());
    Json payload = Json::object();
    payload["lines"] = lines;
    (void)app.emit("bridge-ended", payload);
    (void)process::wait(tail.pid());
}

void remember_setting(ClaudeState& state, std::string_view command, std::string_view text) {
    for (auto name : kRemembered)
        if (command == name) state.remembered[std::string(name)] = std::string(text);
}

std::vector<std::pair<std::string, std::string>> remembered_settings(const ClaudeState& state) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto name : kRemembered)
        if (auto it = state.remembered.find(std::string(name)); it != state.remembered.end())
            out.emplace_back(it->first, it->second);
    return out;
}

}  // namespace pallwick::claude
