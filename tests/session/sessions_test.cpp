/*
 * Exercises the session commands through a store: creating, listing, updating, resuming and
 * deleting sessions, and linking a Claude session id. Two pieces of state run through the tests,
 * the session rows and the setting `active_session_id`, which points at one of them and can
 * outlive it. Creating or resuming moves that pointer, and deleting the session it names clears
 * it. Update times are written in local or UTC form depending on the command, so much of the
 * checking concerns offsets and ordering by instant. The last test leaves the store out and pins
 * the JSON text of the record types.
 */
#include "store_fixture.hpp"

#include <regex>

using namespace pallwick;
using pallwick::testing::BerlinTime;
using pallwick::testing::StoreTest;

namespace {

class Sessions : public StoreTest {
protected:
    // Reads the setting's row directly, so a test can tell the pointer itself from what
    // `get_active_session` makes of it.
    std::string active() { return scalar("SELECT value FROM settings WHERE key = 'active_session_id'"); }
    Json stored(const std::string& id) { return must("get_session", {{"id", id}}); }
};

// Local RFC 3339 in Europe/Berlin: a +01:00 or +02:00 offset.
const std::regex kBerlinStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+0[12]:00)");
// Demands the numeric "+00:00" and not "Z". As in the pattern above, the fraction is absent or has
// 3, 6 or 9 digits, and regex_match requires the whole text to fit.
const std::regex kUtcStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

}  // namespace

TEST_F(Sessions, CreateStartsEmptyActiveAndBecomesTheActiveSession) {
    // Has to be in place before sessions are created, since their stamps are checked for Berlin's
    // offset and the machine's own zone may differ.
    BerlinTime tz;
    struct Case {
        Json args;
        Json working_dir;
    };
    // A `workingDir` that is absent and one that is null must both be stored as null.
    const std::vector<Case> cases = {
        {{{"title", "Ohne"}}, nullptr},
        {{{"title", "Null"}, {"workingDir", nullptr}}, nullptr},
        {{{"title", "Mit"}, {"workingDir", "/home/u/projekt"}}, "/home/u/projekt"},
    };
    for (const auto& c : cases) {
        std::string log;
        auto r = call_logged("create_session", c.args, log);
        ASSERT_TRUE(r.ok()) << r.error();
        const Json& s = *r;
        // The form of a random UUID: lower-case hex, version digit 4, and a variant digit of 8, 9,
        // a or b.
        EXPECT_TRUE(std::regex_match(s["id"].get<std::string>(),
                                     std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
        EXPECT_EQ(s["title"], c.args["title"]);
        EXPECT_EQ(s["working_dir"], c.working_dir);
        EXPECT_EQ(s["claude_session_id"], nullptr);
        EXPECT_EQ(s["last_message"], nullptr);
        EXPECT_EQ(s["message_count"], 0);
        EXPECT_EQ(s["token_input"], 0);
        EXPECT_EQ(s["token_output"], 0);
        EXPECT_EQ(s["cost_usd"], 0.0);
        EXPECT_EQ(s["status"], "active");
        EXPECT_TRUE(std::regex_match(s["created_at"].get<std::string>(), kBerlinStamp)) << s["created_at"];
        EXPECT_TRUE(std::regex_match(s["updated_at"].get<std::string>(), kBerlinStamp)) << s["updated_at"];
        // Holds in every round, so a new session takes the pointer over from the one before.
        EXPECT_EQ(active(), s["id"].get<std::string>());
        // The answer must equal a fresh read, stamps included; a time taken twice, once for the
        // row and once for the answer, would show here.
        EXPECT_EQ(stored(s["id"].get<std::string>()), s);
        EXPECT_EQ(log, "📝 Neue Session: " + c.args["title"].get<std::string>() + " (" + s["id"].get<std::string>() +
                           ")\n");
    }
    // Keys in column order.
    std::vector<std::string> keys;
    Json last = stored(active());
    // Walks the keys in the order the record holds them, which comparing single fields would not
    // check.
    for (auto it = last.begin(); it != last.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "claude_session_id", "title", "working_dir", "message_count",
                                              "token_input", "token_output", "cost_usd", "status", "created_at",
                                              "updated_at", "last_message"}));
}

