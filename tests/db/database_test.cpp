/*
 * Checks the store and its SQLite wrapper against real files in a temporary folder, from schema
 * creation and the upgrade of older files to lock waits and typed reads. Tests of older files
 * build them through a bare db::Connection, close it, and let db::Database::open bring them up to
 * date. Elsewhere a test opens the store, takes its lock and looks at the result through the
 * store's methods or by SQL on its connection. The helpers names_of, schema_text and run take that
 * lock themselves, so tests call them only while holding none. The last test uses a db::Connection
 * alone and needs no lock.
 */
#include "db/database.hpp"
#include "lib/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

using namespace pallwick;
using pallwick::testing::TempDir;

namespace {

// Leaves out SQLite's own objects, such as the automatic indexes behind text primary keys, which
// no CREATE statement of the program names. Returning a set makes the order of sqlite_master
// irrelevant.
std::set<std::string> names_of(db::Database& db, const std::string& type) {
    // Declared before the statement, so it is released after it: the statement is finished with
    // while the connection is still held.
    auto lock = db.lock();
    auto st = db.conn().prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind_all(type).ok());
    std::set<std::string> out;
    EXPECT_TRUE(st->each([&](const db::Statement& row) -> Result<void> {
                      out.insert(*row.text(0));
                      return ok();
                  }).ok());
    return out;
}

// Joins the CREATE texts of tables, indexes and triggers into one string, so that two openings can
// be compared at once. Automatic indexes have a NULL text, which group_concat skips.
std::string schema_text(db::Database& db) {
    auto lock = db.lock();
    auto st = db.conn().prepare("SELECT group_concat(sql, ';') FROM sqlite_master");
    EXPECT_TRUE(st.ok() && *st->step());
    return *st->text(0);
}

// The text may hold several statements separated by semicolons. The result goes back unchecked,
// since some callers expect a refusal.
Result<void> run(db::Database& db, const std::string& sql) {
    auto lock = db.lock();
    return db.conn().exec(sql);
}

}  // namespace

TEST(Database, FirstOpenCreatesTheWholeSchemaAndReopenChangesNothing) {
    TempDir dir;
    auto path = dir / "pallwick.db";
    std::string first_schema;
    {
        // The inner scope closes this database before the file is opened again below, so the
        // second opening works from what is on disk.
        auto db = db::Database::open(path);
        ASSERT_TRUE(db.ok()) << db.error();
        // The sets are compared whole: a table too many fails just like a missing one, so a new
        // table has to be added here too.
        EXPECT_EQ(names_of(**db, "table"),
                  (std::set<std::string>{"permissions", "audit_log", "memory", "patterns", "sessions", "settings",
                                         "messages", "monitor_events", "error_tracker"}));
        EXPECT_EQ(names_of(**db, "index"),
                  (std::set<std::string>{"idx_audit_timestamp", "idx_audit_category", "idx_memory_category",
                                         "idx_memory_sticky", "idx_sessions_updated", "idx_sessions_status", "idx_sessions_updated_utc",
                                         "idx_messages_session", "idx_monitor_timestamp", "idx_monitor_type",
                                         "idx_error_tracker_count"}));
        EXPECT_EQ(names_of(**db, "trigger"), (std::set<std::string>{"cleanup_old_monitor_events"}));

        // Taken only now, because names_of above takes the lock itself.
        auto lock = (*db)->lock();
        // WAL mode is stored in the file, but foreign_keys and synchronous belong to the
        // connection and have to be set at each opening.
        auto mode = (*db)->conn().prepare("PRAGMA journal_mode");
        ASSERT_TRUE(mode.ok() && *mode->step());
        EXPECT_EQ(*mode->text(0), "wal");
        auto fk = (*db)->conn().prepare("PRAGMA foreign_keys");
        ASSERT_TRUE(fk.ok() && *fk->step());
        EXPECT_EQ(*fk->int64(0), 1);
        auto sync = (*db)->conn().prepare("PRAGMA synchronous");
        ASSERT_TRUE(sync.ok() && *sync->step());
        EXPECT_EQ(*sync->int64(0), 2);  // FULL: each commit synced
        // Given up early because schema_text locks for itself.
        lock.unlock();
        first_schema = schema_text(**db);
        // A row to find again after reopening: an unchanged schema alone would not show that the
        // data was kept.
        ASSERT_TRUE(run(**db, "INSERT INTO settings VALUES ('k', 'v', 't')").ok());
    }
    auto again = db::Database::open(path);
    ASSERT_TRUE(again.ok()) << again.error();
    // Equal text means the second opening neither added an object nor rewrote one.
    EXPECT_EQ(schema_text(**again), first_schema);
    auto lock = (*again)->lock();
    auto st = (*again)->conn().prepare("SELECT value FROM settings WHERE key = 'k'");
    ASSERT_TRUE(st.ok() && *st->step());
    EXPECT_EQ(*st->text(0), "v");
}

