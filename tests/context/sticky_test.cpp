// Sticky entries: their commands, how they are read together and the
// critical-context block the agent receives.
#include "context/sticky.hpp"
#include "context_fixture.hpp"

using namespace pallwick;
using namespace pallwick::context;
using pallwick::testing::ContextTest;

namespace {

struct Entry {
    std::string key;
    std::string value;
    int priority;
};

class Sticky : public ContextTest {
protected:
    // The block as the agent gets it; the full-context preview shows the same.
    std::optional<std::string> block_of(const std::vector<Entry>& entries) {
        // Listing first gives the DELETE below a table to work on. Emptying it there lets one test
        // run many cases against the same store.
        must("list_sticky_context");  // makes the tables
        sql("DELETE FROM sticky_context");
        // Entries go in as the case lists them, so a case written out of priority order also shows
        // that the reading sorts them.
        for (const auto& e : entries) set(e.key, e.value, e.priority);
        auto block = build_sticky_context(app);
        // The preview command has no way to say "no block": where build_sticky_context gives
        // nullopt, it answers with an empty string, hence value_or.
        EXPECT_EQ(must("get_full_context"), Json(block.value_or(""))) << "preview";
        return block;
    }
};

// All four fields are filled. The block prints name, phase and folder but not the id, while the
// context record returns all four.
const std::string kProject = R"({"id":"p1","name":"Pallwick","current_phase":"Bau","working_dir":"/src/pw"})";

}  // namespace

TEST_F(Sticky, EmptyStoreAndTablesMadeOnFirstUse) {
    // The tables come with the first context command, except a removal.
    EXPECT_EQ(refusal("remove_sticky_context", {{"key", "x"}}), "no such table: sticky_context");
    // This call makes the tables, so the removal refused above has to stay the first command of
    // the test.
    EXPECT_EQ(must("list_sticky_context"), Json::array());
    // With nothing stored, the single values are null and the lists are empty arrays, so a reader
    // finds all four keys either way.
    EXPECT_EQ(must("get_sticky_context"), Json::parse(R"({"user_info":null,"active_credentials":[],
                                                           "current_project":null,"critical_rules":[]})"));
    EXPECT_EQ(build_sticky_context(app), std::nullopt);
    // One context command makes all three tables and both indexes, though only the sticky table is
    // used here. Sorting by name fixes the order for the vector comparison.
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE name IN ('sticky_context', 'compacting_archive', "
                     "'context_failures', 'idx_archive_session', 'idx_failures_session') ORDER BY name"),
              (std::vector<std::string>{"compacting_archive", "context_failures", "idx_archive_session",
                                        "idx_failures_session", "sticky_context"}));

    std::string log;
    // Removing an unknown key is no error: it returns null and logs the same line a real removal
    // would.
    auto removed = call_logged("remove_sticky_context", {{"key", "gibt-es-nicht"}}, log);
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, nullptr);
    EXPECT_EQ(log, "🗑️ Sticky Context entfernt: gibt-es-nicht\n");

    // Without a store the block is simply absent.
    shell::HeadlessApp without_store;
    EXPECT_EQ(build_sticky_context(without_store), std::nullopt);
}

TEST_F(Sticky, SetReplacesWholeAndOrdersByPriority) {
    std::string log;
    // No priority is given, and the list below shows the entry with 2.
    ASSERT_TRUE(call_logged("set_sticky_context", {{"key", "user_info"}, {"value", "geheim?"}}, log).ok());
    EXPECT_EQ(log, "📌 Sticky Context gesetzt: user_info\n");  // never the value
    set("a", "null", std::nullopt);
    // An explicit null counts like a missing priority: b is listed with 2 as well.
    must("set_sticky_context", {{"key", "b"}, {"value", "v"}, {"priority", nullptr}});
    set("c", "v", 0);
    set("d", "v", -5);
    set("e", "v", 1);
    set("a", "neu", 7);
    // Lowest priority comes first, negatives included: -5, 0, 1, 2, 2, 7. The two entries with 2
    // stand in the order they were written, not by key. The second set moved "a" from 2 to 7 and
    // replaced its value, the plain text "null".
    EXPECT_EQ(must("list_sticky_context"), Json::parse(R"([["d","v",-5],["c","v",0],["e","v",1],
        ["user_info","geheim?",2],["b","v",2],["a","neu",7]])"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sticky_context WHERE key = 'a'"), "1");
    // The T between date and time is all that is checked, since the time itself differs from run
    // to run.
    EXPECT_NE(scalar("SELECT updated_at FROM sticky_context WHERE key = 'a'").find('T'), std::string::npos);

    // An i32 ends at 2147483647, so 3000000000 is refused by name and value instead of being cut
    // to 32 bits.
    EXPECT_EQ(refusal("set_sticky_context", {{"key", "x"}, {"value", "v"}, {"priority", 3000000000LL}}),
              "invalid args `priority` for command `set_sticky_context`: invalid value: integer `3000000000`, "
              "expected i32");
    EXPECT_EQ(refusal("set_sticky_context", {{"key", "x"}}),
              "invalid args `value` for command `set_sticky_context`: command set_sticky_context missing required "
              "key value");
}

