#pragma once
// The two reader threads of a bridge. The output reader turns the bridge's
// lines into page events, keeps the agent list of ClaudeState in step, adds
// each result to the active session and restores the stored agent mode
// when the bridge is ready. Text pieces that follow each other closely
// reach the page merged (claude/pieces.hpp). It holds at most one lock at a time and none
// while it emits.
#include "db/records.hpp"
#include "lib/host.hpp"
#include "lib/process.hpp"

#include <pallwick/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace pallwick::claude {

class BridgeTail;

// Body of the output reader thread; owns the pipe from now on. With a tail,
// the end of the output counts as the end of that bridge (bridge_ended).
void read_bridge_output(process::UniqueFd out, Host& app, std::shared_ptr<BridgeTail> tail = nullptr);

// Body of the error reader thread: each line goes to the log, and to the
// tail when one is given.
void read_bridge_errors(process::UniqueFd errors, std::shared_ptr<BridgeTail> tail = nullptr);

// Calls on_line for each line of fd: a line ends at a line feed, dropped with
// a carriage return right before it; a last line without a line feed counts.
// Returns at the end of the stream, at a read error, or before the first line
// that is not valid UTF-8.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line);

// The same, and whenever `wake` names a time, a wait for input lasts only
// until then and `on_wake` runs once it has passed.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line,
                const std::function<std::optional<std::chrono::steady_clock::time_point>()>& wake,
                const std::function<void()>& on_wake);

// What the output reader does with one line, each text piece sent on its
// own (the reader itself merges pieces, see claude/pieces.hpp).
void handle_bridge_line(Host& app, std::string_view line);

// Adds one result to a session: the agent-side id when it has none, one
// answer, the cost and the tokens. Totals saturate instead of overflowing.
void add_result_usage(db::Session& s, const Json& payload);

}  // namespace pallwick::claude
