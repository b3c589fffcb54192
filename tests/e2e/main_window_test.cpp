// The main window in the real program, driven like a user would: create a
// session, send a message and watch the Markdown answer stream in, queue a
// second one meanwhile, resume an older session, compact a long one, delete
// one; and what ends up in pallwick.db, each message once. Also the
// sanitiser's table of hostile answers, rendered by the real web view.
#include "e2e/program_fixture.hpp"

using namespace pallwick;
using namespace pallwick::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every message gets the start of a Markdown answer with a code block; the
// agent keeps working until the test changes the model, which finishes it.
const char* kScenario = R"({
  "start": [{"emit": "ready"}],
  "on": {
    "message": [
      {"emit": "agent-started", "payload": {"id": "agent-main", "type": "main", "task": "Antworten"}},
      {"emit": "text", "payload": {"text": "## Antwort\n\nHier ist **Code**:\n\n"}},
      {"emit": "text", "payload": {"text": "```cpp\nint a = 1 < 2 && 3;\n```\n"}}
    ],
    "set-model": [
      {"emit": "result", "payload": {"cost": 0.01, "tokens": {"input": 1000, "output": 50},
                                     "session_id": "claude-main", "model": "claude-sonnet-4-5-20250929"}},
      {"emit": "agent-stopped", "payload": {"id": "agent-main"}},
      {"emit": "all-stopped"}
    ],
    "stop": [{"emit": "all-stopped"}]
  }
})";

// What the main window shows of the session list and the chat.
constexpr const char* kShown = R"JS(
const all = (s) => Array.from(document.querySelectorAll(s));
const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : null);
return {
  state: text(document.querySelector('.titlebar .state')),
  sessions: all('.session-list .row').map((r) => ({
    title: text(r.querySelector('.title')), mark: text(r.querySelector('.mark')), current: r.classList.contains('current') })),
  listNote: text(document.querySelector('.session-list .note')),
  version: text(document.querySelector('.titlebar .badge.version')),
  messages: all('.chat-panel .message:not(.typing)').map((m) => ({
    role: m.dataset.role, queued: m.classList.contains('queued'), text: text(m.querySelector('.body')) })),
  answers: all('.chat-panel .message.assistant .markdown').length,
  heading: text(document.querySelector('.chat-panel .markdown h2')),
  code: text(document.querySelector('.chat-panel .code-block-wrapper code')),
  codeLang: text(document.querySelector('.chat-panel .code-block-wrapper .code-lang')),
  copyButtons: all('.chat-panel .code-block-wrapper .copy-btn').length,
  pill: text(document.querySelector('.chat-panel .queue-pill span')),
  header: text(document.querySelector('.chat-panel .chat-header')),
  dialog: text(document.querySelector('.chat-dialog.compacting .content')),
  middleTab: text(document.querySelector('.pane.middle .tab.selected')),
  rightTab: text(document.querySelector('.pane.right .tab.selected')),
  panels: all('.pane .panel').map(text),
  palette: all('.chat-panel .palette .entry .name').map(text),
  selected: text(document.querySelector('.chat-panel .palette .entry.selected .name')),
  input: document.querySelector('.chat-panel .input-row textarea')?.value ?? null,
};
)JS";

class MainWindowE2E : public ProgramE2E {
protected:
    MainWindowE2E() : ProgramE2E(kScenario, kShown) {}

    void SetUp() override {
        ProgramE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The version badge comes after the event subscriptions.
        ASSERT_TRUE(shows([](const Json& s) {
            return s["version"].is_string() && (s["listNote"].is_string() || !s["sessions"].empty());
        })) << shown().dump();
    }

    void emit(const std::string& event, const Json& payload = nullptr) {
        invoke("test_emit", {{"event", event}, {"payload", payload}});
    }

    Json run(const std::string& script, const Json& args = Json::array()) {
        auto r = wd_->execute(script, args);
        EXPECT_TRUE(r.ok()) << script << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }

    std::string count(const std::string& sql) {
        Json r = rows("SELECT CAST((" + sql + ") AS TEXT)", 1);
        return r.size() == 1 ? r[0][0].get<std::string>() : "?";
    }

