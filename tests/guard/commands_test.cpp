// The guard-rail commands as the page calls them, on a real store file; a
// "restart" is a fresh state loaded from the same file, as start-up does it.
#include "db/database.hpp"
#include "guard/commands.hpp"
#include "guard/permission.hpp"
#include "guard/state.hpp"
#include "lib/temp_dir.hpp"
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace pallwick;
using pallwick::testing::TempDir;

namespace {

// One run of the program in miniature: store, rule state, command table and headless app, wired
// together by the constructor. Two of these on the same path, one after the other, make the
// restart; they share nothing but the file, as each builds its own GuardRails.
class Program {
public:
    // Order matters here: the state is handed to the app and filled from the store before the
    // first command can be dispatched, so a test's first call already sees the stored rules.
    explicit Program(const std::filesystem::path& db_file) {
        auto opened = db::Database::open(db_file);
        // Throws because gtest's fatal assertions return from the function and so can't be used in
        // a constructor. The exception fails the test before anything touches a null db.
        if (!opened.ok()) throw std::runtime_error(opened.error());
        db = std::move(opened).value();
        app.manage(db);
        app.manage(rails);
        ::testing::internal::CaptureStdout();
        // Fills the same GuardRails object that the app was given above, so the commands see these
        // rules. What the loader prints is kept in start_log and stays out of the logs of later
        // calls.
        guard::load_permanent_permissions(*db, *rails);
        start_log = ::testing::internal::GetCapturedStdout();
        guard::register_guard_commands(table);
        // The handler keeps a pointer to this object, so a Program must stay where it was built: a
        // copied or moved one would still dispatch through the old table.
        app.set_command_handler([this](shell::Invocation& c) { return table.dispatch(app, c); });
    }

    // Runs one command through the app and takes whatever it prints. The log is overwritten even
    // when nothing was printed, so an empty string after the call means silence and not a leftover
    // from an earlier call.
    Result<Json> call(const std::string& command, const Json& args, std::string* log = nullptr) {
        ::testing::internal::CaptureStdout();
        auto r = app.invoke(command, args);
        std::string out = ::testing::internal::GetCapturedStdout();
        if (log) *log = out;
        return r;
    }

    // For commands expected to succeed. The check is non-fatal, since a function that returns a
    // value can't use ASSERT; on failure the test goes on with a null Json. Some commands return
    // null on success too, so it is the recorded failure that tells the two apart.
    Json must(const std::string& command, const Json& args = Json::object(), std::string* log = nullptr) {
        auto r = call(command, args, log);
        EXPECT_TRUE(r.ok()) << command << " " << args.dump() << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }

    // Reads one value per stored rule, in insertion order. The argument is pasted into the SELECT,
    // so it may be an expression such as typeof(last_used) as well as a column name. SQL NULL and
    // unreadable text both come back as "NULL"; a query that can't be prepared gives an empty
    // list.
    std::vector<std::string> stored(const std::string& column) {
        auto lock = db->lock();
        auto st = db->conn().prepare("SELECT " + column + " FROM permissions ORDER BY rowid");
        std::vector<std::string> out;
        if (!st.ok()) return out;
        (void)st->each([&](const db::Statement& row) -> Result<void> {
            auto v = row.optional_text(0);
            out.push_back(v.ok() && *v ? **v : "NULL");
            return ok();
        });
        return out;
    }

    // Returns void because ASSERT_TRUE needs it. A failed batch ends this helper only, and the
    // calling test carries on with the failure recorded.
    void sql(const std::string& batch) {
        auto lock = db->lock();
        ASSERT_TRUE(db->conn().exec(batch).ok()) << batch;
    }

    shell::HeadlessApp app;
    CommandTable table;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<guard::GuardRails> rails = std::make_shared<guard::GuardRails>();
    std::string start_log;
};

// Builds the arguments in the page's spelling: pathPattern and permissionType going in, while
// rules come back with path_pattern and permission_type. Tool and path are sent as explicit nulls
// when left out.
Json add(const std::string& pattern, const std::string& type, const std::string& action, Json tool = nullptr,
         Json path = nullptr) {
    return {{"pattern", pattern}, {"tool", tool}, {"pathPattern", path}, {"permissionType", type}, {"action", action}};
}

// A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with 8, 9,
// a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// Needs a numeric offset such as +02:00, so a UTC stamp ending in Z doesn't match. Fractional
// seconds are optional.
const std::regex kLocalStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)");

}  // namespace

