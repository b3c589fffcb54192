/*
 * Reads and writes single settings, returns all of them as one JSON object, and reports database
 * statistics. The handlers are registered by name and take the store's lock through a temporary
 * LockedStore, which holds it for that one statement only; the JSON for reads is built from the
 * returned copy afterwards.
 */
#include "session/store.hpp"

#include <string>
#include <utility>

namespace pallwick::session {

namespace {

CmdResult db_stats(Ctx& ctx) {
    Result<DbStats> stats = LockedStore(ctx)->get_stats();
    if (!stats.ok()) return std::move(stats).take_error();
    return stats->to_json();
}

struct Setting {
    std::string key;
    std::string value;
};

}  // namespace

void register_settings_commands(CommandTable& table) {
    table.add(
        "get_setting",
        [](Ctx& ctx, std::string key) -> CmdResult {
            auto value = LockedStore(ctx)->get_setting(key);
            if (!value.ok()) return std::move(value).take_error();
            // An absent key answers null, while a stored empty text stays an empty string.
            return *value ? Json(**value) : Json(nullptr);
        },
        "key");

    table.add(
        "set_setting",
        [](Ctx& ctx, std::string key, std::string value) -> CmdResult {
            return null_or(LockedStore(ctx)->set_setting(key, value));
        },
        "key", "value");

    table.add("get_all_settings", [](Ctx& ctx) -> CmdResult {
        // No ORDER BY: the rows come in row-id order, oldest write first.
        auto rows = rows::query<Setting>(LockedStore(ctx).conn(), "SELECT key, value FROM settings",
                                         [](const db::Statement& row) -> Result<Setting> {
                                             Setting s;
                                             // Columns are read by position, so 0 and 1 must
                                             // follow the order of the SELECT.
                                             PW_TRY(rows::into(row.text(0), s.key));
                                             PW_TRY(rows::into(row.text(1), s.value));
                                             return s;
                                         });
        if (!rows.ok()) return std::move(rows).take_error();
        Json out = Json::object();
        // Each key becomes a member of the object; if a key came twice, the later row would win.
        for (auto& s : *rows) out[s.key] = std::move(s.value);
        return out;
    });

    // The schema is made when the store opens; this only reports.
    table.add("init_database", db_stats);
    table.add("get_db_stats", db_stats);
}

}  // namespace pallwick::session
