// The knowledge hints without a knowledge server: keywords and projects of a
// message, the session-hint query, the hint block, the hint cache, and how
// the hint paths behave when the server is silent or not there at all.
#include "knowledge/hints.hpp"
#include "knowledge/kb_cache.hpp"
#include "knowledge/kb_session.hpp"
#include "knowledge/keywords.hpp"
#include "knowledge/message_hints.hpp"
#include "knowledge/session_hints.hpp"
#include "loopback.hpp"
#include "page.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>

using namespace pallwick;
using namespace pallwick::knowledge;
using Words = std::vector<std::string>;
using pallwick::testing::Loopback3306;

namespace {

// Steps on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Fixture for the tests that need a failing connection. `refusing` is built before `SetUp` runs,
// so its address is known when the environment is set.
class ServerlessHints : public ::testing::Test {
protected:
    // The hints are pointed at an address of this test's own that refuses
    // every connection.
    void SetUp() override {
        // A fatal failure in `SetUp` keeps the test body from running, so no test goes on without
        // a usable address.
        ASSERT_TRUE(refusing.usable());
        setenv("CLAUDE_MYSQL_HOST", refusing.address().c_str(), 1);
        setenv("CLAUDE_MYSQL_USER", "nobody", 1);
        setenv("CLAUDE_MYSQL_PASS", "secret-word", 1);
        setenv("CLAUDE_MYSQL_DB", "none", 1);
        // The session is shared by the whole process; without this, counter, project and keywords
        // of the previous test would decide whether a message asks the server.
        reset_session_topic();
    }
    Loopback3306 refusing{Loopback3306::Kind::Refusing};
};

// A clock the test moves by hand.
struct ManualClock {
    KbCache::Clock::time_point now{std::chrono::hours(1)};
    KbCache::Now fn() {
        // Captures `this`, so the clock must outlive the cache that holds this function.
        return [this] { return now; };
    }
};

}  // namespace

TEST(DetectProject, TableAndProjectFolder) {
    using O = std::optional<std::string>;
    // The folder name runs from the first "projekte/" to the next slash and is lower-cased, with
    // spaces turned into hyphens: "Mein Shop" gives "mein-shop". Two letters are too few, three
    // are enough, and without a closing slash there is no project. In "projekte/ab
    // projekte/langer-name/" the next slash follows the second "projekte", hence "ab-projekte".
    const std::vector<std::pair<std::string, O>> cases = {
        {"", std::nullopt},
        {"ich möchte die nixos konfiguration anpassen", "nixos"},
        {"docker und dolibarr", "dolibarr"},
        // Row 1 is tried before "dolibarr".
        {"Svelte-Komponente im Dolibarr-Modul", "pallwick"},
        {"Das Fenster von WebKitGTK flackert", "pallwick"},
        {"Die Bridge hängt", "pallwick"},
        {"Custom Module anlegen", "dolibarr"},
        {"tarnweld.de ist langsam", "dolibarr"},
        {"sudo nixos-rebuild switch", "nixos"},
        {"in configuration.nix", "nixos"},
        {"Home Assistant Automation", "homeassistant"},
        {"die .storage/ Dateien", "homeassistant"},
        // The slug is not one of its own keywords.
        {"homeassistant", std::nullopt},
        {"Ich arbeite an ~/Projekte/Mein Shop/src", "mein-shop"},
        {"/PROJEKTE/ÄRGER/x", "ärger"},
        {"projekte/a b/", "a-b"},
        {"projekte/ab/x", std::nullopt},
        {"projekte/abc", std::nullopt},
        {"projekte//abc/", std::nullopt},
        // Only the first "projekte/" counts.
        {"projekte/ab projekte/langer-name/", "ab-projekte"},
        // A table row wins over the folder.
        {"~/projekte/shop/ mit lovelace", "homeassistant"},
    };
    for (const auto& [text, project] : cases) EXPECT_EQ(detect_project(text), project) << text;
}

