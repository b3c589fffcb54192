/*
 * Runs the monitor-event commands by name against a store and compares their answers, refusal
 * texts, log lines and the rows left in the table. Events are built by small helpers and sent
 * through `must` or `refusal`, while `sql` and `scalar` go around the commands to prepare or
 * inspect rows. Saving also prunes old events, so a hard-coded date would sooner or later drop out
 * of a test. The tests therefore stamp events with the current day, or hold SQLite's clock still,
 * which has to happen before the store opens its connection.
 */
#include "store_fixture.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

using namespace pallwick;
using pallwick::testing::StoreTest;

namespace {

class Monitor : public StoreTest {
protected:
    // Fills four fields and leaves the five optional ones to the test. The summary is derived from
    // the id, so an answer that mixes up rows shows: "e1" gives "Zusammenfassung e1".
    static Json event(const std::string& id, const std::string& type, const std::string& stamp) {
        return {{"id", id}, {"timestamp", stamp}, {"event_type", type}, {"summary", "Zusammenfassung " + id}};
    }

    // A page stamp for today (UTC), so retention leaves it alone.
    std::string today(int second) {
        // The date comes from SQLite so that it follows the same clock as the retention trigger.
        // Two-digit padding keeps text order equal to time order; today(2) ends in
        // "T00:00:02.000Z". The second has to stay within 0 to 59.
        return scalar("SELECT strftime('%Y-%m-%d', 'now')") + fmt::format("T00:00:{:02}.000Z", second);
    }

    // Ids are the type followed by a counter, "a0" to "a1000" for 1001 rows of "a", so a second
    // call in one test needs another type. The single transaction spares a commit for every row.
    void bulk(int n, const std::string& type) {
        sql("BEGIN");
        for (int i = 0; i < n; ++i)
            sql(fmt::format("INSERT INTO monitor_events (id, timestamp, event_type, summary) "
                            "VALUES ('{}{}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), '{}', 's')",
                            type, i, type));
        sql("COMMIT");
    }

    std::vector<std::string> ids(const Json& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e["id"]);
        return out;
    }
};

// SQLite's clock held at one instant, 2026-04-21 23:59:59.500 UTC, for every
// connection opened while this lives: what 'now' means to the store cannot
// move across a midnight while a test runs.
class FixedSqliteClock {
public:
    // Copies SQLite's default VFS, so file access still goes through the platform's own functions,
    // and replaces just the name and the clock. Registering it as the default makes later opens
    // pick it up without naming it; connections already open keep their old VFS.
    FixedSqliteClock() {
        vfs_ = *sqlite3_vfs_find(nullptr);
        vfs_.zName = "pallwick-fixed-clock";
        vfs_.xCurrentTime = [](sqlite3_vfs*, double* now) {
            *now = static_cast<double>(kNow) / 86'400'000.0;
            return SQLITE_OK;
        };
        // The integer clock exists from VFS version 2 on, and SQLite prefers it where present.
        // Replacing the floating-point one alone would leave real time in use on such platforms.
        if (vfs_.iVersion >= 2)
            vfs_.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* now) {
                *now = kNow;
                return SQLITE_OK;
            };
        sqlite3_vfs_register(&vfs_, 1);
    }
    // SQLite keeps a pointer to `vfs_`, so it has to be unregistered before the member is
    // destroyed. As the first base of the fixture below, this object is destroyed after the
    // Monitor part.
    ~FixedSqliteClock() { sqlite3_vfs_unregister(&vfs_); }
    // A copy would hold a second `vfs_` that was never registered, while SQLite still points at
    // the first.
    FixedSqliteClock(const FixedSqliteClock&) = delete;
    FixedSqliteClock& operator=(const FixedSqliteClock&) = delete;

private:
    // Milliseconds since the start of the Julian calendar, as SQLite counts.
    static constexpr sqlite3_int64 kNow = 212'643'575'999'500;
    sqlite3_vfs vfs_{};
};

// The store opened under that clock; the clock is set before the store opens.
class MonitorAtAFixedTime : private FixedSqliteClock, public Monitor {};

}  // namespace

TEST_F(Monitor, SaveStoresAllNineFieldsAndReplacesById) {
    Json full = event("e1", "tool", today(1));
    full["details"] = R"({"tool":"Bash"})";
    full["agent_id"] = "a1";
    full["session_id"] = "s1";
    full["duration_ms"] = 1500;
    full["error"] = "kaputt";
    // An unknown key must neither cause a refusal nor come back, hence its removal before the
    // comparison.
    full["ignored"] = 1;
    must("save_monitor_event", {{"event", full}});
    full.erase("ignored");
    EXPECT_EQ(must("load_monitor_events"), Json::array({full}));

    // Same id again: one row, the second record whole.
    Json minimal = event("e1", "chat", today(2));
    // An explicit null and an absent key must end up alike: the other optional fields are simply
    // missing here, and all five read back as null. That also shows nothing of the first record
    // survives.
    minimal["duration_ms"] = nullptr;
    must("save_monitor_event", {{"event", minimal}});
    EXPECT_EQ(must("load_monitor_events").dump(),
              R"([{"id":"e1","timestamp":")" + today(2) +
                  R"(","event_type":"chat","summary":"Zusammenfassung e1","details":null,"agent_id":null,"session_id":null,"duration_ms":null,"error":null}])");
    EXPECT_EQ(scalar("SELECT duration_ms FROM monitor_events"), "NULL");
}

