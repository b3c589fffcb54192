// The chat's history in the real program as a user makes it: questions
// edited and answers regenerated come back in the same order after a reload
// and after a restart; questions typed in the detached chat window show in
// the main window once the chat is back; and the window's parts at the
// sizes people use, on screenshots and measured.
#include "e2e/program_fixture.hpp"

using namespace pallwick;
using namespace pallwick::e2e;
namespace fs = std::filesystem;

namespace {

// Every message is answered at once, with the same short text; the answer
// leaves records in the monitor as a working agent does, long ones among
// them, so that its rows are seen at every size.
const char* kScenario = R"({
  "start": [{"emit": "ready"}],
  "on": {
    "message": [
      {"emit": "agent-started", "payload": {"id": "agent-h", "type": "main", "task": "Antworten"}},
      {"emit": "monitor", "payload": {"type": "tool", "agentId": "agent-h", "durationMs": 8765,
                                      "summary": "Bash: npm run build -- --mode production --outDir /home/nutzer/projekte/app/build",
                                      "details": {"command": "npm run build"}}},
      {"emit": "monitor", "payload": {"type": "error", "error": "ENOENT",
                                      "summary": "Read fehlgeschlagen: ENOENT: no such file or directory, open '/home/nutzer/projekte/app/config.json'"}},
      {"emit": "monitor", "payload": {"type": "api", "durationMs": 1234, "summary": "API-Aufruf claude-sonnet-4-5: 1234 Token ein, 567 aus",
                                      "details": {"model": "claude-sonnet-4-5"}}},
      {"emit": "text", "payload": {"text": "Antwort"}},
      {"emit": "result", "payload": {"cost": 0.001, "tokens": {"input": 10, "output": 5},
                                     "session_id": "claude-h", "model": "claude-sonnet-4-5-20250929"}},
      {"emit": "agent-stopped", "payload": {"id": "agent-h"}},
      {"emit": "all-stopped"}
    ],
    "stop": [{"emit": "all-stopped"}]
  }
})";

constexpr const char* kShown = R"JS(
const all = (s) => Array.from(document.querySelectorAll(s));
const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : null);
return {
  label: window.__PALLWICK__ ? window.__PALLWICK__.label : null,
  version: text(document.querySelector('.titlebar .badge.version')),
  state: text(document.querySelector('.titlebar .state')),
  chat: !!document.querySelector('.chat-panel'),
  placeholder: text(document.querySelector('.pane.placeholder p')),
  editing: !!document.querySelector('.chat-panel .editor'),
  messages: all('.chat-panel .message:not(.typing)').map((m) => [m.dataset.role, text(m.querySelector('.body'))]),
};
)JS";

constexpr const char* kEnter = "\xEE\x80\x87";

Json conversation(std::initializer_list<const char*> questions) {
    Json out = Json::array();
    for (const char* q : questions) {
        out.push_back(Json::array({"user", q}));
        out.push_back(Json::array({"assistant", "Antwort"}));
    }
    return out;
}

class ChatHistoryE2E : public ProgramE2E {
protected:
    ChatHistoryE2E() : ProgramE2E(kScenario, kShown) {}

    void SetUp() override {
        ProgramE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(shows([](const Json& s) { return s["version"].is_string() && s["chat"] == true; }))
            << shown().dump();
        main_handle_ = current_handle();
    }

    Json run(const std::string& script) {
        auto r = wd_->execute(script);
        EXPECT_TRUE(r.ok()) << script << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }

    // Types a question, sends it with Enter and waits for its answer.
    void ask(const std::string& question, std::size_t messages_after) {
        type(".chat-panel .input-row textarea", question + kEnter);
        ASSERT_TRUE(shows([&](const Json& s) {
            return s["state"] == "Bereit" && s["messages"].size() == messages_after &&
                   s["messages"].back() == Json::array({"assistant", "Antwort"});
        })) << shown().dump();
    }

