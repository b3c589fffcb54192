/*
 * Exercises the chat commands of a session: saving, loading whole or in pages, clearing,
 * truncating, counting and compacting. A fixture creates one session, and its helpers build
 * messages with rising stamps, so the expected order follows from the numbers in the ids. Most
 * tests send a command and then load the chat again to see what is left. The paging tests add a
 * cursor, the id of the oldest message already read, and check that pages, the whole chat and
 * compaction agree on one order, also for equal stamps.
 */
#include "store_fixture.hpp"
#include "text_answer.hpp"

#include <fmt/format.h>

using namespace pallwick;
using pallwick::testing::StoreTest;

namespace {

// Stands between two folded messages, not after the last one.
const std::string kSeparator = "\n\n---\n\n";
// The placeholder takes the number of folded messages. As this is a run-time string and not a
// literal, it has to go through `fmt::runtime` before it can be formatted.
const std::string kHeading = "📦 **Kompaktierter Kontext** ({} Nachrichten)\n\n";

class Messages : public StoreTest {
protected:
    // The session row has to exist first, because the store refuses a message whose session is
    // unknown.
    Messages() { sid = new_session(); }

    // `second` counts from 10:00:00 and is split into minutes and seconds, so 60 becomes 10:01:00
    // and 600 becomes 10:10:00. Zero padding keeps the order of the texts equal to the order in
    // time; stay below 3600, as the hour is fixed.
    Json message(const std::string& id, const std::string& content, int second, const std::string& role = "user") {
        return {{"id", id},
                {"session_id", sid},
                {"role", role},
                {"content", content},
                {"timestamp", fmt::format("2026-02-01T10:{:02}:{:02}.000Z", second / 60, second % 60)}};
    }

    // n messages m0..m(n-1), one second apart, oldest first.
    void fill(int n) {
        sql("BEGIN");
        for (int i = 0; i < n; ++i) {
            auto m = message("m" + std::to_string(i), "Nachricht " + std::to_string(i), i);
            // The values are pasted between quotes, which works because these ids and contents
            // contain no quote themselves.
            sql(fmt::format("INSERT INTO messages (id, session_id, role, content, timestamp) "
                            "VALUES ('{}', '{}', 'user', '{}', '{}')",
                            m["id"].get<std::string>(), sid, m["content"].get<std::string>(),
                            m["timestamp"].get<std::string>()));
        }
        sql("COMMIT");
    }

    // Without `limit` and `beforeId` the command answers the whole chat, which other tests use as
    // the reference for pages.
    Json load() { return must("load_messages", {{"sessionId", sid}}); }

    std::string sid;
};

}  // namespace

TEST_F(Messages, SaveAndLoad) {
    // The later message is saved first, so the order checked below must come from the stamps and
    // not from the order of writing.
    must("save_message", {{"message", message("b", "zweite", 2)}});
    Json first = message("a", "erste", 1, "assistant");
    first["model"] = "opus";
    first["agent_id"] = "agent-1";
    // A field the message type does not know is accepted on saving and does not come back on
    // loading.
    first["extra"] = 1;
    must("save_message", {{"message", first}});

    auto all = load();
    ASSERT_EQ(all.size(), 2u);
    first.erase("extra");
    // Output keys in column order, ordered by time stamp text.
    EXPECT_EQ(all[0].dump(),
              R"({"id":"a","session_id":")" + sid +
                  R"(","role":"assistant","content":"erste","model":"opus","agent_id":"agent-1","timestamp":"2026-02-01T10:00:01.000Z"})");
    EXPECT_EQ(all[1]["model"], nullptr);
    EXPECT_EQ(all[1]["agent_id"], nullptr);

    // Saving under the same id replaces the whole row.
    must("save_message", {{"message", message("a", "ersetzt", 5, "system")}});
    // The replaced "a" moved from second 1 to second 5 and now sorts behind "b" at second 2, hence
    // index 1. Its model is null again because the new record named none: nothing of the old row
    // is merged in.
    all = load();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["content"], "ersetzt");
    EXPECT_EQ(all[1]["role"], "system");
    EXPECT_EQ(all[1]["model"], nullptr);

    EXPECT_EQ(must("load_messages", {{"sessionId", "andere"}}), Json::array());
    // Saving a message changes nothing of its session.
    EXPECT_EQ(must("get_session", {{"id", sid}})["message_count"], 0);
}

