// Session hints and per-message hints against a real MariaDB server: what
// is asked, what is cached, how messages are paced and that no entry is
// shown twice.
#include "knowledge/hints.hpp"
#include "knowledge/kb_cache.hpp"
#include "knowledge/kb_session.hpp"
#include "knowledge/message_hints.hpp"
#include "knowledge/session_hints.hpp"
#include "server.hpp"

#include <gtest/gtest.h>

using namespace pallwick;
using namespace pallwick::knowledge;

namespace {

using Ids = std::vector<std::int64_t>;

// The function from `fn` reads `now` through a captured `this`, so a test moves time for a cache
// by changing `now`. The clock must therefore stay where it is and outlive each cache built on it.
struct ManualClock {
    KbCache::Clock::time_point now{std::chrono::hours(1)};
    KbCache::Now fn() {
        return [this] { return now; };
    }
};

// Fixture for the tests against the real server. The session behind `KbSessionLock` is shared by
// the whole process, so each test starts by resetting it, while `cache` is the fixture's own and
// starts empty.
class HintServer : public KnowledgeServer {
protected:
    void SetUp() override {
        KnowledgeServer::SetUp();
        // A skip raised in the base `SetUp` only returns from that function, so control still
        // comes back here and has to be stopped by hand.
        if (IsSkipped()) return;
        reset_session_topic();
    }

    // The hint row of a stored entry, as the hint block shows it.
    HintRow row_of(std::int64_t id) {
        // Reads the row straight from the table, cut to 300 characters, so the expected text does
        // not depend on the search under test.
        auto rows =
            sql("SELECT id, category, title, SUBSTRING(content, 1, 300), tags FROM knowledge WHERE id = ?", {id});
        // An `ASSERT_` macro cannot be used in a function that returns a value. The expectation
        // records the failure and the next line keeps `front()` away from an empty result.
        EXPECT_EQ(rows.size(), 1u);
        if (rows.empty()) return {};
        const Row& r = rows.front();
        // Tags may be NULL in the table, hence the optional read for the last column; the other
        // columns are dereferenced and must hold a value.
        return {*r.i64(0), *r.text(1), *r.text(2), *r.text(3), *r.opt_text(4)};
    }
    // Keeps the order of `ids`, so comparing with this block checks both which entries were chosen
    // and how they were ranked. The layout comes from `build_hint_block` itself and is not tested
    // here.
    std::string block_of(const Ids& ids) {
        std::vector<HintRow> rows;
        for (auto id : ids) rows.push_back(row_of(id));
        return build_hint_block(rows);
    }

    // One message through the hint step; its result and what it printed.
    std::pair<Result<std::string>, std::string> message(const std::string& text) {
        ::testing::internal::CaptureStdout();
        // The limit passed is 5, yet the tests below expect no more than three entries from one
        // message.
        auto r = load_message_hints(text, 5);
        return {std::move(r), ::testing::internal::GetCapturedStdout()};
    }

    // Returns a copy. The temporary lock object lives until the end of the return statement, so
    // the list is copied before it goes.
    static Ids shown() { return KbSessionLock()->shown_ids; }

