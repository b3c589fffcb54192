// The knowledge base against a real MariaDB server. scripts/test provides one
// and names it in PALLWICK_TEST_MYSQL_*; without it these tests are skipped.
// They share the table `knowledge`, so each starts by emptying it and they
// run one at a time.
#include "knowledge/error_patterns.hpp"
#include "knowledge/knowledge.hpp"
#include "page.hpp"
#include "server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace pallwick;
using namespace pallwick::knowledge;

namespace {

// Meant for std::regex_match, which needs the whole string to fit, so a fractional second or a
// zone suffix after the seconds would fail the test.
const std::regex kDateTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

// Priority decides first and relevance only breaks ties: b has priority 3, a and c share 1, e has
// 0, which gives b, a, c, e. The archived row has priority 9 and would lead the list if the search
// did not leave it out.
TEST_F(KnowledgeServer, SearchOrdersByPriorityThenRelevance) {
    // The word stands four times in this entry, once in the title and three times in the content,
    // against once in c. At equal priority that puts a ahead of c.
    const auto a = add({.category = "infra", .title = "Docker Netzwerk", .content = "docker docker docker bridge", .priority = 1});
    const auto b = add({.title = "Kurzer Hinweis", .content = "docker einmal", .priority = 3});
    const auto c = add({.category = "infra", .title = "Container", .content = "docker nebenbei", .priority = 1});
    add({.category = "infra", .title = "Docker alt", .content = "docker docker", .priority = 9, .status = "archiviert"});
    // An empty category is a value of its own here. The search with category "" below must return
    // exactly this row, so the empty string must not be taken for "no filter".
    const auto e = add({.category = "", .title = "Ohne Kategorie", .content = "docker leer", .priority = 0});
    add_unrelated(6);

    const Json hits = ok("search_knowledge", {{"query", "docker"}});
    EXPECT_EQ(ids(hits), (Ids{b, a, c, e}));
    ASSERT_EQ(hits.size(), 4u);
    // Hits 1 and 2 are a and c, the pair with equal priority. The strict comparison shows that
    // their order comes from the score and not from the order of insertion.
    EXPECT_GT(hits[1]["relevance"].get<double>(), hits[2]["relevance"].get<double>());
    EXPECT_EQ(hits[0].size(), 2u);
    EXPECT_EQ(hits[0].begin().key(), "entry");
    EXPECT_EQ(hits[0]["entry"]["title"], "Kurzer Hinweis");

    // The limit cuts the sorted list, so 2 leaves b and a. A limit of 0 is taken literally and
    // gives an empty array, while null further down counts as not given and brings back the full
    // list of four.
    EXPECT_EQ(ids(ok("search_knowledge", {{"query", "docker"}, {"limit", 2}})), (Ids{b, a}));
    EXPECT_EQ(ok("search_knowledge", {{"query", "docker"}, {"limit", 0}}), Json::array());
    EXPECT_EQ(ids(ok("search_knowledge", {{"query", "docker"}, {"category", "infra"}})), (Ids{a, c}));
    EXPECT_EQ(ids(ok("search_knowledge", {{"query", "docker"}, {"category", ""}})), (Ids{e}));
    EXPECT_EQ(ids(ok("search_knowledge", {{"query", "docker"}, {"category", nullptr}, {"limit", nullptr}})),
              (Ids{b, a, c, e}));

    ::testing::internal::CaptureStdout();
    // No match is a success with an empty array, and the search is still logged with a count of 0.
    // The capture must be read before the next one starts, since GoogleTest allows one stdout
    // capture at a time.
    EXPECT_EQ(ok("search_knowledge", {{"query", "Zebrastreifen"}}), Json::array());
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("🔍 Wissensbasis-Suche 'Zebrastreifen': 0 Treffer"),
              std::string::npos);
}