TEST_F(Sessions, ListLimits) {
    // One more than the default page of 50, so that the cap is visible.
    for (int i = 0; i < 51; ++i) new_session("S" + std::to_string(i));
    EXPECT_EQ(must("list_sessions").size(), 50u);
    EXPECT_EQ(must("list_sessions", {{"limit", nullptr}}).size(), 50u);
    EXPECT_EQ(must("list_sessions", {{"limit", 0}}), Json::array());
    EXPECT_EQ(must("list_sessions", {{"limit", 60}}).size(), 51u);
    // Older pages follow on from the newest without a gap or a repeat.
    std::vector<std::string> all, paged;
    for (const auto& s : must("list_sessions", {{"limit", 60}})) all.push_back(s["id"]);
    // Offsets 0, 20 and 40 give pages of 20, 20 and 11. Joined together they equal the single
    // listing only if the order is the same on every call, also for sessions created in quick
    // succession.
    for (std::uint64_t off = 0; off < 60; off += 20)
        for (const auto& s : must("list_sessions", {{"limit", 20}, {"offset", off}})) paged.push_back(s["id"]);
    EXPECT_EQ(paged, all);
    // The default limit still applies when just an offset is given: skipping 50 of 51 leaves one.
    // An offset of 51 is past the end and gives an empty list, not an error.
    EXPECT_EQ(must("list_sessions", {{"offset", 50}}).size(), 1u);
    EXPECT_EQ(must("list_sessions", {{"offset", nullptr}}).size(), 50u);
    EXPECT_EQ(must("list_sessions", {{"offset", 51}}), Json::array());
    // A negative integer has the right type but a wrong value, whereas 2.5 has the wrong type; the
    // two texts differ accordingly.
    EXPECT_EQ(refusal("list_sessions", {{"limit", -1}}),
              "invalid args `limit` for command `list_sessions`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(refusal("list_sessions", {{"limit", 2.5}}),
              "invalid args `limit` for command `list_sessions`: invalid type: floating point `2.5`, expected u64");
}

TEST_F(Sessions, ListSortsByTheInstantWhateverTheOffsetForm) {
    // Stored texts of several writers and forms; text order would differ.
    sql("INSERT INTO sessions (id, title, created_at, updated_at) VALUES"
        " ('utc-latest', 't', 'x', '2026-03-10T09:30:00+00:00'),"
        " ('berlin-middle', 't', 'x', '2026-03-10T10:15:00.5+01:00'),"
        " ('zulu-early', 't', 'x', '2026-03-10T08:00:00.000Z'),"
        " ('newyork-earliest', 't', 'x', '2026-03-10T02:59:59.123456789-05:00'),"
        // Apart by less than the millisecond that julianday() resolves.
        " ('same-ms-before', 't', 'x', '2026-03-10T07:00:00.000100+00:00'),"
        " ('same-ms-after', 't', 'x', '2026-03-10T07:00:00.000400+00:00'),"
        // The same, but the earlier one in local form: its text is the
        // greater one, as when a session is created in Berlin within the
        // millisecond in which another one's totals are written in UTC.
        " ('same-ms-utc-after', 't', 'x', '2026-03-10T06:00:00.0004+00:00'),"
        " ('same-ms-berlin-before', 't', 'x', '2026-03-10T07:00:00.0001+01:00'),"
        // A fraction that rounding would carry into the next second.
        " ('next-second', 't', 'x', '2026-03-10T05:00:00.0002+00:00'),"
        " ('end-of-second', 't', 'x', '2026-03-10T04:59:59.9999+00:00'),"
        // No instant at all: last, and no index rejects it.
        " ('no-instant', 't', 'x', 'now')");
    // In UTC the first four are 09:30:00, 09:15:00.5, 08:00:00 and 07:59:59.123456789, although by
    // text "10:15" would lead. "same-ms-berlin-before" is 06:00:00.0001 UTC, before the
    // 06:00:00.0004 of its partner. Rounded to milliseconds, "end-of-second" would become
    // 05:00:00.000 and tie with "next-second", and comparing fractions alone would then put .9999
    // ahead of .0002.
    std::vector<std::string> ids;
    for (const auto& s : must("list_sessions")) ids.push_back(s["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"utc-latest", "berlin-middle", "zulu-early", "newyork-earliest",
                                             "same-ms-after", "same-ms-before", "same-ms-utc-after",
                                             "same-ms-berlin-before", "next-second", "end-of-second",
                                             "no-instant"}));
    // The stored texts stay as they were written.
    EXPECT_EQ(stored("zulu-early")["updated_at"], "2026-03-10T08:00:00.000Z");
    EXPECT_EQ(stored("same-ms-berlin-before")["updated_at"], "2026-03-10T07:00:00.0001+01:00");
}