    // A stored session with `n` messages of `size` characters, made through
    // the program's own commands; it becomes the active one.
    std::string seed_session(const std::string& title, int n, int size) {
        Json session = invoke("create_session", {{"title", title}});
        const std::string id = session.value("id", "");
        auto r = wd_->execute_async(R"JS(
const [sessionId, title, n, size, done] = arguments;
(async () => {
  for (let i = 0; i < n; i++) {
    const role = i % 2 ? 'assistant' : 'user';
    const content = `${title} ${i}: ` + 'x'.repeat(size);
    await window.__PALLWICK__.invoke('save_message', { message: {
      id: crypto.randomUUID ? crypto.randomUUID() : `${sessionId}-${i}`, session_id: sessionId, role, content,
      model: null, agent_id: null, timestamp: new Date(Date.UTC(2026, 0, 1, 8, 0, i)).toISOString() } });
  }
})().then(() => done(true), (e) => done(String(e)));
)JS",
                                    Json::array({id, title, n, size}));
        EXPECT_TRUE(r.ok() && *r == true) << (r.ok() ? r->dump() : r.error());
        return id;
    }

};

bool has_title(const Json& s, const std::string& title, bool current) {
    for (const auto& r : s["sessions"])
        if (r["title"] == title) return r["current"] == current;
    return false;
}

}  // namespace

