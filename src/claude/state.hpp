#pragma once
// The agent bridge's shared state. The presence of bridge_stdin is what
// every caller tests, under the mutex, to know whether a bridge runs.
#include "shell/app.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pallwick::claude {

struct AgentInfo {
    std::string id;
    std::string agent_type;
    std::string status;
    std::string task;
    std::uint32_t tool_calls = 0;
};

struct ClaudeState {
    std::mutex mutex;
    std::vector<AgentInfo> running_agents;
    std::uint64_t request_counter = 0;
    std::optional<pid_t> bridge_process;
    std::optional<int> bridge_stdin;  // write end of the bridge's input pipe
};

inline std::shared_ptr<ClaudeState> claude_state(const shell::App& app) { return app.state<ClaudeState>(); }

}  // namespace pallwick::claude