TEST_F(Sessions, ListReadsTheInstantIndexInsteadOfSortingTheTable) {
    // A query that no longer matches the index would still list correctly, so the ordering tests
    // cannot notice it. "TEMP B-TREE" is how SQLite's plan reports a separate sorting step.
    auto p = plan(db::rows::kSessionsByInstant);
    EXPECT_NE(p.find("USING INDEX idx_sessions_updated_utc"), std::string::npos) << p;
    EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << p;
}

TEST_F(Sessions, StatsWrittenInUtcStillSortFirstEastOfUtc) {
    BerlinTime tz;
    auto first = new_session("Erste");
    auto second = new_session("Zweite");
    // The older session is touched last and gets a UTC stamp. In summer that may read
    // "10:00:01+00:00" against "12:00:00+02:00" for the other one, so sorting by text would
    // wrongly leave it second.
    must("update_session_stats",
         {{"sessionId", first}, {"tokenInput", 10}, {"tokenOutput", 20}, {"costUsd", 2}, {"messageCount", 3}});
    auto s = stored(first);
    EXPECT_TRUE(std::regex_match(s["updated_at"].get<std::string>(), kUtcStamp)) << s["updated_at"];
    EXPECT_EQ(must("list_sessions")[0]["id"], first);
    EXPECT_EQ(must("list_sessions")[1]["id"], second);
}

TEST_F(Sessions, UpdateStatsReplacesTheTotals) {
    auto id = new_session();
    must("update_session_stats",
         {{"sessionId", id}, {"tokenInput", 100}, {"tokenOutput", 50}, {"costUsd", 0.25}, {"messageCount", 4}});
    // The second call must replace the totals, not add to them: the input tokens end at 7, not
    // 107.
    must("update_session_stats",
         {{"sessionId", id}, {"tokenInput", 7}, {"tokenOutput", 8}, {"costUsd", 2}, {"messageCount", 1}});
    auto s = stored(id);
    EXPECT_EQ(s["token_input"], 7);
    EXPECT_EQ(s["token_output"], 8);
    EXPECT_EQ(s["message_count"], 1);
    // The cost was sent as the integer 2. It has to be stored and answered as a floating-point
    // number, or the JSON type would depend on the amount.
    EXPECT_TRUE(s["cost_usd"].is_number_float());
    EXPECT_EQ(s["cost_usd"].get<double>(), 2.0);
    EXPECT_EQ(scalar("SELECT typeof(cost_usd) FROM sessions"), "real");

    // An unknown session is answered with null and is not an error.
    EXPECT_EQ(must("update_session_stats", {{"sessionId", "gibt-es-nicht"},
                                            {"tokenInput", 1},
                                            {"tokenOutput", 1},
                                            {"costUsd", 1},
                                            {"messageCount", 1}}),
              nullptr);
    // 3000000000 exceeds the 32-bit maximum of 2147483647. It must be refused and not wrapped, and
    // the valid fields sent along must not be written either.
    EXPECT_EQ(refusal("update_session_stats", {{"sessionId", id},
                                               {"tokenInput", 1},
                                               {"tokenOutput", 1},
                                               {"costUsd", 1},
                                               {"messageCount", 3000000000LL}}),
              "invalid args `messageCount` for command `update_session_stats`: invalid value: integer `3000000000`, "
              "expected i32");
    EXPECT_EQ(stored(id)["message_count"], 1);
}

