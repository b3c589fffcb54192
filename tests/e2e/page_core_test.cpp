// The page's core in the real program: start-up of a window, an answer
// streamed from the test bridge into the working state, the title bar and
// its stop, the footer totals, and what ends up in pallwick.db when a second
// window is open.
#include "e2e/program_fixture.hpp"

using namespace pallwick;
using namespace pallwick::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The answer the test bridge gives to every message; the agent stays active
// until it is asked to stop.
const char* kScenario = R"({
  "start": [{"emit": "ready"}],
  "on": {
    "message": [
      {"emit": "agent-started", "payload": {"id": "agent-e2e", "type": "main", "task": "Antworten"}},
      {"emit": "text", "payload": {"text": "Hallo "}},
      {"emit": "text", "payload": {"text": "aus dem Test"}},
      {"emit": "result", "payload": {"cost": 0.0042, "tokens": {"input": 1950, "output": 20},
                                     "session_id": "claude-e2e", "model": "claude-sonnet-4-5-20250929",
                                     "text": "nicht gestreamt"}}
    ],
    "set-mode": [{"ack": "mode-changed"}],
    "stop": [{"emit": "agent-stopped", "payload": {"id": "agent-e2e"}}, {"emit": "all-stopped"}]
  }
})";

// What the title bar and the footer show.
constexpr const char* kShown = R"JS(
const q = (s) => document.querySelector(s);
const text = (s) => { const e = q(s); return e ? e.textContent.replace(/\s+/g, ' ').trim() : null; };
return {
  state: text('.titlebar .state'),
  stop: !!q('.titlebar button[aria-label="Aktive Agents stoppen"]'),
  model: text('.titlebar .badge.model'),
  version: text('.titlebar .badge.version'),
  footer: text('footer'),
  context: q('footer .context') ? ['ok', 'warning', 'danger'].find((c) => q('footer .context').classList.contains(c)) : null,
};
)JS";

class PageCoreE2E : public ProgramE2E {
protected:
    PageCoreE2E() : ProgramE2E(kScenario, kShown) {}

    static bool footer_has(const Json& s, const std::string& part) {
        return s["footer"].is_string() && s["footer"].get<std::string>().find(part) != std::string::npos;
    }
};

}  // namespace

