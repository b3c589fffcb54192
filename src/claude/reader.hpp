#pragma once
// The two reader threads of a bridge. The output reader turns the bridge's
// lines into page events, keeps the agent list of ClaudeState in step, adds
// each result to the active session and restores the stored agent mode
// when the bridge is ready. Text pieces that follow each other closely
// reach the page merged (claude/pieces.hpp). It holds at most one lock at a time and none
// while it emits.
#include "claude/process.hpp"
#include "session/records.hpp"
#include "shell/app.hpp"

#include <pallwick/json.hpp>

#include <memory>
#include <string_view>

namespace pallwick::claude {

class BridgeTail;

// Body of the output reader thread; owns the pipe from now on. With a tail,
// the end of the output counts as the end of that bridge (bridge_ended).
void read_bridge_output(UniqueFd out, shell::App& app, std::shared_ptr<BridgeTail> tail = nullptr);

// Body of the error reader thread: each line goes to the log, and to the
// tail when one is given.
void read_bridge_errors(UniqueFd errors, std::shared_ptr<BridgeTail> tail = nullptr);

// What the output reader does with one line, each text piece sent on its
// own (the reader itself merges pieces, see claude/pieces.hpp).
void handle_bridge_line(shell::App& app, std::string_view line);

// Adds one result to a session: the agent-side id when it has none, one
// answer, the cost and the tokens. Totals saturate instead of overflowing.
void add_result_usage(session::Session& s, const Json& payload);

}  // namespace pallwick::claude