TEST_F(Sessions, ResumeAnswersTheStoredRecordAndMovesOnlyTheSetting) {
    // The quotes in the title show that the log prints it as it is, unlike the Claude id further
    // down.
    auto a = new_session("Alt \"Projekt\"");
    auto b = new_session("Neu");
    EXPECT_EQ(active(), b);

    // The session has to be found before the setting is written, otherwise a failed resume would
    // leave the pointer on an id that does not exist.
    EXPECT_EQ(refusal("resume_session", {{"id", "fehlt"}}), "Session fehlt nicht gefunden");
    EXPECT_EQ(active(), b);

    auto before = stored(a);
    std::string log;
    auto r = call_logged("resume_session", {{"id", a}}, log);
    ASSERT_TRUE(r.ok()) << r.error();
    // Equality with the earlier read includes `updated_at`, so resuming does not move a session up
    // the list.
    EXPECT_EQ(*r, before);
    EXPECT_EQ(stored(a), before);
    EXPECT_EQ(active(), a);
    EXPECT_EQ(log, "▶️ Session fortgesetzt: Alt \"Projekt\" (claude: None)\n");

    // The id consists of c, a quote, 1, a backslash and a line break. The log puts it in quotes
    // with each special character escaped, which keeps the entry on one line.
    must("set_claude_session_id", {{"sessionId", a}, {"claudeSessionId", "c\"1\\\n"}});
    r = call_logged("resume_session", {{"id", a}}, log);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(log, "▶️ Session fortgesetzt: Alt \"Projekt\" (claude: Some(\"c\\\"1\\\\\\n\"))\n");
}

TEST_F(Sessions, DeleteRemovesMessagesAndClearsOnlyItsOwnActivePointer) {
    auto keep = new_session("Bleibt");
    // Created last, so this session holds the active pointer.
    auto gone = new_session("Weg");
    for (const auto& sid : {keep, gone})
        must("save_message", {{"message",
                               {{"id", "m-" + sid}, {"session_id", sid}, {"role", "user"}, {"content", "hi"},
                                {"timestamp", "2026-01-01T00:00:00.000Z"}}}});

    // Deleting another session leaves the pointer alone.
    must("delete_session", {{"id", keep}});
    EXPECT_EQ(active(), gone);
    // The other session's message must survive too; a delete without a filter on the session would
    // give 0.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE session_id = '" + gone + "'"), "1");

    std::string log;
    ASSERT_TRUE(call_logged("delete_session", {{"id", gone}}, log).ok());
    EXPECT_EQ(log, "🗑️ Session gelöscht: " + gone + "\n");
    // Checked on the setting itself, because `get_active_session` answers null for a dangling
    // pointer as well.
    EXPECT_EQ(active(), "");
    EXPECT_EQ(must("get_active_session"), nullptr);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "0");

    // An unknown id is no error and still logs.
    auto r = call_logged("delete_session", {{"id", "nie-da"}}, log);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(log, "🗑️ Session gelöscht: nie-da\n");
}

TEST_F(Sessions, ActiveSessionCases) {
    EXPECT_EQ(must("get_active_session"), nullptr);  // no setting
    auto id = new_session();
    EXPECT_EQ(must("get_active_session"), stored(id));
    // An empty value counts as no active session, just like a missing row.
    must("set_setting", {{"key", "active_session_id"}, {"value", ""}});
    EXPECT_EQ(must("get_active_session"), nullptr);
    // A pointer to a vanished session answers null and stays as it is.
    must("set_setting", {{"key", "active_session_id"}, {"value", "verschwunden"}});
    EXPECT_EQ(must("get_active_session"), nullptr);
    EXPECT_EQ(active(), "verschwunden");
}

TEST_F(Sessions, FailingReadsAreErrorsNotNull) {
    auto id = new_session();
    // A row whose count column does not read as an integer.
    sql("UPDATE sessions SET message_count = 'viele' WHERE id = '" + id + "'");
    EXPECT_EQ(refusal("get_active_session"), "Invalid column type Text at index: 4, name: message_count");
    EXPECT_EQ(refusal("get_session", {{"id", id}}), "Invalid column type Text at index: 4, name: message_count");
    std::string log;
    // This command also fails on the unreadable row, and it must then leave neither a log line nor
    // a changed id behind.
    auto r = call_logged("set_claude_session_id", {{"sessionId", id}, {"claudeSessionId", "c1"}}, log);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Invalid column type Text at index: 4, name: message_count");
    EXPECT_EQ(log, "");
    EXPECT_EQ(scalar("SELECT claude_session_id FROM sessions"), "NULL");

    // The setting itself unreadable.
    sql("UPDATE settings SET value = CAST(X'FF' AS TEXT) WHERE key = 'active_session_id'");
    EXPECT_NE(refusal("get_active_session").find("UTF-8"), std::string::npos);
}

