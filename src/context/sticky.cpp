/*
 * Keeps the user's standing facts in a keyed table and renders them as the critical-context block.
 * load_sticky_entries reads the rows by priority, interpret_sticky_entries sorts them into a
 * StickyContext by key, and format_critical_context writes the text; build_sticky_context runs
 * these steps under the database lock. The schema here also creates the archive and failure
 * tables, so ensure_context_tables has to run before any of the three is used.
 */
#include "context/sticky.hpp"

#include "db/database.hpp"
#include "db/rows.hpp"
#include "lib/records.hpp"

#include <utility>

namespace pallwick::context {

namespace {

// Every statement says IF NOT EXISTS: running the batch again changes nothing.
constexpr const char* kContextSchema = R"sql(
-- Sticky Context (Schicht 1)
CREATE TABLE IF NOT EXISTS sticky_context (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    priority INTEGER DEFAULT 2,
    updated_at TEXT NOT NULL
);

-- Compacting-Archiv
CREATE TABLE IF NOT EXISTS compacting_archive (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    extracted_at TEXT NOT NULL,
    decisions TEXT,
    open_questions TEXT,
    key_insights TEXT,
    mentioned_files TEXT,
    mentioned_tools TEXT
);
CREATE INDEX IF NOT EXISTS idx_archive_session ON compacting_archive(session_id);

-- Context-Failures (für Prompt-Optimierung)
CREATE TABLE IF NOT EXISTS context_failures (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    context_type TEXT NOT NULL,
    expected TEXT,
    actual TEXT,
    resolved INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_failures_session ON context_failures(session_id);
)sql";

// substr stops at the end of s, so a text shorter than the prefix compares as unequal and needs no
// length check.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The JSON value keeps only the last of two equal keys, so a repeated key
// of the record is caught while parsing.
template <class R>
std::optional<R> parse_record_text(std::string_view text) {
    bool repeated = false;
    std::vector<std::string> keys;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // Depth 1 holds the keys of the outermost object, so equal names inside nested objects are
        // not compared. A record that gives "name" twice sets repeated and is rejected, although
        // the parse itself succeeds with the second value.
        if (event == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (const auto& seen : keys) repeated = repeated || seen == key;
            keys.push_back(key);
        }
        // Returning false would drop the value from the result; the callback only watches.
        return true;
    };
    Json j = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    // Broken JSON arrives as a discarded value because exceptions are off. It ends like a repeated
    // key or a failed from_json: no record and no reason given.
    if (j.is_discarded() || repeated) return std::nullopt;
    auto r = R::from_json(j);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

}  // namespace

Result<CredentialHint> CredentialHint::from_json(const Json& j) {
    CredentialHint c;
    PW_TRY(records::read(j, "CredentialHint", fields(c)));
    return c;
}

Json CredentialHint::to_json() const { return records::write(fields(*this)); }

Result<ProjectInfo> ProjectInfo::from_json(const Json& j) {
    ProjectInfo p;
    PW_TRY(records::read(j, "ProjectInfo", fields(p)));
    return p;
}

Json ProjectInfo::to_json() const { return records::write(fields(*this)); }

Json StickyContext::to_json() const {
    return records::write(records::field("user_info", user_info),
                          records::field("active_credentials", active_credentials),
                          records::field("current_project", current_project),
                          records::field("critical_rules", critical_rules));
}

// The result is dropped on purpose of the signature: callers get no error here, and a table that
// could not be created shows up as the failure of the next statement on it.
void ensure_context_tables(db::Connection& conn) { (void)conn.exec(kContextSchema); }

Result<std::vector<StickyEntry>> load_sticky_entries(db::Connection& conn) {
    return db::rows::query<StickyEntry>(conn, "SELECT key, value, priority FROM sticky_context ORDER BY priority ASC",
                                             [](const db::Statement& row) -> Result<StickyEntry> {
                                                 StickyEntry e;
                                                 PW_TRY(db::rows::into(row.text(0), e.key));
                                                 PW_TRY(db::rows::into(row.text(1), e.value));
                                                 // An SQLite integer can take 64 bits while the
                                                 // entry's priority has 32, hence the ranged read.
                                                 // The sort puts smaller numbers first and leaves the
                                                 // order of equal priorities open.
                                                 PW_TRY(db::rows::into(
                                                     db::rows::int_in_range<std::int32_t>(row, 2), e.priority));
                                                 return e;
                                             });
}

std::optional<CredentialHint> parse_credential_hint(std::string_view value) {
    return parse_record_text<CredentialHint>(value);
}

std::optional<ProjectInfo> parse_project_info(std::string_view value) { return parse_record_text<ProjectInfo>(value); }

// Works in the order of the entries, so credentials and rules keep their priority order. A key
// that fits no branch is ignored.
StickyContext interpret_sticky_entries(const std::vector<StickyEntry>& entries) {
    StickyContext c;
    for (const auto& e : entries) {
        if (e.key == kUserInfoKey) {
            c.user_info = e.value;
        } else if (starts_with(e.key, kCredentialPrefix)) {
            // An unreadable credential is left out without an error and does not affect the
            // others.
            if (auto hint = parse_credential_hint(e.value)) c.active_credentials.push_back(std::move(*hint));
        } else if (starts_with(e.key, kProjectPrefix)) {
            // There is room for one project, and a later entry overwrites an earlier one: of two
            // readable projects with priorities 1 and 2, the one with 2 stays. An unreadable entry
            // leaves the previous project in place.
            if (auto project = parse_project_info(e.value)) c.current_project = std::move(*project);
        } else if (starts_with(e.key, kRulePrefix)) {
            c.critical_rules.push_back(e.value);
        }
    }
    return c;
}

std::string format_critical_context(const StickyContext& c) {
    std::vector<std::string> lines;
    if (c.user_info) lines.push_back("**User:** " + *c.user_info);
    if (c.current_project) {
        const auto& p = *c.current_project;
        lines.push_back("**Projekt:** " + p.name + " (Phase: " + p.current_phase.value_or("unbekannt") + ")");
        if (p.working_dir) lines.push_back("**Arbeitsverzeichnis:** " + *p.working_dir);
    }
    if (!c.active_credentials.empty()) {
        lines.push_back("**Verfügbare Zugänge (NICHT nachfragen!):**");
        // A credential with name db, host h and path x becomes "- db: h / x"; without a path the
        // line ends after the host.
        for (const auto& cred : c.active_credentials)
            lines.push_back("- " + cred.name + ": " + cred.host + (cred.db_or_path ? " / " + *cred.db_or_path : ""));
    }
    if (!c.critical_rules.empty()) {
        lines.push_back("**Kritische Regeln:**");
        for (const auto& rule : c.critical_rules) lines.push_back("- " + rule);
    }
    if (lines.empty()) return "";
    std::string block = "<critical-context>";
    // Each line brings its own line feed in front, so the opening tag has none and the list has no
    // blank lines, unlike the project block.
    for (const auto& line : lines) block += "\n" + line;
    block += "\n</critical-context>";
    return block;
}

std::string join_blocks(const std::string& first, const std::string& second) {
    // The gap appears only between two texts, so a missing block leaves no blank lines at either
    // end.
    if (first.empty()) return second;
    if (second.empty()) return first;
    return first + "\n\n" + second;
}

std::optional<std::string> build_sticky_context(const Host& app) {
    auto db = db::try_database_state(app);
    if (!db) return std::nullopt;
    std::string block;
    {
        // The scope ends the lock once the block is built; block is declared outside to survive
        // it.
        auto lock = db->lock();
        ensure_context_tables(db->conn());
        auto entries = load_sticky_entries(db->conn());
        // A failed read looks the same as an empty table, so a chat message can still be sent
        // without the sticky context.
        if (!entries.ok() || entries->empty()) return std::nullopt;
        block = format_critical_context(interpret_sticky_entries(*entries));
    }
    // Entries may exist and still give no text, for example when their keys are unknown or their
    // records unreadable.
    if (block.empty()) return std::nullopt;
    return block;
}

}  // namespace pallwick::context
