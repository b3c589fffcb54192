/*
 * Keeps a tally of errors by hash in the error_tracker table and registers the commands that write
 * and read it. Recording an error first tries to raise the count of an existing row and inserts a
 * new one only when nothing matched. A second command ties a hash to a pattern id, which later
 * recordings of that hash hand back with the new count. The statistics command lists the rows with
 * the highest counts first.
 */
#include "lib/time.hpp"
#include "lib/records.hpp"
#include "session/store.hpp"

#include <limits>
#include <string>
#include <utility>

namespace pallwick::session {

namespace {

// Applies when the caller gives no limit.
constexpr std::uint64_t kStatsLimit = 20;

// SQLite integers hold up to 64 bits while the count is kept in 32, so a value such as 2147483648
// ends as an error naming the column instead of wrapping.
Result<std::int32_t> read_count(const db::Statement& row, int col) {
    auto v = row.int64(col);
    if (!v.ok()) return std::move(v).take_error();
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return err("Integer " + std::to_string(*v) + " is out of range at index " + std::to_string(col));
    return static_cast<std::int32_t>(*v);
}

struct Tracked {
    std::string hash;
    std::string message;
    std::string tool;
    std::int32_t count = 0;
    std::optional<std::int64_t> kb_pattern_id;

    Json to_json() const {
        return records::write_array(records::field("error_hash", hash), records::field("error_message", message),
                                    records::field("tool", tool), records::field("occurrence_count", count),
                                    records::field("kb_pattern_id", kb_pattern_id));
    }
};

// The store stays held from the update to the last read or insert, so the count answered is the
// one this call wrote. A first call for a hash answers [1, null], the next [2, null], or [2, 7] if
// pattern 7 was tied to it in between.
CmdResult track_error(Ctx& ctx, std::string hash, std::string message, std::string tool) {
    const std::string stamp = timefmt::now_local();
    LockedStore store(ctx);
    auto& conn = store.conn();
    // The tool and first_seen columns stay as the first recording wrote them.
    PW_TRY(rows::execute(conn,
                         "UPDATE error_tracker SET\n"
                         "    occurrence_count = occurrence_count + 1,\n"
                         "    last_seen = ?1,\n"
                         "    error_message = ?2\n"
                         "WHERE error_hash = ?3",
                         stamp, message, hash));
    // Zero changed rows means the hash is not tracked yet. The figure belongs to the latest write,
    // so it has to be read before another one runs.
    if (conn.changes() > 0) {
        auto st = conn.prepare("SELECT occurrence_count, kb_pattern_id FROM error_tracker WHERE error_hash = ?1");
        if (!st.ok()) return std::move(st).take_error();
        PW_TRY(st->bind(1, hash));
        auto row = st->step();
        if (!row.ok()) return std::move(row).take_error();
        if (!*row) return err("Die Abfrage lieferte keine Zeile");
        auto count = read_count(*st, 0);
        if (!count.ok()) return std::move(count).take_error();
        auto link = st->optional_int64(1);
        if (!link.ok()) return std::move(link).take_error();
        return Json::array({*count, *link ? Json(**link) : Json(nullptr)});
    }
    // The one stamp, ?4, fills both first_seen and last_seen.
    PW_TRY(rows::execute(conn,
                         "INSERT INTO error_tracker (error_hash, error_message, tool, occurrence_count, first_seen, "
                         "last_seen)\n"
                         "VALUES (?1, ?2, ?3, 1, ?4, ?4)",
                         hash, message, tool, stamp));
    return Json::array({1, nullptr});
}

}  // namespace

void register_error_tracker_commands(CommandTable& table) {
    table.add("track_error", track_error, "errorHash", "errorMessage", "tool");

    table.add(
        "set_error_kb_pattern",
        [](Ctx& ctx, std::string hash, std::int64_t kb_pattern_id) -> CmdResult {
            // An untracked hash changes nothing and is still no error.
            return null_or(rows::execute(LockedStore(ctx).conn(),
                                         "UPDATE error_tracker SET kb_pattern_id = ?1 WHERE error_hash = ?2",
                                         kb_pattern_id, hash));
        },
        "errorHash", "kbPatternId");

    table.add(
        "get_error_stats",
        [](Ctx& ctx, std::optional<std::uint64_t> limit) -> CmdResult {
            return json_list(rows::query<Tracked>(
                LockedStore(ctx).conn(),
                "SELECT error_hash, error_message, tool, occurrence_count, kb_pattern_id\n"
                "FROM error_tracker\n"
                "ORDER BY occurrence_count DESC\n"
                "LIMIT ?1",
                [](const db::Statement& row) -> Result<Tracked> {
                    // The indexes follow the column order of the SELECT above, so a change to one
                    // needs the other.
                    Tracked t;
                    PW_TRY(rows::into(row.text(0), t.hash));
                    PW_TRY(rows::into(row.text(1), t.message));
                    PW_TRY(rows::into(row.text(2), t.tool));
                    PW_TRY(rows::into(read_count(row, 3), t.count));
                    PW_TRY(rows::into(row.optional_int64(4), t.kb_pattern_id));
                    return t;
                },
                limit_param(limit.value_or(kStatsLimit))));
        },
        "limit");
}

}  // namespace pallwick::session