// Older tables keep their columns and rows; the only column added since is
// the agent's cost baseline of a session.
TEST(Database, OlderTablesAreOpenedAsTheyAre) {
    TempDir dir;
    auto path = dir / "pallwick.db";
    {
        auto conn = db::Connection::open(path);
        ASSERT_TRUE(conn.ok());
        // Far fewer columns than the present table has, claude_session_id and cost_usd among the
        // absent ones. Opening must still succeed.
        ASSERT_TRUE(conn->exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, status TEXT, "
                               "created_at TEXT, updated_at TEXT)").ok());
    }
    auto db = db::Database::open(path);
    ASSERT_TRUE(db.ok()) << db.error();
    auto lock = (*db)->lock();
    auto st = (*db)->conn().prepare("SELECT group_concat(name, ' ') FROM pragma_table_info('sessions')");
    ASSERT_TRUE(st.ok() && *st->step());
    // The old columns keep their order and the new one stands last. The other absent columns are
    // not filled in.
    EXPECT_EQ(*st->text(0), "id title status created_at updated_at claude_cost_total");
}

TEST(Database, SessionsGainTheCostBaselineOnceAndKeepTheirRows) {
    TempDir dir;
    auto path = dir / "pallwick.db";
    {
        auto conn = db::Connection::open(path);
        ASSERT_TRUE(conn.ok());
        // The sessions table as it was before the baseline column. Row 's' already has an
        // agent-side id and a cost, row 'neu' has neither, and the two get different baselines
        // below.
        ASSERT_TRUE(conn->exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, claude_session_id TEXT, title TEXT "
                               "NOT NULL, working_dir TEXT, message_count INTEGER DEFAULT 0, token_input INTEGER "
                               "DEFAULT 0, token_output INTEGER DEFAULT 0, cost_usd REAL DEFAULT 0, status TEXT "
                               "NOT NULL DEFAULT 'active', created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
                               "last_message TEXT);"
                               "INSERT INTO sessions (id, claude_session_id, title, cost_usd, created_at, updated_at) "
                               "VALUES ('s', 'konv', 'Alt', 0.25, 't', '2026-03-10T09:30:00+01:00'),"
                               "       ('neu', NULL, 'Neu', 0, 't', '2026-03-10T09:30:00+01:00')")
                        .ok());
    }
    // The first pass adds the column, the second must find it there and leave it alone. Each pass
    // closes its database at the end, so the next one reads the file.
    for (int open = 0; open < 2; ++open) {
        ::testing::internal::CaptureStdout();
        auto db = db::Database::open(path);
        std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(db.ok()) << db.error();
        // The line is logged on the first opening and must be absent on the second.
        EXPECT_EQ(log.find("Datenbank erweitert: Spalte sessions.claude_cost_total") != std::string::npos, open == 0)
            << log;
        auto lock = (*db)->lock();
        auto s = (*db)->get_session("s");
        ASSERT_TRUE(s.ok() && *s) << "open " << open;
        EXPECT_EQ((*s)->claude_session_id, "konv");
        EXPECT_DOUBLE_EQ((*s)->cost_usd, 0.25);
        // A conversation under way has cost what nobody recorded: unknown,
        // not 0, until its next answer; one not begun yet starts at 0.
        auto total = (*db)->get_claude_cost_total("s");
        ASSERT_TRUE(total.ok()) << total.error();
        // Unknown on the first pass. That pass then stores 0.125 below, and the second must read
        // it back: a migration that ran again would have put it back to unknown.
        EXPECT_EQ(*total, open == 0 ? std::nullopt : std::optional(0.125));
        // No agent-side id yet, so 0 on both passes.
        EXPECT_EQ(*(*db)->get_claude_cost_total("neu"), 0.0);
        if (open == 0) {
            ASSERT_TRUE((*db)->set_claude_cost_total("s", 0.125).ok());
        }
    }
}

