// The compacting archive: what an extraction picks out of the messages, how
// rows come back as project context and full context, and context failures.
#include "context/archive.hpp"
#include "context_fixture.hpp"

using namespace pallwick;
using namespace pallwick::context;
using pallwick::testing::ContextTest;

namespace {

// Builds the message list as a page would send it, with one message per text. The role plays no
// part in what is extracted, since other cases leave it out.
Json messages(std::initializer_list<std::string> contents) {
    Json out = Json::array();
    for (const auto& c : contents) out.push_back({{"role", "assistant"}, {"content", c}});
    return out;
}

// Checks on the way that each extracted decision has the fixed topic and no reason, so the tables
// need to list the text alone.
std::vector<std::string> decisions_of(const ExtractedContext& x) {
    std::vector<std::string> out;
    for (const auto& d : x.decisions) {
        EXPECT_EQ(d.topic, "Architektur");
        EXPECT_EQ(d.reason, std::nullopt);
        out.push_back(d.decision);
    }
    return out;
}

using Lines = std::vector<std::string>;

// A line of exactly n bytes (at least 10) that names a decision.
std::string decision_line(std::size_t n) { return "Wir nehmen" + std::string(n - 10, 'x'); }

}  // namespace

// Two checks follow each other. The message as a whole needs a marker such as "Wir nehmen" or
// "Entscheidung:"; after that, looser words are enough for a single line, so "Ich verwende
// TypeScript" counts beside "Wir nehmen Node." but not in a message without a marker.
TEST(Extraction, Decisions) {
    struct Case {
        const char* what;
        std::vector<std::string> contents;
        Lines decisions;
    };
    // Lengths are counted in bytes. "nehmen " with three umlauts has 10 characters but 13 bytes
    // and is kept; 7 + 191 + 2 gives 200 bytes in 199 characters and is dropped.
    const std::string ae = "ä";  // two bytes
    // The limit of three lines per message is applied before the length check. In the row with 200
    // bytes the overlong line uses up a place, so the lines of 20 and 30 are kept and the one of
    // 40 is not reached. In the last row "Wir nehmen" has 10 bytes and is dropped; with its
    // carriage return counted it would have 11 and be kept.
    const Case cases[] = {
        {"markers are needed", {"Wir wollen nehmen und verwende es"}, {}},
        {"markers are case-sensitive", {"ich verwende SQLite\nEntscheidung fällt"}, {}},
        {"one decision line", {"  Entscheidung: Wir nutzen SQLite  "}, {"Entscheidung: Wir nutzen SQLite"}},
        {"marker in one line, others still count",
         {"Wir nehmen Node.\nvorher\nIch verwende TypeScript"},
         {"Wir nehmen Node.", "Ich verwende TypeScript"}},
        {"bounds 11 and 199 kept, 10 and 200 dropped",
         {decision_line(10) + "\n" + decision_line(11) + "\n" + decision_line(199)},
         {decision_line(11), decision_line(199)}},
        {"200 bytes dropped and makes no room",
         {decision_line(200) + "\n" + decision_line(20) + "\n" + decision_line(30) + "\n" + decision_line(40)},
         {decision_line(20), decision_line(30)}},
        {"bytes, not characters: umlauts count twice",
         {"Wir nehmen Rust\nnehmen " + ae + ae + ae + "\nnehmen " + std::string(191, 'x') + ae},
         {"Wir nehmen Rust", "nehmen " + ae + ae + ae}},
        {"at most three per message, six for two",
         {"Entscheidung: eins\nEntscheidung: zwei\nEntscheidung: drei\nEntscheidung: vier",
          "Wir nehmen A1\nWir nehmen B22\nWir nehmen C333\nWir nehmen D4444"},
         {"Entscheidung: eins", "Entscheidung: zwei", "Entscheidung: drei", "Wir nehmen A1", "Wir nehmen B22",
          "Wir nehmen C333"}},
        {"carriage return belongs to the line end",
         {"Wir nehmen\r\nWir nehmen!\r\n"},
         {"Wir nehmen!"}},
    };
    for (const auto& c : cases) {
        // These messages hold nothing but "content", the one key the extraction needs.
        Json m = Json::array();
        for (const auto& content : c.contents) m.push_back({{"content", content}});
        EXPECT_EQ(decisions_of(extract_context(m, "s", "t")), c.decisions) << c.what;
    }
}