// The orphan passes the argument check and is stopped by the foreign key in the database, while
// the other two are refused for their shape. A message may also come as an array read by position,
// so three elements are reported as a wrong length and not as a wrong type.
TEST_F(Messages, RefusedMessagesStoreNothing) {
    Json orphan = message("x", "verwaist", 1);
    orphan["session_id"] = "gibt-es-nicht";
    EXPECT_EQ(refusal("save_message", {{"message", orphan}}), "FOREIGN KEY constraint failed");

    Json no_stamp = message("y", "ohne Zeit", 1);
    no_stamp.erase("timestamp");
    EXPECT_EQ(refusal("save_message", {{"message", no_stamp}}),
              "invalid args `message` for command `save_message`: missing field `timestamp`");
    EXPECT_EQ(refusal("save_message", {{"message", Json::array({"z", sid, "user"})}}),
              "invalid args `message` for command `save_message`: invalid length 3, expected struct ChatMessage with "
              "7 elements");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(Messages, ClearEmptiesOneSessionOnly) {
    auto other = new_session("Andere");
    fill(3);
    must("save_message", {{"message", {{"id", "o"}, {"session_id", other}, {"role", "user"}, {"content", "x"},
                                       {"timestamp", "2026-01-01T00:00:00.000Z"}}}});
    EXPECT_EQ(must("clear_messages", {{"sessionId", sid}}), nullptr);
    EXPECT_EQ(load(), Json::array());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE session_id = '" + other + "'"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE id = '" + sid + "'"), "1");
}

TEST_F(Messages, CompactionFoldsTheOldestAndKeepsTheRest) {
    struct Case {
        int messages;
        Json keep_last;  // null: the default
        int folded;
    };
    // By default 30 messages are kept, so 31 fold exactly one. Keeping more than there are, 9 of
    // 5, folds nothing, and an empty chat stays empty even with nothing to keep.
    const std::vector<Case> cases = {
        {30, nullptr, 0}, {31, nullptr, 1}, {5, 0, 5}, {5, 5, 0}, {5, 9, 0}, {0, 0, 0}, {4, 1, 3},
    };
    for (const auto& c : cases) {
        // `fill()` starts again at m0 in each round, so the rows of the previous case have to go
        // first.
        sql("DELETE FROM messages");
        fill(c.messages);
        Json args = {{"sessionId", sid}};
        // The argument is left out, not sent as null, so this checks the default for a missing
        // value.
        if (!c.keep_last.is_null()) args["keepLast"] = c.keep_last;
        std::string log;
        auto r = call_logged("compact_session", args, log);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.folded) << args.dump();
        auto all = load();
        // With nothing to fold there is no summary row and no log line, and the chat keeps its
        // length.
        if (c.folded == 0) {
            EXPECT_EQ(all.size(), static_cast<std::size_t>(c.messages));
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_EQ(log, fmt::format("📦 Session {} kompaktiert: {} Nachrichten zusammengefasst\n", sid, c.folded));
        // The folded messages are replaced by one summary, so 4 messages with 3 folded leave 4 - 3
        // + 1 = 2.
        ASSERT_EQ(all.size(), static_cast<std::size_t>(c.messages - c.folded + 1)) << args.dump();
        // The summary leads; the kept ones are the newest, in order.
        EXPECT_EQ(all[0]["role"], "system");
        // The fixed stamp lies before those of the messages here, which puts the summary first
        // when the chat is sorted by time.
        EXPECT_EQ(all[0]["timestamp"], "1970-01-01T00:00:00Z");
        EXPECT_EQ(all[0]["model"], nullptr);
        EXPECT_EQ(all[0]["agent_id"], nullptr);
        std::string lines;
        for (int i = 0; i < c.folded; ++i)
            lines += (i ? kSeparator : "") + fmt::format("[user] Nachricht {}", i);
        EXPECT_EQ(all[0]["content"], fmt::format(fmt::runtime(kHeading), c.folded) + lines);
        // Index 0 is the summary, so index 1 holds the first message not folded: with 3 folded
        // that is m3.
        for (std::size_t i = 1; i < all.size(); ++i)
            EXPECT_EQ(all[i]["id"], "m" + std::to_string(c.folded + static_cast<int>(i) - 1));
    }
    EXPECT_EQ(refusal("compact_session", {{"sessionId", sid}, {"keepLast", -1}}),
              "invalid args `keepLast` for command `compact_session`: invalid value: integer `-1`, expected u64");
}