TEST_F(Sticky, CriticalContextBlocks) {
    // The newlines belong to the tags, so the last line between them carries none of its own in
    // the expected texts.
    const std::string open = "<critical-context>\n", close = "\n</critical-context>";
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        // nullopt means no block at all, not a pair of tags with nothing between them.
        std::optional<std::string> block;
    };
    // Sections keep a fixed order, user, project, credentials, rules, whatever the priorities;
    // priority orders the entries within a section. In "last readable project wins" the rows are
    // read as a (1), b (3), c (5): b replaces a, c has no name and is passed over, so "Zweites"
    // stays. A missing phase becomes "unbekannt", an empty one stays empty. The inject_pattern
    // never reaches the block.
    const Case cases[] = {
        {"only other keys", {{"notiz", "x", 1}, {"user", "y", 2}}, std::nullopt},
        {"user alone", {{"user_info", "Anna", 2}}, open + "**User:** Anna" + close},
        {"all four kinds",
         {{"rule:1", "Nie force-push", 4},
          {"cred:db", R"({"name":"DB","host":"db.local","inject_pattern":"geheim"})", 3},
          {"project:p", kProject, 2},
          {"user_info", "Anna", 1}},
         open +
             "**User:** Anna\n**Projekt:** Pallwick (Phase: Bau)\n**Arbeitsverzeichnis:** /src/pw\n"
             "**Verfügbare Zugänge (NICHT nachfragen!):**\n- DB: db.local\n**Kritische Regeln:**\n- Nie force-push" +
             close},
        {"credential with path, array form",
         {{"cred:x", R"( ["Prod", "prod.host", "/var/db", null] )", 2}},
         open + "**Verfügbare Zugänge (NICHT nachfragen!):**\n- Prod: prod.host / /var/db" + close},
        {"project without phase", {{"project:x", R"({"id":"x","name":"X"})", 2}},
         open + "**Projekt:** X (Phase: unbekannt)" + close},
        {"empty phase and empty user", {{"project:x", R"({"id":"x","name":"X","current_phase":""})", 2},
                                        {"user_info", "", 1}},
         open + "**User:** \n**Projekt:** X (Phase: )" + close},
        {"unreadable credential passed over",
         {{"cred:kaputt", "kein json", 1}, {"cred:ok", R"({"name":"A","host":"h"})", 2}, {"rule:r", "R", 3}},
         open + "**Verfügbare Zugänge (NICHT nachfragen!):**\n- A: h\n**Kritische Regeln:**\n- R" + close},
        {"last readable project wins",
         {{"project:b", R"({"id":"b","name":"Zweites"})", 3},
          {"project:a", R"({"id":"a","name":"Erstes"})", 1},
          {"project:c", R"({"id":"c"})", 5}},
         open + "**Projekt:** Zweites (Phase: unbekannt)" + close},
        {"rules by priority", {{"rule:c", "drei", 3}, {"rule:a", "eins", 1}, {"rule:b", "zwei", 2}},
         open + "**Kritische Regeln:**\n- eins\n- zwei\n- drei" + close},
    };
    for (const auto& c : cases) EXPECT_EQ(block_of(c.entries), c.block) << c.what;
}