// Both words are matched exactly, case included. The pair "x"/"y" is wrong twice and must report
// the type, which fixes the order of the two checks.
TEST(PermissionCommands, RefusesTypeBeforeActionAndChangesNothing) {
    TempDir dir;
    Program p(dir / "pallwick.db");
    struct Bad {
        const char* type;
        const char* action;
        const char* error;
    };
    for (const auto& b : std::vector<Bad>{
             {"Session", "allow", "Ungültiger Permission-Typ"},
             {"PERMANENT", "deny", "Ungültiger Permission-Typ"},
             {"session", "Allow", "Ungültige Aktion"},
             {"permanent", "DENY", "Ungültige Aktion"},
             {"x", "y", "Ungültiger Permission-Typ"},
         }) {
        std::string log;
        auto r = p.call("add_permission", add("ls *", b.type, b.action), &log);
        ASSERT_FALSE(r.ok()) << b.type << "/" << b.action;
        EXPECT_EQ(r.error(), b.error);
        EXPECT_EQ(log, "");
    }
    // Memory and store are looked at separately, because a refused rule could have been left in
    // either one.
    EXPECT_EQ(p.must("get_permissions"), Json::array());
    EXPECT_TRUE(p.stored("id").empty());

    // Missing or mistyped arguments are refused before the command runs.
    EXPECT_FALSE(p.call("add_permission", {{"pattern", "x"}, {"permissionType", "session"}}).ok());
    EXPECT_FALSE(p.call("check_action", {{"tool", "Bash"}}).ok());
    EXPECT_FALSE(p.call("check_action", {{"tool", 1}, {"command", "ls"}}).ok());
    EXPECT_FALSE(p.call("remove_permission", Json::object()).ok());
}

TEST(PermissionCommands, AddsListsAndRemovesRules) {
    TempDir dir;
    Program p(dir / "pallwick.db");
    std::string log;
    const std::string session_id = p.must("add_permission", add("cat *", "session", "allow"), &log);
    EXPECT_TRUE(std::regex_match(session_id, kUuid)) << session_id;
    EXPECT_EQ(log, "✅ Permission hinzugefügt: " + session_id + "\n");
    const std::string deny_id = p.must("add_permission", add("rm *", "permanent", "deny", "Bash", "/srv/*"));
    const std::string again_id = p.must("add_permission", add("rm *", "permanent", "allow"));
    // The same pattern may be added twice: each call makes a rule of its own, with no merging and
    // no replacing.
    EXPECT_NE(deny_id, again_id);

    Json rules = p.must("get_permissions");
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0]["id"], deny_id);  // permanent rules first
    EXPECT_EQ(rules[1]["id"], again_id);
    EXPECT_EQ(rules[2]["id"], session_id);
    const Json& s = rules[2];
    // Collects the keys in iteration order and compares them as a list, so a reordered field fails
    // here just as a renamed one does.
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "pattern", "tool", "path_pattern", "permission_type", "action",
                                              "created_at", "use_count", "last_used"}));
    EXPECT_EQ(s["tool"], nullptr);
    EXPECT_EQ(s["path_pattern"], nullptr);
    // The words go in as "session" and "allow" but come back capitalised, while the stored action
    // stays lower case.
    EXPECT_EQ(s["permission_type"], "Session");
    EXPECT_EQ(s["action"], "Allow");
    EXPECT_EQ(s["use_count"], 0);
    EXPECT_EQ(s["last_used"], nullptr);
    EXPECT_TRUE(std::regex_match(s["created_at"].get<std::string>(), kLocalStamp)) << s["created_at"];
    EXPECT_EQ(rules[0]["tool"], "Bash");
    EXPECT_EQ(rules[0]["path_pattern"], "/srv/*");
    EXPECT_EQ(rules[0]["action"], "Deny");

    // Only permanent rules are stored, the action in lower case.
    EXPECT_EQ(p.stored("id"), (std::vector<std::string>{deny_id, again_id}));
    EXPECT_EQ(p.stored("action"), (std::vector<std::string>{"deny", "allow"}));
    // typeof tells the integer 0 from the text '0', which would look the same once read as text.
    EXPECT_EQ(p.stored("typeof(use_count) || ':' || use_count"), (std::vector<std::string>{"integer:0", "integer:0"}));
    EXPECT_EQ(p.stored("typeof(last_used)"), (std::vector<std::string>{"null", "null"}));

    // The check uses what was added; it changes nothing.
    EXPECT_EQ(p.must("check_action", {{"tool", "Bash"}, {"command", "cat a"}, {"path", nullptr}}).dump(),
              R"({"allowed":true,"matched_rule":")" + session_id + R"(","risk":"safe"})");
    // Compares whole rules, so a check that raised use_count or set last_used on the matching rule
    // would fail here.
    EXPECT_EQ(p.must("get_permissions"), rules);

    EXPECT_EQ(p.must("remove_permission", {{"id", session_id}}, &log), nullptr);
    EXPECT_EQ(log, "🗑️ Permission entfernt: " + session_id + "\n");
    // Removing an unknown id succeeds and prints the same line, so neither the result nor the log
    // shows that a rule existed.
    EXPECT_EQ(p.must("remove_permission", {{"id", "no-such-rule"}}, &log), nullptr);
    EXPECT_EQ(log, "🗑️ Permission entfernt: no-such-rule\n");
    // This rule shares its pattern with the deny rule. Only the one with the given id may go, from
    // memory and from the table.
    EXPECT_EQ(p.must("remove_permission", {{"id", again_id}}), nullptr);
    rules = p.must("get_permissions");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["id"], deny_id);
    EXPECT_EQ(p.stored("id"), std::vector<std::string>{deny_id});
}

