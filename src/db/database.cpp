#include "database.hpp"

#include "db/rows.hpp"
#include "lib/log.hpp"

#include <sqlite3.h>

namespace pallwick::db {

const char* const kPragmaBatch = "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;";

// Creates what is missing; columns added to existing tables since come as
// migration steps (below), so a file from an older build keeps its rows.
const char* const kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS permissions (
    id TEXT PRIMARY KEY,
    pattern TEXT NOT NULL,
    tool TEXT,
    path_pattern TEXT,
    action TEXT NOT NULL DEFAULT 'allow',
    created_at TEXT NOT NULL,
    use_count INTEGER DEFAULT 0,
    last_used TEXT
);

CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    category TEXT NOT NULL,
    action TEXT NOT NULL,
    item_id TEXT NOT NULL,
    item_name TEXT NOT NULL,
    old_value TEXT,
    new_value TEXT,
    reason TEXT,
    auto_corrected INTEGER DEFAULT 0,
    session_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_timestamp ON audit_log(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_audit_category ON audit_log(category);

CREATE TABLE IF NOT EXISTS memory (
    id TEXT PRIMARY KEY,
    category TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    sticky INTEGER DEFAULT 0,
    auto_load INTEGER DEFAULT 0,
    last_used TEXT,
    use_count INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_memory_category ON memory(category);
CREATE INDEX IF NOT EXISTS idx_memory_sticky ON memory(sticky) WHERE sticky = 1;

CREATE TABLE IF NOT EXISTS patterns (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    trigger_text TEXT,
    old_approach TEXT,
    new_approach TEXT,
    reason TEXT,
    occurrence_count INTEGER DEFAULT 1,
    auto_corrected INTEGER DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    claude_session_id TEXT,
    title TEXT NOT NULL,
    working_dir TEXT,
    message_count INTEGER DEFAULT 0,
    token_input INTEGER DEFAULT 0,
    token_output INTEGER DEFAULT 0,
    cost_usd REAL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_message TEXT,
    claude_cost_total REAL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    model TEXT,
    agent_id TEXT,
    timestamp TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, timestamp);

CREATE TABLE IF NOT EXISTS monitor_events (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    event_type TEXT NOT NULL,
    summary TEXT NOT NULL,
    details TEXT,
    agent_id TEXT,
    session_id TEXT,
    duration_ms INTEGER,
    error TEXT
);
CREATE INDEX IF NOT EXISTS idx_monitor_timestamp ON monitor_events(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_monitor_type ON monitor_events(event_type);

CREATE TRIGGER IF NOT EXISTS cleanup_old_monitor_events
AFTER INSERT ON monitor_events
BEGIN
    DELETE FROM monitor_events WHERE timestamp < datetime('now', '-7 days');
END;

CREATE TABLE IF NOT EXISTS error_tracker (
    error_hash TEXT PRIMARY KEY,
    error_message TEXT NOT NULL,
    tool TEXT NOT NULL,
    occurrence_count INTEGER DEFAULT 1,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    kb_pattern_id INTEGER,
    UNIQUE(error_hash)
);
CREATE INDEX IF NOT EXISTS idx_error_tracker_count ON error_tracker(occurrence_count DESC);
)sql";

const char* const kDurableCommits = "PRAGMA synchronous=FULL;";

// Sessions are listed by the instant their updated_at names, and the writers
// mix local offsets with UTC, so the list is ordered by that instant
// (db::rows::kUpdatedInstant), not by the text. An index over the
// expression lets the list read in order instead of sorting the whole table.
// It comes in its own step, after the tables, so that a file where it cannot
// be made still opens, only with a slower list. The index of earlier builds,
// over julianday(), resolved only milliseconds; it is dropped, as nothing
// reads it any more and every write would still pay for it.
const std::string kSessionOrderIndex = "DROP INDEX IF EXISTS idx_sessions_updated_instant;\n"
                                       "CREATE INDEX IF NOT EXISTS idx_sessions_updated_utc ON sessions(" +
                                       std::string(db::rows::kUpdatedInstant) + ", updated_at);";

namespace {

// Whether `table` has a column named `column`.
Result<bool> has_column(Connection& conn, std::string_view table, std::string_view column) {
    auto st = conn.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    if (!st.ok()) return std::move(st).take_error();
    PW_TRY(st->bind_all(table, column));
    return st->step();
}

// One change to the tables of a file an older build wrote. Each step knows
// by the tables themselves whether a file still needs it, so it runs once
// per file, whichever other steps a build brings and in whatever order
// files were opened by older and newer builds.
struct Migration {
    const char* what;
    Result<bool> (*needed)(Connection&);
    Result<void> (*apply)(Connection&);
};

const Migration kMigrations[] = {
    // The agent reports a conversation's cost as a running total; what it
    // had reached at the last answer is what the next answer's cost is
    // reckoned from, also after a restart. For a conversation already under
    // way it is unknown (NULL), not 0: reckoned from 0, its next answer
    // would book the whole conversation's cost once more.
    {"Spalte sessions.claude_cost_total",
     [](Connection& c) -> Result<bool> {
         auto present = has_column(c, "sessions", "claude_cost_total");
         if (!present.ok()) return std::move(present).take_error();
         return !*present;
     },
     [](Connection& c) -> Result<void> {
         PW_TRY(c.exec("ALTER TABLE sessions ADD COLUMN claude_cost_total REAL DEFAULT 0;"));
         auto linked = has_column(c, "sessions", "claude_session_id");
         if (!linked.ok()) return std::move(linked).take_error();
         if (*linked) PW_TRY(c.exec("UPDATE sessions SET claude_cost_total = NULL WHERE claude_session_id IS NOT NULL;"));
         return ok();
     }},
};

// Runs the steps a file still needs, each in a transaction of its own: a
// step that fails leaves the file as it was before it, and the open fails
// with the reason, so that no statement meets a column that is missing.
Result<void> migrate(Connection& conn) {
    for (const auto& m : kMigrations) {
        auto needed = m.needed(conn);
        if (!needed.ok())
            return err(std::string("Datenbank konnte nicht geprüft werden (") + m.what + "): " + needed.error());
        if (!*needed) continue;
        auto done = conn.exec("BEGIN IMMEDIATE;");
        if (done.ok()) done = m.apply(conn);
        if (done.ok()) done = conn.exec("COMMIT;");
        if (!done.ok()) {
            (void)conn.exec("ROLLBACK;");
            return err(std::string("Datenbank konnte nicht auf den neuen Stand gebracht werden (") + m.what +
                       "), sie bleibt unverändert: " + done.error());
        }
        log::out("🗄️ Datenbank erweitert: {}", m.what);
    }
    return ok();
}

}  // namespace

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& path) {
    auto conn = Connection::open(path);
    if (!conn.ok()) return std::move(conn).take_error();
    sqlite3_extended_result_codes(conn->handle(), 1);
    sqlite3_busy_timeout(conn->handle(), 5000);
    // A failed batch drops the connection (closing it) with the error.
    PW_TRY(conn->exec(kPragmaBatch));
    // Every commit reaches the disk before the page hears that its message
    // is stored. In WAL mode NORMAL would already survive a crash of the
    // program (the log is written before the commit returns) but could lose
    // the last commits to a power cut; FULL syncs the log at each commit and
    // loses nothing confirmed. Set here, not left to how the library was
    // built: some builds default to NORMAL in WAL mode.
    PW_TRY(conn->exec(kDurableCommits));
    PW_TRY(conn->exec(kSchemaBatch));
    PW_TRY(migrate(*conn));
    if (auto indexed = conn->exec(kSessionOrderIndex); !indexed.ok())
        log::out("⚠️ Sortier-Index der Sessions nicht angelegt: {}", indexed.error());
    return std::make_shared<Database>(std::move(conn).value());
}

}  // namespace pallwick::db