TEST_F(KnowledgeServer, QueryTextIsOnlyEverAParameter) {
    add({.title = "Docker Netzwerk", .content = "docker bridge"});
    add_unrelated(3);
    // Two of the three texts contain the searchable word docker, and the last one holds a
    // backslash before the quote, which would upset quoting done by hand.
    for (const char* q : {"docker' OR '1'='1", "x'); DROP TABLE knowledge; --", "\\' docker"}) {
        // The category is hostile text as well. Taken literally it equals no stored category, so
        // the result must be empty even where the query could match the Docker entry. Spliced into
        // the statement, either text would change the condition or break the syntax.
        auto r = page.call("search_knowledge", {{"query", q}, {"category", "' OR ''='"}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, Json::array()) << q;
    }
    // One entry plus three unrelated ones make 4. The count shows that the table and its rows are
    // still there after the DROP TABLE text went through the search.
    EXPECT_EQ(ok("test_knowledge_connection"), "Verbunden! 4 Einträge in der Wissensbasis");
}

TEST_F(KnowledgeServer, GetKnowledgeIgnoresStatus) {
    const auto old = add({.category = "infra", .title = "Alt", .content = "vorbei", .tags = "a,b", .priority = 4,
                          .status = "archiviert", .updated_at = "2024-02-29 23:59:58"});
    // The two sides are compared as dumped text, so the order of the keys counts and not just
    // their values. The entry sets no created_at, so the expected one is what the fixture's add
    // fills in, and columns left without a value come back as null rather than as empty strings.
    EXPECT_EQ(ok("get_knowledge", {{"id", old}}).dump(),
              Json({{"id", old},
                    {"category", "infra"},
                    {"title", "Alt"},
                    {"content", "vorbei"},
                    {"tags", "a,b"},
                    {"priority", 4},
                    {"status", "archiviert"},
                    {"related_ids", nullptr},
                    {"source", nullptr},
                    {"created_at", "2023-05-06 07:08:09"},
                    {"updated_at", "2024-02-29 23:59:58"}})
                  .dump());
    // An id without a row is a successful call with the result null, not an error. The same holds
    // for a negative id, which passes the argument check because the id is a signed number.
    EXPECT_TRUE(ok("get_knowledge", {{"id", old + 100}}).is_null());
    EXPECT_TRUE(ok("get_knowledge", {{"id", -1}}).is_null());
}

// Higher priority comes first, then the later update. The entry with priority 5 leads although its
// update is the oldest of the named ones, and March comes before January at priority 2. The
// archived entry with priority 9 must not appear.
TEST_F(KnowledgeServer, RecentKnowledgeOrderLimitAndCategory) {
    const auto jan = add({.title = "Januar", .content = "x", .priority = 2, .updated_at = "2024-01-02 00:00:00"});
    const auto mar = add({.title = "März", .content = "x", .priority = 2, .updated_at = "2024-03-01 00:00:00"});
    const auto top = add({.title = "Wichtig", .content = "x", .priority = 5, .updated_at = "2023-01-01 00:00:00"});
    add({.title = "Archiv", .content = "x", .priority = 9, .status = "archiviert"});
    const auto note = add({.category = "notiz", .title = "Notiz", .content = "x", .priority = 1});
    add_unrelated(8);

    const Ids all = ids(ok("get_recent_knowledge"));
    // Twelve active entries exist, four named here and eight unrelated, so a result of ten proves
    // that the default cuts the list. The size is asserted first because the next line reads four
    // elements from the front.
    ASSERT_EQ(all.size(), 10u);  // default limit
    EXPECT_EQ(Ids(all.begin(), all.begin() + 4), (Ids{top, mar, jan, note}));
    EXPECT_EQ(ids(ok("get_recent_knowledge", {{"limit", 2}})), (Ids{top, mar}));
    EXPECT_EQ(ids(ok("get_recent_knowledge", {{"category", "notiz"}, {"limit", nullptr}})), (Ids{note}));
    EXPECT_EQ(ok("get_recent_knowledge", {{"category", "gibt-es-nicht"}}), Json::array());
}

TEST_F(KnowledgeServer, CategoriesCountActiveEntries) {
    // An empty table gives an empty array, not null. This has to run before the first insert, as
    // later calls in this test would no longer see that case.
    EXPECT_EQ(ok("get_knowledge_categories"), Json::array());
    for (int i = 0; i < 3; ++i) add({.category = "infra", .title = "i", .content = "x"});
    // Archived, so infra is expected with 3 and not 4. The three counts 3, 2 and 1 differ on
    // purpose of the comparison: the order by falling count is then unambiguous, with no ties to
    // settle.
    add({.category = "infra", .title = "alt", .content = "x", .status = "archiviert"});
    add({.category = "fehler", .title = "f", .content = "x"});
    add({.category = "fehler", .title = "f", .content = "x"});
    add({.category = "notiz", .title = "n", .content = "x"});
    EXPECT_EQ(ok("get_knowledge_categories").dump(),
              R"([{"name":"infra","count":3},{"name":"fehler","count":2},{"name":"notiz","count":1}])");
}

TEST_F(KnowledgeServer, SaveKnowledgeDefaultsAndRoundTrip) {
    ::testing::internal::CaptureStdout();
    const Json id = ok("save_knowledge", {{"entry", {{"category", "infra"}, {"title", "Neu"}, {"content", "Text"}}}});
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The command returns the bare id as a JSON integer, which is why it can be dumped into the
    // expected log line and passed on to get_knowledge unchanged.
    ASSERT_TRUE(id.is_number_integer());
    EXPECT_NE(out.find("💾 Wissen gespeichert: Neu (ID: " + id.dump() + ")"), std::string::npos) << out;

    const Json saved = ok("get_knowledge", {{"id", id}});
    // The entry named just its three required fields. Priority then becomes 2 and status active,
    // while the omitted tags and source are stored as NULL.
    EXPECT_EQ(saved["priority"], 2);
    EXPECT_EQ(saved["status"], "active");
    EXPECT_TRUE(saved["tags"].is_null());
    EXPECT_TRUE(saved["source"].is_null());
    EXPECT_TRUE(saved["related_ids"].is_null());
    EXPECT_TRUE(std::regex_match(saved["created_at"].get<std::string>(), kDateTime));
    // Both columns must be filled from the same moment at insertion. Two separate readings of the
    // clock could straddle a second and differ.
    EXPECT_EQ(saved["created_at"], saved["updated_at"]);

    // The counterpart to the omitted fields above: an empty string for tags or source is stored as
    // an empty string and not turned into NULL, whereas an explicit null for priority falls back
    // to the default of 2.
    const Json empty = ok("save_knowledge", {{"entry",
                                               {{"category", "infra"},
                                                {"title", "Leer"},
                                                {"content", "Text"},
                                                {"tags", ""},
                                                {"priority", nullptr},
                                                {"source", ""}}}});
    const Json e = ok("get_knowledge", {{"id", empty}});
    EXPECT_EQ(e["tags"], "");
    EXPECT_EQ(e["source"], "");
    EXPECT_EQ(e["priority"], 2);

    // Array form, a negative priority, and text that must arrive byte for byte.
    const std::string long_text = std::string(40000, 'a') + "ü€😀" + std::string(30000, 'z');
    // The array is read by position: category, title, content, tags, priority, source. The long
    // text has 40000 + 9 + 30000 = 70009 bytes, more than the 65535 a MySQL TEXT column can hold,
    // and its emoji takes four bytes, which needs utf8mb4 on both the column and the connection.
    const Json arr = ok("save_knowledge",
                        {{"entry", {"notiz", "Titel mit 'Quote' und \\ und %_", long_text, "x,y", -4, "seite"}}});
    const Json a = ok("get_knowledge", {{"id", arr}});
    EXPECT_EQ(a["title"], "Titel mit 'Quote' und \\ und %_");
    EXPECT_EQ(a["content"], long_text);
    EXPECT_EQ(a["priority"], -4);
    EXPECT_EQ(a["source"], "seite");
    // Ids grow with each insert, so the entry saved later has the larger one.
    EXPECT_GT(arr.get<std::int64_t>(), empty.get<std::int64_t>());
}

TEST_F(KnowledgeServer, TestConnectionCountsEveryRow) {
    EXPECT_EQ(ok("test_knowledge_connection"), "Verbunden! 0 Einträge in der Wissensbasis");
    add({.title = "a", .content = "x"});
    // The count takes in archived rows, unlike the search and the category counts, so two rows
    // give 2 here.
    add({.title = "b", .content = "x", .status = "archiviert"});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ok("test_knowledge_connection"), "Verbunden! 2 Einträge in der Wissensbasis");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("✅ Wissensbasis verbunden: 2 Einträge"),
              std::string::npos);
}