TEST_F(MainWindowE2E, TheMainRoadStoresEachMessageOnce) {
    // Two stored sessions from before; the second is the active one.
    const std::string long_id = seed_session("Lange Session", 40, 4100);
    const std::string old_id = seed_session("Alte Session", 2, 10);
    ASSERT_TRUE(wd_->command("POST", "/refresh", Json::object()).ok());
    ASSERT_TRUE(shows([](const Json& s) { return s["messages"].size() == 2 && s["sessions"].size() == 2; }))
        << shown().dump();
    EXPECT_TRUE(has_title(shown(), "Alte Session", true)) << shown().dump();
    Json tabs = shown();
    EXPECT_EQ(tabs["middleTab"], "📋 Aktivität");
    EXPECT_EQ(tabs["rightTab"], "🤖 Agents");

    // A new session from the list's form.
    click(".session-list .toggle-form");
    type(".session-list .form input", "E2E Session");
    click(".session-list .form .create");
    ASSERT_TRUE(shows([](const Json& s) { return s["sessions"].size() == 3 && has_title(s, "E2E Session", true); }))
        << shown().dump();
    EXPECT_TRUE(shown()["messages"].empty());
    Json created = invoke("get_active_session");
    const std::string session_id = created.value("id", "");
    ASSERT_EQ(created.value("title", ""), "E2E Session");

    // The first message: typed, sent with Enter, answered as Markdown.
    type(".chat-panel .input-row textarea", "Hallo Claude\xEE\x80\x87");
    ASSERT_TRUE(shows([](const Json& s) { return s["copyButtons"] == 1 && s["state"] == "Arbeitet..."; }))
        << shown().dump();
    Json streaming = shown();
    EXPECT_EQ(streaming["heading"], "Antwort");
    EXPECT_EQ(streaming["code"], "int a = 1 < 2 && 3;");
    EXPECT_EQ(streaming["codeLang"], "CPP");
    screenshot(fs::path(ARTEFACT_DIR) / "main_window_streaming.png");

    // A second message while the agent works waits in the queue.
    type(".chat-panel .input-row textarea", "Zweite Frage\xEE\x80\x87");
    ASSERT_TRUE(shows([](const Json& s) { return s["pill"] == "📬 1 Nachricht in der Queue"; })) << shown().dump();
    Json queued = shown();
    ASSERT_EQ(queued["messages"].size(), 3u) << queued.dump();
    EXPECT_EQ(queued["messages"][2]["queued"], true);
    EXPECT_EQ(requests_of("message"), 1u);

    // The first answer ends; the queued text goes out by itself.
    invoke("set_model", {{"model", "sonnet"}});
    ASSERT_TRUE(eventually([&] { return requests_of("message") == 2; })) << slurp(dir_ / "requests.log");
    ASSERT_TRUE(shows([](const Json& s) { return s["answers"] == 2 && s["pill"].is_null(); })) << shown().dump();
    emit("claude-text", {{"text", "Und noch ein Satz."}});
    invoke("set_model", {{"model", "opus"}});
    ASSERT_TRUE(shows([](const Json& s) { return s["state"] == "Bereit"; })) << shown().dump();

    // Each message once, in the session it belongs to.
    const std::string in_session = "SELECT role, content FROM messages WHERE session_id = '" + session_id +
                                   "' ORDER BY timestamp";
    ASSERT_TRUE(eventually([&] { return rows(in_session, 2).size() == 4; })) << rows(in_session, 2).dump();
    const std::string answer = "## Antwort\n\nHier ist **Code**:\n\n```cpp\nint a = 1 < 2 && 3;\n```\n";
    EXPECT_EQ(rows(in_session, 2), Json::array({Json::array({"user", "Hallo Claude"}),
                                                 Json::array({"assistant", answer}),
                                                 Json::array({"user", "Zweite Frage"}),
                                                 Json::array({"assistant", answer + "Und noch ein Satz."})}));
    EXPECT_EQ(count("SELECT count(*) FROM messages"), "46");

    // Resuming the older session shows its messages.
    click(".session-list .row[data-session-id='" + old_id + "']");
    ASSERT_TRUE(shows([](const Json& s) {
        return s["messages"].size() == 2 && has_title(s, "Alte Session", true) && s["answers"] == 1;
    })) << shown().dump();
    EXPECT_EQ(invoke("get_active_session").value("id", ""), old_id);

    // Deleting it empties the chat and the list forgets it.
    click(".session-list .row[data-session-id='" + old_id + "'] .delete");
    ASSERT_TRUE(shows([](const Json& s) { return s["sessions"].size() == 2 && s["messages"].empty(); }))
        << shown().dump();
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE session_id = '" + old_id + "'"), "0");

    // Without a current session the first message makes one; the list's
    // reload that follows loses nothing of the answer streaming meanwhile.
    type(".chat-panel .input-row textarea", "Ganz neu\xEE\x80\x87");
    ASSERT_TRUE(shows([](const Json& s) { return s["sessions"].size() == 3 && s["copyButtons"] == 1; }))
        << shown().dump();
    invoke("set_model", {{"model", "sonnet"}});
    ASSERT_TRUE(shows([](const Json& s) { return s["state"] == "Bereit" && s["messages"].size() == 2; }))
        << shown().dump();
    Json fresh = invoke("get_active_session");
    EXPECT_TRUE(fresh.value("title", "").starts_with("Session ")) << fresh.dump();
    EXPECT_TRUE(has_title(shown(), fresh.value("title", ""), true)) << shown().dump();
    const std::string in_fresh = "SELECT role, content FROM messages WHERE session_id = '" + fresh.value("id", "") +
                                 "' ORDER BY timestamp";
    ASSERT_TRUE(eventually([&] { return rows(in_fresh, 2).size() == 2; })) << rows(in_fresh, 2).dump();
    EXPECT_EQ(rows(in_fresh, 2),
              Json::array({Json::array({"user", "Ganz neu"}), Json::array({"assistant", answer})}));

    // The long session opens the compacting dialog; compacting keeps 30.
    click(".session-list .row[data-session-id='" + long_id + "']");
    ASSERT_TRUE(shows([](const Json& s) { return s["dialog"].is_string(); })) << shown().dump();
    const std::string dialog = shown()["dialog"].get<std::string>();
    EXPECT_NE(dialog.find("Diese Konversation hat bereits ~41k Token."), std::string::npos) << dialog;
    EXPECT_NE(dialog.find("Aktuelle Nachrichten: 40"), std::string::npos) << dialog;
    EXPECT_NE(dialog.find("Geschätzte Token danach: ~31k"), std::string::npos) << dialog;
    click(".chat-dialog.compacting button.primary");
    ASSERT_TRUE(shows([](const Json& s) { return s["dialog"].is_null() && s["messages"].size() == 41; }))
        << shown().dump();
    const std::string notice =
        "📦 Compacting: 10 ältere Nachrichten wurden zusammengefasst. Die letzten 30 bleiben erhalten. Kritischer "
        "Kontext wurde archiviert.";
    EXPECT_EQ(shown()["messages"][40]["text"], notice);
    const std::string in_long = "FROM messages WHERE session_id = '" + long_id + "'";
    ASSERT_TRUE(eventually([&] { return count("SELECT count(*) " + in_long) == "32"; }))
        << rows("SELECT role, substr(content, 1, 40) " + in_long, 2).dump();
    EXPECT_EQ(count("SELECT count(*) " + in_long + " AND role = 'system'"), "2");
    EXPECT_EQ(count("SELECT count(*) " + in_long + " AND content = '" + notice + "'"), "1");

    // Nothing came twice, not even later; three sessions are left.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count("SELECT count(*) FROM messages"), "38");
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), "3");
}