TEST_F(Sessions, SetClaudeSessionId) {
    BerlinTime tz;
    std::string log;
    // For an unknown session this command answers null without logging, while `delete_session`
    // does log in that case.
    auto r = call_logged("set_claude_session_id", {{"sessionId", "fehlt"}, {"claudeSessionId", "c1"}}, log);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(log, "");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "0");

    auto id = new_session();
    // Gives the row an old UTC stamp, so the Berlin pattern below can match only if the command
    // writes a new time. The token count shows that other columns are left alone.
    sql("UPDATE sessions SET updated_at = '2000-01-01T00:00:00+00:00', token_input = 5");
    r = call_logged("set_claude_session_id", {{"sessionId", id}, {"claudeSessionId", "claude-42"}}, log);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(log, "🔗 Claude Session-ID gesetzt: " + id + " → claude-42\n");
    auto s = stored(id);
    EXPECT_EQ(s["claude_session_id"], "claude-42");
    EXPECT_EQ(s["token_input"], 5);
    EXPECT_TRUE(std::regex_match(s["updated_at"].get<std::string>(), kBerlinStamp)) << s["updated_at"];

    // The empty text is stored as it is.
    must("set_claude_session_id", {{"sessionId", id}, {"claudeSessionId", ""}});
    EXPECT_EQ(stored(id)["claude_session_id"], "");
}

TEST_F(Sessions, UpdateWritesTheRecordButNotItsOriginColumns) {
    BerlinTime tz;
    auto id = new_session("Vorher");
    Json rec = stored(id);
    // Kept before the record is altered, to prove that the 1999 value sent back is ignored.
    auto created = rec["created_at"];
    rec["title"] = "Nachher";
    rec["working_dir"] = "/anderswo";
    rec["created_at"] = "1999-01-01T00:00:00+00:00";
    rec["updated_at"] = "1999-01-01T00:00:00+00:00";
    rec["status"] = "archived";
    rec["last_message"] = "Tschüss";
    // An integer is accepted for the cost and reads back as 3.0.
    rec["cost_usd"] = 3;
    rec["unknown_key"] = true;
    EXPECT_EQ(must("update_session", {{"session", rec}}), nullptr);
    auto s = stored(id);
    EXPECT_EQ(s["title"], "Nachher");
    EXPECT_EQ(s["status"], "archived");
    EXPECT_EQ(s["last_message"], "Tschüss");
    EXPECT_EQ(s["cost_usd"], 3.0);
    // Still null as at creation: the changed directory is passed over without an error, just like
    // `created_at`.
    EXPECT_EQ(s["working_dir"], nullptr);
    EXPECT_EQ(s["created_at"], created);
    // The stamp sent along was in UTC form, so a match means the time was set by the store.
    EXPECT_TRUE(std::regex_match(s["updated_at"].get<std::string>(), kBerlinStamp)) << s["updated_at"];

    // The array form in field order is read as well.
    Json arr = Json::array();
    // Values go in key order, so position 2 is the title, after id and claude_session_id.
    for (auto& [k, v] : s.items()) arr.push_back(v);
    arr[2] = "Als Liste";
    must("update_session", {{"session", arr}});
    EXPECT_EQ(stored(id)["title"], "Als Liste");

    // An unknown id writes nowhere and is no error.
    rec["id"] = "fehlt";
    EXPECT_EQ(must("update_session", {{"session", rec}}), nullptr);
    // Still one row: the update must not turn into an insert for an unknown id.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "1");
}

