/*
 * Finds active knowledge entries by full-text search and renders entries as a hint block.
 * fetch_hint_rows sets one deadline and runs fetch_now on the outside-call pool, which connects in
 * the time left, runs the statement from hint_sql and reads each row. Running out of time or
 * failing to connect is logged and gives an empty optional, while a failed query or an unreadable
 * column is returned as an error. build_hint_block needs only the rows.
 */
#include "knowledge/hints.hpp"

#include "knowledge/knowledge.hpp"
#include "lib/log.hpp"
#include "lib/outside_calls.hpp"

#include <fmt/format.h>

namespace pallwick::knowledge {

namespace {

// Reads by position, so the indexes must follow the column list in hint_sql, and both must get the
// same `order_columns`.
Result<HintRow> read_hint_row(const Row& row, HintOrderColumns order_columns) {
    auto id = row.i64(0);
    if (!id.ok()) return std::move(id).take_error();
    auto category = row.text(1);
    if (!category.ok()) return std::move(category).take_error();
    auto title = row.text(2);
    if (!title.ok()) return std::move(title).take_error();
    auto preview = row.text(3);
    if (!preview.ok()) return std::move(preview).take_error();
    auto tags = row.opt_text(4);
    if (!tags.ok()) return std::move(tags).take_error();

    // Columns 0 to 4 are id, category, title, preview and tags. Relevance comes next at 5, unless
    // priority takes that place and moves it to 6.
    std::size_t relevance = 5;
    if (order_columns == HintOrderColumns::PriorityAndRelevance) {
        auto priority = row.i32(5);
        if (!priority.ok()) return std::move(priority).take_error();
        relevance = 6;
    }
    // Priority and score are not kept in the HintRow; reading them still turns a value of the
    // wrong type into an error.
    auto score = row.f64(relevance);
    if (!score.ok()) return std::move(score).take_error();
    return HintRow{*id, std::move(category).value(), std::move(title).value(), std::move(preview).value(),
                   std::move(tags).value()};
}

// The fixed text has three placeholders: the search text twice, then the row limit. `order_by` is
// pasted in as SQL and cannot be a bound value, so it must be a clause written in the program.
std::string hint_sql(HintOrderColumns order_columns, std::string_view order_by) {
    return fmt::format(
        "SELECT id, category, title,"
        " SUBSTRING(content, 1, 300) as content_preview,"
        " {}"
        " MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) as relevance"
        " FROM knowledge"
        " WHERE status = 'active'"
        " AND MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE)"
        " ORDER BY {}"
        " LIMIT ?",
        order_columns == HintOrderColumns::PriorityAndRelevance ? "tags, priority," : "tags,", order_by);
}

}  // namespace

// No rows still give a block, with "0 Treffer"; a caller that wants none must check first.
std::string build_hint_block(const std::vector<HintRow>& rows) {
    std::string block = fmt::format("<knowledge-hints>\nRelevante KB-Einträge ({} Treffer):", rows.size());
    for (const auto& row : rows) {
        block += fmt::format("\n\n**#{}** [{}] {}\n{}", row.id, row.category, row.title, row.content_preview);
        if (row.tags && !row.tags->empty()) block += fmt::format("\nTags: {}", *row.tags);
    }
    block += "\n</knowledge-hints>";
    return block;
}

namespace {

using Fetched = std::optional<std::vector<HintRow>>;

void log_hint_timeout() { log::out("⚠️ KB-Hints: DB-Timeout (3s)"); }

Result<Fetched> fetch_now(HintOrderColumns order_columns, std::string_view order_by, const std::vector<Param>& params,
                          std::chrono::steady_clock::time_point deadline) {
    auto pool = create_knowledge_pool();
    // Rounding up keeps a remainder of 0.4 ms as 1 ms instead of 0. A deadline already passed
    // gives a negative value, which is raised to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto taken = pool.take_within(std::max(left, std::chrono::milliseconds(0)));
    // No value means that time ran out; a value holding an error means that the connection failed.
    if (!taken) {
        log_hint_timeout();
        return Fetched();
    }
    if (!taken->ok()) {
        log::out("⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: {}", taken->error());
        return Fetched();
    }
    PooledConnection conn = std::move(*taken).value();

    // The deadline is not applied from here on: it covers the wait for a thread and a connection,
    // not the query.
    auto rows = conn->execute(hint_sql(order_columns, order_by), params);
    if (!rows.ok()) return std::move(rows).take_error();
    std::vector<HintRow> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto hint = read_hint_row(row, order_columns);
        if (!hint.ok()) return std::move(hint).take_error();
        out.push_back(std::move(hint).value());
    }

    // The connection goes back before its pool shuts down. On the early returns above, `conn` is
    // likewise destroyed before `pool`, being declared later.
    conn.release();
    pool.shutdown();
    return Fetched(std::move(out));
}

}  // namespace

// An empty optional means the search did not run; an empty vector means it ran and matched
// nothing.
Result<std::optional<std::vector<HintRow>>> fetch_hint_rows(HintOrderColumns order_columns, std::string_view order_by,
                                                            const std::vector<Param>& params) {
    // The server is waited for on the outside-call pool, never on a command
    // thread; a wait there for a free thread counts towards the limit.
    const auto deadline = std::chrono::steady_clock::now() + kHintConnectWait;
    // The lambda borrows this call's arguments and deadline, so it must not outlive the call.
    auto fetched = outside::pool().run_if_started_by(
        deadline, [&] { return fetch_now(order_columns, order_by, params, deadline); });
    if (!fetched) {
        log_hint_timeout();
        return Fetched();
    }
    return std::move(*fetched);
}

}  // namespace pallwick::knowledge