TEST_F(KnowledgeServer, UnreachableServerGivesTheClientText) {
    // The test server listens on 127.0.0.1 only; another loopback address
    // refuses at once.
    setenv("CLAUDE_MYSQL_HOST", "127.0.0.2", 1);
    // Kept so that the loop below can look for it in the error texts. The empty string stands for
    // an unset variable.
    const std::string password = std::getenv("CLAUDE_MYSQL_PASS") ? std::getenv("CLAUDE_MYSQL_PASS") : "";

    auto tested = page.call("test_knowledge_connection");
    ASSERT_FALSE(tested.ok());
    const std::string prefix = "Verbindungsfehler: ";
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix. Just the connection test puts this prefix before the client's message; the remaining
    // commands are expected to return the message bare.
    ASSERT_EQ(tested.error().rfind(prefix, 0), 0u) << tested.error();
    const std::string client_text = tested.error().substr(prefix.size());
    EXPECT_NE(client_text.find("127.0.0.2"), std::string::npos) << client_text;

    // The arguments are valid for each command. A missing or mistyped one would be refused before
    // a connection is tried, and the error would then not be the client's text.
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"search_knowledge", {{"query", "x"}}},
             {"get_knowledge", {{"id", 1}}},
             {"get_recent_knowledge", Json::object()},
             {"get_knowledge_categories", Json::object()},
             {"save_knowledge", {{"entry", {{"category", "c"}, {"title", "t"}, {"content", "x"}}}}},
             {"get_tool_hints", {{"tool", "Bash"}}},
             {"format_tool_hints", {{"tool", "Bash"}}},
             {"auto_save_error_pattern",
              {{"errorHash", "h"}, {"errorMessage", "m"}, {"tool", "Bash"}, {"occurrenceCount", 1}}}}) {
        auto r = page.call(command, args);
        ASSERT_FALSE(r.ok()) << command;
        EXPECT_EQ(r.error(), client_text) << command;
        // Finding an empty string succeeds at position 0, so without this guard the check would
        // fail whenever no password is set.
        if (!password.empty()) {
            EXPECT_EQ(r.error().find(password), std::string::npos);
        }
    }
}

