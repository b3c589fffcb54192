// The agents, activity, costs and monitor tabs in the real window, filled by
// an answer with two tool calls and a sub-agent from the test bridge; the
// monitor's JSON export lands in the download folder.
#include "e2e/program_fixture.hpp"

using namespace pallwick;
using namespace pallwick::e2e;

namespace {

// One message runs this whole list in order, so a single question fills all four tabs. A tool's
// end names its start by the shared id, t1 or t2. No tool event names an agent, and no event stops
// an agent, which decides the counts and owners expected below.
const char* kScenario = R"({
  "start": [{"emit": "ready"}],
  "on": {
    "message": [
      {"emit": "agent-started", "payload": {"id": "agent-main", "type": "main", "task": "Antworten", "model": "opus"}},
      {"emit": "tool-start", "payload": {"id": "t1", "tool": "Read", "input": {"file_path": "/src/app/main.cpp"}}},
      {"emit": "tool-end", "payload": {"id": "t1", "tool": "Read", "output": "int main() {}", "success": true}},
      {"emit": "subagent-started", "payload": {"id": "agent-sub", "type": "explore", "task": "Dateien suchen",
                                               "parentAgentId": "agent-main"}},
      {"emit": "tool-start", "payload": {"id": "t2", "tool": "Bash", "input": {"command": "ls -la /src/app"}}},
      {"emit": "tool-end", "payload": {"id": "t2", "tool": "Bash", "output": "", "success": false}},
      {"emit": "monitor", "payload": {"type": "api", "summary": "API-Aufruf opus", "durationMs": 120,
                                      "details": {"model": "opus"}}},
      {"emit": "text", "payload": {"text": "Fertig."}},
      {"emit": "result", "payload": {"cost": 0.02, "tokens": {"input": 1500, "output": 500},
                                     "session_id": "claude-panels", "model": "opus"}}
    ],
    "stop": [{"emit": "all-stopped"}]
  }
})";

// Runs inside the page and returns one snapshot for the checks. A selector that finds nothing
// gives an empty list, or null from the text helper, so a check can wait for a part to appear
// without the script failing. Runs of whitespace shrink to one space, which keeps the expected
// texts independent of the markup's layout.
constexpr const char* kShown = R"JS(
const all = (s) => Array.from(document.querySelectorAll(s));
const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : null);
return {
  ready: !!document.querySelector('.chat-panel .input-row textarea'),
  answers: all('.chat-panel .message.assistant .markdown').map(text),
  agents: all('.agents .entry').map((e) => ({ id: e.dataset.agentId, text: text(e) })),
  summary: text(document.querySelector('.agents .summary')),
  details: text(document.querySelector('.agents .details')),
  activity: all('.activity .row').map((r) => Array.from(r.children).map(text)),
  cards: all('.costs .card').map((c) => `${text(c.querySelector('strong'))} | ${text(c.querySelector('span'))}`),
  latency: all('.costs .latency div').map(text),
  monitor: all('.monitor .row').map(text),
};
)JS";

class ConversationPanelsE2E : public ProgramE2E {
protected:
    ConversationPanelsE2E() : ProgramE2E(kScenario, kShown) {}
};

