#pragma once
// The program's one connection to "pallwick.db". Every statement sequence
// runs while the mutex is held; SQLite itself runs without per-connection
// locking, so this mutex is what serialises all access. Feature areas add
// their methods here and define them in database_<feature>.cpp; methods
// expect the caller to hold the lock.
#include "db/records.hpp"
#include "db/sqlite.hpp"
#include "lib/host.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pallwick::db {

class Database {
public:
    // Opens (creating if missing), switches to WAL with foreign keys on and
    // creates every table, index and trigger that is missing.
    static Result<std::shared_ptr<Database>> open(const std::filesystem::path& path);

    explicit Database(Connection conn) : conn_(std::move(conn)) {}

    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // Only while lock() is held.
    Connection& conn() { return conn_; }

    // Settings, statistics, sessions and messages (database_settings.cpp,
    // database_sessions.cpp, database_messages.cpp); the caller holds lock().
    // A key or id with no row gives an empty optional, not an error.
    Result<std::optional<std::string>> get_setting(std::string_view key);
    Result<void> set_setting(std::string_view key, std::string_view value);
    Result<db::DbStats> get_stats();
    Result<std::optional<db::Session>> get_session(std::string_view id);
    // Writes every column but working_dir and created_at; updated_at becomes
    // the local time now. An id that names no row writes nothing.
    // The agent-side cost baseline (claude_cost_total) becomes unknown when
    // the record's claude_session_id differs from the stored one: it
    // belonged to the conversation that id named.
    Result<void> update_session(const db::Session& s);
    // The running total of the agent's conversation as of the session's last
    // answer; nothing when unknown or for an id that names no row. A new
    // session's is 0.
    Result<std::optional<double>> get_claude_cost_total(std::string_view id);
    Result<void> set_claude_cost_total(std::string_view id, double total);
    Result<void> save_message(const db::ChatMessage& m);

private:
    std::mutex mutex_;
    Connection conn_;
};

// The registered Database, or null before setup has opened it.
inline std::shared_ptr<Database> try_database_state(const Host& app) { return app.try_state<Database>(); }

// The pragma and schema batches run at every open.
extern const char* const kPragmaBatch;
extern const char* const kSchemaBatch;
// Run right after the pragma batch: a commit is on disk when it returns.
extern const char* const kDurableCommits;
// Run after the schema batch; a failure leaves the sessions unindexed by
// instant and is only logged.
extern const std::string kSessionOrderIndex;

}  // namespace pallwick::db