    // Moves the pointer over the row that `row` (a script's expression)
    // names: a row shows its buttons only then.
    void point_at(const std::string& row) {
        Json element = run("return " + row + ";");
        Json move = {{"actions", Json::array({{{"type", "pointer"},
                                               {"id", "maus"},
                                               {"parameters", {{"pointerType", "mouse"}}},
                                               {"actions", Json::array({{{"type", "pointerMove"},
                                                                         {"duration", 0},
                                                                         {"origin", element},
                                                                         {"x", 0},
                                                                         {"y", 0}}})}}})}};
        ASSERT_TRUE(wd_->command("POST", "/actions", move).ok()) << element.dump();
    }

    // The stored chat of the active session, oldest first, as a window reads it.
    Json stored() {
        return rows(
            "SELECT role, content FROM messages WHERE session_id = "
            "(SELECT value FROM settings WHERE key = 'active_session_id') ORDER BY timestamp, rowid",
            2);
    }

    std::string main_handle_;
};

}  // namespace

TEST_F(ChatHistoryE2E, AnEditAndARegenerationKeepTheirOrderThroughAReloadAndARestart) {
    ask("Erste Frage", 2);
    ask("Zweite Frage", 4);
    ask("Dritte Frage", 6);

    // The second question edited: its answer and everything after it go.
    point_at("document.querySelectorAll('.chat-panel .message.user')[1]");
    run("document.querySelectorAll('.chat-panel .message.user')[1].querySelector('button[title=Bearbeiten]').click()");
    ASSERT_TRUE(shows([](const Json& s) { return s["editing"] == true; })) << shown().dump();
    auto editor = element(".chat-panel .editor");
    ASSERT_TRUE(editor.ok()) << editor.error();
    ASSERT_TRUE(wd_->command("POST", "/element/" + *editor + "/clear", Json::object()).ok());
    type(".chat-panel .editor", std::string("Neue zweite Frage") + kEnter);
    const Json edited = conversation({"Erste Frage", "Neue zweite Frage"});
    ASSERT_TRUE(shows([&](const Json& s) { return s["state"] == "Bereit" && s["messages"] == edited; }))
        << shown().dump();

    // The last answer regenerated: asked again, answered in its place.
    const auto sent = requests_of("message");
    point_at("Array.from(document.querySelectorAll('.chat-panel .message.assistant')).pop()");
    run("Array.from(document.querySelectorAll('.chat-panel .message.assistant')).pop()"
        ".querySelector('button[title=\"Antwort neu generieren\"]').click()");
    ASSERT_TRUE(eventually([&] { return requests_of("message") == sent + 1; }));
    ASSERT_TRUE(shows([&](const Json& s) { return s["state"] == "Bereit" && s["messages"] == edited; }))
        << shown().dump();
    ASSERT_TRUE(eventually([&] { return stored() == edited; })) << stored().dump();

    // Read again: the same conversation, in the same order.
    ASSERT_TRUE(wd_->command("POST", "/refresh", Json::object()).ok());
    ASSERT_TRUE(shows([&](const Json& s) { return s["version"].is_string() && s["messages"] == edited; }))
        << shown().dump();

    restart();
    ASSERT_TRUE(shows([&](const Json& s) { return s["version"].is_string() && s["messages"] == edited; }))
        << shown().dump();
    EXPECT_EQ(stored(), edited);
}

TEST_F(ChatHistoryE2E, AQuestionTypedInTheDetachedWindowShowsInTheMainWindowOnceTheChatIsBack) {
    ask("Frage im Hauptfenster", 2);
    invoke("chat_window_open");
    ASSERT_TRUE(shows([](const Json& s) { return s["placeholder"] == "Chat ist herausgelöst"; })) << shown().dump();

    ASSERT_TRUE(switch_to("chat-detached"));
    ASSERT_TRUE(shows([](const Json& s) { return s["version"].is_string() && s["messages"].size() == 2; }))
        << shown().dump();
    ask("Frage im eigenen Fenster", 4);

    // Brought back from the main window's placeholder.
    ASSERT_TRUE(wd_->command("POST", "/window", {{"handle", main_handle_}}).ok());
    click(".pane.placeholder button");
    const Json both = conversation({"Frage im Hauptfenster", "Frage im eigenen Fenster"});
    ASSERT_TRUE(shows([&](const Json& s) { return s["chat"] == true && s["messages"] == both; })) << shown().dump();
    EXPECT_EQ(stored(), both);
}

