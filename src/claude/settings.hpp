#pragma once
// The settings the agent commands and the bridge reader use. The store is
// looked up tentatively: before setup has registered it, reads fall back to
// the caller's default and writes are skipped.
#include "lib/host.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pallwick::claude::settings {

inline constexpr std::string_view kActiveSession = "active_session_id";
inline constexpr std::string_view kAgentMode = "agent_mode";
inline constexpr std::string_view kModel = "claude_model";

// The stored value; nothing when the store is missing, the key has no row or
// the read fails.
std::optional<std::string> read(const Host& app, std::string_view key);

// Stores the value when the store is registered; a failure is ignored.
void store(const Host& app, std::string_view key, std::string_view value);

}  // namespace pallwick::claude::settings
