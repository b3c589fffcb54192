// The knowledge, context, settings and hooks tabs in the real window: an
// entry saved to the test MariaDB and found again, a context rule that goes
// out with the next message, a model chosen in the settings that reaches the
// bridge, and a hook switched off.
#include "e2e/program_fixture.hpp"

#include <random>

using namespace pallwick;
using namespace pallwick::e2e;

namespace {

// Only "message" has a scripted reply here. The model switch in the second test is therefore
// checked through the request log and the panel, not through an emitted event.
const char* kScenario = R"({
  "start": [{"emit": "ready"}],
  "on": {
    "message": [
      {"emit": "agent-started", "payload": {"id": "agent-main", "type": "main", "task": "Antworten"}},
      {"emit": "text", "payload": {"text": "Erledigt."}},
      {"emit": "result", "payload": {"cost": 0.001, "tokens": {"input": 10, "output": 5}, "session_id": "c-1"}},
      {"emit": "agent-stopped", "payload": {"id": "agent-main"}},
      {"emit": "all-stopped"}
    ]
  }
})";

// Body of a function run in the page; each call takes one snapshot, and the tests read its keys as
// `s["..."]`. A missing element gives null for a text and an empty array for a list, so a tab that
// is not drawn yet fails a condition instead of breaking the script. A key used in a test has to
// be returned here.
constexpr const char* kShown = R"JS(
const all = (s) => Array.from(document.querySelectorAll(s));
const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : null);
return {
  ready: !!document.querySelector('.chat-panel .input-row textarea'),
  kbStatus: text(document.querySelector('.knowledge header .status')),
  kbError: text(document.querySelector('.knowledge .offline .error')),
  kbResults: all('.knowledge .result').map((r) => ({
    title: text(r.querySelector('.title')), relevance: text(r.querySelector('.relevance')) })),
  saveOpen: !!document.querySelector('.knowledge-save'),
  contextKeys: all('.context .entry').map((e) => e.dataset.key),
  preview: text(document.querySelector('.context .preview')),
  estimate: text(document.querySelector('.context .estimate')),
  models: all('.settings .card[data-model]').map((c) => ({ id: c.dataset.model, active: c.classList.contains('selected') })),
  hooks: all('section.hooks:not(.section) .hook').map((h) => ({ name: h.dataset.hook, on: h.querySelector('input').checked })),
  runs: all('section.hooks:not(.section) .run').length,
};
)JS";

// A variable that is set but empty still counts as set.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// A word no earlier run has stored, so repeated runs on one server do not
// find each other's entries.
std::string fresh_word() {
    std::random_device rd;
    std::string w = "Zaunkoenig";
    // Eight letters out of 26 give about 209 billion endings, so a clash with a stored word is
    // very unlikely, though not ruled out.
    for (int i = 0; i < 8; ++i) w.push_back(static_cast<char>('a' + rd() % 26));
    return w;
}

class ManagementPanelsE2E : public ProgramE2E {
protected:
    ManagementPanelsE2E() : ProgramE2E(kScenario, kShown) {}

    // `env_` has to be filled before the base `SetUp` runs. A test variable that is not set leaves
    // its counterpart in `env_` untouched.
    void SetUp() override {
        // The program reaches the tests' own knowledge base.
        for (auto [from, to] : {std::pair{"PALLWICK_TEST_MYSQL_HOST", "CLAUDE_MYSQL_HOST"},
                                {"PALLWICK_TEST_MYSQL_USER", "CLAUDE_MYSQL_USER"},
                                {"PALLWICK_TEST_MYSQL_PASS", "CLAUDE_MYSQL_PASS"},
                                {"PALLWICK_TEST_MYSQL_DB", "CLAUDE_MYSQL_DB"}})
            if (const char* v = std::getenv(from)) env_[to] = v;
        ProgramE2E::SetUp();
        // A fatal assertion or a skip inside the base `SetUp` only returns from that function, so
        // it has to be asked for here before the page is read.
        if (IsSkipped() || HasFatalFailure()) return;
        // "ready" means that the chat input exists in the page, so the tests can click and type
        // from their first line.
        ASSERT_TRUE(shows([](const Json& s) { return s["ready"] == true; })) << shown().dump();
    }
};

