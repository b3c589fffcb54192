/*
 * Reads and writes settings by key and gathers the store's statistics. A setting is one row whose
 * text is passed through without being interpreted. The statistics come from queries run one after
 * another, whose results are matched to the record's fields by position alone, so the query list
 * and the assignments must change together.
 */
#include "db/database.hpp"
#include "db/rows.hpp"
#include "lib/time.hpp"

namespace pallwick::db {

Result<std::optional<std::string>> Database::get_setting(std::string_view key) {
    auto st = conn_.prepare("SELECT value FROM settings WHERE key = ?1");
    if (!st.ok()) return std::move(st).take_error();
    PW_TRY(st->bind(1, key));
    auto row = st->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) return std::optional<std::string>{};
    auto value = st->text(0);
    if (!value.ok()) return std::move(value).take_error();
    return std::optional<std::string>(std::move(value).value());
}

Result<void> Database::set_setting(std::string_view key, std::string_view value) {
    return db::rows::execute(conn_, "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)",
                                  key, value, timefmt::now_local());
}

Result<db::DbStats> Database::get_stats() {
    // In this order, stopping at the first failure: no partial statistics.
    static constexpr std::string_view kQueries[] = {
        "SELECT COUNT(*) FROM permissions", "SELECT COUNT(*) FROM audit_log", "SELECT COUNT(*) FROM memory",
        "SELECT COUNT(*) FROM patterns",    "PRAGMA page_count",              "PRAGMA page_size",
    };
    std::uint64_t values[std::size(kQueries)] = {};
    for (std::size_t i = 0; i < std::size(kQueries); ++i) {
        auto v = db::rows::scalar(conn_, kQueries[i]);
        if (!v.ok()) return std::move(v).take_error();
        // Cast directly, -1 would become 18446744073709551615, so a negative result counts as 0.
        values[i] = *v < 0 ? 0 : static_cast<std::uint64_t>(*v);
    }
    db::DbStats stats;
    stats.permissions = values[0];
    stats.audit_entries = values[1];
    stats.memory_entries = values[2];
    stats.patterns = values[3];
    // Pages times bytes per page, then divided by 1024 and rounded down: 3 pages of 512 bytes are
    // 1536 bytes, reported as 1.
    stats.db_size_kb = (values[4] * values[5]) >> 10;
    return stats;
}

}  // namespace pallwick::db
