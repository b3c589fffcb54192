// Memory entries and learned patterns on a real store file, through the
// commands as the page calls them.
#include "memory/commands.hpp"
#include "memory/memory.hpp"
#include "session/store_fixture.hpp"

using namespace pallwick;
using pallwick::testing::StoreTest;

namespace {

// Drives the memory and pattern commands through the command table against a store that the tests
// fill and check with plain SQL. The fixture registers the commands and adds builders for rows and
// patterns. Each test then compares exact JSON results, log lines and refusal texts, so a change
// of wording or of a field name shows here. The last test needs no store and checks only how the
// records are written as text.
class Memory : public StoreTest {
protected:
    Memory() { memory::register_memory_commands(table); }

    // Arguments are pasted into the SQL text, so a single quote in one would end its literal;
    // double quotes, as in JSON values, are fine. The key is derived from the id ("1" gives
    // "k-1"), and auto_load 1, last_used NULL and use_count 3 are the same for each row.
    void add_entry(const std::string& id, const std::string& category, const std::string& value, int sticky) {
        sql("INSERT INTO memory (id, category, key, value, sticky, auto_load, last_used, use_count) VALUES ('" + id +
            "', '" + category + "', 'k-" + id + "', '" + value + "', " + std::to_string(sticky) + ", 1, NULL, 3)");
    }

    // Builds a complete pattern, so that a test can change or erase a single key and know that
    // nothing else differs from a valid one.
    static Json pattern(const std::string& id, const std::string& name, const std::string& trigger) {
        return {{"id", id},
                {"name", name},
                {"description", "Beschreibung"},
                {"trigger", trigger},
                {"old_approach", "alt"},
                {"new_approach", "neu"},
                {"reason", "weil"},
                {"occurrence_count", 2},
                {"auto_corrected", true},
                {"created_at", "2024-01-01T00:00:00+00:00"},
                {"updated_at", "2024-01-02T00:00:00+00:00"}};
    }

    // The empty context has to be sent: the command refuses a call that lacks the key.
    Json detect(const std::string& message) {
        return must("detect_issue", {{"errorMessage", message}, {"context", ""}});
    }
};

}  // namespace

TEST_F(Memory, EmptyStore) {
    std::string log;
    auto r = call_logged("load_memory", Json::object(), log);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json::parse(R"({"total":0,"sticky":0,"by_category":{}})"));
    EXPECT_EQ(log, "🧠 Lade Gedächtnis-System...\n🧠 0 Einträge geladen (0 sticky)\n");
    EXPECT_EQ(must("get_sticky_memory_entries"), Json::array());
    // No match is a successful call with a null result, not a failure.
    EXPECT_EQ(detect("irgendwas"), nullptr);
}