TEST(Extraction, TodosFilesAndWhatIsIgnored) {
    auto x = extract_context(messages({"TODO:\nTODO:1\nFIXME ok\n\nkein\n- [ ] TODO a\nTODO b\nTODO c\nTODO d"}), "s", "t");
    EXPECT_EQ(x.open_questions, (Lines{"TODO:1", "FIXME ok", "- [ ] TODO a", "TODO b"}));

    // The two lengths on either side of the limit: 2 + 94 + 4 bytes are too long, one byte less is
    // kept.
    const std::string long_path = "a/" + std::string(94, 'b') + ".txt";  // 100 bytes
    const std::string ok_path = "a/" + std::string(93, 'b') + ".txt";    // 99 bytes
    // A word counts as a file when it holds both a slash and a dot, which lets a web address in
    // and keeps "src/lib" out. Quotes, backticks and brackets around it are taken off, but a full
    // stop at the end stays. A path named again in a later message is listed once, at its first
    // place.
    x = extract_context(
        messages({"Siehe `src/main.cpp` und (docs/readme.md) Dann ./build/out.bin.",
                  "Nochmal src/main.cpp und https://example.org/x.html\nohne punkt: src/lib " + long_path + " " + ok_path,
                  "\"'(`tests/a.cpp`)'\""}),
        "s", "t");
    EXPECT_EQ(x.mentioned_files, (Lines{"src/main.cpp", "docs/readme.md", "./build/out.bin.",
                                        "https://example.org/x.html", ok_path, "tests/a.cpp"}));

    // Entries that are no objects, or have no string under "content", are skipped without an
    // error, and the sound one after them is still read.
    Json odd = Json::parse(R"([1, "TODO: text", null, {"content": 5}, {"text": "TODO: x"}, {"content": "TODO gut"}])");
    x = extract_context(odd, "sitzung", "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(x.open_questions, Lines{"TODO gut"});
    // The session id and the time are passed through as given, and lists without entries are
    // written as empty lists, not left out.
    EXPECT_EQ(x.to_json(), Json::parse(R"({"session_id":"sitzung","extracted_at":"2024-01-01T00:00:00+00:00",
        "decisions":[],"open_questions":["TODO gut"],"key_insights":[],"mentioned_files":[],"mentioned_tools":[]})"));
}

TEST_F(ContextTest, ExtractionIsAppendedAndFailuresStoreNothing) {
    std::string log;
    // An extraction that finds nothing still stores a row and reports zeros.
    auto empty = call_logged("extract_context_before_compacting", {{"sessionId", "s1"}, {"messagesJson", "[]"}}, log);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(log, "📦 Kontext extrahiert: 0 Entscheidungen, 0 TODOs, 0 Dateien\n");
    EXPECT_EQ((*empty)["session_id"], "s1");
    // Joining the columns shows that each holds the text "[]". A single NULL would turn the whole
    // joined value into NULL.
    EXPECT_EQ(column("SELECT decisions || open_questions || key_insights || mentioned_files || mentioned_tools "
                     "FROM compacting_archive"),
              Lines{"[][][][][]"});

    // The quotation marks inside the decision have to survive two layers of JSON: the message text
    // and the stored list.
    const std::string text = messages({"Entscheidung: SQLite \"lokal\"\nTODO: Backup\nsiehe src/db.cpp"}).dump();
    auto full = call_logged("extract_context_before_compacting", {{"sessionId", "s1"}, {"messagesJson", text}}, log);
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(log, "📦 Kontext extrahiert: 1 Entscheidungen, 1 TODOs, 1 Dateien\n");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM compacting_archive"), "2");
    // The condition leaves out the first, empty row, so what is read is the second one.
    EXPECT_EQ(column("SELECT decisions || ' ' || open_questions || ' ' || mentioned_files FROM compacting_archive "
                     "WHERE decisions <> '[]'"),
              Lines{R"([{"topic":"Architektur","decision":"Entscheidung: SQLite \"lokal\"","reason":null}] )"
                    R"(["TODO: Backup"] ["src/db.cpp"])"});
    // The caller and the archive get the same time, not two readings of the clock.
    EXPECT_EQ(scalar("SELECT extracted_at FROM compacting_archive WHERE decisions <> '[]'"),
              (*full)["extracted_at"].get<std::string>());

    // Valid JSON that is no list is refused with a text of its own, while broken JSON reports the
    // parser's position. "[1," ends after three characters, so the error lies at column 4.
    EXPECT_EQ(refusal("extract_context_before_compacting", {{"sessionId", "s1"}, {"messagesJson", "{\"a\":1}"}}),
              "invalid type: map, expected a sequence at line 1 column 1");
    auto broken = refusal("extract_context_before_compacting", {{"sessionId", "s1"}, {"messagesJson", "[1,"}});
    EXPECT_NE(broken.find("parse error at line 1, column 4"), std::string::npos) << broken;
    // Still the two rows from above: a refused text adds none.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM compacting_archive"), "2");
}

