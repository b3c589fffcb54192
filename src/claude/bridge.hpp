#pragma once
// The bridge process and the one way of talking to it: a numbered request
// line of compact JSON on its standard input. Its output is handled by
// reader.hpp.
#include "claude/state.hpp"

#include <pallwick/result.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::claude {

// Where "claude-bridge.js" is looked for, in this order: "scripts" one level
// above the executable's folder, "scripts" beside the executable, the source
// tree's "scripts" (source_dir joined with "../scripts/claude-bridge.js",
// kept as written). A place that an earlier one already names (the same
// path once "." and ".." are resolved) is left out.
Result<std::vector<std::filesystem::path>> bridge_candidates(const std::filesystem::path& executable,
                                                             const std::filesystem::path& source_dir);
// The same for the running program.
Result<std::vector<std::filesystem::path>> bridge_candidates(const Host& app);

// The first candidate that exists (as anything, links followed), or the
// "nicht gefunden" error naming them all.
Result<std::filesystem::path> find_bridge_script(const std::vector<std::filesystem::path>& candidates);

// The folder that holds the script's "scripts" folder, "." when there is none.
std::filesystem::path bridge_workdir(const std::filesystem::path& script);

// One request line, without its line feed: keys in ascending byte order;
// "context" and "resumeSessionId" only for "message" and only when not
// empty; "costBaseline" (the conversation's running cost so far) with
// "resumeSessionId" only, and only when it is known, a sum from 0 on. Kinds other than the four named ones
// carry `text` as "message".
std::string build_request(std::string_view id, std::string_view command, std::string_view text,
                          const std::optional<std::string>& context, const std::optional<std::string>& resume_id,
                          std::optional<double> cost_baseline = std::nullopt);

// Starts `program` (looked up on the search path) with exactly one argument,
// in `workdir`, with its three standard streams on new pipes, and with the
// inherited environment less the program's own secrets (the knowledge base's
// user and password, the update token and its file, OPENAI_API_KEY) plus
// PALLWICK_PROJECT_DIR (our own working folder, where the agent is to work).
// The error is the system's text.
Result<process::Child> spawn_with_pipes(const std::string& program, const std::string& argument,
                                        const std::filesystem::path& workdir);

// Starts the bridge: resets the knowledge-hint session, finds the script,
// starts node with three pipes, stores the child and starts both readers.
// The caller holds state.mutex and found no input pipe under that hold.
Result<void> start_bridge(Host& app, ClaudeState& state);

// Starts the bridge when no input pipe is held, test and start under one
// hold of the lock. true when it started one.
Result<bool> ensure_bridge(Host& app);

// ensure_bridge for a command: after a fresh start, waits `settle` (holding
// no lock) so the bridge can come up; with an input pipe held, no wait.
Result<void> ensure_bridge_settled(Host& app, std::chrono::milliseconds settle);

// The start-up task: starts the bridge unless one runs; a failure is only
// reported, since the agent commands start it on demand.
void warm_start_bridge(Host& app);

// Writes one request under the ClaudeState lock and gives its id "req-{n}".
// The number is drawn even when the request is refused. A "message" that
// was written opens a turn for `turn_session`; a "stop" that was written
// ends every open turn.
// The stored model and mode a new bridge is given, as (command, text), the
// model first; the solo mode, the bridge's own, is not.
std::vector<std::pair<std::string, std::string>> stored_choices(const Host& app);
void log_restored_choice(std::string_view command, std::string_view value);

Result<std::string> send_to_bridge(Host& app, std::string_view command, std::string_view text,
                                   const std::optional<std::string>& context = std::nullopt,
                                   const std::optional<std::string>& resume_id = std::nullopt,
                                   const std::optional<std::string>& turn_session = std::nullopt,
                                   std::optional<double> cost_baseline = std::nullopt);

// The turn a "result" ends (the oldest), taken off the list; nothing when no
// turn is open.
std::optional<Turn> finish_turn(Host& app);

// The turn the bridge is working on now (the oldest open one), left open.
std::optional<Turn> current_turn(Host& app);

}  // namespace pallwick::claude
