// The audit-log commands on a real store file.
#include "audit/audit.hpp"
#include "audit/commands.hpp"
#include "lib/time.hpp"
#include "session/store_fixture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

using namespace pallwick;
using namespace std::chrono_literals;

namespace {

// Registers the audit commands in the fixture's table, so the tests call them by name and then
// look at the same store through raw SQL. What a command answers and what the table holds can
// differ in spelling, which is why many tests check both.
class AuditTest : public pallwick::testing::StoreTest {
protected:
    AuditTest() { audit::register_audit_commands(table); }

    // The keys are the camelCase argument names of add_audit_entry; the answers of get_audit_log
    // use snake_case instead. The item id is derived from the name, so "Regel" gets "id-Regel",
    // and a test can find its row by item_name as long as the name is unique.
    Json entry(const std::string& category, const std::string& action, const std::string& name = "x",
               Json old_value = nullptr, Json new_value = nullptr, Json reason = nullptr, bool automatic = false) {
        return {{"category", category}, {"action", action},       {"itemId", "id-" + name},
                {"itemName", name},     {"oldValue", old_value}, {"newValue", new_value},
                {"reason", reason},     {"autoCorrected", automatic}};
    }

    // A row as another program might have written it.
    void row(const std::string& id, const std::string& stamp, const std::string& category = "hook",
             const std::string& action = "create", const std::string& old_value = "NULL", int automatic = 0) {
        // Values are positional, in the table's column order, and the item name repeats the row
        // id. old_value is pasted in as an SQL expression, so a caller brings the quotes along:
        // "'[1,2]'" for a text, plain "NULL" for none.
        sql("INSERT INTO audit_log VALUES ('" + id + "', '" + stamp + "', '" + category + "', '" + action +
            "', 'i', '" + id + "', " + old_value + ", NULL, NULL, " + std::to_string(automatic) + ", NULL)");
    }

    // Keeps the order of the answer, so comparing the result with a list also checks the sorting.
    std::vector<std::string> names(const Json& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e["item_name"]);
        return out;
    }
};

}  // namespace

TEST_F(AuditTest, CategoryAndActionSpellingsInArgumentTableAndAnswer) {
    struct Spelling {
        const char* argument;
        const char* stored;
        const char* log;
    };
    const std::vector<Spelling> categories = {
        {"guard_rail", "guardrail", "GuardRail"}, {"pattern", "pattern", "Pattern"}, {"hook", "hook", "Hook"},
        {"skill", "skill", "Skill"},             {"setting", "setting", "Setting"}, {"mcp", "mcp", "MCP"},
        {"memory", "memory", "Memory"}};
    const std::vector<Spelling> actions = {{"create", "create", "Create"}, {"update", "update", "Update"},
                                           {"delete", "delete", "Delete"}, {"enable", "enable", "Enable"},
                                           {"disable", "disable", "Disable"}};
    for (std::size_t i = 0; i < categories.size(); ++i) {
        const auto& c = categories[i];
        // Seven categories share five actions: index 5 (mcp) wraps round to create and index 6
        // (memory) to update, so each action is used at least once.
        const auto& a = actions[i % actions.size()];
        std::string log;
        auto r = call_logged("add_audit_entry", entry(c.argument, a.argument, std::string("n-") + c.argument), log);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, nullptr);
        EXPECT_EQ(log, fmt::format("📋 Audit: {} {} - n-{}\n", a.log, c.log, c.argument));
        // The name contains the argument spelling and is unique per pass, so the query finds
        // exactly the row just written. For guard_rail it must hold "guardrail/create": the
        // underscore is dropped on the way into the table.
        EXPECT_EQ(scalar("SELECT category || '/' || action FROM audit_log WHERE item_name = 'n-" +
                         std::string(c.argument) + "'"),
                  std::string(c.stored) + "/" + a.stored);
    }
    Json all = must("get_audit_log", {{"limit", 100}});
    ASSERT_EQ(all.size(), categories.size());
    for (const auto& e : all) {
        const std::string name = e["item_name"];
        // The name was built from the argument spelling, so this holds in whatever order the rows
        // arrive, and it fails if the stored "guardrail" were handed out without being turned back
        // into guard_rail.
        EXPECT_EQ("n-" + e["category"].get<std::string>(), name);
    }
}