TEST_F(Sticky, ContextRecordAndUnreadableValuesStayListed) {
    set("cred:kaputt", "{\"name\":\"A\"}", 1);
    set("cred:db", R"({"name":"DB","host":"h","db_or_path":"crm","inject_pattern":"PW={}","extra":1})", 2);
    set("project:p", kProject, 3);
    set("rule:r", "R", 4);
    // "cred:kaputt" has no host and is left out, although its priority 1 would put it first. The
    // unknown key "extra" is dropped from the credential that can be read.
    EXPECT_EQ(must("get_sticky_context"), Json::parse(R"({
        "user_info": null,
        "active_credentials": [{"name":"DB","host":"h","db_or_path":"crm","inject_pattern":"PW={}"}],
        "current_project": {"id":"p1","name":"Pallwick","current_phase":"Bau","working_dir":"/src/pw"},
        "critical_rules": ["R"]})"));
    // The list returns the stored text without parsing it, so a broken entry can still be seen and
    // removed. Priority 1 puts it at index 0.
    EXPECT_EQ(must("list_sticky_context")[0], Json::parse(R"(["cred:kaputt","{\"name\":\"A\"}",1])"));
}

TEST(StickyRecords, WhatReadsAsACredential) {
    struct Case {
        const char* value;
        bool readable;
    };
    // An object needs name and host as strings; db_or_path may be null or absent, and unknown keys
    // are ignored. A repeated key or text after the value makes it unreadable, surrounding
    // whitespace does not. An array is read by position and must have exactly four elements: three
    // or five are refused.
    const Case cases[] = {
        {R"({"name":"A","host":"h"})", true},
        {" \n{\"name\":\"A\",\"host\":\"h\",\"db_or_path\":null,\"x\":[1]}\t", true},
        {R"(["A","h",null,"p"])", true},
        {R"(["A","h",null])", false},
        {R"(["A","h",null,null,null])", false},
        {R"({"name":"A"})", false},
        {R"({"name":"A","host":5})", false},
        {R"({"name":"A","host":"h","db_or_path":7})", false},
        {R"({"name":"A","host":"h","name":"B"})", false},
        {R"({"name":"A","host":"h"} x)", false},
        {R"("A")", false},
        {"null", false},
        {"42", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_credential_hint(c.value).has_value(), c.readable) << c.value;

    // Array positions follow the field order id, name, current_phase, working_dir, so the null
    // here is the phase.
    auto project = parse_project_info(R"(["p","Name",null,"/w"])");
    ASSERT_TRUE(project.has_value());
    EXPECT_EQ(project->to_json(), Json::parse(R"({"id":"p","name":"Name","current_phase":null,"working_dir":"/w"})"));
    // A wrong type in an optional field spoils the whole record; the field is not just treated as
    // absent.
    EXPECT_FALSE(parse_project_info(R"({"id":"p","name":"N","working_dir":true})").has_value());
}

TEST_F(Sticky, AnUnreadableRowFailsTheReadButNotTheBlock) {
    set("user_info", "Anna");
    // 4294967296 fits SQLite's 64-bit integers but not an i32. Plain SQL puts it there because the
    // set command would refuse it.
    sql("INSERT INTO sticky_context (key, value, priority, updated_at) VALUES ('gross', 'v', 4294967296, 'x')");
    // Index 2 is the priority, counted from 0 after key and value.
    EXPECT_EQ(refusal("list_sticky_context"), "Integer 4294967296 is out of range at index 2");
    EXPECT_EQ(refusal("get_full_context"), "Integer 4294967296 is out of range at index 2");
    // One bad row costs the whole block, the readable user_info included: the caller gets nullopt,
    // with neither an error nor a partial text.
    EXPECT_EQ(build_sticky_context(app), std::nullopt);
    // The same column now fails by type instead of range, which has a different error text.
    sql("UPDATE sticky_context SET priority = NULL WHERE key = 'gross'");
    EXPECT_EQ(refusal("get_sticky_context"), "Invalid column type Null at index: 2, name: priority");
}

// The exact text of each sticky record as the page reads it.
TEST(StickyRecordsJson, KeysOrderAndNulls) {
    CredentialHint hint{"db", "host", "/pfad", "muster"};
    CredentialHint hint_bare{"db", "host", std::nullopt, std::nullopt};
    ProjectInfo project{"p", "Name", "Phase", "/w"};
    StickyContext full{"ich", {hint, hint_bare}, project, {"regel"}};
    // Nothing set: the last case expects all four keys to be written even so.
    StickyContext empty{};
    const struct {
        Json written;
        const char* expected;
    } cases[] = {
        {StickyEntry{"k", "v", 3}.to_json(), R"(["k","v",3])"},
        {hint.to_json(), R"({"name":"db","host":"host","db_or_path":"/pfad","inject_pattern":"muster"})"},
        {hint_bare.to_json(), R"({"name":"db","host":"host","db_or_path":null,"inject_pattern":null})"},
        {project.to_json(), R"({"id":"p","name":"Name","current_phase":"Phase","working_dir":"/w"})"},
        {full.to_json(),
         R"({"user_info":"ich","active_credentials":[{"name":"db","host":"host","db_or_path":"/pfad",)"
         R"("inject_pattern":"muster"},{"name":"db","host":"host","db_or_path":null,"inject_pattern":null}],)"
         R"("current_project":{"id":"p","name":"Name","current_phase":"Phase","working_dir":"/w"},)"
         R"("critical_rules":["regel"]})"},
        {empty.to_json(),
         R"({"user_info":null,"active_credentials":[],"current_project":null,"critical_rules":[]})"},
    };
    // Comparing the dumped text makes key order and written nulls count.
    for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.expected);
}