TEST_F(Messages, FoldedContentIsCutAtWholeCharacters) {
    const std::string a200(200, 'a');
    const std::string two_byte_at_200 = std::string(199, 'b') + "ä" + "zzz";  // bytes 200 and 201 are one "ä"
    struct Case {
        std::string content;
        std::string line;
    };
    // The limit is 200 bytes. Exactly 200 stay whole without dots, and one more byte is cut and
    // marked. Where byte 200 is the first half of "ä", the cut moves back to 199 so that no broken
    // UTF-8 is stored.
    const std::vector<Case> cases = {
        {a200, a200},
        {a200 + "x", a200 + "..."},
        {two_byte_at_200, std::string(199, 'b') + "..."},
        {"", ""},
    };
    for (const auto& c : cases) {
        sql("DELETE FROM messages");
        must("save_message", {{"message", message("cut", c.content, 0)}});
        EXPECT_EQ(must("compact_session", {{"sessionId", sid}, {"keepLast", 0}}), 1);
        EXPECT_EQ(load()[0]["content"], fmt::format(fmt::runtime(kHeading), 1) + "[user] " + c.line);
    }
}

// After the first round the chat is summary, m2, m3. Keeping one then folds the summary and m2, so
// the heading says 2: the old summary counts as one message, not as the two it stands for.
TEST_F(Messages, SecondCompactionFoldsTheFirstSummaryFirst) {
    fill(4);
    EXPECT_EQ(must("compact_session", {{"sessionId", sid}, {"keepLast", 2}}), 2);
    std::string first_summary = load()[0]["content"];
    EXPECT_EQ(must("compact_session", {{"sessionId", sid}, {"keepLast", 1}}), 2);
    auto all = load();
    ASSERT_EQ(all.size(), 2u);
    std::string expected_first_line = "[system] " + first_summary;  // short enough to stay whole
    // Folded content over 200 bytes would be shortened, and the expected text below, which holds
    // the first summary in full, would no longer match.
    ASSERT_LE(first_summary.size(), 200u);
    EXPECT_EQ(all[0]["content"],
              fmt::format(fmt::runtime(kHeading), 2) + expected_first_line + kSeparator + "[user] Nachricht 2");
    EXPECT_EQ(all[1]["id"], "m3");
    // The session row is left alone.
    EXPECT_EQ(must("get_session", {{"id", sid}})["message_count"], 0);
}

