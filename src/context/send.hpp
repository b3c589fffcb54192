#pragma once
// The two commands that hand the user's context to the agent: send_message
// (one chat message with the sticky context, the knowledge hints and the
// agent-side session to resume) and init_sticky_context (the sticky context
// with the project's session hints, once per page start).
#include "lib/commands.hpp"
#include "lib/host.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace pallwick::context {

inline constexpr const char* kMessageSent = "Nachricht gesendet. Antwort folgt über Events.";

struct StickyInitStatus {
    bool loaded = false;
    std::uint64_t entries = 0;
    std::uint64_t estimated_tokens = 0;
    bool has_user_info = false;
    bool has_project = false;
    std::uint64_t credentials_count = 0;
    std::uint64_t rules_count = 0;

    Json to_json() const;
};

// The agent-side session id to continue: that of the session the setting
// "active_session_id" names, whatever its status and even when it has none;
// only when the setting names no session, that of the most recently updated
// active session. Nothing without a store.
std::optional<std::string> resume_session_id(const Host& app);

// The conversation to continue and the running cost it had reached at its
// last answer (nothing when unknown), read together from that session's row.
struct ResumePoint {
    std::optional<std::string> claude_session_id;
    std::optional<double> cost_baseline;
};
ResumePoint resume_point(const Host& app);

Result<std::string> send_message(Host& app, const std::string& message);
Result<StickyInitStatus> init_sticky_context(Host& app);

// send_message and init_sticky_context.
void register_send_commands(CommandTable& table);

}  // namespace pallwick::context
