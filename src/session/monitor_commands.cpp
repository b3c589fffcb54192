/*
 * Stores monitor events in the monitor_events table and lists, counts and clears them. The two
 * listing commands share one column list and one row reader, differ in their filter and default
 * limit, and answer in descending order of timestamp. The statistics are counted by the database
 * per event type rather than from loaded events.
 */
#include "lib/log.hpp"
#include "lib/records.hpp"
#include "session/store.hpp"

#include <string>
#include <utility>

namespace pallwick::session {

namespace {

constexpr std::uint64_t kEventListLimit = 1000;
constexpr std::uint64_t kTypeListLimit = 500;

// The column order must match read_event, which reads by index 0 to 8. The closing line break also
// keeps the last column apart from the FROM that each query appends.
constexpr const char* kEventSelect =
    "SELECT id, timestamp, event_type, summary, details, agent_id, session_id, duration_ms, error\n";

// The five columns read as optional may be NULL; the first column that fails to read ends the
// whole record with its error.
Result<MonitorEvent> read_event(const db::Statement& row) {
    MonitorEvent e;
    PW_TRY(rows::into(row.text(0), e.id));
    PW_TRY(rows::into(row.text(1), e.timestamp));
    PW_TRY(rows::into(row.text(2), e.event_type));
    PW_TRY(rows::into(row.text(3), e.summary));
    PW_TRY(rows::into(row.optional_text(4), e.details));
    PW_TRY(rows::into(row.optional_text(5), e.agent_id));
    PW_TRY(rows::into(row.optional_text(6), e.session_id));
    PW_TRY(rows::into(row.optional_int64(7), e.duration_ms));
    PW_TRY(rows::into(row.optional_text(8), e.error));
    return e;
}

struct TypeCount {
    std::string type;
    std::int64_t count = 0;
    Json to_json() const {
        return records::write_array(records::field("event_type", type), records::field("count", count));
    }
};

CmdResult clear_all(Ctx& ctx) {
    std::int64_t count = 0;
    {
        // One hold from the count to the delete: the count is what went.
        LockedStore store(ctx);
        auto n = rows::scalar(store.conn(), "SELECT COUNT(*) FROM monitor_events");
        if (!n.ok()) return std::move(n).take_error();
        PW_TRY(rows::execute(store.conn(), "DELETE FROM monitor_events"));
        count = *n;
    }
    // The block above has released the store, so the log line is written without holding it.
    log::out("🗑️ {} Monitor-Events gelöscht", count);
    return Json(count);
}

}  // namespace

void register_monitor_commands(CommandTable& table) {
    // The insert fires the seven-day retention trigger of the table.
    table.add(
        "save_monitor_event",
        [](Ctx& ctx, MonitorEvent e) -> CmdResult {
            // A new row that collides with a stored one on a unique key replaces it whole, so
            // fields absent from the new event do not keep their old values.
            return null_or(rows::execute(
                LockedStore(ctx).conn(),
                "INSERT OR REPLACE INTO monitor_events (id, timestamp, event_type, summary, details, agent_id, "
                "session_id, duration_ms, error)\n"
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                e.id, e.timestamp, e.event_type, e.summary, e.details, e.agent_id, e.session_id, e.duration_ms,
                e.error));
        },
        "event");

    table.add(
        "load_monitor_events",
        [](Ctx& ctx, std::optional<std::uint64_t> limit) -> CmdResult {
            // With 1200 stored events and no limit given, the 1000 with the highest timestamps
            // come back.
            return json_list(rows::query<MonitorEvent>(
                LockedStore(ctx).conn(),
                std::string(kEventSelect) + "FROM monitor_events ORDER BY timestamp DESC LIMIT ?1", read_event,
                limit_param(limit.value_or(kEventListLimit))));
        },
        "limit");

    table.add(
        "load_monitor_events_by_type",
        [](Ctx& ctx, std::string event_type, std::optional<std::uint64_t> limit) -> CmdResult {
            return json_list(rows::query<MonitorEvent>(
                LockedStore(ctx).conn(),
                std::string(kEventSelect) +
                    "FROM monitor_events WHERE event_type = ?1 ORDER BY timestamp DESC LIMIT ?2",
                read_event, event_type, limit_param(limit.value_or(kTypeListLimit))));
        },
        "eventType", "limit");

    table.add("clear_all_monitor_events", clear_all);

    table.add("get_monitor_stats", [](Ctx& ctx) -> CmdResult {
        // A type without stored events forms no group and so does not appear; an empty table gives
        // no rows.
        return json_list(rows::query<TypeCount>(
            LockedStore(ctx).conn(), "SELECT event_type, COUNT(*) FROM monitor_events GROUP BY event_type",
            [](const db::Statement& row) -> Result<TypeCount> {
                TypeCount c;
                PW_TRY(rows::into(row.text(0), c.type));
                PW_TRY(rows::into(row.int64(1), c.count));
                return c;
            }));
    });
}

}  // namespace pallwick::session
