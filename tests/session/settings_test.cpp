/*
 * Checks the key-value settings and the database statistics through the store's commands. Values
 * are written with `set_setting` and read back singly or all together, with `sql` and `scalar`
 * used to plant unreadable rows, drop tables and count what was written. The failure tests expect
 * a refusal with a definite text, not a null or a partial answer.
 */
#include "store_fixture.hpp"

using namespace pallwick;
using pallwick::testing::StoreTest;

namespace {

class Settings : public StoreTest {};

}  // namespace

TEST_F(Settings, ReadsWritesAndReplacesOneRowPerKey) {
    // A key never written answers null, whereas the empty text stored next comes back as "", so
    // callers can tell the two apart.
    EXPECT_EQ(must("get_setting", {{"key", "theme"}}), Json(nullptr));

    must("set_setting", {{"key", "theme"}, {"value", ""}});
    EXPECT_EQ(must("get_setting", {{"key", "theme"}}), Json(""));

    must("set_setting", {{"key", "theme"}, {"value", "dunkel"}});
    EXPECT_EQ(must("get_setting", {{"key", "theme"}}), Json("dunkel"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings WHERE key = 'theme'"), "1");
    // The write time is local RFC 3339 with an offset, never "Z".
    auto stamp = scalar("SELECT updated_at FROM settings WHERE key = 'theme'");
    // julianday() gives NULL for text it cannot read as a time, so "1" means the stamp is valid to
    // SQLite.
    EXPECT_EQ(scalar("SELECT julianday('" + stamp + "') IS NOT NULL"), "1") << stamp;
    EXPECT_EQ(stamp.find('Z'), std::string::npos) << stamp;
}

TEST_F(Settings, AllSettingsInOrderOfLastWrite) {
    EXPECT_EQ(must("get_all_settings"), Json::object());
    must("set_setting", {{"key", "a"}, {"value", "1"}});
    must("set_setting", {{"key", "b"}, {"value", "2"}});
    must("set_setting", {{"key", "a"}, {"value", "3"}});
    // Writing "a" again moves it behind "b". The dump is compared because the order of the keys is
    // the point here.
    EXPECT_EQ(must("get_all_settings").dump(), R"({"b":"2","a":"3"})");
}

TEST_F(Settings, AllSettingsFailsWholeOnAnUnreadableRow) {
    must("set_setting", {{"key", "a"}, {"value", "1"}});
    // Byte FF is invalid in UTF-8. The readable row "a" must not be returned without it, since a
    // silently shortened list would look complete.
    sql("INSERT INTO settings (key, value, updated_at) VALUES ('kaputt', CAST(X'FF' AS TEXT), 'x')");
    auto text = refusal("get_all_settings");
    EXPECT_NE(text.find("UTF-8"), std::string::npos) << text;
}

TEST_F(Settings, ArgumentsAreCheckedBeforeAnythingRuns) {
    struct Case {
        const char* command;
        Json args;
        const char* expect;
    };
    // A missing key and a null value are told apart: the first is reported as missing, the second
    // as the wrong type, so null cannot be used to clear a setting.
    const std::vector<Case> cases = {
        {"get_setting", Json::object(),
         "invalid args `key` for command `get_setting`: command get_setting missing required key key"},
        {"get_setting", {{"key", 5}},
         "invalid args `key` for command `get_setting`: invalid type: integer `5`, expected a string"},
        {"set_setting", {{"key", "a"}},
         "invalid args `value` for command `set_setting`: command set_setting missing required key value"},
        {"set_setting", {{"key", "a"}, {"value", nullptr}},
         "invalid args `value` for command `set_setting`: invalid type: null, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.command, c.args), c.expect) << c.command << c.args.dump();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings"), "0");
}

TEST_F(Settings, StatisticsCountFourTablesAndTheFileSize) {
    auto empty = must("get_db_stats");
    EXPECT_EQ(empty["permissions"], 0);
    EXPECT_EQ(empty["audit_entries"], 0);
    EXPECT_EQ(empty["memory_entries"], 0);
    EXPECT_EQ(empty["patterns"], 0);

    // The counts 2, 1, 3 and 1 keep most mix-ups between tables visible.
    sql("INSERT INTO permissions (id, pattern, created_at) VALUES ('p1', 'ls', 'x'), ('p2', 'cat', 'x');"
        "INSERT INTO audit_log (id, timestamp, category, action, item_id, item_name) VALUES ('a', 't', 'c', 'a', 'i', 'n');"
        "INSERT INTO memory (id, category, key, value) VALUES ('m1', 'c', 'k', 'v'), ('m2', 'c', 'k', 'v'), ('m3', 'c', 'k', 'v');"
        "INSERT INTO patterns (id, name, created_at, updated_at) VALUES ('q', 'n', 'x', 'x');");
    std::string before = scalar("SELECT group_concat(id) FROM permissions");

    auto stats = must("get_db_stats");
    // Cut off before the size, which depends on the database's pages and is checked separately
    // below.
    EXPECT_EQ(stats.dump().substr(0, stats.dump().find(",\"db_size_kb\"")),
              R"({"permissions":2,"audit_entries":1,"memory_entries":3,"patterns":1)");
    auto pages = std::stoull(scalar("PRAGMA page_count"));
    auto size = std::stoull(scalar("PRAGMA page_size"));
    // Size is pages times page size in whole KB: 50 pages of 4096 bytes would give 200.
    EXPECT_EQ(stats["db_size_kb"].get<std::uint64_t>(), pages * size / 1024);

    // init_database reports the same and creates or changes nothing.
    EXPECT_EQ(must("init_database"), stats);
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM permissions"), before);
}

TEST_F(Settings, StoreFailuresAreTheLibraryText) {
    // One missing table fails the whole statistics call, and `init_database` neither hides the
    // error nor creates the table again.
    sql("DROP TABLE patterns");
    EXPECT_EQ(refusal("get_db_stats"), "no such table: patterns");
    EXPECT_EQ(refusal("init_database"), "no such table: patterns");
    sql("DROP TABLE settings");
    EXPECT_EQ(refusal("get_setting", {{"key", "a"}}), "no such table: settings");
    EXPECT_EQ(refusal("set_setting", {{"key", "a"}, {"value", "b"}}), "no such table: settings");
}
