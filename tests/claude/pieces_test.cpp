// Merging of text pieces, on a clock the test sets.
#include "claude/pieces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pallwick::claude {
namespace {

using Clock = PieceMerger::Clock;
using std::chrono::milliseconds;

// The time counts from the start of the case, not from the step before, so a step list reads as
// one timeline.
struct Step {
    int at_ms;
    // "piece" adds `payload`, "tick" lets time pass, "flush" stands for any
    // other event.
    std::string what;
    // Ticks and flushes do not read it, so their steps leave it out.
    Json payload = nullptr;
};

// `delivered` needs one entry per step, because the two lists are compared whole. A step that
// delivers several events shows them joined by "|".
struct Case {
    const char* name;
    std::vector<Step> steps;
    // What was delivered after each step, "" for nothing.
    std::vector<std::string> delivered;
};

// The events are compared as dumped text, so the order of the keys counts: "text" comes first here
// and in the expected strings.
Json piece(const std::string& text, const std::string& agent = "m") { return {{"text", text}, {"agentId", agent}}; }

// In the first case "a" goes out at 0 and opens a frame. "b" and "c" wait in it, the tick at 15 is
// still too early, and the one at 16 delivers "bc" as one event. A change of agent or of the set
// of fields ends the merging early: "x" at 2 pushes "b" out and then waits itself for "y".
TEST(PieceMerger, OneEventPerFrameInOrderWithTheSameText) {
    const std::vector<Case> cases = {
        {"a burst: the first piece at once, the rest when its frame is over",
         {{0, "piece", piece("a")}, {1, "piece", piece("b")}, {9, "piece", piece("c")}, {15, "tick"}, {16, "tick"}},
         {R"({"text":"a","agentId":"m"})", "", "", "", R"({"text":"bc","agentId":"m"})"}},
        {"a piece after a quiet frame goes at once",
         {{0, "piece", piece("a")}, {40, "piece", piece("b")}, {41, "piece", piece("c")}, {57, "tick"}},
         {R"({"text":"a","agentId":"m"})", R"({"text":"b","agentId":"m"})", "", R"({"text":"c","agentId":"m"})"}},
        {"another event (a tool, an answer's end, an error) takes what is pending at once",
         {{0, "piece", piece("a")}, {1, "piece", piece("b")}, {2, "flush"}, {3, "piece", piece("c")}, {19, "tick"}},
         {R"({"text":"a","agentId":"m"})", "", R"({"text":"b","agentId":"m"})", "", R"({"text":"c","agentId":"m"})"}},
        {"pieces of another agent are not merged into the pending ones",
         {{0, "piece", piece("a")}, {1, "piece", piece("b")}, {2, "piece", piece("x", "s")}, {3, "piece", piece("y", "s")},
          {18, "tick"}},
         {R"({"text":"a","agentId":"m"})", "", R"({"text":"b","agentId":"m"})", "", R"({"text":"xy","agentId":"s"})"}},
        {"a field more or less is another answer",
         {{0, "piece", piece("a")}, {1, "piece", {{"text", "b"}}}, {2, "piece", {{"text", "c"}, {"agentId", "m"}}},
          {3, "piece", {{"text", "d"}, {"agentId", "m"}, {"extra", 1}}}, {30, "tick"}},
         {R"({"text":"a","agentId":"m"})", "", R"({"text":"b"})", R"({"text":"c","agentId":"m"})",
          R"({"text":"d","agentId":"m","extra":1})"}},
        {"what is no text piece passes unchanged, after what was pending",
         {{0, "piece", piece("a")}, {1, "piece", piece("b")}, {2, "piece", "roh"}, {3, "piece", {{"text", 5}}},
          {4, "piece", Json::array()}, {30, "tick"}},
         {R"({"text":"a","agentId":"m"})", "", R"({"text":"b","agentId":"m"})" "|" R"("roh")", R"({"text":5})", "[]",
          ""}},
        {"empty and multi-byte pieces keep their bytes",
         {{0, "piece", piece("")}, {1, "piece", piece("ü")}, {2, "piece", piece("€\n\n")}, {16, "tick"}},
         {R"({"text":"","agentId":"m"})", "", "", R"({"text":"ü€\n\n","agentId":"m"})"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out;
        PieceMerger m([&](Json p) { out.push_back(p.dump()); });
        // The real clock is read once as a starting point; every later time is computed from it,
        // so the test neither sleeps nor depends on the machine's speed.
        const auto t0 = Clock::now();
        std::vector<std::string> seen;
        for (const auto& s : c.steps) {
            // Emptied before each step, so that an entry in `seen` holds what this step alone
            // delivered.
            out.clear();
            auto now = t0 + milliseconds(s.at_ms);
            if (s.what == "piece") m.add(s.payload, now);
            if (s.what == "tick") m.tick(now);
            if (s.what == "flush") m.flush(now);
            std::string joined;
            for (const auto& o : out) joined += (joined.empty() ? "" : "|") + o;
            seen.push_back(joined);
        }
        EXPECT_EQ(seen, c.delivered) << c.name;
        // Each case therefore has to end with a step that leaves nothing waiting, or lost text
        // would go unnoticed.
        EXPECT_FALSE(m.due()) << c.name << ": something is left pending";
    }
}

// "a" goes out at once and leaves nothing to wait for. "b" arrives 5 ms later and has to wait.
TEST(PieceMerger, DueOnlyWhileAPieceWaits) {
    std::vector<std::string> out;
    PieceMerger m([&](Json p) { out.push_back(p["text"].get<std::string>()); });
    const auto t0 = Clock::now();
    EXPECT_FALSE(m.due());
    m.add(piece("a"), t0);
    EXPECT_FALSE(m.due());
    m.add(piece("b"), t0 + milliseconds(5));
    ASSERT_TRUE(m.due());
    // The deadline counts from the delivery of "a", not from the arrival of "b".
    EXPECT_EQ(*m.due(), t0 + PieceMerger::kFrame);
    m.flush(t0 + milliseconds(6));
    EXPECT_FALSE(m.due());
    // A flush with nothing pending delivers no empty event, which is why `out` still holds two
    // texts.
    m.flush(t0 + milliseconds(7));
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace pallwick::claude
