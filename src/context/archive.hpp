#pragma once
// The compacting archive: before a chat is folded into a summary, the
// decisions, open TODO lines and file paths of its messages are kept as one
// row per extraction. The newest row of a session comes back as project
// context and, after the critical-context block, as the full context.
#include "context/sticky.hpp"
#include "db/sqlite.hpp"
#include "lib/records.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace pallwick::context {

inline constexpr std::string_view kDecisionTopic = "Architektur";

struct Decision {
    std::string topic;
    std::string decision;
    std::optional<std::string> reason;

    template <class Self>
    static auto fields(Self& d) {
        return std::tuple(records::field("topic", d.topic), records::field("decision", d.decision),
                          records::field("reason", d.reason));
    }

    static Result<Decision> from_json(const Json& j);
    Json to_json() const;
};

struct ExtractedContext {
    std::string session_id;
    std::string extracted_at;
    std::vector<Decision> decisions;
    std::vector<std::string> open_questions;
    std::vector<std::string> key_insights;  // never filled by the extraction
    std::vector<std::string> mentioned_files;
    std::vector<std::string> mentioned_tools;  // never filled by the extraction

    Json to_json() const;
};

struct ProjectContext {
    std::optional<std::string> claude_md_summary;  // never filled
    std::vector<Decision> decisions;
    std::vector<std::string> open_todos;
    std::vector<std::string> key_insights;

    // The empty context when no archive row exists.
    static ProjectContext from_archive(const std::optional<ExtractedContext>& row);
    Json to_json() const;
};

// The lists of one extraction over the page's messages (any JSON values; only
// an object's string "content" is read). The time stamp is the caller's.
ExtractedContext extract_context(const Json& messages, std::string session_id, std::string extracted_at);

// Appends the extraction as a new archive row.
Result<void> store_extraction(db::Connection& conn, const ExtractedContext& extracted);

// The list a decisions column holds; nothing when it is not such a list.
std::optional<std::vector<Decision>> parse_decision_list(std::string_view text);

// The session's newest archive row (by the text of extracted_at), nothing
// when it has none. Unreadable list columns read as empty lists.
Result<std::optional<ExtractedContext>> load_latest_archive(db::Connection& conn, std::string_view session_id);

// The <project-context> block, or the empty text when there is nothing to show.
std::string format_project_context(const ProjectContext& project);

}  // namespace pallwick::context
