// The parts of the knowledge base that need no server: search terms, text
// blocks, the error-pattern texts, row reading, argument refusals and the
// pool's connection time-out.
#include "knowledge/error_patterns.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/tool_hints.hpp"
#include "page.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

using namespace pallwick;
using namespace pallwick::knowledge;

namespace {

// Turns the term list into one string, so that a case can state its expected terms, and their
// order, as a single text.
std::string join(const std::vector<std::string>& terms) { return fmt::format("{}", fmt::join(terms, " ")); }

// Sets just the three fields the hint block prints; the others keep their defaults and play no
// part in the layout tests.
KnowledgeEntry entry(std::string title, std::string category, std::string content) {
    KnowledgeEntry e;
    e.title = std::move(title);
    e.category = std::move(category);
    e.content = std::move(content);
    return e;
}

}  // namespace

// The tool name comes first and unchanged, then terms drawn from the command or path, then words
// of the context. The command rules are case-sensitive, as CMAKE and bash show, and one hit can
// add two terms: cmake brings cpp, mysql brings sql.
TEST(ToolHintTerms, RulesAndContextWords) {
    using O = std::optional<std::string>;
    // An empty optional means the argument was not given. The cases with an absent and with an
    // empty command expect the same result, the tool name alone.
    struct Case {
        std::string tool;
        O command, context;
        std::string query;
    };
    // Context words are lower-cased and kept from five bytes on. In "Bitte den Docker-Container
    // neu starten" that drops den and neu. The first ten words are looked at, short ones included,
    // so a long eleventh word is never reached. A no-break space separates words like a blank
    // does, and a word already among the terms is not repeated.
    const std::vector<Case> cases = {
        {"Bash", "npm install", {}, "Bash npm"},
        {"Bash", "node server.js", {}, "Bash npm"},
        // Table order, not the order in the command.
        {"Bash", "docker compose pull && git pull", {}, "Bash git docker"},
        {"Bash", "cmake --build build && mysql -e 'x'", {}, "Bash cmake cpp mysql sql"},
        {"Bash", "cd dolibarr", {}, "Bash dolibarr"},
        {"Bash", "CMAKE", {}, "Bash"},
        {"bash", "npm install", {}, "bash"},
        {"Grep", "docker", {}, "Grep"},
        {"Bash", {}, {}, "Bash"},
        {"Bash", "", {}, "Bash"},
        {"Write", "/srv/index.php", {}, "Write php"},
        {"Write", "/srv/dolibarr/index.php", {}, "Write dolibarr php"},
        {"Edit", "src/knowledge/text.cpp", {}, "Edit cpp"},
        {"Read", "ui/src/lib/store.ts", {}, "Read svelte"},
        {"Read", "ui/src/App.svelte", {}, "Read svelte"},
        {"Read", "src/a.hpp", {}, "Read"},
        {"", {}, {}, ""},
        {"Bash", "docker ps", "Bitte den Docker-Container neu starten", "Bash docker bitte docker-container starten"},
        // Lower-cased words are compared with the terms as they stand.
        {"Write", {}, "Write writes", "Write write writes"},
        {"Bash", "docker ps", "Docker docker DOCKER", "Bash docker"},
        {"Read", {}, "  Größe\u00a0ÜBERSCHRIFT\tfünf  ", "Read größe überschrift fünf"},
        // Byte length counts: "über" is 5 bytes.
        {"Read", {}, "über abcd", "Read über"},
        {"Read", {}, "eins1 zwei2 drei3 vier4 fünf5 sechs6 sieben7 acht8 neun9 zehn10 elf11 zwölf12",
         "Read eins1 zwei2 drei3 vier4 fünf5 sechs6 sieben7 acht8 neun9 zehn10"},
        // Short words still count among the ten.
        {"Read", {}, "a b c d e f g h i j langeswort", "Read"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(join(tool_hint_terms(c.tool, c.command, c.context)), c.query)
            << c.tool << " / " << c.command.value_or("-") << " / " << c.context.value_or("-");
}

TEST(ToolHintBlock, LayoutAndContentCut) {
    // No entries give an empty string and not an empty pair of tags, so a caller can tell from the
    // text that there is nothing to show.
    EXPECT_EQ(format_tool_hint_block("Bash", {}), "");

    // A blank line goes before each entry, and the closing tag ends the text without a newline.
    EXPECT_EQ(format_tool_hint_block("Bash", {entry("Docker", "infra", "Neu starten.")}),
              "<knowledge-hints>\n"
              "Relevante Informationen für Bash:\n"
              "\n"
              "**Docker** (infra)\n"
              "Neu starten.\n"
              "</knowledge-hints>");

    // The limit is 300 bytes and inclusive: exactly 300 stay whole and without dots, 301 are cut
    // to 300 and get them.
    const std::string exact(300, 'x');
    const std::string over(301, 'y');
    // "ä" is two bytes; byte 300 falls inside it.
    const std::string split = std::string(299, 'z') + "ä" + "rest";
    // Three entries in one call also show that each is cut on its own. In the third, the two-byte
    // character occupies bytes 300 and 301, so the cut moves back to 299 rather than leaving half
    // a character, which would be invalid UTF-8.
    const auto block = format_tool_hint_block(
        "Read", {entry("A", "a", exact), entry("B", "b", over), entry("C", "c", split)});
    EXPECT_EQ(block, "<knowledge-hints>\nRelevante Informationen für Read:\n"
                     "\n**A** (a)\n" + exact + "\n"
                     "\n**B** (b)\n" + std::string(300, 'y') + "...\n"
                     "\n**C** (c)\n" + std::string(299, 'z') + "...\n"
                     "</knowledge-hints>");
}

TEST(ErrorPatternTexts, TitleBodyTags) {
    // The tool name is lower-cased, umlauts included, so ASCII-only lowering would fail the second
    // case. The hash goes in as it is, at the end.
    EXPECT_EQ(error_pattern_tags("h1", "WebFetch"), "auto-pattern,fehler,webfetch,h1");
    EXPECT_EQ(error_pattern_tags("h1", "ÄÖÜ"), "auto-pattern,fehler,äöü,h1");
    EXPECT_EQ(error_pattern_title("kaputt", "Bash"), "Auto-Pattern: kaputt Fehler in Bash");

    // The line break in the message survives inside the fence, and the count appears twice, in the
    // frequency line and in the closing note.
    EXPECT_EQ(error_pattern_body("abc", "line 1\nline 2", "Bash", 3),
              "## Automatisch erkanntes Fehler-Pattern\n"
              "\n"
              "**Tool:** Bash\n"
              "**Häufigkeit:** 3x aufgetreten\n"
              "**Fehlermeldung:**\n"
              "```\n"
              "line 1\n"
              "line 2\n"
              "```\n"
              "\n"
              "**Hash:** `abc`\n"
              "\n"
              "> Dieses Pattern wurde automatisch erstellt nachdem der Fehler 3x aufgetreten ist.\n"
              "> Bitte Lösung/Workaround ergänzen.");

    // The title takes 60 bytes of the message and marks the cut with nothing, unlike the hint
    // block with its dots. The body has its own, larger limit, so the same 61 bytes appear there
    // complete.
    const std::string m61 = std::string(60, 'a') + "b";
    EXPECT_EQ(error_pattern_title(m61, "T"), "Auto-Pattern: " + std::string(60, 'a') + " Fehler in T");
    EXPECT_NE(error_pattern_body("h", m61, "T", 1).find("```\n" + m61 + "\n```"), std::string::npos);

    // 600 bytes are cut to the first 500. The fence right after the last c shows that no d and no
    // dots follow.
    const std::string m600 = std::string(500, 'c') + std::string(100, 'd');
    EXPECT_NE(error_pattern_body("h", m600, "T", 1).find("```\n" + std::string(500, 'c') + "\n```"),
              std::string::npos);

    // A three-byte character across byte 60 and across byte 500 is left out whole.
    const std::string euro60 = std::string(59, 'e') + "€" + "x";
    EXPECT_EQ(error_pattern_title(euro60, "T"), "Auto-Pattern: " + std::string(59, 'e') + " Fehler in T");
    // 498 bytes plus the three of the euro sign make 501, one more than fits, so the body ends at
    // 498. The title case above is alike: 59 + 3 = 62 is over 60, which leaves 59.
    const std::string euro500 = std::string(498, 'f') + "€" + "x";
    EXPECT_NE(error_pattern_body("h", euro500, "T", 1).find("```\n" + std::string(498, 'f') + "\n```"),
              std::string::npos);
}

// The escape character is the exclamation mark, which must itself be doubled. That has to happen
// before or together with the other two: escaping % first and ! afterwards would turn % into !!%.
// Backslashes pass through unchanged, so the LIKE that uses this text must name ! as its escape,
// because MySQL's default is the backslash.
TEST(ErrorPatternTexts, LikeEscaping) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"abc123", "abc123"},
                                           {"a%b_c", "a!%b!_c"},
                                           {"x!y", "x!!y"},
                                           {"%_!", "!%!_!!"},
                                           {"back\\slash", "back\\slash"},
                                           {"", ""}})
        EXPECT_EQ(escape_like(c.in), c.out) << c.in;
}