TEST_F(Monitor, FaultyEventsAreRefusedBeforeAnythingIsWritten) {
    Json no_summary = event("e", "t", today(1));
    no_summary.erase("summary");
    Json fractional = event("e", "t", today(1));
    fractional["duration_ms"] = 1.5;
    struct Case {
        const char* command;
        Json args;
        std::string expect;
    };
    // One case for each kind of fault: a field missing inside the record, a fraction for an
    // integer, a negative limit, and a required argument left out.
    const std::vector<Case> cases = {
        {"save_monitor_event", {{"event", no_summary}},
         "invalid args `event` for command `save_monitor_event`: missing field `summary`"},
        {"save_monitor_event", {{"event", fractional}},
         "invalid args `event` for command `save_monitor_event`: invalid type: floating point `1.5`, expected i64"},
        {"load_monitor_events", {{"limit", -3}},
         "invalid args `limit` for command `load_monitor_events`: invalid value: integer `-3`, expected u64"},
        {"load_monitor_events_by_type", {{"limit", 1}},
         "invalid args `eventType` for command `load_monitor_events_by_type`: command load_monitor_events_by_type "
         "missing required key eventType"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.command, c.args), c.expect);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM monitor_events"), "0");
}

TEST_F(Monitor, ListsNewestFirstWithLimits) {
    // Saved out of time order, so that insertion order cannot pass for sorting by timestamp.
    must("save_monitor_event", {{"event", event("mid", "tool", today(2))}});
    must("save_monitor_event", {{"event", event("new", "Tool", today(3))}});
    must("save_monitor_event", {{"event", event("old", "tool", today(1))}});
    EXPECT_EQ(ids(must("load_monitor_events")), (std::vector<std::string>{"new", "mid", "old"}));
    EXPECT_EQ(ids(must("load_monitor_events", {{"limit", 2}})), (std::vector<std::string>{"new", "mid"}));
    // Zero means no rows; it is not taken as "no limit".
    EXPECT_EQ(must("load_monitor_events", {{"limit", 0}}), Json::array());
    // The type matches exactly, case included.
    EXPECT_EQ(ids(must("load_monitor_events_by_type", {{"eventType", "tool"}})),
              (std::vector<std::string>{"mid", "old"}));
    EXPECT_EQ(ids(must("load_monitor_events_by_type", {{"eventType", "tool"}, {"limit", 1}})),
              (std::vector<std::string>{"mid"}));
    EXPECT_EQ(must("load_monitor_events_by_type", {{"eventType", "keiner"}}), Json::array());
}

TEST_F(Monitor, DefaultLimits) {
    // One row more than each default, 1000 for the full list and 500 for one type, so a missing
    // cap shows in the size.
    bulk(1001, "a");
    bulk(501, "b");
    EXPECT_EQ(must("load_monitor_events").size(), 1000u);
    EXPECT_EQ(must("load_monitor_events", {{"limit", nullptr}}).size(), 1000u);
    EXPECT_EQ(must("load_monitor_events_by_type", {{"eventType", "b"}}).size(), 500u);
    // The default is no ceiling: a larger limit returns all 1001 rows.
    EXPECT_EQ(must("load_monitor_events_by_type", {{"eventType", "a"}, {"limit", 2000}}).size(), 1001u);
}

TEST_F(Monitor, StatsAndClearing) {
    EXPECT_EQ(must("get_monitor_stats"), Json::array());
    std::string log;
    auto r = call_logged("clear_all_monitor_events", Json::object(), log);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(log, "🗑️ 0 Monitor-Events gelöscht\n");

    // The id doubles as the second of the stamp, giving four distinct times from :01 to :04.
    for (const auto& [id, type] : std::vector<std::pair<std::string, std::string>>{
             {"1", "tool"}, {"2", "chat"}, {"3", "tool"}, {"4", "tool"}})
        must("save_monitor_event", {{"event", event(id, type, today(std::stoi(id)))}});
    // "chat" comes first although "tool" was saved earlier and has more events.
    EXPECT_EQ(must("get_monitor_stats").dump(), R"([["chat",1],["tool",3]])");

    r = call_logged("clear_all_monitor_events", Json::object(), log);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 4);
    EXPECT_EQ(log, "🗑️ 4 Monitor-Events gelöscht\n");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM monitor_events"), "0");
}

TEST_F(MonitorAtAFixedTime, RetentionDropsEventsBeforeTheDaySevenDaysBackAtTheNextSave) {
    // Stops the test at once if the replaced clock is not in effect, since the dates below are
    // worked out from it.
    ASSERT_EQ(scalar("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"), "2026-04-21T23:59:59.500Z");
    // The boundary day itself stays whatever its time, since "T" sorts after
    // the blank in SQLite's own text; the day before it goes.
    const std::string boundary = "2026-04-14", before = "2026-04-13";
    sql("INSERT INTO monitor_events (id, timestamp, event_type, summary) VALUES"
        " ('gone', '" + before + "T23:59:59.999Z', 't', 's'),"
        " ('kept-early', '" + boundary + "T00:00:00.000Z', 't', 's')");
    // The insert itself already ran the trigger; the row of the day before
    // was inserted in the same statement, so check after another save.
    must("save_monitor_event", {{"event", event("now", "t", today(0))}});
    auto left = ids(must("load_monitor_events"));
    // Sorted by name, so the check is about which rows survive and not about list order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"kept-early", "now"}));

    // Listing alone removes nothing.
    sql("DROP TRIGGER cleanup_old_monitor_events");
    // With the trigger still in place this insert could remove the old row itself, and the listing
    // would prove nothing. The three rows are "kept-early", "now" and "alt".
    sql("INSERT INTO monitor_events (id, timestamp, event_type, summary) VALUES ('alt', '2000-01-01T00:00:00.000Z', 't', 's')");
    EXPECT_EQ(must("load_monitor_events").size(), 3u);
}