TEST_F(ConversationPanelsE2E, AnAnswerWithToolsAndASubAgentFillsTheFourTabs) {
    // The input must exist before anything can be typed into it.
    ASSERT_TRUE(shows([](const Json& s) { return s["ready"] == true; })) << shown().dump();
    // The three bytes at the end are U+E007, WebDriver's Enter key, which sends the message.
    type(".chat-panel .input-row textarea", "Zeig mir main.cpp\xEE\x80\x87");
    // The events reach the page one by one, so the answer text, both agents and both tool rows are
    // awaited together; the single snapshot taken afterwards then holds all of them.
    ASSERT_TRUE(shows([](const Json& s) {
        return s["answers"] == Json::array({"Fertig."}) && s["agents"].size() == 2 && s["activity"].size() == 2;
    })) << shown().dump();

    // Agents: the main agent with its sub-agent below it, and their details.
    Json s = shown();
    // Both agents still count as active after the result, because the scenario never stops them.
    EXPECT_EQ(s["summary"], "2 gesamt | 1 Main | 1 Sub | 2 aktiv");
    EXPECT_EQ(s["agents"][0]["id"], "agent-main");
    EXPECT_NE(s["agents"][0]["text"].get<std::string>().find("Main Agent opus"), std::string::npos) << s.dump();
    // Both calls count for the main agent, even the Bash call that begins after the sub-agent has
    // started, since the event carries no agent id.
    EXPECT_NE(s["agents"][0]["text"].get<std::string>().find("🔧 2"), std::string::npos) << s.dump();
    EXPECT_EQ(s["agents"][1]["id"], "agent-sub");
    // The level follows from parentAgentId: the sub-agent hangs directly below agent-main, hence
    // level 1.
    EXPECT_NE(s["agents"][1]["text"].get<std::string>().find("Ebene 1"), std::string::npos) << s.dump();
    click(".agents .entry[data-agent-id='agent-sub']");
    // The details are null until an entry has been clicked, so a string here means the click took
    // effect.
    ASSERT_TRUE(shows([](const Json& v) { return v["details"].is_string(); })) << shown().dump();
    // The parent's id is cut to its first eight characters: agent-main becomes agent-ma and three
    // dots.
    EXPECT_NE(shown()["details"].get<std::string>().find("Parent: agent-ma..."), std::string::npos)
        << shown().dump();

    // Activity: newest first, the file's name and the command, the failure marked.
    s = shown();
    // Row 0 is the later call, t2. Of the row's cells, index 2 holds the agent, 3 the tool, 4 its
    // target and 5 the outcome.
    EXPECT_EQ(s["activity"][0][2], "Main");
    EXPECT_EQ(s["activity"][0][3], "Bash");
    EXPECT_EQ(s["activity"][0][4], "ls -la /src/app");
    // The mark comes from success being false; the output of this call is empty and says nothing
    // about the failure.
    EXPECT_EQ(s["activity"][0][5], "✗");
    EXPECT_EQ(s["activity"][1][3], "Read");
    // Only the last part of /src/app/main.cpp is shown, whereas the Bash command above appears in
    // full.
    EXPECT_EQ(s["activity"][1][4], "main.cpp");
    EXPECT_EQ(s["activity"][1][5], "✓");

    // Costs: the session's figures from the result, the stored sessions' totals.
    click(".pane.middle .tab[data-tab='perf']");
    ASSERT_TRUE(shows([](const Json& v) { return v["cards"].size() == 9; })) << shown().dump();
    s = shown();
    // The cost of 0.02 is written with a decimal comma.
    EXPECT_EQ(s["cards"][0], "0,02 $ | Aktuelle Session");
    // 1500 tokens are shortened to 1.5k, while the 500 of the next check stay a plain number.
    EXPECT_EQ(s["cards"][3], "1.5k | Input (Session)");
    EXPECT_EQ(s["cards"][4], "500 | Output (Session)");
    EXPECT_EQ(s["cards"][6], "1 | API-Calls");
    // There is one sample of 120 ms, so the minimum, both percentiles and the maximum coincide.
    EXPECT_EQ(s["latency"], Json::array({"Min: 120ms", "P50: 120ms", "P95: 120ms", "Max: 120ms"}));
    screenshot(std::filesystem::path(ARTEFACT_DIR) / "costs_tab.png");

    // Monitor: the api event with its duration.
    click(".pane.middle .tab[data-tab='monitor']");
    // Searches every row for a part of its text, so other events in the list and further text in
    // the row do not disturb the check.
    ASSERT_TRUE(shows([](const Json& v) {
        for (const auto& row : v["monitor"])
            if (row.get<std::string>().find("API-Aufruf opus [120ms]") != std::string::npos) return true;
        return false;
    })) << shown().dump();

    screenshot(std::filesystem::path(ARTEFACT_DIR) / "monitor_tab.png");

    // The JSON export of what the monitor shows, saved by the shell.
    const std::filesystem::path saved = home_->path() / "Downloads/monitor-log.json";
    click(".monitor .export[title='Als JSON exportieren']");
    ASSERT_TRUE(eventually([&] {
        // With exceptions switched off, text that is not yet complete JSON gives a discarded
        // value, which is no object, so the wait goes on instead of throwing.
        Json doc = Json::parse(slurp(saved), nullptr, false);
        return doc.is_object() && doc.contains("events");
    })) << saved;
    Json doc = Json::parse(slurp(saved));
    EXPECT_EQ(doc["filter"], "all");
    // Compares the raw text, because parsing would lose the layout: rfind from position 0 only
    // matches at the start, so the file must be indented by two spaces and begin with exportedAt.
    EXPECT_EQ(slurp(saved).rfind("{\n  \"exportedAt\": ", 0), 0u) << slurp(saved);
    bool api = false;
    // Once one event matches, the flag stays true for the rest of the loop.
    for (const auto& e : doc["events"]) api = api || (e["type"] == "api" && e["durationMs"] == 120);
    EXPECT_TRUE(api) << doc.dump();
    EXPECT_EQ(doc["stats"]["apiCalls"], 1);
}

}  // namespace
