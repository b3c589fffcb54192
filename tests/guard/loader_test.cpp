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
    session->add_rule(kept);
    auto r = load(**db, session);

    EXPECT_EQ(r.out, "🛡️ 5 permanente Permissions geladen\n");
    const auto& rules = r.rails->permanent_permissions;
    std::string ids, actions;
    for (const auto& p : rules) {
        ids += p.id;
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
    EXPECT_EQ(shown, "neg=0 big=4294967295 max=4294967295 nul=0 real=0 blob=0 bad=0 ");
    const auto blob = guard::to_json(r.rails->permanent_permissions[5]);
    EXPECT_EQ(blob.dump(), R"({"id":"blob","pattern":"n","tool":null,"path_pattern":null,"permission_type":"Permanent",)"
                           R"("action":"Deny","created_at":"","use_count":0,"last_used":null})");
    EXPECT_EQ(guard::to_json(r.rails->permanent_permissions[6])["tool"], nullptr);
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