    // Must be declared before `cache`: members are initialised in declaration order, and the
    // initialiser of `cache` calls `clock.fn()`.
    ManualClock clock;
    SharedKbCache cache{clock.fn()};
};

TEST_F(HintServer, SessionHintsAreCachedForAMinute) {
    // The entries are added out of rank order on purpose of the check: by falling priority they
    // are top 7, umlauts 4, mid 3, also 2 and low 1, which is the order expected below.
    const auto low = add({.category = "infra", .title = "Modul-Bericht leer", .content = "Workaround: Cache leeren",
                          .tags = "dolibarr,bericht", .priority = 1});
    // 7 characters of "fehler " and 300 of `x` already pass the 300-character preview, so " Ende"
    // must not show up in the block.
    const auto top = add({.category = "fehler", .title = "Dolibarr Export bricht ab",
                          .content = "fehler " + std::string(300, 'x') + " Ende", .priority = 7});
    std::string umlaut_text = "fehler ";
    for (int i = 0; i < 300; ++i) umlaut_text += "ä";
    const auto umlauts = add({.title = "Fehler im Bericht", .content = umlaut_text, .tags = "", .priority = 4});
    const auto mid =
        add({.title = "Workaround aktiv", .content = "Aktiv seit Mai", .tags = "workaround", .priority = 3});
    const auto also = add({.title = "Bericht Vorlage", .content = "bericht", .priority = 2});
    add({.title = "Bericht", .content = "bericht modul dolibarr", .priority = 0});  // sixth: over the limit
    add({.title = "Dolibarr alt", .content = "dolibarr fehler", .priority = 9, .status = "archiviert"});
    add_unrelated(8);

    // The query is the name, then "dolibarr bericht modul" drawn from it, then the three fixed
    // words. It is rebuilt here because both log lines and the cache key contain it.
    const std::string query = "Dolibarr-Berichte dolibarr bericht modul fehler workaround aktiv";
    const std::string expected = block_of({top, umlauts, mid, also, low});
    ::testing::internal::CaptureStdout();
    auto first = load_session_hints("Dolibarr-Berichte", cache);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, expected);
    // The first line cuts the query at 60 bytes, which ends in "workaround a"; the second cuts at
    // 40, which falls exactly after "modul". The size reported is that of the finished block in
    // bytes.
    EXPECT_EQ(out, "📋 Proaktive KB-Abfrage: '" + query.substr(0, 60) + "'\n" +
                       "🔍 KB-Hints für '" + query.substr(0, 40) + "': 5 Treffer, " + std::to_string(expected.size()) +
                       " Bytes (cached)\n");
    // The server cut the preview at 300 characters, not bytes.
    EXPECT_EQ(row_of(umlauts).content_preview, umlaut_text.substr(0, 7 + 293 * 2));

    // Within the minute the server is not asked: a new best entry stays unseen.
    const auto newer = add({.title = "Dolibarr Bericht neu", .content = "fehler workaround", .priority = 8});
    // One second short of the lifetime. The new entry has priority 8 and would lead the block if
    // the server were asked.
    clock.now += std::chrono::seconds(59);
    ::testing::internal::CaptureStdout();
    auto second = load_session_hints("Dolibarr-Berichte", cache);
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, expected);
    EXPECT_NE(out.find("⚡ KB-Cache HIT für '" + query.substr(0, 40) + "'\n"), std::string::npos) << out;

    // After it the server is asked again and the entry is replaced.
    clock.now += std::chrono::seconds(1);
    auto third = load_session_hints("Dolibarr-Berichte", cache);
    ASSERT_TRUE(third.ok()) << third.error();
    // At exactly 60 seconds the entry counts as expired. The new entry takes first place, and with
    // five places `low` drops out.
    EXPECT_EQ(*third, block_of({newer, top, umlauts, mid, also}));
    clock.now += std::chrono::seconds(59);
    // 119 seconds after the first store the entry is still fresh, so its age counts from the
    // refill. The key is the query plus the limit, "…:5", and the refill reused it, which leaves
    // one entry.
    EXPECT_EQ(cache.cache.find_fresh(query + ":5"), *third);
    EXPECT_EQ(cache.cache.size(), 1u);
}

TEST_F(HintServer, NothingFoundIsCachedTooAndFailuresAreNot) {
    add_unrelated(8);
    ::testing::internal::CaptureStdout();
    auto none = load_session_hints("haushalt", cache);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(*none, "");
    EXPECT_NE(out.find("🔍 KB-Hints für 'haushalt fehler workaround aktiv': keine Treffer\n"), std::string::npos) << out;

    // This entry matches the query, but the clock has not moved, so the stored empty answer still
    // hides it.
    add({.title = "Haushalt Fehler", .content = "workaround", .priority = 5});
    ::testing::internal::CaptureStdout();
    none = load_session_hints("haushalt", cache);
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(*none, "");
    EXPECT_NE(out.find("⚡ KB-Cache HIT für 'haushalt fehler workaround aktiv'"), std::string::npos) << out;

    // A statement that fails gives the client's text and caches nothing; so
    // does a login the server refuses, which is only logged.
    setenv("CLAUDE_MYSQL_DB", "information_schema", 1);
    // "garten" gives a key not used before, so the cache cannot answer. The login works, since
    // `information_schema` exists on every server, but it has no table `knowledge`, and the error
    // names that table.
    auto failed = load_session_hints("garten", cache);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("knowledge"), std::string::npos) << failed.error();
    // The database name is put back first, so that the wrong password is the only thing left to
    // fail.
    copy_env("PALLWICK_TEST_MYSQL_DB", "CLAUDE_MYSQL_DB");
    setenv("CLAUDE_MYSQL_PASS", "falsches-passwort", 1);
    ::testing::internal::CaptureStdout();
    auto refused = load_session_hints("garten", cache);
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(*refused, "");
    EXPECT_NE(out.find("⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: "), std::string::npos) << out;
    EXPECT_EQ(out.find("falsches-passwort"), std::string::npos);
    // The one entry is the empty answer for "haushalt"; neither attempt for "garten" added one.
    EXPECT_EQ(cache.cache.size(), 1u);
}