TEST_F(MainWindowE2E, AnAnswerStaysWithItsSessionWhenTheUserSwitchesWhileItStreams) {
    const std::string other_id = seed_session("Andere Session", 2, 10);
    ASSERT_TRUE(wd_->command("POST", "/refresh", Json::object()).ok());
    ASSERT_TRUE(shows([](const Json& s) { return s["sessions"].size() == 1 && s["messages"].size() == 2; }))
        << shown().dump();
    click(".session-list .toggle-form");
    type(".session-list .form input", "Erste Session");
    click(".session-list .form .create");
    ASSERT_TRUE(shows([](const Json& s) { return has_title(s, "Erste Session", true) && s["messages"].empty(); }))
        << shown().dump();
    const std::string first_id = invoke("get_active_session").value("id", "");

    // The answer streams; meanwhile the user opens the other session, and
    // only then does the answer end.
    type(".chat-panel .input-row textarea", "Frage an die erste\xEE\x80\x87");
    ASSERT_TRUE(shows([](const Json& s) { return s["copyButtons"] == 1; })) << shown().dump();
    click(".session-list .row[data-session-id='" + other_id + "']");
    ASSERT_TRUE(shows([](const Json& s) { return has_title(s, "Andere Session", true) && s["messages"].size() == 2; }))
        << shown().dump();
    invoke("set_model", {{"model", "sonnet"}});

    // Answer, totals and agent-side id on the first session; the second as
    // it was, and its chat without the answer.
    const std::string session_row =
        "SELECT CAST(token_input AS TEXT), CAST(token_output AS TEXT), CAST(cost_usd AS TEXT), "
        "CAST(message_count AS TEXT), claude_session_id FROM sessions WHERE id = ";
    ASSERT_TRUE(eventually([&] {
        return rows(session_row + "'" + first_id + "'", 5) ==
               Json::array({Json::array({"1000", "50", "0.01", "1", "claude-main"})});
    })) << rows(session_row + "'" + first_id + "'", 5).dump();
    const std::string in_first = "SELECT role, content FROM messages WHERE session_id = '" + first_id +
                                 "' ORDER BY timestamp";
    ASSERT_TRUE(eventually([&] { return rows(in_first, 2).size() == 2; })) << rows(in_first, 2).dump();
    EXPECT_EQ(rows(in_first, 2),
              Json::array({Json::array({"user", "Frage an die erste"}),
                           Json::array({"assistant", "## Antwort\n\nHier ist **Code**:\n\n```cpp\nint a = 1 < 2 && 3;\n```\n"})}));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rows(session_row + "'" + other_id + "'", 5), Json::array({Json::array({"0", "0", "0.0", "0", nullptr})}));
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE session_id = '" + other_id + "'"), "2");
    Json other = shown();
    ASSERT_EQ(other["messages"].size(), 2u) << other.dump();
    EXPECT_EQ(other["messages"][1]["text"], "Andere Session 1: xxxxxxxxxx") << other.dump();
}

TEST_F(MainWindowE2E, NavigateTabSelectsTheTabOfItsStrip) {
    // The strips open on the activity and the agents tab.
    ASSERT_TRUE(shows([](const Json& s) {
        return s["panels"] == Json::array({"Noch keine Aktivität. Tool-Aufrufe erscheinen hier in Echtzeit.",
                                           "🤖 Agents 0 gesamt | 0 Main | 0 Sub | 0 aktiv Nur aktive Keine Agents aktiv. "
                                           "Agents erscheinen hier wenn Claude arbeitet."});
    })) << shown().dump();
    invoke("test_emit", {{"event", "navigate-tab"}, {"payload", {{"panel", "right"}, {"tab", "settings"}}}});
    ASSERT_TRUE(shows([](const Json& s) { return s["rightTab"] == "⚙️ Settings"; })) << shown().dump();
    invoke("test_emit", {{"event", "navigate-tab"}, {"payload", {{"panel", "middle"}, {"tab", "settings"}}}});
    invoke("test_emit", {{"event", "navigate-tab"}, {"payload", {{"panel", "middle"}, {"tab", "knowledge"}}}});
    ASSERT_TRUE(shows([](const Json& s) { return s["middleTab"] == "📚 Wissen"; })) << shown().dump();
    EXPECT_EQ(shown()["rightTab"], "⚙️ Settings");
}