// Line breaks inside the text count for the position. The "x" is the third character of the second
// line.
TEST_F(ContextTest, BadMessagesTextNamesWhereItBroke) {
    auto text = refusal("extract_context_before_compacting", {{"sessionId", "s1"}, {"messagesJson", "[1,\n  x]"}});
    EXPECT_NE(text.find("line 2, column 3"), std::string::npos) << text;
    EXPECT_EQ(refusal("extract_context_before_compacting", {{"sessionId", "s1"}, {"messagesJson", "\n  \"x\""}}),
              "invalid type: string \"x\", expected a sequence at line 2 column 3");
    // A number too large for a double is refused like any other bad text,
    // not thrown past the command.
    auto huge = refusal("extract_context_before_compacting", {{"sessionId", "s1"}, {"messagesJson", "[1e999]"}});
    EXPECT_NE(huge.find("1e999"), std::string::npos) << huge;
    // The table does not even exist, so the text is refused before the command touches the store.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'compacting_archive'"), "0");
}

TEST_F(ContextTest, AFailedArchiveInsertIsReportedNotPassedAsSuccess) {
    // The trigger below needs the table to exist, and any context command creates it.
    must("list_sticky_context");  // makes the tables
    // Makes each insert fail with a known text, which has to come back as the command's error.
    sql("CREATE TRIGGER archive_full BEFORE INSERT ON compacting_archive BEGIN SELECT RAISE(ABORT, 'Archiv voll'); END;");
    std::string log;
    auto r = call_logged("extract_context_before_compacting",
                         {{"sessionId", "s1"}, {"messagesJson", messages({"TODO: etwas"}).dump()}}, log);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Archiv voll");
    // The success line is printed after the insert has worked, so nothing is logged here.
    EXPECT_EQ(log, "");
}