// The first report of a hash creates an entry. A second report with the same hash must find that
// entry, append to it and return the same id.
TEST_F(KnowledgeServer, ErrorPatternCreatedThenExtended) {
    add_unrelated(2);
    const Json args = {{"errorHash", "e3b0c442"},
                       {"errorMessage", "npm ERR! missing script: build"},
                       {"tool", "Bash"},
                       {"occurrenceCount", 3}};
    ::testing::internal::CaptureStdout();
    const Json id = ok("auto_save_error_pattern", args);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("🆕 Neues Fehler-Pattern in KB gespeichert: #" + id.dump() + " (3x Bash)"), std::string::npos)
        << out;

    const Json created = ok("get_knowledge", {{"id", id}});
    // The expected body is built with the function under use, so this test checks storage and not
    // wording. The exact wording is pinned down in the tests that need no server.
    const std::string body = error_pattern_body("e3b0c442", "npm ERR! missing script: build", "Bash", 3);
    EXPECT_EQ(created["category"], "fehler");
    EXPECT_EQ(created["title"], "Auto-Pattern: npm ERR! missing script: build Fehler in Bash");
    EXPECT_EQ(created["content"], body);
    EXPECT_EQ(created["tags"], "auto-pattern,fehler,bash,e3b0c442");
    EXPECT_EQ(created["priority"], 2);
    EXPECT_EQ(created["status"], "active");
    EXPECT_EQ(created["source"], "auto-pattern");

    // Timestamps are read to the second, and both reports can fall within the same one. Moving the
    // update far into the past makes the second report's change visible without waiting.
    sql("UPDATE knowledge SET updated_at = '2020-01-01 00:00:00' WHERE id = ?", {id.get<std::int64_t>()});
    Json again = args;
    again["occurrenceCount"] = 4;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ok("auto_save_error_pattern", again), id);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("📝 Fehler-Pattern #" + id.dump() + " aktualisiert (4x)"), std::string::npos) << out;

    const Json extended = ok("get_knowledge", {{"id", id}});
    const std::string content = extended["content"];
    // The old body must stay untouched at the front, since text a person has added to an entry
    // would be lost by a rewrite. What follows it is matched in full by the pattern below, so
    // nothing else may be appended.
    ASSERT_EQ(content.rfind(body, 0), 0u);
    EXPECT_TRUE(std::regex_match(content.substr(body.size()),
                                 std::regex(R"(\n\n---\nWeiteres Auftreten: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \(4x gesamt\))")))
        << content.substr(body.size());
    EXPECT_NE(extended["updated_at"], "2020-01-01 00:00:00");
    EXPECT_EQ(extended["created_at"], created["created_at"]);
}