TEST_F(PageCoreE2E, AnswerStreamsIntoTheWindowAndIsStoredOnce) {
    // Start-up: version, model and mode from the program; idle, zero totals.
    const std::string version = std::string("v") + PALLWICK_BUILD_TAG;
    ASSERT_TRUE(shows([&](const Json& s) { return s["version"] == version && s["model"] == "Opus"; }))
        << shown().dump();
    Json first = shown();
    EXPECT_EQ(first["state"], "Bereit");
    EXPECT_EQ(first["stop"], false);
    EXPECT_TRUE(footer_has(first, "Token: 0 in / 0 out | Kosten: 0,00 $ | 0 Antworten | Opus")) << first.dump();
    EXPECT_FALSE(footer_has(first, "Experten")) << first.dump();

    // A mode change reaches the footer through its event.
    invoke("set_agent_mode", {{"mode", "experten"}});
    EXPECT_TRUE(shows([](const Json& s) { return footer_has(s, "🎓 Experten"); })) << shown().dump();

    // A session to store into; a reload makes it the window's current one.
    Json session = invoke("create_session", {{"title", "E2E"}});
    ASSERT_TRUE(session.is_object()) << session.dump();
    const std::string session_id = session.value("id", "");
    ASSERT_TRUE(wd_->command("POST", "/refresh", Json::object()).ok());
    ASSERT_TRUE(shows([&](const Json& s) { return s["version"] == version && footer_has(s, "🎓 Experten"); }))
        << shown().dump();

    // A second window: the detached chat leads and stores for both. It is
    // ready once it has loaded the session: only then does a result's
    // agent-side id reach the database.
    invoke("test_open_window", {{"label", "chat-detached"}, {"route", "/chat-window"}, {"title", "Claude — Chat"}});
    ASSERT_TRUE(eventually([&] {
        auto r = wd_->execute("return window.__PALLWICK__.isLeader()");
        return r.ok() && *r == false;
    }));
    const std::string claude_id = "SELECT claude_session_id FROM sessions WHERE id = '" + session_id + "'";
    int probe = 0;
    ASSERT_TRUE(eventually([&] {
        const std::string id = "probe-" + std::to_string(++probe);
        invoke("test_emit", {{"event", "claude-result"}, {"payload", {{"session_id", id}}}});
        std::this_thread::sleep_for(200ms);
        Json r = rows(claude_id, 1);
        return r.size() == 1 && r[0][0].is_string() && r[0][0].get<std::string>().starts_with("probe-");
    })) << "the detached chat window never stored for the session";
    const std::string monitor = "SELECT CAST(count(*) AS TEXT) FROM monitor_events WHERE summary = 'e2e-monitor'";
    invoke("test_emit", {{"event", "monitor"}, {"payload", {{"type", "debug"}, {"summary", "e2e-monitor"}}}});
    EXPECT_TRUE(eventually([&] { return rows(monitor, 1) == Json::array({Json::array({"1"})}); }));

    // The answer streams into the working state; the footer follows the result.
    EXPECT_EQ(invoke("send_message", {{"message", "Hallo?"}}), "Nachricht gesendet. Antwort folgt über Events.");
    ASSERT_TRUE(shows([](const Json& s) { return footer_has(s, "| 1 Antwort |"); })) << shown().dump();
    Json busy = shown();
    EXPECT_EQ(busy["state"], "Arbeitet...");
    EXPECT_EQ(busy["stop"], true);
    // The model shown is the one chosen, not the one a result names.
    EXPECT_EQ(busy["model"], "Opus");
    EXPECT_TRUE(footer_has(busy, "1% ctx | Token: 2.0k in / 20 out | Kosten: 0,0042 $ | 1 Antwort | Opus | 🎓 Experten"))
        << busy.dump();
    EXPECT_EQ(busy["context"], "ok");

    // Stored once: one answer, assembled from the streamed pieces, and the totals.
    const std::string stored_answer =
        "SELECT role, content, model, agent_id FROM messages WHERE session_id = '" + session_id + "'";
    ASSERT_TRUE(eventually([&] { return rows(stored_answer, 4).size() == 1; })) << rows(stored_answer, 4).dump();
    EXPECT_EQ(rows(stored_answer, 4),
              Json::array({Json::array({"assistant", "Hallo aus dem Test", "claude-sonnet-4-5-20250929", "agent-e2e"})}));
    const std::string totals =
        "SELECT CAST(token_input AS TEXT), CAST(token_output AS TEXT), CAST(cost_usd AS TEXT), "
        "CAST(message_count AS TEXT), claude_session_id FROM sessions WHERE id = '" + session_id + "'";
    EXPECT_TRUE(eventually([&] {
        return rows(totals, 5) == Json::array({Json::array({"1950", "20", "0.0042", "1", "claude-e2e"})});
    })) << rows(totals, 5).dump();

    // Escape stops: the bridge is asked once, the title bar is idle again.
    Json escape = {{"actions",
                    Json::array({{{"type", "key"},
                                  {"id", "keyboard"},
                                  {"actions", Json::array({{{"type", "keyDown"}, {"value", "\xEE\x80\x8C"}},
                                                           {{"type", "keyUp"}, {"value", "\xEE\x80\x8C"}}})}}})}};
    auto pressed = wd_->command("POST", "/actions", escape);
    ASSERT_TRUE(pressed.ok()) << pressed.error();
    EXPECT_TRUE(shows([](const Json& s) { return s["state"] == "Bereit" && s["stop"] == false; })) << shown().dump();
    EXPECT_TRUE(eventually([&] { return requests_of("stop") == 1; })) << slurp(dir_ / "requests.log");
    EXPECT_TRUE(footer_has(shown(), "Token: 2.0k in / 20 out | Kosten: 0,0042 $ | 1 Antwort |")) << shown().dump();

    // Nothing came twice, not even later.
    EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM messages", 1), Json::array({Json::array({"1"})}));
    EXPECT_EQ(rows(monitor, 1), Json::array({Json::array({"1"})}));
}
