#pragma once
// The knowledge base: the table `knowledge` on the user's MySQL-compatible
// server, its records, and the operations the page uses to browse and extend
// it. Every operation builds its own pool, uses one connection and ends the
// pool; nothing is kept between calls.
#include "knowledge/mysql_client.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::knowledge {

inline constexpr unsigned kKnowledgePort = 3306;

// Every statement that reads whole entries selects these, in this order.
inline constexpr std::string_view kEntryColumns =
    "id, category, title, content, tags, priority, status, related_ids, source, created_at, updated_at";

struct KnowledgeEntry {
    std::int64_t id = 0;
    std::string category;
    std::string title;
    std::string content;
    std::optional<std::string> tags;
    std::int32_t priority = 0;
    std::string status;
    std::optional<std::string> related_ids;
    std::optional<std::string> source;
    std::string created_at;
    std::string updated_at;

    Json to_json() const;
};

struct KnowledgeSearchHit {
    KnowledgeEntry entry;
    double relevance = 0;

    Json to_json() const;
};

struct KnowledgeCategoryCount {
    std::string name;
    std::int64_t count = 0;

    Json to_json() const;
};

// The page's input for a new entry.
struct NewKnowledge {
    std::string category;
    std::string title;
    std::string content;
    std::optional<std::string> tags;
    std::optional<std::int32_t> priority;  // 2 when absent
    std::optional<std::string> source;

    static Result<NewKnowledge> from_json(const Json& j);
};

// The account of the knowledge server, read from CLAUDE_MYSQL_* now.
MysqlConfig read_knowledge_config();

// A new pool for the knowledge database; opens nothing yet.
ConnectionPool create_knowledge_pool();

// One row of the entry columns; a search row carries the relevance after them.
Result<KnowledgeEntry> read_knowledge_entry(const Row& row);

// The common course of a knowledge operation: a fresh pool, one connection,
// `body` on it, then the connection back and the pool shut down in order. A
// failure to connect or in `body` drops the pool at once. `connect_prefix`
// goes before the client's text when the connection fails.
template <class T, class Body>
Result<T> with_knowledge_connection(Body&& body, std::string_view connect_prefix = {}) {
    auto pool = create_knowledge_pool();
    auto conn = pool.take();
    if (!conn.ok()) return err(std::string(connect_prefix) + conn.error());
    Result<T> result = body(**conn);
    if (!result.ok()) return result;
    conn->release();
    pool.shutdown();
    return result;
}

Result<std::vector<KnowledgeSearchHit>> search_knowledge(const std::string& query,
                                                         const std::optional<std::string>& category,
                                                         std::uint64_t limit);
Result<std::optional<KnowledgeEntry>> get_knowledge(std::int64_t id);
Result<std::vector<KnowledgeEntry>> get_recent_knowledge(std::uint64_t limit,
                                                         const std::optional<std::string>& category);
Result<std::vector<KnowledgeCategoryCount>> get_knowledge_categories();
Result<std::int64_t> save_knowledge(const NewKnowledge& entry);
// "Verbunden! {} Einträge in der Wissensbasis"
Result<std::string> test_knowledge_connection();

// Reads the last insert id of an insert just run, as the entry's id.
Result<std::int64_t> inserted_id(const Connection& conn);

}  // namespace pallwick::knowledge