TEST_F(Sessions, FaultyRecordsAreRefused) {
    auto id = new_session("Bleibt");
    Json rec = stored(id);
    // Works on a copy with a changed title, so a faulty record that was written after all would
    // show in the final check.
    auto without = [&](const char* key) {
        Json r = rec;
        r.erase(key);
        r["title"] = "Geändert";
        return r;
    };
    Json short_array = Json::array();
    for (auto& [k, v] : rec.items()) short_array.push_back(v);
    // Drops `last_message`, leaving 11 values. In array form even a field that may be null has to
    // be present.
    short_array.erase(short_array.size() - 1);
    Json bad_count = rec;
    bad_count["message_count"] = 1.5;

    struct Case {
        Json session;
        std::string reason;
    };
    // `created_at` is required although an update does not write it: the record is read as a whole
    // before its columns are chosen.
    const std::vector<Case> cases = {
        {without("created_at"), "missing field `created_at`"},
        {without("status"), "missing field `status`"},
        {short_array, "invalid length 11, expected struct Session with 12 elements"},
        {bad_count, "invalid type: floating point `1.5`, expected i64"},
        {"text", "invalid type: string \"text\", expected struct Session"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal("update_session", {{"session", c.session}}),
                  "invalid args `session` for command `update_session`: " + c.reason)
            << c.session.dump();
    EXPECT_EQ(stored(id)["title"], "Bleibt");
}

// The exact text of each record as the page reads it: key names and order,
// absent values as null.
TEST(SessionRecordsJson, KeysOrderAndNulls) {
    // The initialisers are positional, so swapping two members of the same type in a struct would
    // still compile; the distinct values here make it show in the text.
    db::Session full{"s1", "c1", "Titel", "/w", 3, 10, 20, 0.5, "active", "t0", "t1", "zuletzt"};
    db::Session bare{"s2", std::nullopt, "T", std::nullopt, 0, 0, 0, 0.0, "idle", "a", "b", std::nullopt};
    db::ChatMessage msg{"m1", "s1", "user", "Hallo", "sonnet", "a1", "t"};
    db::ChatMessage msg_bare{"m2", "s1", "assistant", "", std::nullopt, std::nullopt, "t"};
    db::MonitorEvent ev{"e1", "t", "tool", "sum", "det", "a1", "s1", 42, "kaputt"};
    db::MonitorEvent ev_bare{"e2", "t", "tool", "sum", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt};
    db::DbStats stats{1, 2, 3, 4, 5};
    // A separate copy, because it is moved from below. Converting an expiring record must give the
    // same text as converting `msg`.
    db::ChatMessage moved = msg;
    const struct {
        Json written;
        const char* expected;
    } cases[] = {
        {full.to_json(),
         R"({"id":"s1","claude_session_id":"c1","title":"Titel","working_dir":"/w","message_count":3,)"
         R"("token_input":10,"token_output":20,"cost_usd":0.5,"status":"active","created_at":"t0",)"
         R"("updated_at":"t1","last_message":"zuletzt"})"},
        {bare.to_json(),
         R"({"id":"s2","claude_session_id":null,"title":"T","working_dir":null,"message_count":0,)"
         R"("token_input":0,"token_output":0,"cost_usd":0.0,"status":"idle","created_at":"a",)"
         R"("updated_at":"b","last_message":null})"},
        {msg.to_json(),
         R"({"id":"m1","session_id":"s1","role":"user","content":"Hallo","model":"sonnet","agent_id":"a1",)"
         R"("timestamp":"t"})"},
        {std::move(moved).to_json(),
         R"({"id":"m1","session_id":"s1","role":"user","content":"Hallo","model":"sonnet","agent_id":"a1",)"
         R"("timestamp":"t"})"},
        {msg_bare.to_json(),
         R"({"id":"m2","session_id":"s1","role":"assistant","content":"","model":null,"agent_id":null,)"
         R"("timestamp":"t"})"},
        {ev.to_json(),
         R"({"id":"e1","timestamp":"t","event_type":"tool","summary":"sum","details":"det","agent_id":"a1",)"
         R"("session_id":"s1","duration_ms":42,"error":"kaputt"})"},
        {ev_bare.to_json(),
         R"({"id":"e2","timestamp":"t","event_type":"tool","summary":"sum","details":null,"agent_id":null,)"
         R"("session_id":null,"duration_ms":null,"error":null})"},
        {stats.to_json(),
         R"({"permissions":1,"audit_entries":2,"memory_entries":3,"patterns":4,"db_size_kb":5})"},
    };
    // Comparing the dumped text also catches key order and number form, such as 0.0 turning into
    // 0.
    for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.expected);
    // What is written reads back as the same record.
    auto again = db::Session::from_json(full.to_json());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->to_json(), full.to_json());
}