TEST(ExtractKeywords, ProjectTermsThenWords) {
    // Terms are searched as substrings, so "anpassen" and "Wasserstand" yield "sse" and "Kapitel"
    // yields "api". They come in a fixed order, not that of the text: "cmake baut cpp" gives "cpp"
    // first. Words follow, split at spaces and slashes but not at `-`, `_` or `.`. Pure numbers
    // are dropped, and so are words under three bytes: "ab" goes, while "öl" stays with its three.
    const std::vector<std::pair<std::string, Words>> cases = {
        {"", {}},
        {"ich möchte die nixos konfiguration anpassen", {"nixos", "sse", "konfiguration", "anpassen"}},
        {"docker und dolibarr", {"dolibarr", "docker"}},
        {"Wasserstand", {"sse", "wasserstand"}},
        {"Kapitel", {"api", "kapitel"}},
        {"MySQL-Dump", {"mysql", "mysql-dump"}},
        {"cmake baut cpp nicht", {"cpp", "cmake", "baut"}},
        {"claude-bridge", {"pallwick", "claude-bridge"}},
        {"Fehler in main.c.", {"fehler", "main.c."}},
        {"config_v2 foo/bar ...", {"config_v2", "foo", "bar", "..."}},
        {"123 2024 ²³⁴ Ⅻ x64 12a", {"x64", "12a"}},
        {"Öl", {"öl"}},
        {"ab, cd; efg", {"efg"}},
        // Full lower-case mapping: the last sigma becomes the final form
        // U+03C2, and "ẞ" becomes "ß".
        {"ΟΔΟΣ GROẞ", {"οδος", "groß"}},
        {"Bitte DANKE, das Feature einfach", {}},
        {"neu neu Neu", {"neu"}},
        {"eins zwei drei vier fünf sechs sieben acht neun zehn",
         {"eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht"}},
        // Eight entries from the project and terms: the first word still
        // comes in when it is new, and the loop stops after it either way.
        {"erstes pallwick mysql docker svelte cpp cmake nixos forgejo zweites",
         {"pallwick", "mysql", "docker", "svelte", "cpp", "cmake", "nixos", "forgejo", "erstes"}},
        {"pallwick mysql docker svelte cpp cmake nixos forgejo zweites",
         {"pallwick", "mysql", "docker", "svelte", "cpp", "cmake", "nixos", "forgejo"}},
        // Every term found is kept, beyond eight.
        {"mysql docker webkitgtk svelte cpp cmake nixos forgejo portainer claude-bridge wissensbasis knowledge "
         "webhook api cors jwt sse websocket",
         {"pallwick", "mysql", "docker", "webkitgtk", "svelte", "cpp", "cmake", "nixos", "forgejo", "portainer",
          "claude-bridge", "wissensbasis", "knowledge", "webhook", "api", "cors", "jwt", "sse", "websocket"}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(extract_keywords(text), words) << text;
    // Text that is not valid UTF-8 still gives words and no crash.
    EXPECT_EQ(extract_keywords("abc\xff\xfe" "def"), (Words{"abc", "def"}));
}

TEST(ExtractKeywords, CommandAnswersAnArray) {
    KnowledgePage page;
    auto r = page.call("extract_message_keywords", {{"message", "docker und dolibarr"}});
    ASSERT_TRUE(r.ok()) << r.error();
    // The order is part of the result: the project comes before the other term, although "docker"
    // stands first in the text.
    EXPECT_EQ(*r, Json({"dolibarr", "docker"}));
    r = page.call("extract_message_keywords", {{"message", ""}});
    ASSERT_TRUE(r.ok()) << r.error();
    // No keywords still give an array, an empty one, and not null.
    EXPECT_EQ(*r, Json::array());
    r = page.call("extract_message_keywords", {{"message", 5}});
    ASSERT_FALSE(r.ok());
    // `rfind` with position 0 tests only the beginning, so the detail after the colon stays open.
    // A number is refused and not turned into text.
    EXPECT_EQ(r.error().rfind("invalid args `message` for command `extract_message_keywords`: ", 0), 0u) << r.error();
}

TEST(SessionHintQuery, ExpansionsInFixedOrder) {
    using O = std::optional<std::string>;
    // A missing name gives just the fixed words, while an empty one is still joined and leaves a
    // leading space. Expansions ignore case and keep their own order: "CLAUDE Berichte für
    // Dolibarr" adds "dolibarr" first, although it comes last in the name. A word already in the
    // name is added again, as "dolibarr dolibarr" shows.
    const std::vector<std::pair<O, std::string>> cases = {
        {std::nullopt, "fehler workaround aktiv"},
        {"", " fehler workaround aktiv"},
        {"haushalt", "haushalt fehler workaround aktiv"},
        {"Dolibarr-Berichte", "Dolibarr-Berichte dolibarr bericht modul fehler workaround aktiv"},
        {"dolibarr", "dolibarr dolibarr fehler workaround aktiv"},
        {"CLAUDE Berichte für Dolibarr",
         "CLAUDE Berichte für Dolibarr dolibarr pallwick webkitgtk bericht modul fehler workaround aktiv"},
        {"Kunden", "Kunden fehler workaround aktiv"},
    };
    for (const auto& [name, query] : cases) EXPECT_EQ(session_hint_query(name), query) << name.value_or("<none>");
}

TEST(HintBlock, Layout) {
    // Without tags the entry ends after its content. The head line gives the number of rows passed
    // in.
    EXPECT_EQ(build_hint_block({{42, "fehler", "Build bricht ab", "Cache leeren.", std::nullopt}}),
              "<knowledge-hints>\n"
              "Relevante KB-Einträge (1 Treffer):\n"
              "\n"
              "**#42** [fehler] Build bricht ab\n"
              "Cache leeren.\n"
              "</knowledge-hints>");
    // Empty tags are left out just like missing ones, but empty content keeps its line. A blank
    // line separates two entries; none stands before the closing tag.
    EXPECT_EQ(build_hint_block({{1, "a", "Eins", "", "x,y"}, {2, "b", "Zwei", "Text", ""}, {3, "c", "Drei", "T", "z"}}),
              "<knowledge-hints>\n"
              "Relevante KB-Einträge (3 Treffer):\n"
              "\n"
              "**#1** [a] Eins\n"
              "\n"
              "Tags: x,y\n"
              "\n"
              "**#2** [b] Zwei\n"
              "Text\n"
              "\n"
              "**#3** [c] Drei\n"
              "T\n"
              "Tags: z\n"
              "</knowledge-hints>");
}

TEST(MessageHintQuery, TopicKeywordsOrMessage) {
    const Words four = {"a1", "b2", "c3", "d4"};
    const Words nine = {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9"};
    // The "ü" takes bytes 100 and 101, so a cut at 100 bytes would split it.
    const std::string umlaut_at_100 = std::string(99, '!') + "ü" + std::string(10, '!');
    struct Case {
        Words topic, keywords;
        std::string message, query;
    };
    // The topic is used only from four keywords on, and then wins over the message's own: nine
    // give their last six, w4 to w9, and "k1" is ignored. With three or fewer the message's
    // keywords are used, and if it has none, its first 100 bytes. A cut never splits a character,
    // so the case with "ü" at the limit ends after 99.
    const std::vector<Case> cases = {
        {{"a1", "b2", "c3"}, {}, "Nachricht ohne Wörter", "Nachricht ohne Wörter"},
        {{"a1", "b2", "c3"}, {"k1", "k2"}, "egal", "k1 k2"},
        {four, {}, "egal", "a1 b2 c3 d4"},
        {nine, {"k1"}, "egal", "w4 w5 w6 w7 w8 w9"},
        {{}, {}, std::string(150, 'x'), std::string(100, 'x')},
        {{}, {}, umlaut_at_100, std::string(99, '!')},
        {{}, {}, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(message_hint_query(c.topic, c.keywords, c.message), c.query) << c.message;
}

TEST(KbCache, LifetimeIsSixtySecondsFromStoring) {
    ManualClock clock;
    KbCache cache(clock.fn());
    // A missing entry gives `nullopt`, which callers must tell apart from a stored empty string.
    EXPECT_EQ(cache.find_fresh("q:5"), std::nullopt);
    cache.insert("q:5", "Block");
    cache.insert("leer:5", "");
    EXPECT_EQ(cache.find_fresh("leer:5"), "");  // an empty answer is an answer

    // 59.999 seconds, the last millisecond in which the entry is fresh; one more makes it exactly
    // 60 and expired.
    clock.now += std::chrono::seconds(59) + std::chrono::milliseconds(999);
    EXPECT_EQ(cache.find_fresh("q:5"), "Block");  // reading does not renew
    clock.now += std::chrono::milliseconds(1);
    EXPECT_EQ(cache.find_fresh("q:5"), std::nullopt);
    EXPECT_EQ(cache.size(), 2u);  // expired entries stay until replaced

    // Storing under an expired key replaces the entry and restarts its lifetime, so the size stays
    // at 2.
    cache.insert("q:5", "Neu");
    EXPECT_EQ(cache.find_fresh("q:5"), "Neu");
    EXPECT_EQ(cache.size(), 2u);

    // A clock that went backwards counts as no time passed.
    clock.now -= std::chrono::minutes(5);
    EXPECT_EQ(cache.find_fresh("q:5"), "Neu");
}

TEST(KbCache, OldestGoesAtCapacity) {
    ManualClock clock;
    KbCache cache(clock.fn());
    // Fills the cache to its capacity of 100. The 10 ms steps give each entry an age of its own,
    // so the oldest is unambiguous, and the whole second they add up to is far below the lifetime:
    // a missing key was evicted, not expired.
    for (int i = 0; i < 100; ++i) {
        cache.insert("k" + std::to_string(i), "t");
        clock.now += std::chrono::milliseconds(10);
    }
    cache.insert("k101", "t");
    // Only `k0` made way for the new key, so the size is unchanged.
    EXPECT_EQ(cache.size(), 100u);
    EXPECT_EQ(cache.find_fresh("k0"), std::nullopt);
    EXPECT_EQ(cache.find_fresh("k1"), "t");

    // Full again: a key already held still makes room first.
    clock.now += std::chrono::milliseconds(10);
    // The cache holds 100, so `k1`, now the oldest, is removed before the key is looked at. `k50`
    // is then only overwritten, which leaves 99.
    cache.insert("k50", "neu");
    EXPECT_EQ(cache.size(), 99u);
    EXPECT_EQ(cache.find_fresh("k1"), std::nullopt);
    EXPECT_EQ(cache.find_fresh("k50"), "neu");
}

TEST(KbCache, InvalidateEmptiesAndCounts) {
    ManualClock clock;
    SharedKbCache shared(clock.fn());
    for (int i = 0; i < 100; ++i) shared.cache.insert("k" + std::to_string(i), "t");
    ::testing::internal::CaptureStdout();
    // The result is the number of entries held before emptying, and the log line repeats it.
    EXPECT_EQ(invalidate_kb_cache(shared), 100u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "🗑️ KB-Cache invalidiert (100 Eintraege geloescht)\n");
    EXPECT_EQ(shared.cache.find_fresh("k5"), std::nullopt);
    EXPECT_EQ(invalidate_kb_cache(shared), 0u);

    KnowledgePage page;
    // The command works on a cache of its own that earlier tests may have filled. This first call
    // empties it, so only the second has a known count, 0.
    ASSERT_TRUE(page.call("invalidate_kb_cache").ok());
    auto r = page.call("invalidate_kb_cache");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "0 Cache-Eintraege geloescht");
}

TEST_F(ServerlessHints, SessionHintsFromTheCacheWithoutTheServer) {
    ManualClock clock;
    SharedKbCache cache(clock.fn());
    // 58 bytes of name, then a character whose bytes are the 60th to 62nd
    // of the query.
    const std::string name = std::string(58, 'n') + " €";
    // The name matches no expansion, so only the fixed words follow it.
    const std::string query = name + " fehler workaround aktiv";
    // Stored under the key `load_session_hints` builds, query plus ":5". The server refuses
    // connections, so this text can only come from the cache.
    cache.cache.insert(query + ":5", "gemerkt");

    ::testing::internal::CaptureStdout();
    auto r = load_session_hints(name, cache);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "gemerkt");
    // A cut at 60 bytes would keep one byte of the "€", so the first line ends at 59, after the
    // space. The second line cuts at 40, inside the run of `n`.
    EXPECT_EQ(out, "📋 Proaktive KB-Abfrage: '" + std::string(58, 'n') + " '\n"
                   "⚡ KB-Cache HIT für '" + std::string(40, 'n') + "'\n");

    // Expired: the server is asked, refuses, and nothing changes.
    clock.now += KbCache::kTtl;
    ::testing::internal::CaptureStdout();
    r = load_session_hints(name, cache);
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    // A refused connection is a log line and an empty text, not an error.
    EXPECT_EQ(*r, "");
    EXPECT_NE(out.find("⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: "), std::string::npos) << out;
    EXPECT_EQ(out.find("secret-word"), std::string::npos);
    EXPECT_EQ(out.find("HIT"), std::string::npos);
    // Turning the clock back makes the old entry fresh again, which shows that the failed attempt
    // neither removed it nor put an empty answer in its place.
    clock.now -= KbCache::kTtl;
    EXPECT_EQ(cache.cache.find_fresh(query + ":5"), "gemerkt");
}

TEST_F(ServerlessHints, UnreachableServerLeavesTheMessagePathWhole) {
    std::vector<std::string> outs;
    // "noch was" has no term of its own but still counts as a message, so the fourth one is due.
    for (const char* message : {"docker startet nicht", "docker logs", "noch was", "docker wieder"}) {
        ::testing::internal::CaptureStdout();
        auto r = load_message_hints(message, 5);
        outs.push_back(::testing::internal::GetCapturedStdout());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, "");
    }
    // Only the 1st and the 4th message ask; the 2nd and 3rd print nothing.
    EXPECT_EQ(count_of(outs[0], "⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: "), 1u) << outs[0];
    EXPECT_EQ(outs[1], "");
    EXPECT_EQ(outs[2], "");
    EXPECT_EQ(count_of(outs[3], "⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: "), 1u) << outs[3];
    // The session is kept up without a server: all four messages are counted and their keywords
    // stored, while the shown list stays empty.
    EXPECT_EQ(kb_session_status(), "Keywords: 4 | Shown: 0 | Messages: 4 | Project: none");

    // A counter that wraps to 0 asks as well.
    KbSessionLock()->message_counter = std::numeric_limits<std::uint32_t>::max();
    ::testing::internal::CaptureStdout();
    // The unsigned counter goes from its maximum to 0, which the series 1, 4, 7 does not contain,
    // so this needs a case of its own.
    EXPECT_TRUE(load_message_hints("noch einmal", 5).ok());
    EXPECT_EQ(count_of(::testing::internal::GetCapturedStdout(), "DB-Verbindung fehlgeschlagen"), 1u);
    EXPECT_EQ(KbSessionLock()->message_counter, 0u);
}

TEST_F(ServerlessHints, ProjectChangeRestartsTheCycle) {
    // Sends one message and returns what it printed. These tests tell a fetch by the connection
    // failure it logs, so an empty string means that the server was not asked.
    auto send = [](const char* message) {
        ::testing::internal::CaptureStdout();
        auto r = load_message_hints(message, 5);
        EXPECT_TRUE(r.ok()) << r.error();
        return ::testing::internal::GetCapturedStdout();
    };
    std::string out = send("nixos paket fehlt");
    EXPECT_NE(out.find("🔀 Projekt-Wechsel erkannt: None → nixos — Reset Hints\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DB-Verbindung fehlgeschlagen"), std::string::npos);
    // No entry can be shown without a server, so two ids are planted to see when the list is kept
    // and when it is emptied.
    KbSessionLock()->shown_ids = {7, 8};

    EXPECT_EQ(send("und weiter"), "");  // no project: the stored one stays
    EXPECT_EQ(send("nixos nochmal"), "");  // same project: no change
    // Neither message emptied the planted ids or restarted the counter.
    EXPECT_EQ(kb_session_status(), "Keywords: 5 | Shown: 2 | Messages: 3 | Project: nixos");

    // A slug from the user's folder name, shown in debug notation next time.
    out = send("schau in projekte/mein \"shop\"/src");
    EXPECT_NE(out.find("🔀 Projekt-Wechsel erkannt: Some(\"nixos\") → mein-\"shop\" — Reset Hints\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("DB-Verbindung fehlgeschlagen"), std::string::npos);
    out = send("zurück zu nixos");
    // The old project is printed as an optional in debug notation, with its quotes escaped; the
    // new one is printed as it is.
    EXPECT_NE(out.find("🔀 Projekt-Wechsel erkannt: Some(\"mein-\\\"shop\\\"\") → nixos — Reset Hints\n"),
              std::string::npos) << out;
    // The topic keywords survive a project change.
    const KbSession s = *KbSessionLock();
    // The slug comes before the words of its message, and quotes and slashes split the path into
    // words. "nixos" keeps its first place although the last message names it again.
    EXPECT_EQ(s.topic_keywords, (Words{"nixos", "paket", "fehlt", "weiter", "nochmal", "mein-\"shop\"", "schau",
                                       "projekte", "shop", "src", "zurück"}));
    EXPECT_TRUE(s.shown_ids.empty());
    // The last change set the counter back before its message was counted, so it reads 1 and not
    // 6.
    EXPECT_EQ(s.message_counter, 1u);
}

TEST_F(ServerlessHints, TopicKeepsTheNewestTwenty) {
    // The next two messages become 2 and 3.
    KbSessionLock()->message_counter = 1;  // no fetch due for the next two
    ASSERT_TRUE(load_message_hints("eins zwei drei vier fünf sechs sieben acht", 5).ok());
    ASSERT_TRUE(load_message_hints("neun zehn eins", 5).ok());
    const KbSession s = *KbSessionLock();
    // "eins" comes again in the second message but keeps its place at the front; a repeat does not
    // make a keyword newer.
    EXPECT_EQ(s.topic_keywords, (Words{"eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun",
                                       "zehn"}));
    // 20 held, 2 new ones push out the 2 oldest.
    {
        // The named object spans several statements, and the braces end it before
        // `load_message_hints` works on the same session.
        KbSessionLock l;
        l->topic_keywords.clear();
        for (int i = 0; i < 20; ++i) l->topic_keywords.push_back("t" + std::to_string(i));
    }
    ::testing::internal::CaptureStdout();
    // This is message 4, so a fetch is due and its connection failure is logged; the capture keeps
    // that out of the test output. "t5" adds nothing, so two new words make 22 and `t0` and `t1`
    // go.
    ASSERT_TRUE(load_message_hints("t5 neuwort anderes", 5).ok());
    ::testing::internal::GetCapturedStdout();
    const KbSession after = *KbSessionLock();
    ASSERT_EQ(after.topic_keywords.size(), 20u);
    EXPECT_EQ(after.topic_keywords.front(), "t2");
    EXPECT_EQ(after.topic_keywords[18], "neuwort");
    EXPECT_EQ(after.topic_keywords[19], "anderes");
}

TEST_F(ServerlessHints, SilentServerCostsAtMostTheWait) {
    Loopback3306 silent(Loopback3306::Kind::Silent);
    ASSERT_TRUE(silent.usable());
    // Replaces the refusing address set in `SetUp`; the other settings stay.
    setenv("CLAUDE_MYSQL_HOST", silent.address().c_str(), 1);

    // Each path waits for the silent server up to its 3 s, counted from the
    // call, never less; and gives up then, long before the client's own
    // connect time-out. The connection it waited on reached this server.
    using namespace std::chrono_literals;
    // Runs one hint path and checks both ends of the wait. A result before 3 s would mean that
    // something other than the limit ended it, and the upper bound leaves another 3 s for a slow
    // machine.
    auto timed = [&](auto call) {
        ::testing::internal::CaptureStdout();
        const auto start = std::chrono::steady_clock::now();
        auto r = call();
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_GE(took, 3s) << "gave up before the limit";
        EXPECT_LT(took, 3s + 3s) << "waited far past the limit";
        // Takes the connection the call left waiting. Each run needs one of its own, so the second
        // path cannot pass on the connection of the first.
        EXPECT_TRUE(silent.accept_one(0)) << "the wait was not spent on the server";
        return std::pair(std::move(r), out);
    };

    ManualClock clock;
    SharedKbCache cache(clock.fn());
    auto [session, out] = timed([&] { return load_session_hints("haushalt", cache); });
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(*session, "");
    EXPECT_EQ(out, "📋 Proaktive KB-Abfrage: 'haushalt fehler workaround aktiv'\n"
                   "⚠️ KB-Hints: DB-Timeout (3s)\n");
    EXPECT_EQ(cache.cache.size(), 0u);  // a time-out caches nothing

    // The reset in `SetUp` makes this message 1, so the server is asked.
    auto [message, message_out] = timed([] { return load_message_hints("docker startet nicht", 5); });
    ASSERT_TRUE(message.ok()) << message.error();
    EXPECT_EQ(*message, "");
    EXPECT_EQ(message_out, "⚠️ KB-Hints: DB-Timeout (3s)\n");
    // The message was counted and its keywords stored, although the wait for the server brought
    // nothing.
    EXPECT_EQ(kb_session_status(), "Keywords: 2 | Shown: 0 | Messages: 1 | Project: none");
}
