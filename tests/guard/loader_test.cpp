/*
 * Puts rows into the permissions table with raw SQL, loads them into a GuardRails and checks which
 * rules arrive and what is printed. Raw SQL is used because several rows hold blobs, broken text
 * or out-of-range numbers. The usual path is to open a database in a temporary directory, fill it
 * with exec, then call load, which returns the printed text along with the filled state. Two tests
 * need no database: they look at a new GuardRails and at the JSON form of a rule.
 */
#include "db/database.hpp"
#include "guard/state.hpp"
#include "lib/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace pallwick;
using pallwick::testing::TempDir;

namespace {

// Holds the state by shared pointer, so references into its rule lists stay good for as long as
// the Loaded value lives.
struct Loaded {
    std::string out;
    std::shared_ptr<guard::GuardRails> rails;
};

// Without a second argument each call gets a new, empty GuardRails; a test passes its own to see
// what loading does to rules already there. The capture ends only after the loader has returned,
// so skip lines and the closing count are both in out.
Loaded load(db::Database& db, std::shared_ptr<guard::GuardRails> rails = std::make_shared<guard::GuardRails>()) {
    ::testing::internal::CaptureStdout();
    guard::load_permanent_permissions(db, *rails);
    return {::testing::internal::GetCapturedStdout(), rails};
}

// The lock is given back on return, before a test goes on to load. A failed statement ends only
// this helper, not the test that called it.
void exec(db::Database& db, const std::string& sql) {
    auto lock = db.lock();
    ASSERT_TRUE(db.conn().exec(sql).ok()) << sql;
}

}  // namespace

TEST(GuardRails, StartsWithTheThirteenBlockedPatternsAndNoRules) {
    guard::GuardRails rails;
    ASSERT_EQ(rails.blocked_patterns.size(), 13u);
    EXPECT_EQ(rails.blocked_patterns.front(), "rm -rf /");
    EXPECT_EQ(rails.blocked_patterns.back(), ":(){:|:&};:");
    // The blocked patterns are built in and don't count as rules.
    EXPECT_EQ(rails.rule_count(), 0u);
}

