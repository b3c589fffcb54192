#pragma once
// The records of the local store as the page exchanges them: objects with
// snake_case keys in column order, absent optional values written as null;
// each lists its fields once for both directions. They live with the store,
// which reads and writes them; the page's commands above it (src/session and
// others) pass them on.
#include "lib/records.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace pallwick::db {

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

    template <class Self>
    static auto fields(Self& s) {
        return std::tuple(records::field("id", s.id), records::field("claude_session_id", s.claude_session_id),
                          records::field("title", s.title), records::field("working_dir", s.working_dir),
                          records::field("message_count", s.message_count),
                          records::field("token_input", s.token_input),
                          records::field("token_output", s.token_output), records::field("cost_usd", s.cost_usd),
                          records::field("status", s.status), records::field("created_at", s.created_at),
                          records::field("updated_at", s.updated_at),
                          records::field("last_message", s.last_message));
    }

    static Result<Session> from_json(const Json& j) {
        Session s;
        PW_TRY(records::read(j, "Session", fields(s)));
        return s;
    }

    Json to_json() const { return records::write(fields(*this)); }
};

struct ChatMessage {
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    std::optional<std::string> model;
    std::optional<std::string> agent_id;
    std::string timestamp;

    template <class Self>
    static auto fields(Self& m) {
        return std::tuple(records::field("id", m.id), records::field("session_id", m.session_id),
                          records::field("role", m.role), records::field("content", m.content),
                          records::field("model", m.model), records::field("agent_id", m.agent_id),
                          records::field("timestamp", m.timestamp));
    }

    static Result<ChatMessage> from_json(const Json& j) {
        ChatMessage m;
        PW_TRY(records::read(j, "ChatMessage", fields(m)));
        return m;
    }

    Json to_json() const& { return records::write(fields(*this)); }
    // Moves the texts into the record: a long chat is answered without a
    // second copy of every message.
    Json to_json() && { return records::write_taking(fields(*this)); }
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

    template <class Self>
    static auto fields(Self& e) {
        return std::tuple(records::field("id", e.id), records::field("timestamp", e.timestamp),
                          records::field("event_type", e.event_type), records::field("summary", e.summary),
                          records::field("details", e.details), records::field("agent_id", e.agent_id),
                          records::field("session_id", e.session_id), records::field("duration_ms", e.duration_ms),
                          records::field("error", e.error));
    }

    static Result<MonitorEvent> from_json(const Json& j) {
        MonitorEvent e;
        PW_TRY(records::read(j, "MonitorEvent", fields(e)));
        return e;
    }

    Json to_json() const { return records::write(fields(*this)); }
};

// Row counts of four tables and the file's size, taken under one lock hold.
struct DbStats {
    std::uint64_t permissions = 0;
    std::uint64_t audit_entries = 0;
    std::uint64_t memory_entries = 0;
    std::uint64_t patterns = 0;
    std::uint64_t db_size_kb = 0;

    Json to_json() const {
        return records::write(records::field("permissions", permissions),
                              records::field("audit_entries", audit_entries),
                              records::field("memory_entries", memory_entries), records::field("patterns", patterns),
                              records::field("db_size_kb", db_size_kb));
    }
};

}  // namespace pallwick::db
