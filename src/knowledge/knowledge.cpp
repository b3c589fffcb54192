/*
 * Reads and writes the `knowledge` table and converts between its rows, the C++ records and JSON.
 * Each database operation builds its SQL and parameters, then passes a body to
 * with_knowledge_connection, which supplies the connection; the body runs the statement and turns
 * the rows into records while the connection is held. Columns are read by position, so the readers
 * depend on the order in kEntryColumns. Errors travel back as Result values, and the success log
 * lines are written only after the whole operation has succeeded.
 */
#include "knowledge/knowledge.hpp"
#include "lib/records.hpp"

#include "lib/commands.hpp"
#include "lib/env.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace pallwick::knowledge {

namespace {

// `rest` follows the column list directly: it starts with "FROM", or with a comma when the
// statement selects a further column, as the search does. It is an argument and not the format
// string, so braces in it would have no effect.
std::string select_entries(std::string_view rest) { return fmt::format("SELECT {} {}", kEntryColumns, rest); }

// All or nothing: the first row that cannot be read fails the whole result, so a caller does not
// get a shortened list that looks complete. The order of the rows is kept.
template <class T>
Result<std::vector<T>> read_rows(const std::vector<Row>& rows, Result<T> (*read)(const Row&)) {
    std::vector<T> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        auto item = read(row);
        if (!item.ok()) return std::move(item).take_error();
        out.push_back(std::move(item).value());
    }
    return out;
}

Result<KnowledgeSearchHit> read_search_hit(const Row& row) {
    auto entry = read_knowledge_entry(row);
    if (!entry.ok()) return std::move(entry).take_error();
    // kEntryColumns names eleven columns, 0 to 10, so the relevance selected after them is column
    // 11. A column added there moves this index.
    auto relevance = row.f64(11);
    if (!relevance.ok()) return std::move(relevance).take_error();
    return KnowledgeSearchHit{std::move(entry).value(), *relevance};
}

Result<KnowledgeCategoryCount> read_category_count(const Row& row) {
    auto name = row.text(0);
    if (!name.ok()) return std::move(name).take_error();
    auto count = row.i64(1);
    if (!count.ok()) return std::move(count).take_error();
    return KnowledgeCategoryCount{std::move(name).value(), *count};
}

}  // namespace

// ---------------------------------------------------------------- records

Json KnowledgeEntry::to_json() const {
    return records::write(records::field("id", id), records::field("category", category),
                          records::field("title", title), records::field("content", content),
                          records::field("tags", tags), records::field("priority", priority),
                          records::field("status", status), records::field("related_ids", related_ids),
                          records::field("source", source), records::field("created_at", created_at),
                          records::field("updated_at", updated_at));
}

Json KnowledgeSearchHit::to_json() const {
    return records::write(records::field("entry", entry), records::field("relevance", relevance));
}

Json KnowledgeCategoryCount::to_json() const {
    return records::write(records::field("name", name), records::field("count", count));
}

// Takes an object with named fields or an array in the order of kFields. The two forms differ in
// what may be left out: an object needs only category, title and content, while an array must have
// exactly six elements, with null for an absent optional one. So an array of three texts fails
// with "invalid length 3", though an object with the same three fields is accepted.
Result<NewKnowledge> NewKnowledge::from_json(const Json& j) {
    using params::Reader;
    NewKnowledge out;
    // Field order is also the order of the array form.
    static constexpr std::array<std::string_view, 6> kFields = {"category", "title", "content",
                                                                "tags",     "priority", "source"};
    // The case numbers are indexes into kFields, so the switch and that array must change
    // together. Both callers pass an index below its size, which leaves only 5, the source, for
    // the default case.
    auto read_field = [&](std::size_t field, const Json& v) -> Result<void> {
        auto text_into = [&](std::string& slot) -> Result<void> {
            auto r = Reader<std::string>::read(v);
            if (!r.ok()) return std::move(r).take_error();
            slot = std::move(r).value();
            return {};
        };
        // A null leaves the slot without a value. Otherwise the string is created first and then
        // filled; if that read fails, the error is returned and the half-filled record is dropped
        // with it.
        auto opt_text_into = [&](std::optional<std::string>& slot) -> Result<void> {
            if (v.is_null()) return {};
            slot.emplace();
            return text_into(*slot);
        };
        switch (field) {
            case 0: return text_into(out.category);
            case 1: return text_into(out.title);
            case 2: return text_into(out.content);
            case 3: return opt_text_into(out.tags);
            case 4: {
                if (v.is_null()) return {};
                auto r = Reader<std::int32_t>::read(v);
                if (!r.ok()) return std::move(r).take_error();
                out.priority = *r;
                return {};
            }
            default: return opt_text_into(out.source);
        }
    };

    if (j.is_array()) {
        // Elements are read before a wrong length is noticed, so in an array of two a bad first
        // element is reported as such, and only two readable ones lead to "invalid length 2".
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (i >= j.size())
                return err(fmt::format("invalid length {}, expected struct NewKnowledge with 6 elements", j.size()));
            PW_TRY(read_field(i, j[i]));
        }
        if (j.size() > kFields.size())
            return err(fmt::format("invalid length {}, expected fewer elements in array", j.size()));
        return out;
    }
    if (!j.is_object()) return err(params::mismatch(j, "struct NewKnowledge"));

    // Records which fields occurred, because an empty string in `out` could also be a value that
    // was given.
    std::array<bool, 6> seen{};
    for (const auto& [key, value] : j.items()) {
        // A key that matches no field passes through this loop without effect, so unknown keys are
        // ignored.
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (key != kFields[i]) continue;
            PW_TRY(read_field(i, value));
            seen[i] = true;
        }
    }
    // The first three fields are the required ones; the first one missing in kFields order is the
    // one reported.
    for (std::size_t i = 0; i < 3; ++i)
        if (!seen[i]) return err(fmt::format("missing field `{}`", kFields[i]));
    return out;
}