TEST_F(KnowledgeServer, ErrorPatternLookup) {
    // Message, tool and count stay the same in each call, so the hash alone decides the outcome.
    // The returned id tells whether an entry was found or a new one made.
    auto save = [&](const std::string& hash) {
        return ok("auto_save_error_pattern",
                  {{"errorHash", hash}, {"errorMessage", "kaputt"}, {"tool", "Bash"}, {"occurrenceCount", 2}})
            .get<std::int64_t>();
    };
    // Not found: archived, or not an error pattern.
    const auto archived = add({.category = "fehler", .title = "alt", .content = "x",
                               .tags = "auto-pattern,fehler,bash,dead01", .status = "archiviert"});
    const auto other = add({.category = "notiz", .title = "n", .content = "x", .tags = "beef02"});
    // The archived entry carries the same hash but must not be revived, so a new one is made.
    // Saving dead01 once more finds that new entry, which shows that the archived one does not get
    // in the way.
    const auto fresh = save("dead01");
    EXPECT_NE(fresh, archived);
    EXPECT_NE(save("beef02"), other);
    EXPECT_EQ(save("dead01"), fresh);

    // The hash is a substring of the tags.
    const auto longer = add({.category = "fehler", .title = "l", .content = "x",
                             .tags = "auto-pattern,fehler,bash,cafe0123456"});
    // cafe0123 is contained in the stored tag cafe0123456, and that is enough for a match. A
    // shortened hash therefore extends the longer one's entry instead of creating its own.
    EXPECT_EQ(save("cafe0123"), longer);

    // `%`, `_` and the escape character match only themselves.
    const auto plain = add({.category = "fehler", .title = "p", .content = "x",
                            .tags = "auto-pattern,fehler,bash,abc123"});
    std::vector<std::int64_t> own;
    // Unescaped, each of these would match the tag abc123 as a LIKE pattern: a%3 spans the middle,
    // abc_23 lets the underscore stand for 1, and in ab!c and c!1 the escape character would
    // vanish and leave abc and c1.
    for (const char* hash : {"a%3", "abc_23", "%c1%", "ab!c", "c!1"}) {
        const auto id = save(hash);
        EXPECT_NE(id, plain) << hash;
        EXPECT_EQ(save(hash), id) << hash;  // and finds its own entry again
        own.push_back(id);
    }
    // Duplicates collapse in the set, so equal sizes mean that the five hashes produced five
    // different entries and none was taken for another.
    EXPECT_EQ(std::set<std::int64_t>(own.begin(), own.end()).size(), own.size());
    EXPECT_EQ(save("abc123"), plain);
}

// At most three hints are returned. Four active entries mention docker: priority 5 comes first,
// then those with priority 2 from June, from January and from 2022, of which the last drops out.
// The archived one would otherwise lead with priority 9.
TEST_F(KnowledgeServer, ToolHintsByPriorityThenUpdate) {
    const auto volumes = add({.title = "Docker Volumes", .content = "docker volume prune", .priority = 2,
                              .updated_at = "2024-01-01 00:00:00"});
    const auto rights = add({.title = "Docker Rechte", .content = "docker group", .priority = 5,
                             .updated_at = "2023-01-01 00:00:00"});
    const auto logs = add({.title = "Docker Logs", .content = "docker logs -f", .priority = 2,
                           .updated_at = "2024-06-01 00:00:00"});
    add({.title = "Docker alt", .content = "docker", .priority = 2, .updated_at = "2022-01-01 00:00:00"});
    add({.title = "Docker Archiv", .content = "docker", .priority = 9, .status = "archiviert"});
    // With "php " in front, the content has 4 + 298 + 6 = 308 bytes. The cut at 300 falls among
    // the letters p, so 296 of them remain and the umlauts are gone.
    const std::string php_content = std::string(298, 'p') + "äöü";
    // A delete character is a control character too: escaped in the log.
    add({.category = "web", .title = "PHP \"Fehler\"\x7f", .content = "php " + php_content, .priority = 1});
    add_unrelated(6);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ids(ok("get_tool_hints", {{"tool", "Bash"}, {"command", "docker ps"}})), (Ids{rights, logs, volumes}));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(R"(💡 3 Wissens-Hints geladen für Tool 'Bash': ["Docker Rechte", "Docker Logs", "Docker Volumes"])"),
              std::string::npos)
        << out;

    ::testing::internal::CaptureStdout();
    // The block carries the title raw, with its quotes and the delete character, while the log
    // line checked below shows the same title escaped. Command and path reach the search as terms:
    // the .php ending is what finds this entry.
    EXPECT_EQ(ok("format_tool_hints", {{"tool", "Write"}, {"command", "/srv/index.php"}}),
              "<knowledge-hints>\n"
              "Relevante Informationen für Write:\n"
              "\n"
              "**PHP \"Fehler\"\x7f** (web)\n"
              "php " + std::string(296, 'p') + "...\n"
              "</knowledge-hints>");
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(R"(💡 1 Wissens-Hints geladen für Tool 'Write': ["PHP \"Fehler\"\u{7f}"])"), std::string::npos) << out;

    ::testing::internal::CaptureStdout();
    // For Grep the command adds no term, so docker is not searched and nothing is found. Both
    // commands stay silent in that case, and the single capture covers the two of them.
    EXPECT_EQ(ok("get_tool_hints", {{"tool", "Grep"}, {"command", "docker"}}), Json::array());
    EXPECT_EQ(ok("format_tool_hints", {{"tool", "Grep"}}), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("💡"), std::string::npos);
}