TEST(Database, TheCostBaselineBelongsToTheAgentSideIdItWasStoredWith) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(run(**db, "INSERT INTO sessions (id, claude_session_id, title, created_at, updated_at) "
                          "VALUES ('s', 'konv', 'T', 't', 't')")
                    .ok());
    // Held to the end of the test, so the SQL further down goes straight to the connection instead
    // of through run, which would lock again.
    auto lock = (*db)->lock();
    auto& store = **db;
    // Reads the row afresh on each call, so an update sends back the present state with just the
    // fields changed that the test means to change.
    auto session = [&] { return **store.get_session("s"); };
    ASSERT_TRUE(store.set_claude_cost_total("s", 0.5).ok());

    struct Case {
        const char* what;
        std::optional<std::string> id;
        std::optional<double> baseline;
    };
    // The cases run in order on one row, each starting from what the last one left. The baseline
    // is 0.5 at first; saving with "konv" again changes only the title and keeps it, clearing the
    // id drops it. After that it is unknown, not 0 as for a session that never had an id.
    const std::vector<Case> cases = {
        {"the same id keeps it", "konv", 0.5},
        {"a cleared id drops it", std::nullopt, std::nullopt},
        {"cleared again: nothing to keep", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = session();
        s.claude_session_id = c.id;
        s.title = c.what;
        ASSERT_TRUE(store.update_session(s).ok());
        EXPECT_EQ(*store.get_claude_cost_total("s"), c.baseline) << c.what;
    }
    // The cases left no baseline, so one is stored again; otherwise the change of id below would
    // have nothing to drop.
    ASSERT_TRUE(store.set_claude_cost_total("s", 0.75).ok());
    auto s = session();
    s.claude_session_id = "neu";
    ASSERT_TRUE(store.update_session(s).ok());
    EXPECT_EQ(*store.get_claude_cost_total("s"), std::nullopt) << "another conversation's cost so far is unknown";

    // A value put there by hand is no baseline; an unknown session has none.
    ASSERT_TRUE(store.conn().exec("UPDATE sessions SET claude_cost_total = 'viel' WHERE id = 's'").ok());
    // SQLite lets a REAL column hold text such as 'viel'. Reading it gives an absent value, not an
    // error.
    EXPECT_EQ(*store.get_claude_cost_total("s"), std::nullopt);
    // A session that does not exist also reads as absent and not as a failure.
    EXPECT_EQ(*store.get_claude_cost_total("fehlt"), std::nullopt);
}

TEST(Database, OlderFilesGainTheSessionOrderIndexWhateverTheirStamps) {
    TempDir dir;
    struct Case {
        std::string stamp;
        bool earlier_index;  // the millisecond index of earlier builds
    };
    // The first stamp has whole seconds and an offset, the second nanoseconds, which are finer
    // than the earlier index could order. The third is no date at all.
    const std::vector<Case> cases = {
        {"2026-03-10T09:30:00+01:00", false},
        {"2026-03-10T09:30:00.000000001+00:00", true},
        // julianday('now') is no fixed value, and an index over it could not
        // be made; a stamp that names no instant is indexed without one.
        {"now", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A file of its own for each case, so no index or row carries over from the one before.
        auto path = dir / ("older" + std::to_string(n++) + ".db");
        {
            auto conn = db::Connection::open(path);
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE(conn->exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, claude_session_id TEXT, title TEXT "
                                   "NOT NULL, working_dir TEXT, message_count INTEGER DEFAULT 0, token_input INTEGER "
                                   "DEFAULT 0, token_output INTEGER DEFAULT 0, cost_usd REAL DEFAULT 0, status TEXT "
                                   "NOT NULL DEFAULT 'active', created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
                                   "last_message TEXT);"
                                   "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s', 'T', 't', '" +
                                   c.stamp + "')")
                            .ok());
            if (c.earlier_index) {
                // The index as an earlier build made it, so that opening has one to replace.
                ASSERT_TRUE(conn->exec("CREATE INDEX idx_sessions_updated_instant ON sessions(julianday(updated_at), "
                                       "updated_at)")
                                .ok());
            }
        }
        ::testing::internal::CaptureStdout();
        auto db = db::Database::open(path);
        std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(db.ok()) << c.stamp << ": " << db.error();
        const auto indexes = names_of(**db, "index");
        // Whether or not the earlier index was there, the file ends up with the new one alone.
        EXPECT_EQ(indexes.count("idx_sessions_updated_utc"), 1u) << c.stamp;
        EXPECT_EQ(indexes.count("idx_sessions_updated_instant"), 0u) << c.stamp;
        // The index must not be mentioned in the log, not even for the stamp that names no
        // instant.
        EXPECT_EQ(log.find("Sortier-Index"), std::string::npos) << c.stamp << ": " << log;
        EXPECT_EQ(names_of(**db, "table").count("messages"), 1u);
        // The stamp stays as it was, and a row with such a stamp can still
        // be written beside the index.
        EXPECT_TRUE(run(**db, "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('t', 'T', 't', '" +
                                  c.stamp + "')")
                        .ok())
            << c.stamp;
    }
}

