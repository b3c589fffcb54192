#pragma once
// Reading the store's rows into records, shared by the Database methods and
// the commands of the areas above the store that query it themselves.
#include "db/records.hpp"
#include "db/sqlite.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pallwick::db::rows {

// The twelve columns of a session in field order, up to the FROM clause.
inline constexpr std::string_view kSessionSelect =
    "SELECT id, claude_session_id, title, working_dir, message_count,\n"
    "       token_input, token_output, cost_usd, status, created_at, updated_at, last_message\n";

// The instant a session's updated_at names, as a text that sorts in time
// order whatever offset form its writer used (local offsets, "+00:00",
// "Z"): the UTC date and time to the second, then the fraction's digits as
// written. The second is taken from the text without its fraction, so that
// no rounding carries ".9999" into the next second; fractions of up to nine
// digits then compare as texts in their numeric order (".5" after ".123").
// julianday() resolves only milliseconds, and two stamps within one
// millisecond must still come in their true order. A text that does not
// start with a digit (the word "now" would make the value change with the
// clock, which no index may hold) has no instant and sorts last.
inline constexpr std::string_view kUpdatedInstant =
    "(CASE WHEN updated_at GLOB '[0-9]*' THEN"
    " datetime(substr(updated_at, 1, 19) || ltrim(substr(updated_at, 20), '.0123456789'))"
    " || substr(updated_at, 20, length(updated_at) - 19 - length(ltrim(substr(updated_at, 20), '.0123456789')))"
    " END)";

// Every session, most recently updated first: by the instant, and only for
// the same instant by the text. The index idx_sessions_updated_utc serves
// exactly this order, so the list reads it instead of sorting the table.
inline const std::string kSessionsByInstant = std::string(kSessionSelect) + "FROM sessions ORDER BY " +
                                              std::string(kUpdatedInstant) + " DESC, updated_at DESC LIMIT ?1 OFFSET ?2";

// The chat as the page reads it back. Time stamps that are equal are
// ordered by rowid, in the whole chat as in its pages, so a page ends and
// the next one begins at the same place and both reads agree whatever
// index a store carries.
// The columns read_message reads, in its order.
inline constexpr std::string_view kMessageSelect =
    "SELECT id, session_id, role, content, model, agent_id, timestamp\n";
inline const std::string kWholeChat =
    std::string(kMessageSelect) + "FROM messages WHERE session_id = ?1 ORDER BY timestamp ASC, rowid ASC";
inline const std::string kNewestPage = std::string(kMessageSelect) +
                                       "FROM messages WHERE session_id = ?1\n"
                                       "ORDER BY timestamp DESC, rowid DESC LIMIT ?2";
inline const std::string kPageBefore = std::string(kMessageSelect) +
                                       "FROM messages WHERE session_id = ?1 AND (timestamp, rowid) < (?2, ?3)\n"
                                       "ORDER BY timestamp DESC, rowid DESC LIMIT ?4";

template <class T>
Result<void> into(Result<T> r, T& slot) {
    if (!r.ok()) return std::move(r).take_error();
    slot = std::move(r).value();
    return ok();
}

inline Result<Session> read_session(const db::Statement& row) {
    Session s;
    PW_TRY(into(row.text(0), s.id));
    PW_TRY(into(row.optional_text(1), s.claude_session_id));
    PW_TRY(into(row.text(2), s.title));
    PW_TRY(into(row.optional_text(3), s.working_dir));
    PW_TRY(into(row.int64(4), s.message_count));
    PW_TRY(into(row.int64(5), s.token_input));
    PW_TRY(into(row.int64(6), s.token_output));
    PW_TRY(into(row.real(7), s.cost_usd));
    PW_TRY(into(row.text(8), s.status));
    PW_TRY(into(row.text(9), s.created_at));
    PW_TRY(into(row.text(10), s.updated_at));
    PW_TRY(into(row.optional_text(11), s.last_message));
    return s;
}

// The columns id, session_id, role, content, model, agent_id, timestamp.
inline Result<ChatMessage> read_message(const db::Statement& row) {
    ChatMessage m;
    PW_TRY(into(row.text(0), m.id));
    PW_TRY(into(row.text(1), m.session_id));
    PW_TRY(into(row.text(2), m.role));
    PW_TRY(into(row.text(3), m.content));
    PW_TRY(into(row.optional_text(4), m.model));
    PW_TRY(into(row.optional_text(5), m.agent_id));
    PW_TRY(into(row.text(6), m.timestamp));
    return m;
}

// Every row of a prepared and bound statement through `read`; the first
// failing row fails the whole list.
template <class R, class F>
Result<std::vector<R>> collect(db::Statement& st, F read) {
    std::vector<R> out;
    PW_TRY(st.each([&](const db::Statement& row) -> Result<void> {
        auto r = read(row);
        if (!r.ok()) return std::move(r).take_error();
        out.push_back(std::move(r).value());
        return ok();
    }));
    return out;
}

// The helpers below take fixed statement texts and keep them compiled with
// the connection (Connection::prepare_cached); a text built at run time
// goes through conn.prepare instead.

// Prepares `sql`, binds the parameters to ?1, ?2 ... and reads every row.
template <class R, class F, class... A>
Result<std::vector<R>> query(db::Connection& conn, std::string_view sql, F read, const A&... params) {
    auto st = conn.prepare_cached(sql);
    if (!st.ok()) return std::move(st).take_error();
    PW_TRY(st->bind_all(params...));
    return collect<R>(*st, read);
}

// Prepares `sql`, binds the parameters and runs it to the end.
template <class... A>
Result<void> execute(db::Connection& conn, std::string_view sql, const A&... params) {
    auto st = conn.prepare_cached(sql);
    if (!st.ok()) return std::move(st).take_error();
    PW_TRY(st->bind_all(params...));
    return st->run();
}

// The integer in the first column of the first row of `sql`, run with the
// given parameters (a COUNT(*) or a PRAGMA).
template <class... A>
Result<std::int64_t> scalar(db::Connection& conn, std::string_view sql, const A&... params) {
    auto st = conn.prepare_cached(sql);
    if (!st.ok()) return std::move(st).take_error();
    PW_TRY(st->bind_all(params...));
    auto row = st->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) return err("Die Abfrage lieferte keine Zeile");
    return st->int64(0);
}

// An integer column read as I; a value outside I's range makes the row
// unreadable, as a value of the wrong storage class does.
template <class I>
Result<I> int_in_range(const db::Statement& row, int col) {
    auto v = row.int64(col);
    if (!v.ok()) return std::move(v).take_error();
    if (!std::in_range<I>(*v))
        return err("Integer " + std::to_string(*v) + " is out of range at index " + std::to_string(col));
    return static_cast<I>(*v);
}

}  // namespace pallwick::db::rows