TEST_F(AuditTest, RefusesUnknownCategoryBeforeActionAndWritesNothing) {
    struct Bad {
        std::string category;
        std::string action;
        std::string error;
    };
    const std::string mega(1'000'000, 'q');
    // The stored spelling "guardrail" is refused as an argument, and case matters. The pair
    // "nope"/"nix" is wrong in both parts; an error naming just the category fixes the order of
    // the two checks.
    for (const auto& b : std::vector<Bad>{
             {"guardrail", "create", "Unbekannte Kategorie: guardrail"},
             {"Guard_Rail", "create", "Unbekannte Kategorie: Guard_Rail"},
             {"MCP", "create", "Unbekannte Kategorie: MCP"},
             {"hook", "Create", "Unbekannte Aktion: Create"},
             {"nope", "nix", "Unbekannte Kategorie: nope"},
             // A megabyte comes back as its first 100 characters.
             {mega, "create", "Unbekannte Kategorie: " + std::string(100, 'q') + "…"},
             {"hook", mega, "Unbekannte Aktion: " + std::string(100, 'q') + "…"},
         }) {
        std::string log;
        auto r = call_logged("add_audit_entry", entry(b.category, b.action), log);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), b.error);
        EXPECT_EQ(log, "");
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), "0");
    // The wording of this refusal is left open; the test merely wants some error when the flag is
    // missing.
    EXPECT_NE(refusal("add_audit_entry", {{"category", "hook"}, {"action", "create"}, {"itemId", "a"},
                                          {"itemName", "b"}}),
              "");  // autoCorrected is required
}

TEST_F(AuditTest, ValuesAreStoredAsCompactJsonAndReadBack) {
    Json old_value = {{"pattern", "npm *"}, {"n", 1}, {"list", {1, "zwei"}}};
    must("add_audit_entry", entry("guard_rail", "update", "Regel", old_value, "neu", "weil", true));
    must("add_audit_entry", entry("setting", "create", "Ohne", nullptr, false, nullptr, false));
    // The text comparison also fixes the key order: pattern, n, list is the order of insertion,
    // whereas sorted keys would begin with list.
    EXPECT_EQ(scalar("SELECT old_value FROM audit_log WHERE item_name = 'Regel'"),
              R"({"pattern":"npm *","n":1,"list":[1,"zwei"]})");
    // A plain string is stored with its JSON quotes, so that reading the column back as JSON gives
    // the string again.
    EXPECT_EQ(scalar("SELECT new_value FROM audit_log WHERE item_name = 'Regel'"), R"("neu")");
    // A null argument becomes an SQL NULL and not the JSON text null, while false is a real value
    // and is stored as such.
    EXPECT_EQ(scalar("SELECT old_value FROM audit_log WHERE item_name = 'Ohne'"), "NULL");
    EXPECT_EQ(scalar("SELECT new_value FROM audit_log WHERE item_name = 'Ohne'"), "false");

    Json log = must("get_audit_log");
    ASSERT_EQ(log.size(), 2u);
    // Picks the row by name, so the test does not depend on which of two entries written right
    // after each other is listed first.
    const Json* regel = log[0]["item_name"] == "Regel" ? &log[0] : &log[1];
    std::vector<std::string> keys;
    for (auto it = regel->begin(); it != regel->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "category", "action", "item_id", "item_name",
                                              "old_value", "new_value", "reason", "auto_corrected", "session_id"}));
    EXPECT_EQ((*regel)["category"], "guard_rail");
    EXPECT_EQ((*regel)["old_value"], old_value);
    EXPECT_EQ((*regel)["new_value"], "neu");
    EXPECT_EQ((*regel)["reason"], "weil");
    EXPECT_EQ((*regel)["auto_corrected"], true);
    EXPECT_EQ((*regel)["session_id"], nullptr);
    EXPECT_EQ((*regel)["item_id"], "id-Regel");
}

TEST_F(AuditTest, UnknownStoredValuesAreReadLeniently) {
    row("a", "2026-01-01T10:00:00+01:00", "guardrail", "enable");
    row("b", "2026-01-02T10:00:00+01:00", "guard_rail", "disable");
    // Everything here is foreign at once: an unknown category falls back to setting, an unknown
    // action to update, unparsable JSON to null, and the number 5 reads as true.
    row("c", "2026-01-03T10:00:00+01:00", "firmware", "explode", "'{kein json'", 5);
    row("d", "2026-01-04T10:00:00+01:00", "MCP", "Delete", "'[1,2]'");
    Json log = must("get_audit_log");
    ASSERT_EQ(log.size(), 4u);
    // The newest row comes first, so row "a" is at index 3 and row "d" at index 0. Both spellings
    // of the guard rail category are understood when read.
    EXPECT_EQ(log[3]["category"], "guard_rail");
    EXPECT_EQ(log[3]["action"], "enable");
    EXPECT_EQ(log[2]["category"], "guard_rail");
    EXPECT_EQ(log[1]["category"], "setting");
    EXPECT_EQ(log[1]["action"], "update");
    EXPECT_EQ(log[1]["old_value"], nullptr);
    EXPECT_EQ(log[1]["auto_corrected"], true);
    EXPECT_EQ(log[0]["category"], "setting");  // stored texts are lower case
    EXPECT_EQ(log[0]["action"], "update");
    EXPECT_EQ(log[0]["old_value"], Json::parse("[1,2]"));

    // A column of an unexpected type makes the whole answer fail.
    sql("INSERT INTO audit_log VALUES ('e', '2026-01-05', 'hook', 'create', x'00', 'n', NULL, NULL, NULL, 0, NULL)");
    // The index counts from zero, so item_id is 4. Odd texts fall back to a default, but one blob
    // among five rows costs the caller the whole list.
    EXPECT_EQ(refusal("get_audit_log"), "Invalid column type Blob at index: 4, name: item_id");
}