// Our descriptors of TCP sockets whose peer port is 3306 (the knowledge
// server), found through /proc; each with its close-on-exec flag.
std::vector<std::pair<int, bool>> server_sockets() {
    // The link between the two halves of this function: the kernel's TCP tables name a socket by
    // its inode, and so does the link target of a descriptor.
    std::set<std::string> inodes;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            // The columns are separated by blanks, and the inode is the tenth. The nine before it
            // must be read in order to reach it, though just the remote address is used.
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // Ports are written in hexadecimal: 0CEA is 12*256 + 14*16 + 10 = 3306. The length
            // test keeps substr from starting before the text when a line is short or empty.
            if (remote.size() > 5 && remote.substr(remote.size() - 5) == ":0CEA") inodes.insert(inode);
        }
    }
    std::vector<std::pair<int, bool>> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be gone between listing and reading its link. With the error code that
        // entry is skipped instead of throwing.
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || target.rfind("socket:[", 0) != 0) continue;
        // A target reads like socket:[12345]. The prefix has 8 characters and the bracket 1, so of
        // 14 characters the 5 from position 8 on are the inode.
        if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
        const int fd = std::stoi(entry.path().filename().string());
        out.emplace_back(fd, (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return out;
}

TEST_F(KnowledgeServer, NoStartedProgramInheritsTheServerConnection) {
    auto pool = create_knowledge_pool();
    auto conn = pool.take();
    // The connection has to be held while the descriptors are listed, since the test looks at an
    // open socket of this process.
    ASSERT_TRUE(conn.ok()) << conn.error();
    const auto sockets = server_sockets();
    // Without this, an empty list would let the loop below pass without having checked anything.
    ASSERT_FALSE(sockets.empty());
    for (const auto& [fd, cloexec] : sockets) EXPECT_TRUE(cloexec) << "fd " << fd;
    conn->release();
    pool.shutdown();
}

// A plain query returns its values as text, a prepared statement in binary form with types. The
// same row, with a negative priority, an umlaut and a date, must give equal entries both ways.
TEST_F(KnowledgeServer, BothProtocolsReadRowsAlike) {
    add({.category = "infra", .title = "Zeile", .content = "ü", .tags = "t", .priority = -7,
         .updated_at = "2024-12-31 23:59:59"});
    // The constant 1.5 follows the eleven entry columns, which puts it at index 11. MySQL treats
    // such a literal as DECIMAL, so reading it as a double is tested too, and 1.5 is exact in
    // binary, which allows the comparison with ==.
    const std::string select = "SELECT " + std::string(kEntryColumns) + ", 1.5 as relevance FROM knowledge";
    auto pool = create_knowledge_pool();
    auto conn = pool.take();
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto text = (*conn)->query(select);
    auto binary = (*conn)->execute(select, {});
    ASSERT_TRUE(text.ok()) << text.error();
    ASSERT_TRUE(binary.ok()) << binary.error();
    // Checked before front() is called, which is undefined on an empty result.
    ASSERT_EQ(text->size(), 1u);
    ASSERT_EQ(binary->size(), 1u);
    auto a = read_knowledge_entry(text->front());
    auto b = read_knowledge_entry(binary->front());
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(a->to_json(), b->to_json());
    EXPECT_EQ(a->updated_at, "2024-12-31 23:59:59");
    EXPECT_EQ(*text->front().f64(11), 1.5);
    EXPECT_EQ(*binary->front().f64(11), 1.5);
    conn->release();
    pool.shutdown();
}

}  // namespace
