/*
 * Runs the error-tracking commands against a test store and checks both their answers and the rows
 * behind them. Tracking a hash answers a pair, the running count and the linked pattern id or
 * null, so a repeat can be told from a first sighting. A link is set by a separate command and
 * shows up in later answers. The tests read `error_tracker` directly for what the answers leave
 * out, such as stamps, tool and stored message.
 */
#include "store_fixture.hpp"

#include <fmt/format.h>

using namespace pallwick;
using pallwick::testing::BerlinTime;
using pallwick::testing::StoreTest;

namespace {

class ErrorTracker : public StoreTest {
protected:
    // The answer is `[count, pattern]`: a new hash gives `[1, null]`, and a third sighting linked
    // to pattern 17 gives `[3, 17]`.
    Json track(const std::string& hash, const std::string& message, const std::string& tool = "Bash") {
        return must("track_error", {{"errorHash", hash}, {"errorMessage", message}, {"tool", tool}});
    }
    // Both arguments are pasted into the SQL text, so pass plain column names and hashes without
    // quotes.
    std::string column_of(const std::string& col, const std::string& hash) {
        return scalar("SELECT " + col + " FROM error_tracker WHERE error_hash = '" + hash + "'");
    }
};

}  // namespace

TEST_F(ErrorTracker, CountsRepeatsAndKeepsTheFirstToolAndStamp) {
    BerlinTime tz;
    EXPECT_EQ(track("h1", "erste Meldung"), Json::array({1, nullptr}));
    auto first_seen = column_of("first_seen", "h1");
    EXPECT_EQ(column_of("last_seen", "h1"), first_seen);
    EXPECT_NE(first_seen.find("+0"), std::string::npos) << first_seen;  // local offset, not "Z"

    EXPECT_EQ(track("h1", "zweite Meldung", "Edit"), Json::array({2, nullptr}));
    EXPECT_EQ(column_of("first_seen", "h1"), first_seen);
    EXPECT_EQ(column_of("tool", "h1"), "Bash");
    EXPECT_EQ(column_of("error_message", "h1"), "zweite Meldung");
    // `julianday()` turns both stamps into day numbers, so they are compared as moments in time
    // and not as text.
    EXPECT_EQ(scalar("SELECT julianday(last_seen) >= julianday(first_seen) FROM error_tracker"), "1");

    // The link is answered by later repeats, never changed by them.
    EXPECT_EQ(must("set_error_kb_pattern", {{"errorHash", "h1"}, {"kbPatternId", 17}}), nullptr);
    EXPECT_EQ(track("h1", "dritte"), Json::array({3, 17}));
    EXPECT_EQ(column_of("kb_pattern_id", "h1"), "17");
}

TEST_F(ErrorTracker, LinkingAnUntrackedHashCreatesNothing) {
    EXPECT_EQ(must("set_error_kb_pattern", {{"errorHash", "nie"}, {"kbPatternId", 5}}), nullptr);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM error_tracker"), "0");
    EXPECT_EQ(refusal("set_error_kb_pattern", {{"errorHash", "nie"}, {"kbPatternId", 1.5}}),
              "invalid args `kbPatternId` for command `set_error_kb_pattern`: invalid type: floating point `1.5`, "
              "expected i64");
}

TEST_F(ErrorTracker, StatsListTheMostFrequentFirst) {
    EXPECT_EQ(must("get_error_stats"), Json::array());
    sql("BEGIN");
    for (int i = 1; i <= 25; ++i)
        sql(fmt::format("INSERT INTO error_tracker (error_hash, error_message, tool, occurrence_count, first_seen, "
                        "last_seen) VALUES ('h{}', 'm{}', 'Bash', {}, 'x', 'x')",
                        i, i, i));
    sql("COMMIT");
    // One linked row is enough to show both forms of the last element: 9 for h25 and null for h24.
    sql("UPDATE error_tracker SET kb_pattern_id = 9 WHERE error_hash = 'h25'");

    auto top = must("get_error_stats");
    ASSERT_EQ(top.size(), 20u);
    EXPECT_EQ(top[0].dump(), R"(["h25","m25","Bash",25,9])");
    EXPECT_EQ(top[1].dump(), R"(["h24","m24","Bash",24,null])");
    // Counts run from 25 downwards, so the twentieth entry, index 19, has 25 - 19 = 6.
    EXPECT_EQ(top[19][3], 6);
    EXPECT_EQ(must("get_error_stats", {{"limit", 0}}), Json::array());
    EXPECT_EQ(must("get_error_stats", {{"limit", 100}}).size(), 25u);
    EXPECT_EQ(refusal("get_error_stats", {{"limit", -1}}),
              "invalid args `limit` for command `get_error_stats`: invalid value: integer `-1`, expected u64");
}

TEST_F(ErrorTracker, AnUnreadableCountIsAnErrorAfterTheUpdate) {
    track("h", "m");
    // This is the largest signed 32-bit value, so the next sighting stores 2147483648, one more
    // than the command can read back.
    sql("UPDATE error_tracker SET occurrence_count = 2147483647");
    auto text = refusal("track_error", {{"errorHash", "h"}, {"errorMessage", "m"}, {"tool", "Bash"}});
    EXPECT_EQ(text, "Integer 2147483648 is out of range at index 0");
    // Nothing is rolled back: the count went up.
    EXPECT_EQ(column_of("occurrence_count", "h"), "2147483648");
}