TEST_F(HintServer, SessionHintCommands) {
    const auto id = add({.category = "fehler", .title = "Workaround Build", .content = "fehler beim Bauen"});
    add_unrelated(6);
    // The commands do not use the fixture's `cache`. Theirs may hold entries from earlier tests,
    // which would spoil the count checked below.
    ok("invalidate_kb_cache");
    const std::string expected = block_of({id});
    EXPECT_EQ(ok("get_session_hints", {{"projectName", "bauen"}}), expected);
    // A null name and a missing one both give the query "fehler workaround aktiv" and share a
    // cache entry. That is why three calls leave 2 entries to delete.
    EXPECT_EQ(ok("get_session_hints", {{"projectName", nullptr}}), expected);
    EXPECT_EQ(ok("get_session_hints"), expected);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ok("invalidate_kb_cache"), "2 Cache-Eintraege geloescht");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "🗑️ KB-Cache invalidiert (2 Eintraege geloescht)\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ok("get_session_hints"), expected);
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("HIT"), std::string::npos);

    setenv("CLAUDE_MYSQL_DB", "information_schema", 1);
    // A name not asked before, because a cached one would be answered without reaching the server.
    auto failed = page.call("get_session_hints", {{"projectName", "anderes"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("knowledge"), std::string::npos) << failed.error();
}

TEST_F(HintServer, MessagesArePacedAndNothingIsShownTwice) {
    Ids docker;
    // Added from priority 8 down to 1, so `docker[0]` ranks first and the index follows the
    // expected order.
    for (int priority = 8; priority >= 1; --priority)
        docker.push_back(add({.category = "infra", .title = "Docker Hinweis " + std::to_string(priority),
                              .content = "docker compose", .priority = priority}));
    add_unrelated(8);

    auto [first, out] = message("docker container startet nicht");
    ASSERT_TRUE(first.ok()) << first.error();
    const std::string expected = block_of({docker[0], docker[1], docker[2]});
    EXPECT_EQ(*first, expected);
    EXPECT_EQ(out, "🔍 Smart Hints v2 für 'docker container startet': 3 Treffer, " + std::to_string(expected.size()) +
                       " Bytes\n");

    // Messages 2 and 3 of the cycle. A fetch happens on messages 1, 4, 7 and 10, and those between
    // return an empty text without a log line.
    for (const char* text : {"docker immer noch", "docker weiterhin"}) {
        auto [r, quiet] = message(text);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, "");
        EXPECT_EQ(quiet, "");
    }
    auto [fourth, _4] = message("docker container");
    ASSERT_TRUE(fourth.ok()) << fourth.error();
    // The three best entries were shown by message 1, so the next three follow, and message 7 is
    // left with the last two.
    EXPECT_EQ(*fourth, block_of({docker[3], docker[4], docker[5]}));
    for (int i = 5; i <= 6; ++i) EXPECT_EQ(*message("docker").first, "");
    auto [seventh, out7] = message("docker");
    ASSERT_TRUE(seventh.ok()) << seventh.error();
    EXPECT_EQ(*seventh, block_of({docker[6], docker[7]}));
    EXPECT_NE(out7.find(": 2 Treffer, "), std::string::npos) << out7;

    // Everything found was shown already: nothing to say, nothing printed.
    for (int i = 8; i <= 9; ++i) EXPECT_EQ(*message("docker").first, "");
    auto [tenth, out10] = message("docker");
    ASSERT_TRUE(tenth.ok()) << tenth.error();
    EXPECT_EQ(*tenth, "");
    EXPECT_EQ(out10, "");
    EXPECT_EQ(shown(), docker);
    // A keyword that comes again counts once: "docker" is in all ten messages, yet the topic holds
    // 5 keywords.
    EXPECT_EQ(kb_session_status(), "Keywords: 5 | Shown: 8 | Messages: 10 | Project: none");

    // A reset starts a new cycle in which everything may come again.
    reset_session_topic();
    EXPECT_EQ(*message("docker").first, block_of({docker[0], docker[1], docker[2]}));
}