TEST_F(Memory, CategoriesCountsAndValues) {
    // Seven rows that cover the known categories, unknown or empty ones, and values that are JSON,
    // plain text or empty.
    add_entry("1", "Hook", "42", 1);
    add_entry("2", "Hook", R"({"a":1})", 0);
    add_entry("3", "Skill", "hallo welt", 1);
    add_entry("4", "critical", "x", 0);
    add_entry("5", "Regel", "[1, 2]", 0);
    add_entry("6", "", "\"text\"", 0);
    add_entry("7", "GuardRail", "", 0);
    std::string log;
    auto r = call_logged("load_memory", Json::object(), log);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["total"], 7);
    EXPECT_EQ((*r)["sticky"], 2);
    // "critical", "Regel" and the empty category are all counted as Pattern, which gives 3; with
    // Hook 2, Skill 1 and GuardRail 1 the counts add up to the total of 7.
    EXPECT_EQ((*r)["by_category"], Json::parse(R"({"Hook":2,"Skill":1,"Pattern":3,"GuardRail":1})"));
    EXPECT_EQ(log, "🧠 Lade Gedächtnis-System...\n🧠 7 Einträge geladen (2 sticky)\n");

    // Only rows 1 and 3 are sticky. A stored value that parses as JSON comes back parsed (the text
    // 42 becomes a number), and one that does not, such as "hallo welt", comes back as a string.
    EXPECT_EQ(must("get_sticky_memory_entries"), Json::parse(R"([
        {"id":"1","category":"Hook","key":"k-1","value":42,"sticky":true,"auto_load":true,"last_used":null,"use_count":3},
        {"id":"3","category":"Skill","key":"k-3","value":"hallo welt","sticky":true,"auto_load":true,"last_used":null,
         "use_count":3}])"));
    // With each row sticky the list holds all seven in the order of their ids, so index i below is
    // the row with id i + 1.
    sql("UPDATE memory SET sticky = 1");
    Json all = must("get_sticky_memory_entries");
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[1]["value"], Json::parse(R"({"a":1})"));
    EXPECT_EQ(all[3]["category"], "Pattern");
    EXPECT_EQ(all[4]["value"], Json::parse("[1,2]"));
    EXPECT_EQ(all[5]["value"], "text");
    // Empty text is no valid JSON, so it falls back to the empty string instead of failing the
    // list.
    EXPECT_EQ(all[6]["value"], "");

    // One unreadable row fails the whole list.
    sql("UPDATE memory SET sticky = 'ja' WHERE id = '7'");
    // The index counts from zero over id, category, key, value, sticky. load_memory fails too,
    // although it returns nothing but counts.
    EXPECT_EQ(refusal("load_memory"), "Invalid column type Text at index: 4, name: sticky");
    EXPECT_EQ(refusal("get_sticky_memory_entries"), "Invalid column type Text at index: 4, name: sticky");
}

TEST_F(Memory, SavingAPatternReplacesByIdWhole) {
    std::string log;
    ASSERT_TRUE(call_logged("save_pattern", {{"pattern", pattern("p1", "Erster", "timeout")}}, log).ok());
    EXPECT_EQ(log, "📝 Speichere Vorgehensweise: Erster\n");
    // The same id with another name and trigger, so whatever survives from the first save would be
    // visible.
    Json second = pattern("p1", "Zweiter", "refused");
    second["auto_corrected"] = false;
    EXPECT_EQ(must("save_pattern", {{"pattern", second}}), nullptr);
    // The expected list has exactly one element, which also shows that the second save added no
    // second row. The flag is stored as 0.
    EXPECT_EQ(column("SELECT name || '|' || trigger_text || '|' || auto_corrected || '|' || occurrence_count "
                     "FROM patterns"),
              std::vector<std::string>{"Zweiter|refused|0|2"});
    // The trigger "refused" matches regardless of case, and the pattern found equals the saved one
    // in each field.
    EXPECT_EQ(detect("Connection REFUSED"), second);

    Json missing = pattern("p2", "x", "y");
    missing.erase("reason");
    EXPECT_EQ(refusal("save_pattern", {{"pattern", missing}}),
              "invalid args `pattern` for command `save_pattern`: missing field `reason`");
    // A bare string in place of the object is refused by its type, before any field is looked for.
    EXPECT_EQ(refusal("save_pattern", {{"pattern", "p2"}}),
              "invalid args `pattern` for command `save_pattern`: invalid type: string \"p2\", expected struct Pattern");
    EXPECT_EQ(refusal("detect_issue", {{"errorMessage", "x"}}),
              "invalid args `context` for command `detect_issue`: command detect_issue missing required key context");
    // Still the one row from above: the refused saves wrote nothing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM patterns"), "1");
}