// ---------------------------------------------------------------- connection

MysqlConfig read_knowledge_config() {
    MysqlConfig c;
    c.host = env::get_or("CLAUDE_MYSQL_HOST", "127.0.0.1");
    c.user = env::get_or("CLAUDE_MYSQL_USER", "claude");
    c.password = env::get_or("CLAUDE_MYSQL_PASS", "");
    c.database = env::get_or("CLAUDE_MYSQL_DB", "claude");
    // The port is fixed, unlike the other four settings, which the environment can override.
    c.port = kKnowledgePort;
    return c;
}

ConnectionPool create_knowledge_pool() { return ConnectionPool(read_knowledge_config()); }

Result<KnowledgeEntry> read_knowledge_entry(const Row& row) {
    KnowledgeEntry e;
    // Stores a column in its slot, or passes its error on and leaves the slot as it was. The
    // indexes below follow kEntryColumns; tags, related_ids and source go through opt_text because
    // they may be absent.
    auto take = [](auto r, auto& slot) -> Result<void> {
        if (!r.ok()) return std::move(r).take_error();
        slot = std::move(r).value();
        return {};
    };
    PW_TRY(take(row.i64(0), e.id));
    PW_TRY(take(row.text(1), e.category));
    PW_TRY(take(row.text(2), e.title));
    PW_TRY(take(row.text(3), e.content));
    PW_TRY(take(row.opt_text(4), e.tags));
    PW_TRY(take(row.i32(5), e.priority));
    PW_TRY(take(row.text(6), e.status));
    PW_TRY(take(row.opt_text(7), e.related_ids));
    PW_TRY(take(row.opt_text(8), e.source));
    PW_TRY(take(row.datetime(9), e.created_at));
    PW_TRY(take(row.datetime(10), e.updated_at));
    return e;
}

// The server keeps the last insert id per connection, so `conn` must be the one that ran the
// insert, and it must be asked before another insert runs on it.
Result<std::int64_t> inserted_id(const Connection& conn) {
    auto id = conn.last_insert_id();
    if (!id) return err("Keine Insert-ID");
    return static_cast<std::int64_t>(*id);
}

// ---------------------------------------------------------------- operations

Result<std::vector<KnowledgeSearchHit>> search_knowledge(const std::string& query,
                                                         const std::optional<std::string>& category,
                                                         std::uint64_t limit) {
    std::string sql = select_entries(
        ", MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) as relevance"
        " FROM knowledge"
        " WHERE MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE)");
    // The parameters follow the question marks from left to right: the query for the selected
    // relevance, the query again for the filter, the category if given, then the limit. With a
    // category that makes four, without one three. Every optional condition must add its text and
    // its parameter at the same point.
    std::vector<Param> params{query, query};
    if (category) {
        sql += " AND category = ?";
        params.emplace_back(*category);
    }
    sql += " AND status = 'active' ORDER BY priority DESC, relevance DESC LIMIT ?";
    params.emplace_back(limit);

    auto hits = with_knowledge_connection<std::vector<KnowledgeSearchHit>>(
        [&](Connection& conn) -> Result<std::vector<KnowledgeSearchHit>> {
            auto rows = conn.execute(sql, params);
            if (!rows.ok()) return std::move(rows).take_error();
            return read_rows(*rows, &read_search_hit);
        });
    if (hits.ok()) log::out("🔍 Wissensbasis-Suche '{}': {} Treffer", query, hits->size());
    return hits;
}