TEST_F(AuditTest, OrderedByTimestampTextAndLimited) {
    // By the text, not the instant: 10:30+02:00 is earlier than 09:00Z.
    row("utc", "2026-03-01T09:00:00+00:00");
    // This is 08:30 UTC, half an hour before the row above, yet "10:30" sorts after "09:00" as
    // text and so counts as newer.
    row("berlin", "2026-03-01T10:30:00+02:00");
    row("older", "2026-02-28T23:00:00+00:00");
    EXPECT_EQ(names(must("get_audit_log")), (std::vector<std::string>{"berlin", "utc", "older"}));
    EXPECT_EQ(must("get_audit_log", {{"limit", 0}}), Json::array());
    EXPECT_EQ(names(must("get_audit_log", {{"limit", 2}})), (std::vector<std::string>{"berlin", "utc"}));
    // Sixty rows from 2025 join the three above, 63 in all: more than the default limit of 50,
    // which a missing and a null limit both stand for.
    for (int i = 0; i < 60; ++i) row(fmt::format("n{:02}", i), fmt::format("2025-01-01T00:00:{:02}+00:00", i));
    EXPECT_EQ(must("get_audit_log").size(), 50u);
    EXPECT_EQ(must("get_audit_log", {{"limit", nullptr}}).size(), 50u);
    // Beyond what the store can bind means no limit, not an error.
    EXPECT_EQ(must("get_audit_log", {{"limit", std::numeric_limits<std::uint64_t>::max()}}).size(), 63u);
    EXPECT_NE(refusal("get_audit_log", {{"limit", -1}}), "");
    EXPECT_NE(refusal("get_audit_log", {{"limit", "5"}}), "");
}

TEST_F(AuditTest, StatsCountAllAutomaticAndTodayByTheLocalDate) {
    // An empty table must give zeros and not nulls. Comparing the dumped text fixes the key order
    // too.
    EXPECT_EQ(must("get_audit_stats").dump(), R"({"total":0,"auto_corrected":0,"today":0})");
    pallwick::testing::BerlinTime berlin;
    const auto now = timefmt::Clock::now();
    const std::string today = timefmt::local_date(now);
    const std::string yesterday = timefmt::local_date(now - 24h);
    must("add_audit_entry", entry("hook", "create", "jetzt", nullptr, nullptr, nullptr, true));
    row("late", yesterday + "T23:59:59+01:00", "hook", "create", "NULL", 1);
    row("early", today + "T00:00:01+01:00");
    row("other", "1999-12-31T23:59:59+00:00", "hook", "create", "NULL", 2);  // only exactly 1 counts
    // All four rows count in the total. "jetzt" and "late" are automatic, while "other" holds 2
    // and is not; "jetzt" and "early" are of today, while "late" ended yesterday by one second.
    EXPECT_EQ(must("get_audit_stats").dump(), R"({"total":4,"auto_corrected":2,"today":2})");
}

TEST_F(AuditTest, FailedInsertLogsNothing) {
    // The arguments are valid here, so the failure comes from the insert itself. The trigger's own
    // message must reach the caller unchanged, and the log line may be printed only once the row
    // is in.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'voll'); END;");
    std::string log;
    auto r = call_logged("add_audit_entry", entry("memory", "delete"), log);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "voll");
    EXPECT_EQ(log, "");
}

// The exact text of an audit entry as the page reads it: the argument
// names of category and action, absent values as null.
TEST(AuditRecordsJson, KeysOrderAndNulls) {
    using audit::AuditAction;
    using audit::AuditCategory;
    audit::AuditEntry full{"a", "t", AuditCategory::GuardRail, AuditAction::Create, "i", "n",
                           Json::parse(R"({"x":1})"), Json("neu"), "grund", true, "s"};
    // Absent optionals must still appear as keys with null, so that both records have the same
    // eleven keys in the same order.
    audit::AuditEntry bare{"b", "t", AuditCategory::MCP, AuditAction::Disable, "i", "n",
                           std::nullopt, std::nullopt, std::nullopt, false, std::nullopt};
    const struct {
        Json written;
        const char* expected;
    } cases[] = {
        {full.to_json(),
         R"({"id":"a","timestamp":"t","category":"guard_rail","action":"create","item_id":"i","item_name":"n",)"
         R"("old_value":{"x":1},"new_value":"neu","reason":"grund","auto_corrected":true,"session_id":"s"})"},
        {bare.to_json(),
         R"({"id":"b","timestamp":"t","category":"mcp","action":"disable","item_id":"i","item_name":"n",)"
         R"("old_value":null,"new_value":null,"reason":null,"auto_corrected":false,"session_id":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.expected);
}