TEST(PermissionCommands, PermanentDenySurvivesARestartSessionRuleDoesNot) {
    TempDir dir;
    std::string deny_id, created_at;
    {
        Program first(dir / "pallwick.db");
        deny_id = first.must("add_permission", add("git push*", "permanent", "deny", "Bash")).get<std::string>();
        first.must("add_permission", add("git *", "session", "allow", "Bash"));
        // Index 0 is the permanent rule even with a session rule present, since permanent rules
        // are listed first.
        created_at = first.must("get_permissions")[0]["created_at"];
        // While both exist the session rule decides.
        EXPECT_EQ(first.must("check_action", {{"tool", "Bash"}, {"command", "git push x"}})["allowed"], true);
    }
    Program second(dir / "pallwick.db");
    EXPECT_EQ(second.start_log, "🛡️ 1 permanente Permissions geladen\n");
    Json rules = second.must("get_permissions");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["id"], deny_id);
    // The stamp must come back as stored text; one made anew while loading would differ.
    EXPECT_EQ(rules[0]["created_at"], created_at);
    EXPECT_EQ(rules[0]["action"], "Deny");
    EXPECT_EQ(rules[0]["permission_type"], "Permanent");
    // The same command was allowed before the restart through "git *". With that session rule
    // gone, the stored "git push*" decides and the answer turns to a denial.
    EXPECT_EQ(second.must("check_action", {{"tool", "Bash"}, {"command", "git push x"}}).dump(),
              R"({"allowed":false,"matched_rule":")" + deny_id + R"(","risk":"critical"})");
    EXPECT_EQ(second.must("get_blocked_patterns").size(), 13u);
}

TEST(PermissionCommands, FailedInsertKeepsTheRuleForThisRunOnly) {
    TempDir dir;
    std::string id;
    {
        Program p(dir / "pallwick.db");
        // The trigger lets reads through but aborts every insert into permissions, which fails the
        // write without damaging the file. Its message is what the command must pass on as the
        // error.
        p.sql("CREATE TRIGGER refuse BEFORE INSERT ON permissions BEGIN SELECT RAISE(ABORT, 'kein Platz'); END;");
        std::string log;
        auto r = p.call("add_permission", add("curl *", "permanent", "deny"), &log);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "kein Platz");
        EXPECT_EQ(log, "");
        // The command reported an error, yet the rule is in memory and already decides checks. A
        // caller can't take the error to mean that nothing changed.
        Json rules = p.must("get_permissions");
        ASSERT_EQ(rules.size(), 1u);
        id = rules[0]["id"];
        EXPECT_EQ(p.must("check_action", {{"tool", "Bash"}, {"command", "curl x"}})["matched_rule"], id);
        EXPECT_TRUE(p.stored("id").empty());
        // Session rules never touch the store, so they still work.
        EXPECT_TRUE(p.call("add_permission", add("ls *", "session", "allow")).ok());
    }
    // No row was written, so the fresh state has nothing to load: the deny rule lasted only as
    // long as the first Program.
    Program restarted(dir / "pallwick.db");
    EXPECT_EQ(restarted.must("get_permissions"), Json::array());
}

TEST(PermissionCommands, BlockedPatternsInTheirOrder) {
    TempDir dir;
    Program p(dir / "pallwick.db");
    // The size and three positions (first, seventh, last) are pinned, so inserting or moving an
    // entry across any of them shows up.
    Json blocked = p.must("get_blocked_patterns");
    ASSERT_EQ(blocked.size(), 13u);
    EXPECT_EQ(blocked[0], "rm -rf /");
    EXPECT_EQ(blocked[6], "DROP DATABASE");
    EXPECT_EQ(blocked[12], ":(){:|:&};:");
}

// The exact text of a rule as the page reads it: the type and action by
// name, absent values as null.
TEST(PermissionRecordJson, KeysOrderAndNulls) {
    // Filled by position, so these two initialisers depend on the field order of
    // guard::Permission. One has every optional set, the other none.
    guard::Permission full{"1", "git *", "Bash", "/src/*", guard::PermissionType::Permanent,
                           guard::PermissionAction::Deny, "c", 4, "l"};
    guard::Permission bare{"2", "*", std::nullopt, std::nullopt, guard::PermissionType::Session,
                           guard::PermissionAction::Allow, "c", 0, std::nullopt};
    const struct {
        Json written;
        const char* expected;
    } cases[] = {
        {guard::to_json(full),
         R"({"id":"1","pattern":"git *","tool":"Bash","path_pattern":"/src/*","permission_type":"Permanent",)"
         R"("action":"Deny","created_at":"c","use_count":4,"last_used":"l"})"},
        {guard::to_json(bare),
         R"({"id":"2","pattern":"*","tool":null,"path_pattern":null,"permission_type":"Session",)"
         R"("action":"Allow","created_at":"c","use_count":0,"last_used":null})"},
    };
    // Compares the dumped text and not Json values, which makes key order and the spelling of null
    // part of the check.
    for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.expected);
}
