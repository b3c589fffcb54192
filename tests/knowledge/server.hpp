#pragma once
// A real MariaDB server for the knowledge tests. scripts/test provides one and
// names it in PALLWICK_TEST_MYSQL_*; without it the tests are skipped. The
// tests share the table `knowledge`, so each starts by emptying it and they
// run one at a time.
#include "knowledge/knowledge.hpp"
#include "page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace pallwick::knowledge {

struct StoredEntry {
    std::string category = "allgemein";
    std::string title;
    std::string content;
    std::optional<std::string> tags = std::nullopt;
    int priority = 2;
    std::string status = "active";
    std::string updated_at = "2024-01-01 10:00:00";
};

class KnowledgeServer : public ::testing::Test {
protected:
    void SetUp() override {
        const char* host = std::getenv("PALLWICK_TEST_MYSQL_HOST");
        if (!host) GTEST_SKIP() << "PALLWICK_TEST_MYSQL_HOST ist nicht gesetzt";
        setenv("CLAUDE_MYSQL_HOST", host, 1);
        copy_env("PALLWICK_TEST_MYSQL_USER", "CLAUDE_MYSQL_USER");
        copy_env("PALLWICK_TEST_MYSQL_PASS", "CLAUDE_MYSQL_PASS");
        copy_env("PALLWICK_TEST_MYSQL_DB", "CLAUDE_MYSQL_DB");
        sql("TRUNCATE TABLE knowledge");
    }

    static void copy_env(const char* from, const char* to) {
        if (const char* v = std::getenv(from))
            setenv(to, v, 1);
        else
            unsetenv(to);
    }

    // A statement on the test database, outside the code under test's paths.
    std::vector<Row> sql(const std::string& statement, const std::vector<Param>& params = {}) {
        auto pool = create_knowledge_pool();
        auto conn = pool.take();
        if (!conn.ok()) {
            ADD_FAILURE() << conn.error();
            return {};
        }
        auto rows = (*conn)->execute(statement, params);
        if (!rows.ok()) {
            ADD_FAILURE() << statement << ": " << rows.error();
            return {};
        }
        last_id_ = (*conn)->last_insert_id().value_or(0);
        return std::move(rows).value();
    }

    std::int64_t add(const StoredEntry& f) {
        sql("INSERT INTO knowledge (category, title, content, tags, priority, status, created_at, updated_at)"
            " VALUES (?, ?, ?, ?, ?, ?, '2023-05-06 07:08:09', ?)",
            {f.category, f.title, f.content, f.tags ? Param(*f.tags) : Param(nullptr), std::int64_t{f.priority},
             f.status, f.updated_at});
        return static_cast<std::int64_t>(last_id_);
    }

    // Rows about other things, so that no search word occurs in every row
    // (InnoDB gives such a word no relevance at all).
    void add_unrelated(int n) {
        const char* topics[] = {"Kaffeemaschine entkalken", "Urlaubsplanung Sommer", "Fahrrad Kette ölen",
                                "Balkonpflanzen gießen",   "Steuererklärung Belege", "Regal montieren",
                                "Zimmerpflanzen umtopfen", "Winterreifen wechseln"};
        for (int i = 0; i < n; ++i) add({.title = topics[i % 8], .content = topics[(i + 3) % 8], .priority = 0});
    }

    Json ok(const std::string& command, const Json& args = Json::object()) {
        auto r = page.call(command, args);
        EXPECT_TRUE(r.ok()) << command << " " << args.dump() << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : Json();
    }

    static std::vector<std::int64_t> ids(const Json& entries) {
        std::vector<std::int64_t> out;
        for (const auto& e : entries) out.push_back(e.contains("entry") ? e["entry"]["id"] : e["id"]);
        return out;
    }

    KnowledgePage page;
    std::uint64_t last_id_ = 0;
};

using Ids = std::vector<std::int64_t>;

}  // namespace pallwick::knowledge
