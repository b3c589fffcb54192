#pragma once
// The records of the local store as the page exchanges them: objects with
// snake_case keys in column order, absent optional values written as null.
// They live with the store, which reads and writes them; the page's commands
// above it (src/session and others) pass them on.
#include "lib/records.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace pallwick::db {

namespace detail {
template <class T>
Json nullable(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}
}  // namespace detail

struct Session {
    std::string id;
    std::optional<std::string> claude_session_id;
    std::string title;
    std::optional<std::string> working_dir;
    std::int64_t message_count = 0;
    std::int64_t token_input = 0;
    std::int64_t token_output = 0;
    double cost_usd = 0.0;
    std::string status;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_message;

    static Result<Session> from_json(const Json& j) {
        Session s;
        PW_TRY(records::read(j, "Session", records::field("id", s.id),
                             records::field("claude_session_id", s.claude_session_id),
                             records::field("title", s.title), records::field("working_dir", s.working_dir),
                             records::field("message_count", s.message_count),
                             records::field("token_input", s.token_input),
                             records::field("token_output", s.token_output),
                             records::field("cost_usd", s.cost_usd), records::field("status", s.status),
                             records::field("created_at", s.created_at),
                             records::field("updated_at", s.updated_at),
                             records::field("last_message", s.last_message)));
        return s;
    }

    Json to_json() const {
        Json j = Json::object();
        j["id"] = id;
        j["claude_session_id"] = detail::nullable(claude_session_id);
        j["title"] = title;
        j["working_dir"] = detail::nullable(working_dir);
        j["message_count"] = message_count;
        j["token_input"] = token_input;
        j["token_output"] = token_output;
        j["cost_usd"] = cost_usd;
        j["status"] = status;
        j["created_at"] = created_at;
        j["updated_at"] = updated_at;
        j["last_message"] = detail::nullable(last_message);
        return j;
    }
};

struct ChatMessage {
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    std::optional<std::string> model;
    std::optional<std::string> agent_id;
    std::string timestamp;

    static Result<ChatMessage> from_json(const Json& j) {
        ChatMessage m;
        PW_TRY(records::read(j, "ChatMessage", records::field("id", m.id),
                             records::field("session_id", m.session_id), records::field("role", m.role),
                             records::field("content", m.content), records::field("model", m.model),
                             records::field("agent_id", m.agent_id), records::field("timestamp", m.timestamp)));
        return m;
    }

    Json to_json() const& { return ChatMessage(*this).to_json(); }
    // Moves the texts into the record: a long chat is answered without a
    // second copy of every message.
    Json to_json() && {
        Json j = Json::object();
        j["id"] = std::move(id);
        j["session_id"] = std::move(session_id);
        j["role"] = std::move(role);
        j["content"] = std::move(content);
        j["model"] = detail::nullable(model);
        j["agent_id"] = detail::nullable(agent_id);
        j["timestamp"] = std::move(timestamp);
        return j;
    }
};

struct MonitorEvent {
    std::string id;
    std::string timestamp;
    std::string event_type;
    std::string summary;
    std::optional<std::string> details;
    std::optional<std::string> agent_id;
    std::optional<std::string> session_id;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> error;

    static Result<MonitorEvent> from_json(const Json& j) {
        MonitorEvent e;
        PW_TRY(records::read(j, "MonitorEvent", records::field("id", e.id),
                             records::field("timestamp", e.timestamp), records::field("event_type", e.event_type),
                             records::field("summary", e.summary), records::field("details", e.details),
                             records::field("agent_id", e.agent_id), records::field("session_id", e.session_id),
                             records::field("duration_ms", e.duration_ms), records::field("error", e.error)));
        return e;
    }

    Json to_json() const {
        Json j = Json::object();
        j["id"] = id;
        j["timestamp"] = timestamp;
        j["event_type"] = event_type;
        j["summary"] = summary;
        j["details"] = detail::nullable(details);
        j["agent_id"] = detail::nullable(agent_id);
        j["session_id"] = detail::nullable(session_id);
        j["duration_ms"] = detail::nullable(duration_ms);
        j["error"] = detail::nullable(error);
        return j;
    }
};

// Row counts of four tables and the file's size, taken under one lock hold.
struct DbStats {
    std::uint64_t permissions = 0;
    std::uint64_t audit_entries = 0;
    std::uint64_t memory_entries = 0;
    std::uint64_t patterns = 0;
    std::uint64_t db_size_kb = 0;

    Json to_json() const {
        Json j = Json::object();
        j["permissions"] = permissions;
        j["audit_entries"] = audit_entries;
        j["memory_entries"] = memory_entries;
        j["patterns"] = patterns;
        j["db_size_kb"] = db_size_kb;
        return j;
    }
};

}  // namespace pallwick::db