TEST(KnowledgeConfig, EnvironmentAndDefaults) {
    // The environment belongs to the whole process, so the four variables are saved, changed and
    // put back. The checks in between are EXPECT and not ASSERT, so a failed one does not leave
    // the function before the restoring loop.
    const char* names[] = {"CLAUDE_MYSQL_HOST", "CLAUDE_MYSQL_USER", "CLAUDE_MYSQL_PASS", "CLAUDE_MYSQL_DB"};
    std::vector<std::optional<std::string>> saved;
    for (auto* n : names) {
        const char* v = std::getenv(n);
        // The optional keeps unset apart from set but empty. Restoring an unset variable as an
        // empty one would change the configuration, since an empty user is used as it is.
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        unsetenv(n);
    }

    auto c = read_knowledge_config();
    EXPECT_EQ(c.host, "127.0.0.1");
    EXPECT_EQ(c.user, "claude");
    EXPECT_EQ(c.password, "");
    EXPECT_EQ(c.database, "claude");
    EXPECT_EQ(c.port, 3306u);

    setenv("CLAUDE_MYSQL_HOST", "db.example", 1);
    setenv("CLAUDE_MYSQL_USER", "", 1);          // set but empty is used as is
    // Characters with a meaning in a URL must come back unchanged: the password is neither split
    // at @ or : nor decoded at %.
    setenv("CLAUDE_MYSQL_PASS", "p@ss:w/#%", 1);
    setenv("CLAUDE_MYSQL_DB", "wiss\xff", 1);     // not UTF-8: counts as unset
    c = read_knowledge_config();
    EXPECT_EQ(c.host, "db.example");
    EXPECT_EQ(c.user, "");
    EXPECT_EQ(c.password, "p@ss:w/#%");
    EXPECT_EQ(c.database, "claude");

    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i])
            setenv(names[i], saved[i]->c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

TEST(ReadKnowledgeEntry, TypedColumns) {
    // The names are shared by the rows built below and by the short row at the end. Columns are
    // reported by name in the errors, so the order here must agree with the order of the values.
    auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{
        "id", "category", "title", "content", "tags", "priority", "status", "related_ids", "source", "created_at",
        "updated_at", "relevance"});
    const DateTime created{2024, 2, 29, 23, 5, 9};
    const DateTime updated{2025, 1, 1, 0, 0, 0};
    // Builds a fresh valid row for each call and lets the caller alter it before it is moved into
    // the Row. A case thus differs from the good row in one column, and no change carries over to
    // the next.
    auto row = [&](auto change) {
        std::vector<Value> v = {std::int64_t{7},  std::string("c"), std::string("t"), std::string("body"),
                                Value(),          std::int64_t{-3}, std::string("active"), std::string("1,2"),
                                Value(),          created,          updated};
        change(v);
        return Row(names, std::move(v));
    };

    auto ok = read_knowledge_entry(row([](auto&) {}));
    ASSERT_TRUE(ok.ok()) << ok.error();
    // NULL in tags and source becomes null, and the date parts are padded to two digits: 5 and 9
    // give 05:09.
    EXPECT_EQ(ok->to_json().dump(),
              R"({"id":7,"category":"c","title":"t","content":"body","tags":null,"priority":-3,"status":"active",)"
              R"("related_ids":"1,2","source":null,"created_at":"2024-02-29 23:05:09","updated_at":"2025-01-01 00:00:00"})");

    // The column is an index into the row's values, so 5 is the priority and 10 the time of the
    // update.
    struct Bad {
        std::size_t column;
        Value value;
        std::string error;
    };
    // The numbers lie outside their types: 1 << 40 does not fit 32 bits, and 1 << 63 is one more
    // than the largest signed 64-bit value. A date of zeros is refused, and so is a well-formed
    // timestamp held as a string, so the reader itself does not parse text into dates.
    const std::vector<Bad> bad = {
        {2, Value(), "Spalte `title` ist NULL"},
        {5, std::int64_t{1} << 40, "Spalte `priority` lässt sich nicht als i32 lesen"},
        {0, std::uint64_t{1} << 63, "Spalte `id` lässt sich nicht als i64 lesen"},
        {9, DateTime{0, 0, 0, 0, 0, 0}, "Spalte `created_at` lässt sich nicht als Datum und Uhrzeit lesen"},
        {10, std::string("2024-01-01 00:00:00"), "Spalte `updated_at` lässt sich nicht als Datum und Uhrzeit lesen"},
    };
    for (const auto& b : bad) {
        auto r = read_knowledge_entry(row([&](auto& v) { v[b.column] = b.value; }));
        ASSERT_FALSE(r.ok()) << b.error;
        EXPECT_EQ(r.error(), b.error);
    }
    // A row with just an id must be reported as an error, not read past its end.
    EXPECT_FALSE(read_knowledge_entry(Row(names, {std::int64_t{1}})).ok());
}