// prepare_cached keeps statements by their text, so the same string is used three times here:
// twice at once, then once more after both were handed back.
TEST(Database, KeptStatementsAreResetForTheNextUseAndNestSafely) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(run(**db, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)").ok());
    auto lock = (*db)->lock();
    auto& conn = (*db)->conn();
    const std::string sql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
    {
        auto outer = conn.prepare_cached(sql);
        // Bound to 2, the query matches 2 and 3; the outer statement now stands on 2 with a row
        // still to come.
        ASSERT_TRUE(outer.ok() && outer->bind(1, 2).ok() && *outer->step());
        // The same text while the first is mid-way: a statement of its own.
        auto inner = conn.prepare_cached(sql);
        ASSERT_TRUE(inner.ok() && inner->bind(1, 3).ok() && *inner->step());
        // Were the two one statement, binding 3 for the inner one would disturb the outer one's
        // row and binding.
        EXPECT_EQ(*inner->int64(0), 3);
        EXPECT_EQ(*outer->int64(0), 2);  // the outer one kept its row
    }
    // Handed back mid-way: the next use starts afresh, without the old
    // binding (v >= NULL matches no row).
    auto again = conn.prepare_cached(sql);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again->step());
    int rows = 0;
    // SQLite refuses to bind on a statement that was stepped and not reset, even after its last
    // row, so the reset has to come first.
    ASSERT_TRUE(again->reset().ok() && again->bind(1, 1).ok());
    ASSERT_TRUE(again->each([&](const db::Statement&) -> Result<void> {
                         ++rows;
                         return ok();
                     }).ok());
    // Bound to 1, the condition holds for all three rows, and counting starts at the first.
    EXPECT_EQ(rows, 3);
}

TEST(Database, OpenFailuresCarrySqliteText) {
    TempDir dir;
    auto text_file = dir / "pallwick.db";
    // The text is longer than SQLite's 100-byte header, so it is judged as a header and refused;
    // an empty file would pass as a new database. The unnamed stream closes at the end of the
    // statement, so the text is on disk before the opening.
    std::ofstream(text_file) << "this is not a database, just some words that fill the header\n"
                             << std::string(200, 'x');
    auto bad = db::Database::open(text_file);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "file is not a database");

    // Opening makes the file but not the folders above it, so a missing parent is an error.
    auto missing = db::Database::open(dir / "no" / "such" / "pallwick.db");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "unable to open database file");
}

TEST(Database, ForeignKeysCascadeAndRefuse) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    ASSERT_TRUE(db.ok());
    // No session 'nope' exists. SQLite checks this only on connections with foreign_keys switched
    // on, which opening the store does.
    auto orphan = run(**db, "INSERT INTO messages VALUES ('m0', 'nope', 'user', 'x', NULL, NULL, 't')");
    ASSERT_FALSE(orphan.ok());
    EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");

    // A session, its message, then the session deleted, in one call. The delete names only the
    // session, so the count of 0 below comes from the cascade.
    ASSERT_TRUE(run(**db, "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s', 'T', 't', 't');"
                          "INSERT INTO messages VALUES ('m1', 's', 'user', 'x', NULL, NULL, 't');"
                          "DELETE FROM sessions WHERE id = 's'")
                    .ok());
    auto lock = (*db)->lock();
    auto st = (*db)->conn().prepare("SELECT count(*) FROM messages");
    ASSERT_TRUE(st.ok() && *st->step());
    EXPECT_EQ(*st->int64(0), 0);
}

TEST(Database, RetentionTriggerDropsOldEventsOnInsert) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    ASSERT_TRUE(db.ok());
    // The old row goes in first, so it is there when the second insert fires the trigger. Ages of
    // 9 and 6 days lie on either side of the limit without fixing it to the day.
    ASSERT_TRUE(run(**db,
                    "INSERT INTO monitor_events (id, timestamp, event_type, summary) VALUES "
                    "('old', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-9 days'), 't', 's');"
                    "INSERT INTO monitor_events (id, timestamp, event_type, summary) VALUES "
                    "('recent', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-6 days'), 't', 's');")
                    .ok());
    auto lock = (*db)->lock();
    auto st = (*db)->conn().prepare("SELECT group_concat(id) FROM monitor_events");
    ASSERT_TRUE(st.ok() && *st->step());
    // group_concat would give both ids separated by a comma; one id alone shows that the other row
    // is gone.
    EXPECT_EQ(*st->text(0), "recent");
}