// What of the window does not fit: a tab whose name is cut, an element that
// reaches beyond the right edge of its pane, panes that overlap, a monitor
// row squeezed to its time and type.
constexpr const char* kMisfits = R"JS(
const bad = [];
for (const l of document.querySelectorAll('.tab-label'))
  if (l.scrollWidth > l.clientWidth + 1) bad.push('Reiter ' + l.textContent);
const panes = Array.from(document.querySelectorAll('.panes > .pane'));
for (const p of panes) {
  const box = p.getBoundingClientRect();
  for (const e of p.querySelectorAll('*')) {
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || getComputedStyle(e).visibility === 'hidden') continue;
    if (r.right > box.right + 1 || r.left < box.left - 1) {
      bad.push(p.className + ': ' + e.tagName.toLowerCase() + '.' + e.className + ' ' + Math.round(r.left) + '..' +
               Math.round(r.right) + ' in ' + Math.round(box.left) + '..' + Math.round(box.right));
      break;
    }
  }
}
for (let i = 1; i < panes.length; i++)
  if (panes[i].getBoundingClientRect().left < panes[i - 1].getBoundingClientRect().right - 1) bad.push('überlappt ' + i);
if (document.documentElement.scrollWidth > innerWidth + 1) bad.push('Fenster breiter als ' + innerWidth);
// A monitor row keeps room for its summary, a dozen characters at least.
for (const s of document.querySelectorAll('.monitor .row .summary'))
  if (s.textContent.length > 12 && s.clientWidth < 90) bad.push('Monitor-Zeile ohne Zusammenfassung: ' + s.clientWidth + 'px');
return bad;
)JS";

TEST_F(ChatHistoryE2E, EveryTabAndPaneFitsAtTheSizesPeopleUse) {
    ask("Eine Frage, damit der Chat etwas zeigt", 2);
    const std::vector<std::pair<const char*, const char*>> tab_pairs = {
        {"activity", "agents"}, {"monitor", "voice"}, {"perf", "context"}, {"knowledge", "hooks"},
        {"memory", "guards"},   {"audit", "settings"}, {"programs", "settings"}};
    for (auto [w, h] : {std::pair{1400, 900}, std::pair{1024, 768}, std::pair{800, 600}}) {
        ASSERT_TRUE(wd_->set_window_size(w, h).ok());
        ASSERT_TRUE(eventually([&] { return run("return innerWidth") == w; })) << run("return innerWidth");
        for (auto [middle, right] : tab_pairs) {
            invoke("test_emit", {{"event", "navigate-tab"}, {"payload", {{"panel", "middle"}, {"tab", middle}}}});
            invoke("test_emit", {{"event", "navigate-tab"}, {"payload", {{"panel", "right"}, {"tab", right}}}});
            const std::string ready = std::string("return !!document.querySelector('.pane.middle [data-tab=") + middle +
                                      "].selected') && !!document.querySelector('.pane.right [data-tab=" + right +
                                      "].selected') && !document.querySelector('.pane .loading')";
            ASSERT_TRUE(eventually([&] { return run(ready) == true; })) << middle << " " << right;
            // Panels fill in as their loads answer: judged once they stand,
            // for a few seconds at most.
            Json misfits = run(kMisfits);
            for (int i = 0; i < 30 && misfits != Json::array(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                misfits = run(kMisfits);
            }
            EXPECT_EQ(misfits, Json::array()) << w << "x" << h << " " << middle << "/" << right;
            screenshot(fs::path(ARTEFACT_DIR) / ("window_" + std::to_string(w) + "x" + std::to_string(h) + "_" +
                                                middle + "_" + right + ".png"));
        }
    }
}