TEST(GuardRails, PermissionJsonKeepsFieldOrderAndNames) {
    guard::Permission p{"id1", "git *", std::nullopt, std::string("/src/*"), guard::PermissionType::Permanent,
                        guard::PermissionAction::Deny, "2026-04-21T10:18:00+02:00", 3, std::nullopt};
    // Mixes a missing tool with a set path, so a swap of the two neighbouring optionals would show
    // in the text.
    EXPECT_EQ(guard::to_json(p).dump(),
              R"({"id":"id1","pattern":"git *","tool":null,"path_pattern":"/src/*","permission_type":"Permanent",)"
              R"("action":"Deny","created_at":"2026-04-21T10:18:00+02:00","use_count":3,"last_used":null})");
}

TEST(PermissionLoader, EmptyTableCountsZero) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    // Fatal on purpose: the next step dereferences the result and then the pointer inside it.
    ASSERT_TRUE(db.ok());
    auto r = load(**db);
    // The count line is printed even for zero rules, which sets an empty table apart from an
    // unreadable one.
    EXPECT_EQ(r.out, "🛡️ 0 permanente Permissions geladen\n");
    EXPECT_EQ(r.rails->rule_count(), 0u);
}

TEST(PermissionLoader, ReadsRowsAndIgnoresActionCase) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    ASSERT_TRUE(db.ok());
    exec(**db,
         "INSERT INTO permissions VALUES ('a', 'ls *', 'Bash', NULL, 'allow', 't1', 0, NULL);"
         "INSERT INTO permissions VALUES ('b', 'rm *', NULL, '/tmp/*', 'deny', 't2', 7, 'u2');"
         "INSERT INTO permissions VALUES ('c', 'x', NULL, NULL, 'DENY', 't3', 0, NULL);"
         "INSERT INTO permissions VALUES ('d', 'y', NULL, NULL, 'Deny', 't4', 0, NULL);"
         "INSERT INTO permissions VALUES ('e', 'z', NULL, NULL, 'whatever', 't5', 0, NULL);");
    auto session = std::make_shared<guard::GuardRails>();
    guard::Permission kept;
    kept.id = "s";
    kept.permission_type = guard::PermissionType::Session;
    // A session rule placed beforehand shows whether loading clears or replaces the other list; it
    // must still be there at the end.
    session->add_rule(kept);
    auto r = load(**db, session);

    EXPECT_EQ(r.out, "🛡️ 5 permanente Permissions geladen\n");
    const auto& rules = r.rails->permanent_permissions;
    std::string ids, actions;
    for (const auto& p : rules) {
        ids += p.id;
        // Takes the first letter of each action name, A for Allow and D for Deny. The five rows
        // give "ADDDA": deny counts in any case, and the unknown word "whatever" is read as Allow.
        actions += guard::to_string(p.action)[0];
        EXPECT_EQ(p.permission_type, guard::PermissionType::Permanent);
    }
    EXPECT_EQ(ids, "abcde");
    EXPECT_EQ(actions, "ADDDA");
    EXPECT_EQ(guard::to_json(rules[0])["path_pattern"], nullptr);
    EXPECT_EQ(guard::to_json(rules[1]).dump(),
              R"({"id":"b","pattern":"rm *","tool":null,"path_pattern":"/tmp/*","permission_type":"Permanent",)"
              R"("action":"Deny","created_at":"t2","use_count":7,"last_used":"u2"})");
    EXPECT_EQ(r.rails->session_permissions.size(), 1u);
}

// A damaged optional column must not cost the rule (it may be a Deny rule);
// only a rule without id, pattern or action is skipped.
TEST(PermissionLoader, DamagedOptionalColumnsTakeTheirEmptyValue) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    ASSERT_TRUE(db.ok());
    exec(**db,
         "INSERT INTO permissions VALUES ('neg', 'n', NULL, NULL, 'deny', 't', -1, NULL);"
         "INSERT INTO permissions VALUES ('big', 'n', NULL, NULL, 'deny', 't', 4294967296, NULL);"
         "INSERT INTO permissions VALUES ('max', 'n', NULL, NULL, 'deny', 't', 4294967295, NULL);"
         "INSERT INTO permissions VALUES ('nul', 'n', NULL, NULL, 'deny', 't', NULL, NULL);"
         "INSERT INTO permissions VALUES ('real', 'n', NULL, NULL, 'deny', 't', 2.5, NULL);"
         "INSERT INTO permissions VALUES ('blob', 'n', x'41', x'42', 'deny', x'43', x'44', x'45');"
         "INSERT INTO permissions VALUES ('bad', 'n', CAST(x'ff' AS TEXT), NULL, 'deny', 't', 0, NULL);"
         "INSERT INTO permissions VALUES (NULL, 'n', NULL, NULL, 'deny', 't', 0, NULL);"
         "INSERT INTO permissions VALUES ('pat', x'50', NULL, NULL, 'deny', 't', 0, NULL);"
         "INSERT INTO permissions VALUES ('act', 'n', NULL, NULL, x'64', 't', 0, NULL);");
    auto r = load(**db);
    // Ten rows go in and three lack a readable id, pattern or action, which leaves seven. Each
    // skip line names the column by its place in the query, so reordering the selected columns
    // changes these texts.
    EXPECT_EQ(r.out,
              "⚠️ Permission-Eintrag übersprungen: Invalid column type Null at index: 0, name: id\n"
              "⚠️ Permission-Eintrag übersprungen: Invalid column type Blob at index: 1, name: pattern\n"
              "⚠️ Permission-Eintrag übersprungen: Invalid column type Blob at index: 4, name: action\n"
              "🛡️ 7 permanente Permissions geladen\n");
    std::string shown;
    for (const auto& p : r.rails->permanent_permissions) {
        EXPECT_EQ(p.action, guard::PermissionAction::Deny) << p.id;
        shown += p.id + "=" + std::to_string(p.use_count) + " ";
    }
    // Counts are held within 0 to 4294967295: -1 becomes 0 and 4294967296 becomes 4294967295.
    // Null, 2.5 and a blob aren't taken as integers and give 0, so 2.5 isn't cut down to 2.
    EXPECT_EQ(shown, "neg=0 big=4294967295 max=4294967295 nul=0 real=0 blob=0 bad=0 ");
    // Index 5 is the row with blobs in all its optional columns. The unreadable created_at turns
    // into an empty string, while tool, path and last_used turn into null.
    const auto blob = guard::to_json(r.rails->permanent_permissions[5]);
    EXPECT_EQ(blob.dump(), R"({"id":"blob","pattern":"n","tool":null,"path_pattern":null,"permission_type":"Permanent",)"
                           R"("action":"Deny","created_at":"","use_count":0,"last_used":null})");
    // The byte ff is never valid UTF-8, so this tool is dropped even though SQLite calls it text.
    EXPECT_EQ(guard::to_json(r.rails->permanent_permissions[6])["tool"], nullptr);
}

TEST(PermissionLoader, UnreadableTableLoadsNothingSilently) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    ASSERT_TRUE(db.ok());
    exec(**db, "DROP TABLE permissions");
    auto r = load(**db);
    // Not even the zero count is printed when the table can't be read, and the state stays usable
    // with no rules.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.rails->rule_count(), 0u);
}

// A tool or path pattern that cannot be read would, taken as absent, make a
// rule reach every tool or path: a Deny rule may widen so, an Allow rule
// must not and is dropped with a line.
TEST(PermissionLoader, UnreadableNarrowingColumnsDropAllowRulesAndWidenDenyRules) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    ASSERT_TRUE(db.ok());
    // One stored row and what should become of it. The first four fields are pasted into the
    // INSERT as they stand, so text carries its own quotes; the last two are compared only when
    // the rule is kept.
    struct Row {
        std::string id, tool, path_pattern, action;  // SQL expressions
        bool kept;
        std::optional<std::string> loaded_tool, loaded_path;
    };
    // Allow rows go only when a tool or path is present but unreadable; a plain NULL is a valid
    // "everywhere" and stays. The unknown action "vielleicht" counts as Allow and is dropped with
    // them. Deny rows all stay, losing just the part that can't be read.
    const std::vector<Row> rows = {
        {"'allow-blob-tool'", "x'42'", "NULL", "'allow'", false, {}, {}},
        {"'allow-bad-tool'", "CAST(x'ff' AS TEXT)", "NULL", "'allow'", false, {}, {}},
        {"'allow-int-tool'", "7", "NULL", "'allow'", true, "7", {}},  // the column's affinity made it text
        {"'allow-blob-path'", "'Bash'", "x'2f'", "'allow'", false, {}, {}},
        {"'allow-bad-path'", "'Bash'", "CAST(x'2fff' AS TEXT)", "'allow'", false, {}, {}},
        {"'allow-unknown-action'", "x'42'", "NULL", "'vielleicht'", false, {}, {}},
        {"'allow-null'", "NULL", "NULL", "'allow'", true, {}, {}},
        {"'allow-ok'", "'Bash'", "'/src/*'", "'allow'", true, "Bash", "/src/*"},
        {"'deny-blob-tool'", "x'42'", "'/src/*'", "'deny'", true, {}, "/src/*"},
        {"'deny-bad-path'", "'Edit'", "CAST(x'ff' AS TEXT)", "'deny'", true, "Edit", {}},
        {"'deny-both'", "x''", "x'00'", "'DENY'", true, {}, {}},
    };
    for (const auto& r : rows)
        exec(**db, "INSERT INTO permissions VALUES (" + r.id + ", 'p', " + r.tool + ", " + r.path_pattern + ", " +
                       r.action + ", 't', 0, NULL)");
    auto loaded = load(**db);

    // The pointers reach into the rule list owned by loaded, which must neither change nor go away
    // while the map is in use.
    std::map<std::string, const guard::Permission*> by_id;
    for (const auto& p : loaded.rails->permanent_permissions) by_id[p.id] = &p;
    std::size_t kept = 0;
    for (const auto& r : rows) {
        // Cuts off the SQL quotes: 'allow-ok' with its quotes becomes allow-ok, the id as loaded.
        const std::string id = r.id.substr(1, r.id.size() - 2);
        auto it = by_id.find(id);
        // Fatal, because a kept rule is dereferenced below. A row that was rightly dropped has no
        // map entry and must skip those comparisons.
        ASSERT_EQ(it != by_id.end(), r.kept) << id;
        if (!r.kept) continue;
        ++kept;
        EXPECT_EQ(it->second->tool, r.loaded_tool) << id;
        EXPECT_EQ(it->second->path_pattern, r.loaded_path) << id;
    }
    EXPECT_TRUE(loaded.out.ends_with("🛡️ " + std::to_string(kept) + " permanente Permissions geladen\n")) << loaded.out;
    std::size_t skipped = 0;
    // Stepping on by one after each hit keeps find from returning the same line again.
    for (std::size_t at = 0; (at = loaded.out.find("⚠️ Permission-Eintrag übersprungen: ", at)) != std::string::npos; ++at)
        ++skipped;
    // Each dropped row owes exactly one line: eleven rows with six kept leave five.
    EXPECT_EQ(skipped, rows.size() - kept) << loaded.out;
    EXPECT_NE(loaded.out.find("⚠️ Permission-Eintrag übersprungen: Invalid column type Blob at index: 2, name: tool\n"),
              std::string::npos)
        << loaded.out;
}
