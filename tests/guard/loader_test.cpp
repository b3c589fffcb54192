#include "db/database.hpp"
#include "guard/state.hpp"
#include "lib/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace pallwick;
using pallwick::testing::TempDir;

namespace {

struct Loaded {
    std::string out;
    std::shared_ptr<guard::GuardRails> rails;
};

Loaded load(db::Database& db, std::shared_ptr<guard::GuardRails> rails = std::make_shared<guard::GuardRails>()) {
    ::testing::internal::CaptureStdout();
    guard::load_permanent_permissions(db, *rails);
    return {::testing::internal::GetCapturedStdout(), rails};
}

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
    EXPECT_EQ(rails.rule_count(), 0u);
}

TEST(GuardRails, PermissionJsonKeepsFieldOrderAndNames) {
    guard::Permission p{"id1", "git *", std::nullopt, std::string("/src/*"), guard::PermissionType::Permanent,
                        guard::PermissionAction::Deny, "2026-04-21T10:18:00+02:00", 3, std::nullopt};
    EXPECT_EQ(guard::to_json(p).dump(),
              R"({"id":"id1","pattern":"git *","tool":null,"path_pattern":"/src/*","permission_type":"Permanent",)"
              R"("action":"Deny","created_at":"2026-04-21T10:18:00+02:00","use_count":3,"last_used":null})");
}

TEST(PermissionLoader, EmptyTableCountsZero) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    ASSERT_TRUE(db.ok());
    auto r = load(**db);
    EXPECT_EQ(r.out, "🛡️ 0 permanente Permissions geladen\n");
    EXPECT_EQ(r.rails->rule_count(), 0u);
}

TEST(PermissionLoader, ReadsRowsSkipsUnreadableOnesAndIgnoresActionCase) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    ASSERT_TRUE(db.ok());
    exec(**db,
         "INSERT INTO permissions VALUES ('a', 'ls *', 'Bash', NULL, 'allow', 't1', 0, NULL);"
         "INSERT INTO permissions VALUES ('b', 'rm *', NULL, '/tmp/*', 'deny', 't2', 7, 'u2');"
         "INSERT INTO permissions VALUES ('c', 'x', NULL, NULL, 'DENY', 't3', 0, NULL);"
         "INSERT INTO permissions VALUES ('d', 'y', NULL, NULL, 'Deny', 't4', 0, NULL);"
         "INSERT INTO permissions VALUES ('e', 'z', NULL, NULL, 'whatever', 't5', 0, NULL);"
         "INSERT INTO permissions VALUES ('neg', 'n', NULL, NULL, 'allow', 't6', -1, NULL);"
         "INSERT INTO permissions VALUES ('big', 'n', NULL, NULL, 'allow', 't7', 4294967296, NULL);"
         "INSERT INTO permissions VALUES ('nul', 'n', NULL, NULL, 'allow', 't8', NULL, NULL);"
         "INSERT INTO permissions VALUES ('num', 'n', x'41', NULL, 'allow', 't9', 0, NULL);"
         "INSERT INTO permissions VALUES ('max', 'm', NULL, NULL, 'allow', 't10', 4294967295, NULL);");
    auto session = std::make_shared<guard::GuardRails>();
    guard::Permission kept;
    kept.id = "s";
    kept.permission_type = guard::PermissionType::Session;
    session->add_rule(kept);
    auto r = load(**db, session);

    EXPECT_EQ(r.out,
              "⚠️ Permission-Eintrag übersprungen: Integer -1 is out of range at index 6\n"
              "⚠️ Permission-Eintrag übersprungen: Integer 4294967296 is out of range at index 6\n"
              "⚠️ Permission-Eintrag übersprungen: Invalid column type Null at index: 6, name: use_count\n"
              "⚠️ Permission-Eintrag übersprungen: Invalid column type Blob at index: 2, name: tool\n"
              "🛡️ 7 permanente Permissions geladen\n");
    const auto& rules = r.rails->permanent_permissions;
    ASSERT_EQ(rules.size(), 6u);
    std::string ids, actions;
    for (const auto& p : rules) {
        ids += p.id;
        actions += guard::to_string(p.action)[0];
        EXPECT_EQ(p.permission_type, guard::PermissionType::Permanent);
    }
    EXPECT_EQ(ids, "abcdemax");
    EXPECT_EQ(actions, "ADDDAA");
    EXPECT_EQ(guard::to_json(rules[0])["path_pattern"], nullptr);
    EXPECT_EQ(guard::to_json(rules[1]).dump(),
              R"({"id":"b","pattern":"rm *","tool":null,"path_pattern":"/tmp/*","permission_type":"Permanent",)"
              R"("action":"Deny","created_at":"t2","use_count":7,"last_used":"u2"})");
    EXPECT_EQ(rules.back().use_count, 4294967295u);
    EXPECT_EQ(r.rails->session_permissions.size(), 1u);
}

TEST(PermissionLoader, UnreadableTableLoadsNothingSilently) {
    TempDir dir;
    auto db = db::Database::open(dir / "pallwick.db");
    ASSERT_TRUE(db.ok());
    exec(**db, "DROP TABLE permissions");
    auto r = load(**db);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.rails->rule_count(), 0u);
}
