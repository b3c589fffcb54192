#pragma once
// The sticky context: entries the user keeps in the Context tab that go with
// every message to the agent. The key of an entry decides how its value is
// read; together they make a StickyContext, rendered as the critical-context
// block. The context tables are not part of the start-up schema: every
// context command creates them when it runs.
#include "db/sqlite.hpp"
#include "lib/host.hpp"
#include "lib/records.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace pallwick::context {

inline constexpr std::string_view kUserInfoKey = "user_info";
inline constexpr std::string_view kCredentialPrefix = "cred:";
inline constexpr std::string_view kProjectPrefix = "project:";
inline constexpr std::string_view kRulePrefix = "rule:";

inline constexpr std::int32_t kDefaultPriority = 2;

// One row of sticky_context; a smaller priority comes first.
struct StickyEntry {
    std::string key;
    std::string value;
    std::int32_t priority = kDefaultPriority;

    // The page's form: [key, value, priority].
    Json to_json() const {
        return records::write_array(records::field("key", key), records::field("value", value),
                                    records::field("priority", priority));
    }
};

// An access the agent may use without asking.
struct CredentialHint {
    std::string name;
    std::string host;
    std::optional<std::string> db_or_path;
    std::optional<std::string> inject_pattern;  // kept, never shown in the block

    template <class Self>
    static auto fields(Self& c) {
        return std::tuple(records::field("name", c.name), records::field("host", c.host),
                          records::field("db_or_path", c.db_or_path),
                          records::field("inject_pattern", c.inject_pattern));
    }

    static Result<CredentialHint> from_json(const Json& j);
    Json to_json() const;
};

struct ProjectInfo {
    std::string id;
    std::string name;
    std::optional<std::string> current_phase;
    std::optional<std::string> working_dir;

    template <class Self>
    static auto fields(Self& p) {
        return std::tuple(records::field("id", p.id), records::field("name", p.name),
                          records::field("current_phase", p.current_phase),
                          records::field("working_dir", p.working_dir));
    }

    static Result<ProjectInfo> from_json(const Json& j);
    Json to_json() const;
};

struct StickyContext {
    std::optional<std::string> user_info;
    std::vector<CredentialHint> active_credentials;
    std::optional<ProjectInfo> current_project;
    std::vector<std::string> critical_rules;

    Json to_json() const;
};

// Creates the three context tables and their indexes where missing. A
// failure is dropped: the caller's next statement reports a real problem.
void ensure_context_tables(db::Connection& conn);

// Every entry, priority ascending; one unreadable row fails the whole read.
Result<std::vector<StickyEntry>> load_sticky_entries(db::Connection& conn);

// The record an entry's value holds: one JSON object (or the array of its
// four values), nothing else around it but white space, no key twice.
std::optional<CredentialHint> parse_credential_hint(std::string_view value);
std::optional<ProjectInfo> parse_project_info(std::string_view value);

// Entries in the order read: credentials and rules keep it, the last
// readable project wins, unreadable values are passed over.
StickyContext interpret_sticky_entries(const std::vector<StickyEntry>& entries);

// The <critical-context> block, or the empty text when there is nothing to show.
std::string format_critical_context(const StickyContext& context);

// Two text blocks with an empty line between them when both have something;
// an empty block counts as absent.
std::string join_blocks(const std::string& first, const std::string& second);

// The block for the agent, read afresh from the store; nothing when the
// store is not registered, cannot be read, or holds nothing to show.
std::optional<std::string> build_sticky_context(const Host& app);

}  // namespace pallwick::context