TEST_F(MainWindowE2E, EachPaneIsFilledAndASidePanesDialogCoversTheWindow) {
    // Each pane is laid out on its own; its content still takes its height,
    // also once the pane has been laid out anew on its own.
    emit("agent-started", {{"id", "a1"}, {"type", "main"}});
    emit("tool-start", {{"id", "t1"}, {"tool", "Read"}, {"args", {{"file_path", "/tmp/x"}}}, {"agentId", "a1"}});
    for (int i = 0; i < 50 && run("return document.querySelectorAll('.pane.middle .row').length").get<int>() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const char* heights = R"JS(
const h = (sel) => Math.round(document.querySelector(sel)?.getBoundingClientRect().height ?? -1);
return [h('.pane.sessions'), h('.pane.sessions .session-list'), h('.pane.middle'), h('.pane.middle .strip-pane'),
        h('.pane.right'), h('.pane.right .strip-pane')];
)JS";
    Json hs = run(heights);
    ASSERT_EQ(hs.size(), 6u) << hs.dump();
    EXPECT_GT(hs[0].get<int>(), 300) << hs.dump();
    for (size_t i = 0; i < 6; i += 2) EXPECT_EQ(hs[i], hs[i + 1]) << hs.dump();

    // A side pane's dialog lies over the whole window, not only its pane.
    emit("navigate-tab", {{"panel", "right"}, {"tab", "context"}});
    ASSERT_TRUE(shows([](const Json& s) { return s["rightTab"] == "📌 Context"; })) << shown().dump();
    click(".pane.right .context .buttons .add");
    const char* cover = R"JS(
const b = document.querySelector('.panel-backdrop');
if (!b) return null;
const r = b.getBoundingClientRect();
return [r.left, r.top, r.width === innerWidth && r.height === innerHeight, !!b.closest('.pane')];
)JS";
    Json c;
    for (int i = 0; i < 50 && c.is_null(); ++i) {
        c = run(cover);
        if (c.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(c, Json::array({0, 0, true, false})) << c.dump();
    screenshot(fs::path(ARTEFACT_DIR) / "side_pane_dialog.png");
    // Closed, it leaves nothing behind.
    click(".panel-modal .close");
    for (int i = 0; i < 50 && !run(cover).is_null(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(run(cover).is_null());
}

TEST_F(MainWindowE2E, SlashPaletteFillsTheInputWithTheChosenCommand) {
    const std::string input = ".chat-panel .input-row textarea";
    type(input, "/");
    // The built-in commands, as the program delivers them.
    ASSERT_TRUE(shows([](const Json& s) { return s["palette"].size() == 7; })) << shown().dump();
    EXPECT_EQ(shown()["palette"][0], "/clear");

    type(input, "COM");
    ASSERT_TRUE(shows([](const Json& s) { return s["palette"] == Json::array({"/compact"}); })) << shown().dump();
    type(input, "\xEE\x80\x87");  // Enter chooses, and does not send
    ASSERT_TRUE(shows([](const Json& s) { return s["input"] == "/compact " && s["palette"].empty(); }))
        << shown().dump();
    EXPECT_EQ(requests_of("message"), 0u);

    // Arrow keys wrap around; Escape closes without choosing.
    run("const t = document.querySelector(arguments[0]); t.value = '/c'; t.dispatchEvent(new Event('input'));",
        Json::array({input}));
    ASSERT_TRUE(shows([](const Json& s) { return s["palette"].size() == 4; })) << shown().dump();
    type(input, "\xEE\x80\x93");  // ArrowUp from the first entry
    EXPECT_TRUE(shows([](const Json& s) { return s["selected"] == "/doctor"; })) << shown().dump();
    type(input, "\xEE\x80\x8C");  // Escape
    ASSERT_TRUE(shows([](const Json& s) { return s["palette"].empty() && s["input"] == "/c"; })) << shown().dump();
}

TEST_F(MainWindowE2E, HostileAnswersAreSanitisedInTheWebView) {
    Json cases = Json::parse(slurp(fs::path(PALLWICK_SOURCE_DIR) / "ui/src/lib/chat/sanitizeCases.json"));
    std::string check = slurp(fs::path(PALLWICK_SOURCE_DIR) / "ui/src/lib/chat/sanitizeCheck.js");
    check.replace(check.find("export function"), 15, "function");
    check += "\nconst bodies = Array.from(document.querySelectorAll('.chat-panel .message.assistant .markdown'));"
             "\nreturn { hostile: window.__pallwickHostile ?? null,"
             "\n  faults: arguments[0].map((c, i) => checkSanitized(bodies[i], c)) };";

    int n = 0;
    for (const auto& c : cases) {
        const std::string agent = "san-" + std::to_string(++n);
        emit("agent-started", {{"id", agent}, {"type", "main"}});
        emit("claude-text", {{"text", c["markdown"]}});
        emit("agent-stopped", {{"id", agent}});
    }
    ASSERT_TRUE(shows([&](const Json& s) { return s["answers"] == cases.size() && s["state"] == "Bereit"; }))
        << shown().dump();
    // Let anything that would run, run.
    std::this_thread::sleep_for(500ms);
    Json result = run(check, Json::array({cases}));
    EXPECT_TRUE(result["hostile"].is_null()) << result.dump();
    ASSERT_EQ(result["faults"].size(), cases.size()) << result.dump();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(result["faults"][i], Json::array()) << cases[i]["name"].get<std::string>();
}

TEST_F(MainWindowE2E, ALongSessionOpensAtItsNewestAndReadsOlderOnScrollingUp) {
    const int n = 130;
    seed_session("Lang", n, 300);
    ASSERT_TRUE(wd_->command("POST", "/refresh", Json::object()).ok());
    // The newest message is shown, without the whole chat behind it.
    ASSERT_TRUE(shows([](const Json& s) {
        return !s["messages"].empty() &&
               s["messages"].back()["text"].get<std::string>().find("Lang 129:") != std::string::npos;
    })) << shown().dump();
    EXPECT_LT(shown()["messages"].size(), static_cast<std::size_t>(n));
    // The header counts the whole session, the messages not read yet too.
    EXPECT_TRUE(eventually([&] {
        return run("return document.querySelector('.chat-panel .count').textContent.trim();") == "130 Nachrichten";
    })) << run("return document.querySelector('.chat-panel .count').textContent;").dump();
    screenshot(fs::path(ARTEFACT_DIR) / "long_session.png");

    // Scrolled to the top: the older rows come in front, and the row that
    // was at the top stays in view rather than the list jumping away.
    constexpr const char* kToTop = R"JS(
const list = document.querySelector('.chat-panel .messages');
const first = list.querySelector('.message');
list.scrollTop = 0;
return first.querySelector('.body').textContent.trim().slice(0, 12);
)JS";
    constexpr const char* kRowInView = R"JS(
const list = document.querySelector('.chat-panel .messages');
const box = list.getBoundingClientRect();
const row = Array.from(list.querySelectorAll('.message'))
  .find((m) => m.querySelector('.body').textContent.trim().startsWith(arguments[0]));
if (!row) return 'fehlt';
const r = row.getBoundingClientRect();
return r.bottom > box.top && r.top < box.bottom ? 'sichtbar' : `außerhalb (${r.top} in ${box.top}..${box.bottom})`;
)JS";
    std::size_t before = shown()["messages"].size();
    std::string top = run(kToTop).get<std::string>();
    ASSERT_TRUE(shows([&](const Json& s) { return s["messages"].size() > before; })) << shown().dump();
    EXPECT_EQ(run(kRowInView, Json::array({top})), "sichtbar") << top;

    // Further up until the first message; then every message is there once.
    ASSERT_TRUE(eventually([&] {
        run(kToTop);
        return shown()["messages"].size() == static_cast<std::size_t>(n);
    })) << shown()["messages"].size();
    EXPECT_NE(shown()["messages"][0]["text"].get<std::string>().find("Lang 0:"), std::string::npos);
}
