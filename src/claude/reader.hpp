#pragma once
// The two reader threads of a bridge. The output reader turns the bridge's
// lines into page events, keeps the agent list of ClaudeState in step, adds
// each result to the active session and restores the stored agent mode
// when the bridge is ready. It holds at most one lock at a time and none
// while it emits.
#include "claude/process.hpp"
#include "session/records.hpp"
#include "shell/app.hpp"

#include <pallwick/json.hpp>

#include <string_view>

namespace pallwick::claude {

// Body of the output reader thread; owns the pipe from now on.
void read_bridge_output(UniqueFd out, shell::App& app);

// Body of the error reader thread: each line goes to the log.
void read_bridge_errors(UniqueFd errors);

// What the output reader does with one line.
void handle_bridge_line(shell::App& app, std::string_view line);

// Adds one result to a session: the agent-side id when it has none, one
// answer, the cost and the tokens. Totals saturate instead of overflowing.
void add_result_usage(session::Session& s, const Json& payload);

}  // namespace pallwick::claude
