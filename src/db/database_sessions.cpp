/*
 * Reads and updates single session rows, and keeps beside them the running cost total of the
 * agent's conversation. The total is no part of the Session record: a pair of methods reads and
 * writes it, while updating a session only keeps or clears it. When a session moves to another
 * conversation, update it first and store the new total afterwards, or the update clears that
 * total again.
 */
#include "db/database.hpp"
#include "db/rows.hpp"
#include "lib/time.hpp"

#include <cmath>
#include <string>

namespace pallwick::db {

Result<std::optional<db::Session>> Database::get_session(std::string_view id) {
    static const std::string sql = std::string(db::rows::kSessionSelect) + "FROM sessions WHERE id = ?1";
    auto st = conn_.prepare_cached(sql);
    if (!st.ok()) return std::move(st).take_error();
    PW_TRY(st->bind(1, id));
    auto row = st->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) return std::optional<db::Session>{};
    auto s = db::rows::read_session(*st);
    if (!s.ok()) return std::move(s).take_error();
    return std::optional<db::Session>(std::move(s).value());
}

Result<void> Database::update_session(const db::Session& s) {
    // The CASE sees the row as it was before the update, so it compares the stored id with ?2
    // although the same statement overwrites it. IS also matches NULL with NULL: a session still
    // without a conversation keeps its 0, while a change from NULL to an id makes the total NULL.
    return db::rows::execute(conn_,
                                  "UPDATE sessions SET claude_session_id = ?2, title = ?3, message_count = ?4,\n"
                                  "       token_input = ?5, token_output = ?6, cost_usd = ?7, status = ?8,\n"
                                  "       updated_at = ?9, last_message = ?10,\n"
                                  "       claude_cost_total = CASE WHEN claude_session_id IS ?2\n"
                                  "                                THEN claude_cost_total ELSE NULL END\n"
                                  "WHERE id = ?1",
                                  s.id, s.claude_session_id, s.title, s.message_count, s.token_input,
                                  s.token_output, s.cost_usd, s.status, timefmt::now_local(), s.last_message);
}

}  // namespace pallwick::db

namespace pallwick::db {

Result<std::optional<double>> Database::get_claude_cost_total(std::string_view id) {
    auto st = conn_.prepare_cached("SELECT claude_cost_total FROM sessions WHERE id = ?1");
    if (!st.ok()) return std::move(st).take_error();
    PW_TRY(st->bind(1, id));
    auto row = st->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) return std::optional<double>{};
    // A value that is no sum of money (a text put there by hand) counts as
    // unknown, as NULL does.
    auto v = st->real(0);
    if (!v.ok() || !std::isfinite(*v) || *v < 0) return std::optional<double>{};
    return std::optional<double>(*v);
}

// Leaves updated_at alone, so storing a total does not move the session in the list.
Result<void> Database::set_claude_cost_total(std::string_view id, double total) {
    return db::rows::execute(conn_, "UPDATE sessions SET claude_cost_total = ?2 WHERE id = ?1", id, total);
}

}  // namespace pallwick::db