TEST_F(ManagementPanelsE2E, KnowledgeEntrySavedFromThePanelIsFoundBySearch) {
    // A missing server is a failure and not a skip, so a run without the database cannot pass
    // unnoticed. Only the host is checked.
    if (!env_set("PALLWICK_TEST_MYSQL_HOST")) GTEST_FAIL() << "PALLWICK_TEST_MYSQL_HOST ist nicht gesetzt (scripts/test)";
    click(".pane.middle .tab[data-tab='knowledge']");
    ASSERT_TRUE(shows([](const Json& s) { return s["kbStatus"] == "Verbunden"; })) << shown().dump();

    const std::string word = fresh_word();
    const std::string title = word + " Leitfaden";
    click(".knowledge .remember");
    type(".knowledge-save .f-title", title);
    type(".knowledge-save .f-content", "Das " + word + " verlangt einen sauberen Build.");
    type(".knowledge-save .f-tags", "e2e, knowledge");
    click(".knowledge-save .save");
    // Both must hold in one snapshot: the save form is gone and the new title is listed. No search
    // has been typed yet, so the panel has to show the entry by itself after saving.
    ASSERT_TRUE(shows([&](const Json& s) {
        if (s["saveOpen"] != false) return false;
        for (const auto& r : s["kbResults"])
            if (r["title"] == title) return true;
        return false;
    })) << shown().dump();

    // Enter anywhere in the window runs the search while the tab is shown.
    type(".knowledge .search input", word + "\xEE\x80\x87");
    // Exactly one hit is expected, which works only because the word is new for this run. The
    // relevance is null when its element is missing, so `is_string` demands that the hit shows
    // one.
    ASSERT_TRUE(shows([&](const Json& s) {
        return s["kbResults"].size() == 1 && s["kbResults"][0]["title"] == title &&
               s["kbResults"][0]["relevance"].is_string();
    })) << shown().dump();
    screenshot(std::filesystem::path(ARTEFACT_DIR) / "knowledge_tab.png");
}

TEST_F(ManagementPanelsE2E, ContextRuleModelAndHookReachTheBridgeAndTheManager) {
    // A rule from the context tab: listed, in the preview, and with the next message.
    click(".pane.right .tab[data-tab='context']");
    click(".context .add");
    type(".context-add .f-name", "e2e-regel");
    type(".context-add .f-value", "Nie force-push auf main");
    click(".context-add .save");
    // The whole list is compared, so any other context entry would fail this too. The key is the
    // kind and the name joined: "e2e-regel" becomes "rule:e2e-regel".
    ASSERT_TRUE(shows([](const Json& s) { return s["contextKeys"] == Json::array({"rule:e2e-regel"}); }))
        << shown().dump();
    click(".context .switch");
    // The preview is null until its element exists, and reading null as a string would throw,
    // hence the type check first.
    ASSERT_TRUE(shows([](const Json& s) {
        return s["preview"].is_string() && s["preview"].get<std::string>().find("Nie force-push auf main") != std::string::npos;
    })) << shown().dump();
    EXPECT_NE(shown()["estimate"], "~0 Token");

    // The last three bytes are U+E007 in UTF-8, the WebDriver code for Enter, which sends the
    // message.
    type(".chat-panel .input-row textarea", "Hallo\xEE\x80\x87");
    // The request arrives some time after the key press, so the log is polled before its content
    // is examined in the loop below.
    ASSERT_TRUE(eventually([&] { return requests_of("message") == 1; })) << slurp(dir_ / "requests.log");
    for (const Json& r : requests()) {
        if (r.value("command", "") == "message") {
            // A message without a context reads as an empty string and fails here like one that
            // lacks the rule.
            EXPECT_NE(r.value("context", "").find("Nie force-push auf main"), std::string::npos) << r.dump();
        }
    }

    // A model chosen in the settings goes to the bridge.
    click(".pane.right .tab[data-tab='settings']");
    click(".settings .categories button[data-category='model']");
    // Waiting for the cards also makes sure that the one clicked next is there.
    ASSERT_TRUE(shows([](const Json& s) { return s["models"].size() == 3; })) << shown().dump();
    click(".settings .card[data-model='haiku']");
    // The choice is checked in three places: the request to the bridge, the selected card in the
    // panel, and the answer of `get_current_model`.
    ASSERT_TRUE(eventually([&] {
        for (const Json& r : requests())
            if (r.value("command", "") == "set-model" && r.value("model", "") == "haiku") return true;
        return false;
    })) << slurp(dir_ / "requests.log");
    ASSERT_TRUE(shows([](const Json& s) {
        for (const auto& m : s["models"])
            if (m["id"] == "haiku") return m["active"] == true;
        return false;
    })) << shown().dump();
    EXPECT_EQ(invoke("get_current_model"), "haiku");
    screenshot(std::filesystem::path(ARTEFACT_DIR) / "settings_tab.png");

    // A hook switched off in the hooks tab is off in the manager.
    click(".pane.right .tab[data-tab='hooks']");
    // The first hook must start switched on, since the click below toggles it. Its name is taken
    // from the page, so the test does not depend on a particular hook.
    ASSERT_TRUE(shows([](const Json& s) { return !s["hooks"].empty() && s["hooks"][0]["on"] == true; })) << shown().dump();
    const std::string name = shown()["hooks"][0]["name"].get<std::string>();
    click(".hooks .hook[data-hook='" + name + "'] input");
    ASSERT_TRUE(eventually([&] {
        // The default is true, so an entry without an "enabled" field counts as still on and
        // cannot pass for switched off.
        for (const Json& h : invoke("list_hooks"))
            if (h.value("name", "") == name) return h.value("enabled", true) == false;
        return false;
    }));
    // The panel is read again after the manager has changed, so the checkbox must agree with the
    // stored state.
    ASSERT_TRUE(shows([&](const Json& s) {
        for (const auto& h : s["hooks"])
            if (h["name"] == name) return h["on"] == false;
        return false;
    })) << shown().dump();
}

}  // namespace