TEST_F(HintServer, ProjectEntriesFirstAndTheSlugMatchesLiterally) {
    const auto general = add({.title = "Docker allgemein", .content = "docker", .tags = "allgemein", .priority = 5});
    const auto literal = add({.title = "Docker im Projekt", .content = "docker", .tags = "shop,100%_x", .priority = 1});
    // Read as a LIKE pattern, `100%_x` would match "100zzqx": `%` takes "z", `_` takes "q". This
    // entry would then rank among the project's own, and before `literal`, as 3 beats 1.
    const auto lookalike = add({.title = "Docker anderswo", .content = "docker", .tags = "100zzqx", .priority = 3});
    add_unrelated(8);

    auto [plain, _] = message("docker ohne projekt");
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, block_of({general, lookalike, literal}));

    // A project of its own: the change is announced and the fetch comes at
    // once, with the entries tagged for the project first. `%` and `_` of
    // the folder name match only themselves.
    auto [tagged, out] = message("docker in projekte/100%_x/src");
    ASSERT_TRUE(tagged.ok()) << tagged.error();
    EXPECT_EQ(*tagged, block_of({literal, general, lookalike}));
    EXPECT_NE(out.find("🔀 Projekt-Wechsel erkannt: None → 100%_x — Reset Hints\n"), std::string::npos) << out;
    EXPECT_NE(out.find("🔍 Smart Hints v2 für '"), std::string::npos) << out;
    // The change emptied the shown list and restarted the counter, so this second message counts
    // as 1 and all three entries may come again. The keywords of both messages remain.
    EXPECT_EQ(kb_session_status(), "Keywords: 6 | Shown: 3 | Messages: 1 | Project: 100%_x");
}

TEST_F(HintServer, OnlyNewEntriesWithinTheRowLimit) {
    Ids docker;
    for (int priority = 14; priority >= 1; --priority)
        docker.push_back(
            add({.title = "Docker " + std::to_string(priority), .content = "docker", .priority = priority}));
    add_unrelated(8);

    // The 13 rows asked for begin with 11 already shown; the 14th is never
    // fetched. 19 older ids fill the list to 30, so the 2 oldest go.
    Ids before;
    for (int i = 1; i <= 19; ++i) before.push_back(1'000'000 + i);
    before.insert(before.end(), docker.begin(), docker.begin() + 11);
    KbSessionLock()->shown_ids = before;

    auto [r, out] = message("docker");
    ASSERT_TRUE(r.ok()) << r.error();
    // Of the 13 rows, 11 are filtered out as shown, which leaves priorities 3 and 2.
    EXPECT_EQ(*r, block_of({docker[11], docker[12]}));
    // 30 ids plus 2 new ones make 32, so the first two go from the front and the new ones join at
    // the end, in the order shown.
    Ids after(before.begin() + 2, before.end());
    after.push_back(docker[11]);
    after.push_back(docker[12]);
    EXPECT_EQ(shown(), after);
}

TEST_F(HintServer, FailedQueryIsAnErrorAfterTheSessionWasUpdated) {
    add({.title = "Docker", .content = "docker"});
    add_unrelated(4);
    setenv("CLAUDE_MYSQL_DB", "information_schema", 1);
    auto [r, out] = message("docker in nixos");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("knowledge"), std::string::npos) << r.error();
    // Project, keywords and counter are already stored when the query fails, and no entry is
    // marked as shown.
    EXPECT_EQ(kb_session_status(), "Keywords: 2 | Shown: 0 | Messages: 1 | Project: nixos");

    copy_env("PALLWICK_TEST_MYSQL_DB", "CLAUDE_MYSQL_DB");
    setenv("CLAUDE_MYSQL_PASS", "falsches-passwort", 1);
    // Without the reset this would be message 2, which does not ask the server, and the refused
    // login would never be reached.
    reset_session_topic();
    std::tie(r, out) = message("docker");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "");
    EXPECT_NE(out.find("⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: "), std::string::npos) << out;
}

}  // namespace