TEST_F(Messages, FailedSummaryInsertLosesNoMessage) {
    fill(5);
    // The trigger aborts inserts with the role "system", so compaction fails exactly at writing
    // its summary. The five messages must all be there afterwards, which means that any removal in
    // the same run has to be undone.
    sql("CREATE TRIGGER refuse_summary BEFORE INSERT ON messages WHEN NEW.role = 'system' "
        "BEGIN SELECT RAISE(ABORT, 'Zusammenfassung verweigert'); END");
    std::string log;
    auto r = call_logged("compact_session", {{"sessionId", sid}, {"keepLast", 2}}, log);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Zusammenfassung verweigert");
    EXPECT_EQ(log, "");
    auto all = load();
    ASSERT_EQ(all.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(all[i]["id"], "m" + std::to_string(i));

    // The store is usable afterwards: no transaction was left open.
    sql("DROP TRIGGER refuse_summary");
    // The same call now succeeds and folds 3 of 5, which leaves the summary and two messages.
    EXPECT_EQ(must("compact_session", {{"sessionId", sid}, {"keepLast", 2}}), 3);
    EXPECT_EQ(load().size(), 3u);
}

namespace {

class MessagePages : public Messages {
protected:
    // `extra` holds the paging arguments under test; the session is added here, so a case cannot
    // name another one.
    Json page(const Json& extra) {
        Json args = extra;
        args["sessionId"] = sid;
        return must("load_messages", args);
    }

    // Keeps the order of the answer, so comparing two id lists also compares their order.
    static std::vector<std::string> ids(const Json& list) {
        std::vector<std::string> out;
        for (const auto& m : list) out.push_back(m["id"].get<std::string>());
        return out;
    }
};

}  // namespace

// A limit of 0 is a real limit and gives an empty page, while a null limit counts as not given.
TEST_F(MessagePages, EmptySessionAndLimitZeroAnswerNothing) {
    EXPECT_EQ(page({{"limit", 50}}), Json::array());
    fill(3);
    EXPECT_EQ(page({{"limit", 0}}), Json::array());
    EXPECT_EQ(page({{"limit", nullptr}, {"beforeId", nullptr}}).size(), 3u);  // both null: the whole chat
}

TEST_F(MessagePages, NewestPageComesOldestFirstAndEndsAtTheFirstMessage) {
    fill(50);
    // The limit equals the number of messages, so the page is full although nothing older exists.
    // A caller learns this from the empty page that follows.
    auto newest = page({{"limit", 50}});
    ASSERT_EQ(newest.size(), 50u);
    EXPECT_EQ(newest.front()["id"], "m0");
    EXPECT_EQ(newest.back()["id"], "m49");
    EXPECT_EQ(newest, load());  // records exactly as the whole answer has them
    // Before the first message there is nothing.
    EXPECT_EQ(page({{"limit", 50}, {"beforeId", "m0"}}), Json::array());
    // Without a limit: everything before the named message.
    EXPECT_EQ(ids(page({{"beforeId", "m3"}})), (std::vector<std::string>{"m0", "m1", "m2"}));
}

// The chat is answered as the text of its records, byte for byte the dump of
// the records as values, whatever the stored texts hold; a text that is not
// UTF-8 fails the read with the store's reason and loses nothing.
TEST_F(MessagePages, TheAnswerIsTheTextOfTheRecordsAsValues) {
    // Starts at 1 because NUL has its own entry below. That one passes its length, 8, since a
    // string built from the bare literal would end at the NUL.
    std::string controls;
    for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
    const std::vector<std::string> contents = {
        "",
        controls + "\x7f",
        std::string("mit\0Null", 8),
        R"("Zitat" \ / </script> {"ok":false})",
        "grüß € 😀 \u2028\u2029 \xef\xbf\xbf",
    };
    {
        // The block gives back the lock and the statement before the commands run and before
        // `expected()` takes the same lock.
        auto lock = db->lock();
        // The contents are bound and not pasted into the SQL, where the NUL and the quotes would
        // get in the way.
        auto st = db->conn().prepare(
            "INSERT INTO messages (id, session_id, role, content, model, agent_id, timestamp) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        ASSERT_TRUE(st.ok());
        for (std::size_t i = 0; i < contents.size(); ++i) {
            // An empty optional is stored as NULL. Odd rows get a model and row 3 also an agent id
            // with a line break, so null and escaped text both occur in these columns.
            std::optional<std::string> model, agent;
            if (i % 2) model = "opus";
            if (i == 3) agent = "agent-\n1";
            ASSERT_TRUE(st->bind_all(fmt::format("m{}", i), sid, std::string(i % 2 ? "assistant" : "user"), contents[i],
                                     model, agent, fmt::format("2026-02-01T10:00:0{}.000Z", i))
                            .ok());
            ASSERT_TRUE(st->run().ok());
            ASSERT_TRUE(st->reset().ok());
        }
    }
    // Runs the command's handler directly to get its raw text, because a parsed answer could not
    // show differences in the bytes. Text and error are read right after `run()` returns, so the
    // handler has to have answered by then.
    auto answer = [&](Json args) {
        args["sessionId"] = sid;
        auto r = std::make_shared<TextAnswer>();
        Ctx ctx{app, "main", "load_messages"};
        table.find("load_messages")->run(ctx, args, r);
        return std::pair{r->text, r->error};
    };
    // The records as values, oldest first, read with the store's own reader.
    auto expected = [&](std::size_t from, std::size_t to) {
        auto lock = db->lock();
        auto all = db::rows::query<db::ChatMessage>(db->conn(), db::rows::kWholeChat, db::rows::read_message, sid);
        // A fatal assertion cannot be used in a lambda that returns a value, so the loop checks
        // `ok()` again before it touches the rows.
        EXPECT_TRUE(all.ok());
        Json values = Json::array();
        for (std::size_t i = from; all.ok() && i < to; ++i) values.push_back((*all)[i].to_json());
        return values.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    const std::size_t n = contents.size();
    EXPECT_EQ(answer({}).first, expected(0, n));
    // With five rows, a limit of 2 gives rows 3 and 4, and the same limit before m3 gives rows 1
    // and 2.
    EXPECT_EQ(answer({{"limit", 2}}).first, expected(n - 2, n));
    EXPECT_EQ(answer({{"limit", 2}, {"beforeId", "m3"}}).first, expected(1, 3));
    // What the page reads back is what was stored.
    auto whole = Json::parse(answer({}).first);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(whole[i]["content"], contents[i]) << i;
    EXPECT_EQ(whole[3]["agent_id"], "agent-\n1");
    EXPECT_EQ(whole[0]["model"], nullptr);

    // The byte FF cannot occur in UTF-8, and the cast stores it as text without checking it. Row
    // m2 falls into the whole chat and into the page of 50, so both ways of reading must fail,
    // with no partial text.
    sql("UPDATE messages SET content = CAST(X'61FF62' AS TEXT) WHERE id = 'm2'");
    for (const Json& args : {Json::object(), Json{{"limit", 50}}}) {
        auto [text, error] = answer(args);
        EXPECT_EQ(text, "");
        EXPECT_EQ(error, "Die gespeicherte Spalte content enthält Text, der kein gültiges UTF-8 ist") << args.dump();
    }
    EXPECT_EQ(must("count_messages", {{"sessionId", sid}}), n);
}

TEST_F(MessagePages, PagesWalkTheWholeChatOnceAlsoAcrossEqualStamps) {
    // The 23 messages, ten ties and the summary make 34, read as four pages of 7 and one of 6. The
    // ties are the newest, so the first page holds tie3 to tie9 and the second starts with m19 to
    // m22 and ends with tie0 to tie2: the boundary lies between equal stamps.
    fill(23);
    // Equal stamps, as two windows or a fast script write them, across a
    // page boundary; the summary's fixed stamp leads.
    for (int i = 0; i < 10; ++i) must("save_message", {{"message", message("tie" + std::to_string(i), "gleich", 600)}});
    Json summary = message("summary", "Zusammenfassung", 0, "system");
    summary["timestamp"] = "1970-01-01T00:00:00Z";
    must("save_message", {{"message", summary}});

    auto whole = ids(load());
    ASSERT_EQ(whole.size(), 34u);
    std::vector<std::string> walked;
    Json args = {{"limit", 7}};
    // The guard ends the test with a mismatch instead of an endless loop if the cursor should stop
    // moving.
    for (int guard = 0; guard < 10; ++guard) {
        auto p = page(args);
        auto got = ids(p);
        // Pages arrive newest first but are sorted oldest first inside, so each one goes in front
        // of what was read before.
        walked.insert(walked.begin(), got.begin(), got.end());
        if (p.size() < 7) break;
        // The oldest message of this page is the cursor for the next one and is not repeated
        // there.
        args["beforeId"] = got.front();
    }
    EXPECT_EQ(walked, whole);
}

// Existing indexes are never altered, so a store may carry this one with
// time descending; the whole chat, its pages and compaction still agree on
// messages of equal stamps: in the order they were written.
TEST_F(MessagePages, EqualStampsKeepTheirWrittenOrderWhateverTheIndex) {
    sql("DROP INDEX idx_messages_session");
    sql("CREATE INDEX idx_messages_session ON messages(session_id, timestamp DESC)");
    for (int i = 0; i < 5; ++i) must("save_message", {{"message", message("tie" + std::to_string(i), "gleich", 60)}});
    const std::vector<std::string> written = {"tie0", "tie1", "tie2", "tie3", "tie4"};
    EXPECT_EQ(ids(load()), written);

    std::vector<std::string> walked;
    // Five ties in pages of 2 come as tie3 and tie4, then tie1 and tie2, then tie0 alone, which
    // ends the walk. The stamps are equal, so the cursor has to tell rows apart by more than time.
    Json args = {{"limit", 2}};
    for (int guard = 0; guard < 5; ++guard) {
        auto got = ids(page(args));
        walked.insert(walked.begin(), got.begin(), got.end());
        if (got.size() < 2) break;
        args["beforeId"] = got.front();
    }
    EXPECT_EQ(walked, written);

    // The three oldest are folded, the two last written are kept.
    EXPECT_EQ(must("compact_session", {{"sessionId", sid}, {"keepLast", 2}}), 3);
    auto kept = ids(load());
    ASSERT_EQ(kept.size(), 3u);
    // The first of the three ids belongs to the new summary and is skipped.
    EXPECT_EQ(std::vector<std::string>(kept.end() - 2, kept.end()), (std::vector<std::string>{"tie3", "tie4"}));
}

TEST_F(MessagePages, BadArgumentsAreRefusedClearly) {
    fill(2);
    auto other = new_session("Andere");
    // This id exists, but in another session, and must be refused with the same text as an unknown
    // one.
    must("save_message", {{"message", {{"id", "fremd"}, {"session_id", other}, {"role", "user"},
                                       {"content", "x"}, {"timestamp", "2026-02-01T10:00:00.000Z"}}}});
    // An empty cursor is looked up like any other id and not taken as missing. Wrong types and
    // negative numbers are refused earlier, with the argument's name in the text.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"limit", 5}, {"beforeId", "gibt-es-nicht"}},
         "Nachricht gibt-es-nicht gibt es in Session " + sid + " nicht"},
        {{{"limit", 5}, {"beforeId", "fremd"}}, "Nachricht fremd gibt es in Session " + sid + " nicht"},
        {{{"beforeId", ""}}, "Nachricht  gibt es in Session " + sid + " nicht"},
        {{{"limit", -1}},
         "invalid args `limit` for command `load_messages`: invalid value: integer `-1`, expected u64"},
        {{{"limit", 2.5}},
         "invalid args `limit` for command `load_messages`: invalid type: floating point `2.5`, expected u64"},
        {{{"beforeId", 7}},
         "invalid args `beforeId` for command `load_messages`: invalid type: integer `7`, expected a string"},
    };
    for (const auto& [extra, text] : cases) {
        Json args = extra;
        args["sessionId"] = sid;
        EXPECT_EQ(refusal("load_messages", args), text) << extra.dump();
    }
}

TEST_F(MessagePages, PagesReadTheSessionIndexWithoutSorting) {
    // SQLite names a temporary B-tree in its plan when it has to sort rows itself. Without one,
    // the index already delivers the page's order, and a page need not sort the whole session.
    for (const std::string& q : {db::rows::kNewestPage, db::rows::kPageBefore}) {
        auto p = plan(q);
        EXPECT_NE(p.find("idx_messages_session"), std::string::npos) << p;
        EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << p;
    }
}

// What a window has not read yet: counted and estimated as the page counts
// its own rows (a token per four characters, rounded up, per message), so
// the two add up to the whole session.
TEST_F(MessagePages, OlderMessagesAreCountedAndEstimatedLikeThePageDoes) {
    fill(12);  // "Nachricht 0".."Nachricht 9" are 11 characters (3 tokens), the last two 12 (3 tokens)
    must("save_message", {{"message", message("lang", std::string(401, 'x') + "ü", 20)}});  // 402 characters: 101
    auto older = [&](const std::string& before) {
        return must("estimate_older_messages", {{"sessionId", sid}, {"beforeId", before}});
    };
    EXPECT_EQ(older("m0"), (Json{{"count", 0}, {"tokens", 0}}));
    // Rounding is done per message: five times 11 characters give 5 * 3 = 15 tokens, while
    // rounding the sum of 55 once would give 14. The named message itself is not counted.
    EXPECT_EQ(older("m5"), (Json{{"count", 5}, {"tokens", 15}}));
    EXPECT_EQ(older("lang"), (Json{{"count", 12}, {"tokens", 36}}));

    auto other = new_session("Andere");
    must("save_message", {{"message", {{"id", "fremd"}, {"session_id", other}, {"role", "user"},
                                       {"content", "x"}, {"timestamp", "2026-02-01T10:00:00.000Z"}}}});
    EXPECT_EQ(refusal("estimate_older_messages", {{"sessionId", sid}, {"beforeId", "fremd"}}),
              "Nachricht fremd gibt es in Session " + sid + " nicht");
    EXPECT_EQ(older("lang")["count"], 12);  // the other session's message is not counted
}

// Rows and the chat header count a session's questions and answers as
// stored: system lines are left out, other sessions' messages too.
TEST_F(Messages, ChatMessagesAreCountedPerSessionWithoutSystemLines) {
    must("save_message", {{"message", message("f", "Frage", 1)}});
    must("save_message", {{"message", message("a", "Antwort", 2, "assistant")}});
    must("save_message", {{"message", message("s", "Hinweis", 3, "system")}});
    // Saving "a" again replaces its row, so the session still counts 2 and not 3.
    must("save_message", {{"message", message("a", "Antwort, neu gespeichert", 2, "assistant")}});
    auto other = new_session("Andere");
    must("save_message", {{"message", {{"id", "o"}, {"session_id", other}, {"role", "user"}, {"content", "x"},
                                       {"timestamp", "2026-02-01T10:00:00.000Z"}}}});
    // Each requested id gets an entry, an unknown session with 0, so a caller need not handle
    // missing keys.
    EXPECT_EQ(must("count_chat_messages", {{"sessionIds", Json::array({sid, other, "unbekannt"})}}),
              (Json{{sid, 2}, {other, 1}, {"unbekannt", 0}}));
    EXPECT_EQ(must("count_chat_messages", {{"sessionIds", Json::array()}}), Json::object());
}

// An edit keeps the edited question and drops what followed it; a
// regenerated answer goes with what followed it. Equal stamps are cut by
// their row order, as the chat reads them.
TEST_F(Messages, TruncateCutsTheChatAfterAMessage) {
    struct Case {
        std::string anchor;
        // Empty means the argument is not sent, which must act like false: the named message is
        // deleted too.
        std::optional<bool> keep;
        // The number of deleted rows, where 0 means that nothing followed the message, and null
        // that the session has no such message.
        Json deleted;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"m2", true, 2, {"m0", "m1", "m2"}},
        {"m2", std::nullopt, 3, {"m0", "m1"}},
        {"m2", false, 3, {"m0", "m1"}},
        {"m4", true, 0, {"m0", "m1", "m2", "m3", "m4"}},
        {"m0", false, 5, {}},
        // Not in this session: nothing is deleted, the answer says so.
        {"fehlt", false, nullptr, {"m0", "m1", "m2", "m3", "m4"}},
    };
    for (const auto& c : cases) {
        sql("DELETE FROM messages");
        fill(5);
        Json args = {{"sessionId", sid}, {"messageId", c.anchor}};
        if (c.keep) args["keep"] = *c.keep;
        EXPECT_EQ(must("truncate_messages", args), c.deleted) << c.anchor;
        std::vector<std::string> left;
        for (const auto& m : load()) left.push_back(m["id"]);
        EXPECT_EQ(left, c.left) << c.anchor;
    }

    // Two messages with one stamp: the later row goes, the earlier stays.
    sql("DELETE FROM messages");
    must("save_message", {{"message", message("a", "frage", 1)}});
    must("save_message", {{"message", message("b", "antwort", 1, "assistant")}});
    // Both rows share a stamp, so a cut by time alone could not separate them. "a" was written
    // first and stays, and the one deleted row is "b".
    EXPECT_EQ(must("truncate_messages", {{"sessionId", sid}, {"messageId", "a"}, {"keep", true}}), 1);
    ASSERT_EQ(load().size(), 1u);

    // Another session's chat is not touched.
    auto other = new_session();
    Json foreign = message("x", "fremd", 9);
    foreign["session_id"] = other;
    must("save_message", {{"message", foreign}});
    // Only "a" is left in this session, and without `keep` it is deleted itself, hence 1.
    EXPECT_EQ(must("truncate_messages", {{"sessionId", sid}, {"messageId", "a"}}), 1);
    EXPECT_EQ(must("load_messages", {{"sessionId", other}}).size(), 1u);
    // The id exists in the other session, so the answer is null and that chat keeps its message.
    EXPECT_EQ(must("truncate_messages", {{"sessionId", sid}, {"messageId", "x"}}), nullptr);
    EXPECT_EQ(must("load_messages", {{"sessionId", other}}).size(), 1u);
}

TEST_F(Messages, CountIsTheSessionsStoredMessages) {
    EXPECT_EQ(must("count_messages", {{"sessionId", sid}}), 0);
    fill(7);
    EXPECT_EQ(must("count_messages", {{"sessionId", sid}}), 7);
    // An unknown session is not an error here and counts as 0.
    EXPECT_EQ(must("count_messages", {{"sessionId", "andere"}}), 0);
}