Result<std::optional<KnowledgeEntry>> get_knowledge(std::int64_t id) {
    return with_knowledge_connection<std::optional<KnowledgeEntry>>(
        [&](Connection& conn) -> Result<std::optional<KnowledgeEntry>> {
            // There is no status condition here, so an entry that the search and the lists leave
            // out can still be fetched by its id.
            auto rows = conn.execute(select_entries("FROM knowledge WHERE id = ?"), {id});
            if (!rows.ok()) return std::move(rows).take_error();
            // An unknown id is a success without a value, which callers can tell apart from a
            // failed statement.
            if (rows->empty()) return std::optional<KnowledgeEntry>();
            auto entry = read_knowledge_entry(rows->front());
            if (!entry.ok()) return std::move(entry).take_error();
            return std::optional<KnowledgeEntry>(std::move(entry).value());
        });
}

Result<std::vector<KnowledgeEntry>> get_recent_knowledge(std::uint64_t limit,
                                                         const std::optional<std::string>& category) {
    std::string sql = select_entries("FROM knowledge WHERE status = 'active'");
    std::vector<Param> params;
    if (category) {
        sql += " AND category = ?";
        params.emplace_back(*category);
    }
    // Priority outranks age: an older entry with priority 3 comes before one updated today with
    // priority 2, and the limit cuts the list only after this sorting.
    sql += " ORDER BY priority DESC, updated_at DESC LIMIT ?";
    params.emplace_back(limit);
    return with_knowledge_connection<std::vector<KnowledgeEntry>>(
        [&](Connection& conn) -> Result<std::vector<KnowledgeEntry>> {
            auto rows = conn.execute(sql, params);
            if (!rows.ok()) return std::move(rows).take_error();
            return read_rows(*rows, &read_knowledge_entry);
        });
}

Result<std::vector<KnowledgeCategoryCount>> get_knowledge_categories() {
    return with_knowledge_connection<std::vector<KnowledgeCategoryCount>>(
        [](Connection& conn) -> Result<std::vector<KnowledgeCategoryCount>> {
            // A category without active entries forms no group and is missing from the result
            // instead of appearing with 0.
            auto rows = conn.query(
                "SELECT category, COUNT(*) as count FROM knowledge WHERE status = 'active'"
                " GROUP BY category ORDER BY count DESC");
            if (!rows.ok()) return std::move(rows).take_error();
            return read_rows(*rows, &read_category_count);
        });
}

Result<std::int64_t> save_knowledge(const NewKnowledge& entry) {
    // Turns absent text into a null parameter, so the column stays unset instead of holding an
    // empty string.
    auto opt = [](const std::optional<std::string>& v) -> Param {
        if (v) return *v;
        return nullptr;
    };
    // Six values for six question marks. The status is a literal between priority and source, so
    // the source is the sixth parameter although its column is the seventh.
    const std::vector<Param> params{entry.category, entry.title,
                                    entry.content,  opt(entry.tags),
                                    std::int64_t{entry.priority.value_or(2)}, opt(entry.source)};
    auto id = with_knowledge_connection<std::int64_t>([&](Connection& conn) -> Result<std::int64_t> {
        auto done = conn.execute(
            "INSERT INTO knowledge (category, title, content, tags, priority, status, source, created_at, updated_at)"
            " VALUES (?, ?, ?, ?, ?, 'active', ?, NOW(), NOW())",
            params);
        if (!done.ok()) return std::move(done).take_error();
        // Still inside the body, because the connection is given back once the body has returned.
        return inserted_id(conn);
    });
    if (id.ok()) log::out("💾 Wissen gespeichert: {} (ID: {})", entry.title, *id);
    return id;
}

Result<std::string> test_knowledge_connection() {
    auto count = with_knowledge_connection<std::int64_t>(
        [](Connection& conn) -> Result<std::int64_t> {
            // Counts entries of every status, so the number can be higher than the sum over
            // get_knowledge_categories.
            auto rows = conn.query("SELECT COUNT(*) FROM knowledge");
            if (!rows.ok()) return std::move(rows).take_error();
            if (rows->empty()) return std::int64_t{0};
            return rows->front().i64(0);
        },
        "Verbindungsfehler: ");
    // The prefix stands only before a failure to connect; an error from the count itself arrives
    // without it.
    if (!count.ok()) return std::move(count).take_error();
    log::out("✅ Wissensbasis verbunden: {} Einträge", *count);
    return fmt::format("Verbunden! {} Einträge in der Wissensbasis", *count);
}

}  // namespace pallwick::knowledge
