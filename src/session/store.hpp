#pragma once
// What the commands of this area share: the locked store and the shapes of
// their answers.
#include "db/database.hpp"
#include "db/rows.hpp"
#include "lib/commands.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace pallwick::session {

// The store's records and row readers, which these commands pass on.
namespace rows = db::rows;
using db::ChatMessage;
using db::DbStats;
using db::MonitorEvent;
using db::Session;

// The Database state with its lock held. The state must be registered:
// looking it up otherwise ends the program.
class LockedStore {
public:
    explicit LockedStore(Ctx& ctx) : db_(ctx.app.state<db::Database>()), lock_(db_->lock()) {}

    db::Database* operator->() { return db_.get(); }
    db::Database& db() { return *db_; }
    db::Connection& conn() { return db_->conn(); }
    void unlock() { lock_.unlock(); }

private:
    std::shared_ptr<db::Database> db_;
    std::unique_lock<std::mutex> lock_;
};

// A row limit as SQLite binds it; beyond its integer range means no limit.
inline std::int64_t limit_param(std::uint64_t limit) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(limit > max ? max : limit);
}

// Null on success, the error text otherwise.
inline CmdResult null_or(Result<void> r) {
    if (!r.ok()) return std::move(r).take_error();
    return Json(nullptr);
}

// The registration of each group of commands.
void register_settings_commands(CommandTable& table);
void register_sessions_commands(CommandTable& table);
void register_messages_commands(CommandTable& table);
void register_monitor_commands(CommandTable& table);
void register_error_tracker_commands(CommandTable& table);

}  // namespace pallwick::session