// Another connection to the file (a second instance of the program, or a
// tool) holds the write lock: a write of the store waits up to its 5 s for
// it, never gives up sooner, and then fails with SQLite's text; once the lock
// is free the same write goes through.
TEST(Database, WriteWaitsForAnotherConnectionsLock) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    ASSERT_TRUE(db.ok()) << db.error();
    // SQLite's file locks stand between connections, not processes, so a second connection in the
    // same test acts like another program.
    auto other = db::Connection::open(dir / "pallwick.db");
    ASSERT_TRUE(other.ok()) << other.error();
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take none until its first write,
    // and the store would not have to wait.
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());

    // Takes the store's own lock anew for each attempt; the lock waited for here is the one on the
    // file.
    auto write = [&] {
        auto lock = (*db)->lock();
        return (*db)->set_setting("theme", "dunkel");
    };
    // A steady clock, so a change of the system time during the wait cannot falsify the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    auto refused = write();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("database is locked"), std::string::npos) << refused.error();
    // Only a lower bound, so a slow machine does not fail the test. It also means the test takes
    // five seconds at least.
    EXPECT_GE(waited, std::chrono::seconds(5));

    // Nothing was written in that transaction; its end just frees the lock.
    ASSERT_TRUE(other->exec("COMMIT").ok());
    auto written = write();
    EXPECT_TRUE(written.ok()) << written.error();
}

TEST(Sqlite, TypedReadsBindsAndErrors) {
    TempDir dir;
    auto conn = db::Connection::open(dir / "t.db");
    ASSERT_TRUE(conn.ok());
    // One column for each kind of value the wrapper binds and reads, and a text column that stays
    // NULL.
    ASSERT_TRUE(conn->exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)").ok());
    auto ins = conn->prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(ins.ok());
    // The leading 0 shows that the length is passed along and the bytes are not taken as a C
    // string.
    const std::vector<std::uint8_t> bytes{0, 1, 255};
    // An empty optional is bound as NULL, which column n shows below.
    ASSERT_TRUE(ins->bind_all(std::int64_t{-7}, 2.5, std::string("ä"), bytes, std::optional<std::string>{}).ok());
    ASSERT_TRUE(ins->run().ok());
    EXPECT_EQ(conn->changes(), 1);
    EXPECT_EQ(conn->last_insert_rowid(), 1);

    auto q = conn->prepare("SELECT i, r, s, b, n FROM t");
    ASSERT_TRUE(q.ok());
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(*q->int64(0), -7);
    EXPECT_EQ(*q->real(1), 2.5);
    // An integer may be read as a real, here -7 as -7.0. The other way is refused below: int64 on
    // 2.5 is an error, not a rounded 2.
    EXPECT_EQ(*q->real(0), -7.0);
    EXPECT_EQ(*q->text(2), "ä");
    EXPECT_EQ(*q->blob(3), bytes);
    EXPECT_EQ(*q->optional_text(4), std::nullopt);
    EXPECT_EQ(*q->optional_text(2), std::optional<std::string>("ä"));
    EXPECT_TRUE(q->is_null(4));
    // The messages name the stored type, the index counted from 0 and the column name from the
    // query.
    EXPECT_EQ(q->text(0).error(), "Invalid column type Integer at index: 0, name: i");
    EXPECT_EQ(q->int64(4).error(), "Invalid column type Null at index: 4, name: n");
    EXPECT_EQ(q->int64(1).error(), "Invalid column type Real at index: 1, name: r");
    // False without an error means the rows are at an end.
    EXPECT_FALSE(*q->step());

    auto missing = conn->prepare("SELECT * FROM nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "no such table: nope");
    // The insert has already run, and SQLite takes no binding until a reset. Without it the error
    // below would not be about the index.
    ASSERT_TRUE(ins->reset().ok());
    // The statement has parameters 1 to 5, so 9 is out of range.
    auto bad_index = ins->bind(9, std::int64_t{1});
    ASSERT_FALSE(bad_index.ok());
    EXPECT_EQ(bad_index.error(), "column index out of range");

    // The byte ff is never valid in UTF-8, but the cast stores it as text anyway. Only s is
    // filled, so the row is found by its NULL in i.
    ASSERT_TRUE(conn->exec("INSERT INTO t (s) VALUES (CAST(x'ff' AS TEXT))").ok());
    auto raw = conn->prepare("SELECT s FROM t WHERE i IS NULL");
    ASSERT_TRUE(raw.ok() && *raw->step());
    // The column's type is right, yet the read fails: text is handed out only if it is valid
    // UTF-8.
    EXPECT_FALSE(raw->text(0).ok());
}