// The messages are compared in full, as the caller receives them: command and argument come first,
// then the reason. No server is needed, because a refusal happens before the command runs.
TEST(KnowledgeCommands, RefusedBeforeRunning) {
    KnowledgePage page;
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    const Json entry = {{"category", "c"}, {"title", "t"}, {"content", "x"}};
    // Copies the valid entry and replaces one field, so that field alone can be the reason for the
    // refusal.
    auto with = [&](const char* key, Json v) {
        Json e = entry;
        e[key] = std::move(v);
        return Json{{"entry", e}};
    };
    // The cases fall into groups: a missing key, a wrong type, a number out of range, and for the
    // array form too few or too many elements. 2147483648 is the first value beyond a 32-bit
    // integer. Null is refused for the title because that field is required; in tags or priority
    // it would count as absent.
    const std::vector<Case> cases = {
        {"search_knowledge", Json::object(),
         "invalid args `query` for command `search_knowledge`: command search_knowledge missing required key query"},
        {"search_knowledge", {{"query", "x"}, {"limit", -1}},
         "invalid args `limit` for command `search_knowledge`: invalid value: integer `-1`, expected u64"},
        {"search_knowledge", {{"query", "x"}, {"category", 3}},
         "invalid args `category` for command `search_knowledge`: invalid type: integer `3`, expected a string"},
        {"get_knowledge", {{"id", 1.5}},
         "invalid args `id` for command `get_knowledge`: invalid type: floating point `1.5`, expected i64"},
        {"get_recent_knowledge", {{"limit", 2.5}},
         "invalid args `limit` for command `get_recent_knowledge`: invalid type: floating point `2.5`, expected u64"},
        {"save_knowledge", {{"entry", {{"category", "c"}, {"content", "x"}}}},
         "invalid args `entry` for command `save_knowledge`: missing field `title`"},
        {"save_knowledge", with("priority", 2.5),
         "invalid args `entry` for command `save_knowledge`: invalid type: floating point `2.5`, expected i32"},
        {"save_knowledge", with("priority", 3000000000LL),
         "invalid args `entry` for command `save_knowledge`: invalid value: integer `3000000000`, expected i32"},
        {"save_knowledge", with("tags", Json::array()),
         "invalid args `entry` for command `save_knowledge`: invalid type: sequence, expected a string"},
        {"save_knowledge", with("title", nullptr),
         "invalid args `entry` for command `save_knowledge`: invalid type: null, expected a string"},
        {"save_knowledge", {{"entry", "text"}},
         "invalid args `entry` for command `save_knowledge`: invalid type: string \"text\", expected struct NewKnowledge"},
        {"save_knowledge", {{"entry", {"c", "t"}}},
         "invalid args `entry` for command `save_knowledge`: invalid length 2, expected struct NewKnowledge with 6 elements"},
        {"save_knowledge", {{"entry", {"c", "t", "x", nullptr, 1, nullptr, 9}}},
         "invalid args `entry` for command `save_knowledge`: invalid length 7, expected fewer elements in array"},
        {"get_tool_hints", {{"command", "ls"}},
         "invalid args `tool` for command `get_tool_hints`: command get_tool_hints missing required key tool"},
        {"format_tool_hints", {{"tool", "Bash"}, {"context", false}},
         "invalid args `context` for command `format_tool_hints`: invalid type: boolean `false`, expected a string"},
        {"auto_save_error_pattern", {{"errorHash", "h"}, {"errorMessage", "m"}, {"tool", "Bash"}},
         "invalid args `occurrenceCount` for command `auto_save_error_pattern`: "
         "command auto_save_error_pattern missing required key occurrenceCount"},
        {"auto_save_error_pattern",
         {{"errorHash", "h"}, {"errorMessage", "m"}, {"tool", "Bash"}, {"occurrenceCount", 2147483648LL}},
         "invalid args `occurrenceCount` for command `auto_save_error_pattern`: "
         "invalid value: integer `2147483648`, expected i32"},
    };
    for (const auto& c : cases) {
        auto r = page.call(c.command, c.args);
        ASSERT_FALSE(r.ok()) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(NewKnowledgeRecord, ObjectAndArrayForms) {
    // Null for an optional field counts as absent, and an unknown key such as extra is ignored
    // instead of refused.
    auto obj = NewKnowledge::from_json(
        {{"category", "c"}, {"title", "t"}, {"content", "x"}, {"tags", nullptr}, {"priority", nullptr}, {"extra", 1}});
    ASSERT_TRUE(obj.ok()) << obj.error();
    EXPECT_FALSE(obj->tags);
    EXPECT_FALSE(obj->priority);

    // In the array form the position decides: tags is fourth, priority fifth, source sixth. An
    // unused place must still be filled with null, as the six elements are required.
    auto arr = NewKnowledge::from_json({"c", "t", "x", "a,b", 5, nullptr});
    ASSERT_TRUE(arr.ok()) << arr.error();
    EXPECT_EQ(arr->title, "t");
    EXPECT_EQ(arr->tags, "a,b");
    EXPECT_EQ(arr->priority, 5);
    EXPECT_FALSE(arr->source);
}

namespace {

// A TCP listener on a free loopback port that never answers; the port is
// closed again when the object goes.
struct SilentListener {
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0 in the zeroed address, which lets the kernel choose a free one. Fixed
        // ports could collide with something already running.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        // The chosen port is known only after bind, so the address is read back from the socket.
        // It comes in network byte order and is converted before it is stored.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { close(); }
    // Can be called more than once: after the first call the descriptor is -1 and nothing is
    // closed again, so the destructor may follow an explicit call.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd = -1;
    // Keeps its number after the socket is closed.
    unsigned port = 0;
};

// The password is a distinctive word, so a test can search an error text for it.
MysqlConfig loopback(unsigned port) { return MysqlConfig{"127.0.0.1", "nobody", "secret-word", "none", port}; }

}  // namespace

TEST(ConnectionPool, TakeWithinGivesUpOnASilentServer) {
    // The kernel completes the TCP handshake for a listening socket, so connecting succeeds. A
    // MySQL client then waits for the server's greeting, which never comes. Declared before the
    // pool, the listener also outlives it.
    SilentListener silent;
    ConnectionPool pool(loopback(silent.port));
    auto taken = pool.take_within(std::chrono::milliseconds(200));
    // An empty optional means the time ran out. A connection that failed within the time is
    // reported differently, as a present result holding an error, which the next test checks.
    EXPECT_FALSE(taken.has_value());
}

TEST(ConnectionPool, RefusedConnectionReportsTheClientText) {
    unsigned port;
    {
        // Borrows a free port number and gives it back at the end of the block, so the connection
        // below is refused at once.
        SilentListener probe;
        port = probe.port;
    }  // nothing listens there any more
    ConnectionPool pool(loopback(port));

    auto direct = pool.take();
    ASSERT_FALSE(direct.ok());
    EXPECT_NE(direct.error().find("127.0.0.1"), std::string::npos) << direct.error();
    EXPECT_EQ(direct.error().find("secret-word"), std::string::npos);

    // The 30 seconds are an upper bound, not a wait: the refusal arrives early and is passed on
    // with the same text that take gives without a limit.
    auto limited = pool.take_within(std::chrono::seconds(30));
    ASSERT_TRUE(limited.has_value());
    ASSERT_FALSE(limited->ok());
    EXPECT_EQ(limited->error(), direct.error());
}

// The exact text of the knowledge records as the page reads them.
TEST(KnowledgeRecordsJson, KeysOrderAndNulls) {
    // Filled by position, so the order of the members matters. Nearly each value is different,
    // which makes two swapped fields show up in the output.
    KnowledgeEntry full{1, "c", "t", "x", "a,b", 2, "active", "3", "quelle", "c0", "u0"};
    const struct {
        Json written;
        const char* expected;
    } cases[] = {
        {full.to_json(),
         R"({"id":1,"category":"c","title":"t","content":"x","tags":"a,b","priority":2,"status":"active",)"
         R"("related_ids":"3","source":"quelle","created_at":"c0","updated_at":"u0"})"},
        {KnowledgeSearchHit{full, 0.5}.to_json(),
         R"({"entry":{"id":1,"category":"c","title":"t","content":"x","tags":"a,b","priority":2,"status":"active",)"
         R"("related_ids":"3","source":"quelle","created_at":"c0","updated_at":"u0"},"relevance":0.5})"},
        {KnowledgeCategoryCount{"c", 4}.to_json(), R"({"name":"c","count":4})"},
    };
    // Compared as text, because comparing parsed JSON objects could miss a changed key order.
    for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.expected);
}