TEST_F(Memory, DetectingAKnownIssue) {
    must("save_pattern", {{"pattern", pattern("a", "SSH", "PERMISSION DENIED")}});
    must("save_pattern", {{"pattern", pattern("b", "Auch SSH", "publickey")}});
    must("save_pattern", {{"pattern", pattern("c", "Umlaut", "ÄRGER MIT ÖL")}});
    struct Case {
        const char* message;
        const char* name;  // nullptr: no pattern
    };
    // The second message lacks the first trigger and so reaches the second pattern. The third
    // needs case folding beyond ASCII, because the trigger has "Ä" and "Ö" where the message has
    // "ä" and "ö".
    const Case cases[] = {
        {"Permission denied (publickey)", "SSH"},  // both match: the first the table yields
        {"only publickey", "Auch SSH"},
        {"großer ärger mit öl", "Umlaut"},
        {"nichts bekanntes", nullptr},
    };
    for (const auto& c : cases) {
        Json found = detect(c.message);
        EXPECT_EQ(found.is_null() ? Json(nullptr) : found["name"], c.name ? Json(c.name) : Json(nullptr)) << c.message;
    }

    // An empty trigger catches what no earlier pattern did.
    must("save_pattern", {{"pattern", pattern("d", "Rest", "")}});
    EXPECT_EQ(detect("nichts bekanntes")["name"], "Rest");
    // The empty trigger is contained in any message, but its row was added last, so a specific
    // pattern before it still wins.
    EXPECT_EQ(detect("permission denied")["name"], "SSH");

    // Every row is read first: an unreadable later row fails the check.
    sql("INSERT INTO patterns (id, name, description, created_at, updated_at) VALUES ('z', 'ohne', NULL, 'x', 'x')");
    // The first row would match this message, yet the NULL description of the last row decides the
    // result.
    EXPECT_EQ(refusal("detect_issue", {{"errorMessage", "permission denied"}, {"context", ""}}),
              "Invalid column type Null at index: 2, name: description");
}

TEST_F(Memory, PreviewOfTheErrorStopsBeforeACutCharacter) {
    // In UTF-8 the "ö" takes two bytes, here bytes 50 and 51. A cut after byte 50 would split it,
    // so the preview has to end after the 49 letters before it.
    const std::string message = std::string(49, 'e') + "ö" + "rest";
    std::string log;
    ASSERT_TRUE(call_logged("detect_issue", {{"errorMessage", message}, {"context", "egal"}}, log).ok());
    EXPECT_EQ(log, "🔍 Prüfe auf bekannte Probleme: " + std::string(49, 'e') + "\n");
}

// The exact text of the memory records as the page reads them.
TEST(MemoryRecordsJson, KeysOrderAndNulls) {
    using memory::MemoryCategory;
    // The fields are filled by position. sticky and auto_load differ here and are the other way
    // round in the next entry, so swapping the two would show.
    memory::MemoryEntry entry{"m", MemoryCategory::GuardRail, "k", Json::parse(R"({"a":1})"), true, false, "t", 3};
    // The absent last_used must be written as null, not left out.
    memory::MemoryEntry bare{"n", MemoryCategory::Pattern, "k", Json("text"), false, true, std::nullopt, 0};
    memory::Pattern pattern{"p", "n", "d", "tr", "alt", "neu", "grund", 2, true, "c", "u"};
    const struct {
        Json written;
        std::string expected;
    } cases[] = {
        {entry.to_json(),
         R"({"id":"m","category":")" + std::string(memory::category_name(MemoryCategory::GuardRail)) +
             R"(","key":"k","value":{"a":1},"sticky":true,"auto_load":false,"last_used":"t","use_count":3})"},
        {bare.to_json(),
         R"({"id":"n","category":")" + std::string(memory::category_name(MemoryCategory::Pattern)) +
             R"(","key":"k","value":"text","sticky":false,"auto_load":true,"last_used":null,"use_count":0})"},
        {pattern.to_json(),
         R"({"id":"p","name":"n","description":"d","trigger":"tr","old_approach":"alt","new_approach":"neu",)"
         R"("reason":"grund","occurrence_count":2,"auto_corrected":true,"created_at":"c","updated_at":"u"})"},
    };
    // Comparing the dumped text pins the order of the keys and the compact form without spaces.
    for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.expected);
}
