#pragma once
// The agent bridge's shared state, registered with the shell. The presence
// of bridge_stdin is what every caller tests, under the mutex, to know
// whether a bridge runs; it is dropped when the bridge's output ends, and the
// next request starts a new bridge (ended.hpp).
#include "lib/host.hpp"
#include "lib/process.hpp"
#include "lib/records.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pallwick::claude {

// One agent the bridge reported running.
struct AgentInfo {
    std::string id;
    std::string agent_type;
    std::string status;
    std::string task;
    std::uint32_t tool_calls = 0;

    Json to_json() const {
        return records::write(records::field("id", id), records::field("agent_type", agent_type),
                              records::field("status", status), records::field("task", task),
                              records::field("tool_calls", tool_calls));
    }
};

// One "message" request the bridge is working on, oldest first: its answer
// belongs to the session that was active when it was written, whichever
// session the user has chosen since.
struct Turn {
    std::string request_id;
    // Absent when no session was active at the write.
    std::optional<std::string> session_id;
};

// Gives the paths at which "claude-bridge.js" is looked for, in order.
using ScriptSearch = std::function<Result<std::vector<std::filesystem::path>>(const Host&)>;

struct ClaudeState {
    std::mutex mutex;
    std::vector<AgentInfo> running_agents;
    std::uint64_t request_counter = 0;
    // The running bridge, held without its pipes; it is neither signalled
    // nor waited for.
    std::optional<pid_t> bridge_process;
    std::optional<process::UniqueFd> bridge_stdin;
    // Written with the request under the same hold, so the order is the
    // bridge's; a result ends the oldest, a stop request all of them.
    std::deque<Turn> turns;
    // The last "set-model", "set-mode" and "set-context" text sent, by
    // command; a new bridge is told them when it starts.
    std::map<std::string, std::string> remembered;
    // Whether the running bridge has been given the stored model and mode:
    // when it reports ready, or before a message that comes sooner.
    bool choices_restored = false;
    // Empty: the program's own look-up (bridge_candidates). Tests point it
    // at a folder of their own.
    ScriptSearch script_search;
};

inline std::shared_ptr<ClaudeState> claude_state(const Host& app) { return app.state<ClaudeState>(); }

}  // namespace pallwick::claude