TEST_F(ContextTest, ProjectContextIsTheNewestRow) {
    // A session without an archive row gives an empty context, not an error.
    EXPECT_EQ(must("get_project_context", {{"sessionId", "nie"}}),
              Json::parse(R"({"claude_md_summary":null,"decisions":[],"open_todos":[],"key_insights":[]})"));
    // Row 3 is the newest of all but belongs to another session and must not show up for "s1". Row
    // 2 holds its decision as a plain list, which is read by position: topic, decision, reason.
    // Row 4 has text that is no JSON, a list with a number in it, a NULL and a bare number in its
    // columns.
    sql(R"(INSERT INTO compacting_archive VALUES
        ('1', 's1', '2024-01-01T10:00:00+01:00', '[{"topic":"T","decision":"alt"}]', '["alt"]', '[]', '[]', '[]'),
        ('2', 's1', '2024-01-02T10:00:00+01:00', '[["Architektur","neu","weil"]]', '["offen"]', '["Einsicht"]',
         '["x/y.z"]', '["Bash"]'),
        ('3', 's2', '2030-01-01T10:00:00+01:00', '[]', '[]', '[]', '[]', '[]'),
        ('4', 's3', '2024-01-01T10:00:00+01:00', 'kaputt', '[1]', NULL, 7, '[]'))");
    // Row 2 replaces row 1 completely; the older decision and question are not merged in. The
    // stored open questions appear as "open_todos".
    EXPECT_EQ(must("get_project_context", {{"sessionId", "s1"}}), Json::parse(R"({"claude_md_summary":null,
        "decisions":[{"topic":"Architektur","decision":"neu","reason":"weil"}],
        "open_todos":["offen"],"key_insights":["Einsicht"]})"));
    // Unreadable columns read as empty lists, each on its own.
    EXPECT_EQ(must("get_project_context", {{"sessionId", "s3"}}),
              Json::parse(R"({"claude_md_summary":null,"decisions":[],"open_todos":[],"key_insights":[]})"));
    // Reads the record directly, because the project context leaves out files and tools. The lock
    // is held for this one read.
    auto latest = [&] {
        auto lock = db->lock();
        return load_latest_archive(db->conn(), "s1");
    }();
    ASSERT_TRUE(latest.ok() && latest->has_value());
    EXPECT_EQ((*latest)->mentioned_files, Lines{"x/y.z"});
    EXPECT_EQ((*latest)->mentioned_tools, Lines{"Bash"});
}

TEST_F(ContextTest, FullContextJoinsBothBlocks) {
    // With nothing stored the result is an empty text without any tags, and a null session id is
    // the same as none.
    EXPECT_EQ(must("get_full_context"), "");
    EXPECT_EQ(must("get_full_context", {{"sessionId", nullptr}}), "");
    sql(R"(INSERT INTO compacting_archive VALUES
        ('1', 's1', '2024-01-01T10:00:00+01:00', '[{"topic":"Architektur","decision":"SQLite"}]', '[]', '[]', '[]', '[]'),
        ('2', 's2', '2024-01-01T10:00:00+01:00', '[{"topic":"A","decision":"B","reason":"C"}]', '["T1","T2"]',
         '["E"]', '[]', '[]'))");
    // Sections without entries are left out with their headings, and a decision without a reason
    // has no brackets after it.
    EXPECT_EQ(must("get_full_context", {{"sessionId", "s1"}}),
              "<project-context>\n**Getroffene Entscheidungen:**\n\n- Architektur: SQLite\n</project-context>");

    set("user_info", "Anna");
    const std::string critical = "<critical-context>\n**User:** Anna\n</critical-context>";
    // Without a session id the archive is not consulted, although it has rows by now.
    EXPECT_EQ(must("get_full_context"), critical);
    EXPECT_EQ(must("get_full_context", {{"sessionId", "ohne-archiv"}}), critical);
    // The critical block comes first, with one blank line between the two. That blank line is
    // missing when either block is.
    EXPECT_EQ(must("get_full_context", {{"sessionId", "s1"}}),
              critical + "\n\n<project-context>\n**Getroffene Entscheidungen:**\n\n- Architektur: SQLite\n"
                         "</project-context>");
    // All three sections are filled here: the reason follows in brackets, each open question
    // becomes an unticked box, and entries and headings are set apart by blank lines.
    EXPECT_EQ(must("get_full_context", {{"sessionId", "s2"}}),
              critical +
                  "\n\n<project-context>\n**Getroffene Entscheidungen:**\n\n- A: B (C)\n\n**Offene TODOs:**\n\n"
                  "- [ ] T1\n\n- [ ] T2\n\n**Wichtige Erkenntnisse:**\n\n- E\n</project-context>");
}

