#pragma once
#include "claude/state.hpp"

#include <pallwick/result.hpp>

#include <filesystem>
#include <vector>

namespace pallwick::claude {

// Where "claude-bridge.js" is looked for, in this order: "scripts" one level
// above the executable's folder, "scripts" beside the executable, the source
// tree's "scripts" as fixed at build time, the working folder's "scripts".
Result<std::vector<std::filesystem::path>> bridge_candidates(const shell::App& app);

// Starts the bridge; the caller holds state.mutex and found no input pipe.
Result<void> start_bridge(shell::App& app, ClaudeState& state);

// The start-up task: starts the bridge unless one runs; a failure is only
// reported, since the agent commands start it on demand.
void warm_start_bridge(shell::App& app);

}  // namespace pallwick::claude