TEST_F(ContextTest, ContextFailuresAreLogged) {
    std::string log;
    auto r = call_logged("log_context_failure",
                         {{"sessionId", "s1"}, {"contextType", "sticky"}, {"expected", "A"}, {"actual", "B"}}, log);
    ASSERT_TRUE(r.ok()) << r.error();
    // The command has nothing to return, which the page sees as null.
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(log, "⚠️ Context-Failure geloggt: sticky (erwartet: A, tatsächlich: B)\n");
    // Empty strings are accepted as values; a missing key is not, as the last check shows.
    ASSERT_TRUE(call_logged("log_context_failure",
                            {{"sessionId", ""}, {"contextType", ""}, {"expected", ""}, {"actual", ""}}, log)
                    .ok());
    EXPECT_EQ(log, "⚠️ Context-Failure geloggt:  (erwartet: , tatsächlich: )\n");
    // Descending order puts "sticky" before the empty type, whatever order the rows were stored
    // in. A new failure starts as unresolved, with 0.
    EXPECT_EQ(column("SELECT session_id || '|' || context_type || '|' || expected || '|' || actual || '|' || resolved "
                     "FROM context_failures ORDER BY context_type DESC"),
              (Lines{"s1|sticky|A|B|0", "||||0"}));
    // 36 characters is the length of a UUID in its usual text form.
    EXPECT_EQ(column("SELECT length(id) FROM context_failures"), (Lines{"36", "36"}));

    // A failed insert has to reach the caller as an error, without the line that reports success.
    sql("CREATE TRIGGER no_failures BEFORE INSERT ON context_failures BEGIN SELECT RAISE(ABORT, 'gesperrt'); END;");
    r = call_logged("log_context_failure",
                    {{"sessionId", "s1"}, {"contextType", "t"}, {"expected", "e"}, {"actual", "a"}}, log);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "gesperrt");
    EXPECT_EQ(log, "");
    EXPECT_EQ(refusal("log_context_failure", {{"sessionId", "s1"}, {"contextType", "t"}, {"expected", "e"}}),
              "invalid args `actual` for command `log_context_failure`: command log_context_failure missing required "
              "key actual");
}

// The exact text of each archive record as the page and the stored lists
// read it.
TEST(ArchiveRecordsJson, KeysOrderAndNulls) {
    // The two decisions differ in the reason alone: a missing one is written as null, so the key
    // is present in both.
    Decision with_reason{"Architektur", "SQLite", "klein"};
    Decision bare{"Architektur", "SQLite", std::nullopt};
    ExtractedContext x{"s", "t", {with_reason, bare}, {"frage"}, {}, {"a/b.c"}, {}};
    // The project context takes over decisions, open questions and insights. It leaves out session
    // id, time, files and tools, and its summary stays null.
    ProjectContext p = ProjectContext::from_archive(x);
    const struct {
        Json written;
        const char* expected;
    } cases[] = {
        {with_reason.to_json(), R"({"topic":"Architektur","decision":"SQLite","reason":"klein"})"},
        {bare.to_json(), R"({"topic":"Architektur","decision":"SQLite","reason":null})"},
        {x.to_json(),
         R"({"session_id":"s","extracted_at":"t","decisions":[{"topic":"Architektur","decision":"SQLite",)"
         R"("reason":"klein"},{"topic":"Architektur","decision":"SQLite","reason":null}],)"
         R"("open_questions":["frage"],"key_insights":[],"mentioned_files":["a/b.c"],"mentioned_tools":[]})"},
        {p.to_json(),
         R"({"claude_md_summary":null,"decisions":[{"topic":"Architektur","decision":"SQLite","reason":"klein"},)"
         R"({"topic":"Architektur","decision":"SQLite","reason":null}],"open_todos":["frage"],"key_insights":[]})"},
        {ProjectContext{}.to_json(), R"({"claude_md_summary":null,"decisions":[],"open_todos":[],"key_insights":[]})"},
    };
    // Compared as dumped text, so a change in the order of the keys fails as well.
    for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.expected);
}
