// The presentation window and the detached chat window in the real program:
// built once, found, focused, closed by command and like a window manager
// does, with the events each step announces; the slides in the presentation
// page with diagrams from hostile sources; and a chat held in the detached
// window, answered there, stored once, and brought back.
#include "e2e/program_fixture.hpp"

// Last: the X headers define macros that clash with names in the headers above.
#include "e2e/x11_windows.hpp"

using namespace pallwick;
using namespace pallwick::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* kScenario = R"({
  "start": [{"emit": "ready"}],
  "on": {
    "message": [
      {"emit": "agent-started", "payload": {"id": "agent-d", "type": "main", "task": "Antworten"}},
      {"emit": "text", "payload": {"text": "Antwort im eigenen Fenster"}},
      {"emit": "result", "payload": {"cost": 0.001, "tokens": {"input": 10, "output": 5},
                                     "session_id": "claude-d", "model": "claude-sonnet-4-5-20250929"}},
      {"emit": "agent-stopped", "payload": {"id": "agent-d"}}
    ],
    "stop": [{"emit": "all-stopped"}]
  }
})";

// What a chat window or the presentation page shows.
constexpr const char* kShown = R"JS(
const all = (s) => Array.from(document.querySelectorAll(s));
const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : null);
return {
  label: window.__PALLWICK__ ? window.__PALLWICK__.label : null,
  path: location.pathname,
  version: text(document.querySelector('.titlebar .badge.version')),
  state: text(document.querySelector('.titlebar .state')),
  chat: !!document.querySelector('.chat-panel'),
  detachedClass: document.documentElement.classList.contains('detached-window'),
  placeholder: text(document.querySelector('.pane.placeholder p')),
  messages: all('.chat-panel .message:not(.typing)').map((m) => ({ role: m.dataset.role, text: text(m.querySelector('.body')) })),
  title: text(document.querySelector('.slide-title')),
  slideText: text(document.querySelector('.text-slide')),
  counter: text(document.querySelector('.presentation .counter')),
  diagramError: text(document.querySelector('.mermaid-diagram .error')),
  svgs: all('.mermaid-diagram svg').length,
  labels: all('.mermaid-diagram svg text').map(text),
};
)JS";

// Every event a page hears of the two windows, in order, with a marker that
// lets the test know all earlier ones have arrived.
constexpr const char* kRecord = R"JS(
const done = arguments[0];
window.__seen = [];
const P = window.__PALLWICK__;
Promise.all(['chat-detached', 'chat-reattached', 'presentation-slide', 'presentation-clear', 'e2e-mark']
  .map((name) => P.listen(name, (e) => window.__seen.push([e.event, e.payload]))))
  .then(() => done(true), (e) => done(String(e)));
)JS";

constexpr const char* kChatTitle = "Claude — Chat";
constexpr const char* kPresentationTitle = "Claude — Schulungsmodus";

class SecondWindowsE2E : public ProgramE2E {
protected:
    SecondWindowsE2E() : ProgramE2E(kScenario, kShown) {}

    void SetUp() override {
        ProgramE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(shows([](const Json& s) { return s["version"].is_string(); })) << shown().dump();
        main_handle_ = current_handle();
    }

    void record() {
        auto r = wd_->execute_async(kRecord);
        ASSERT_TRUE(r.ok() && *r == true) << (r.ok() ? r->dump() : r.error());
    }

    // The events heard so far, once every event emitted before this call
    // has arrived (events keep their order).
    Json heard() {
        const int n = ++marks_;
        invoke("test_emit", {{"event", "e2e-mark"}, {"payload", n}});
        Json seen;
        EXPECT_TRUE(eventually([&] {
            auto r = wd_->execute("return window.__seen");
            seen = r.ok() ? *r : Json();
            return seen.is_array() && !seen.empty() && seen.back() == Json::array({"e2e-mark", n});
        })) << seen.dump();
        Json out = Json::array();
        for (const auto& e : seen)
            if (e[0] != "e2e-mark") out.push_back(e);
        return out;
    }

    std::vector<XTopWindow> windows(const char* title) { return top_windows(wd_->program_pid(), title); }

    bool window_count(const char* title, std::size_t n) {
        return eventually([&] {
            auto w = windows(title);
            if (w.size() != n) return false;
            for (const auto& x : w)
                if (!x.mapped) return false;
            return true;
        });
    }

    void resize(const XTopWindow& w, int width, int height) {
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        XResizeWindow(d, w.id, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XFlush(d);
        XCloseDisplay(d);
    }

    // Centred on the screen scripts/test gives the display.
    void expect_centred(const XTopWindow& w) {
        Screen* s = nullptr;
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        s = DefaultScreenOfDisplay(d);
        const int sw = WidthOfScreen(s), sh = HeightOfScreen(s);
        XCloseDisplay(d);
        EXPECT_NEAR(w.x, (sw - w.width) / 2, 1);
        EXPECT_NEAR(w.y, (sh - w.height) / 2, 1);
    }

    std::string main_handle_;
    int marks_ = 0;
};

Json events(std::initializer_list<const char*> names) {
    Json out = Json::array();
    for (const char* n : names) out.push_back(Json::array({n, nullptr}));
    return out;
}

}  // namespace

TEST_F(SecondWindowsE2E, TheDetachedChatWindowAndItsAnnouncements) {
    record();
    // Opened twice: one window, announced twice; at its size, centred, with
    // its minimum size.
    EXPECT_EQ(invoke("chat_window_open"), Json());
    ASSERT_TRUE(window_count(kChatTitle, 1));
    EXPECT_EQ(invoke("chat_window_open"), Json());
    EXPECT_EQ(heard(), events({"chat-detached", "chat-detached"}));
    auto built = windows(kChatTitle);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(std::pair(built[0].width, built[0].height), std::pair(800, 900));
    expect_centred(built[0]);
    EXPECT_EQ(std::pair(built[0].min_width, built[0].min_height), std::pair(500, 400));

    // Closed by the command: announced at once and again when it is gone.
    resize(built[0], 600, 500);
    ASSERT_TRUE(eventually([&] { auto w = windows(kChatTitle); return w.size() == 1 && w[0].width == 600; }));
    EXPECT_EQ(invoke("chat_window_close"), Json());
    ASSERT_TRUE(window_count(kChatTitle, 0));
    EXPECT_EQ(heard(), events({"chat-detached", "chat-detached", "chat-reattached", "chat-reattached"}));

    // Without a window the command still announces the return.
    EXPECT_EQ(invoke("chat_window_close"), Json());
    EXPECT_EQ(heard().size(), 5u);

    // Opened again: a fresh window at the default size. Closed like a window
    // manager does: announced once.
    invoke("chat_window_open");
    ASSERT_TRUE(window_count(kChatTitle, 1));
    auto fresh = windows(kChatTitle);
    EXPECT_EQ(std::pair(fresh[0].width, fresh[0].height), std::pair(800, 900));
    EXPECT_NE(fresh[0].id, built[0].id);
    ASSERT_TRUE(ask_to_close(wd_->program_pid(), kChatTitle));
    ASSERT_TRUE(window_count(kChatTitle, 0));
    Json all = heard();
    ASSERT_EQ(all.size(), 7u) << all.dump();
    EXPECT_EQ(Json(std::vector<Json>(all.begin() + 5, all.end())), events({"chat-detached", "chat-reattached"}));
}

TEST_F(SecondWindowsE2E, ThePresentationWindowAndItsSlides) {
    record();
    // Nothing to clear or close: both answer null and announce nothing.
    EXPECT_EQ(invoke("presentation_clear"), Json());
    EXPECT_EQ(invoke("presentation_close"), Json());
    EXPECT_EQ(heard(), Json::array());

    // A slide with no window opens it and then goes out, as type and
    // content only.
    EXPECT_EQ(invoke("presentation_send_slide", {{"slide", {{"type", "text"}, {"content", "Hallo"}}}}), Json());
    ASSERT_TRUE(window_count(kPresentationTitle, 1));
    auto built = windows(kPresentationTitle);
    Json first = heard();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0][0], "presentation-slide");
    EXPECT_EQ(first[0][1].dump(), R"({"type":"text","content":"Hallo"})");

    // Opened twice more: still the one window, at its size, centred.
    invoke("presentation_open");
    invoke("presentation_open");
    ASSERT_TRUE(window_count(kPresentationTitle, 1));
    auto shown_window = windows(kPresentationTitle);
    EXPECT_EQ(shown_window[0].id, built[0].id);
    EXPECT_EQ(std::pair(shown_window[0].width, shown_window[0].height), std::pair(1200, 800));
    expect_centred(shown_window[0]);

    // The page: up with its counter (showing the welcome slide, or already
    // the first slide when the page was quick enough to receive it), then
    // what arrives, stepping with the keys.
    ASSERT_TRUE(switch_to("presentation"));
    ASSERT_TRUE(shows([](const Json& s) { return s["counter"].is_string(); })) << shown().dump();
    invoke("presentation_clear");
    ASSERT_TRUE(shows([](const Json& s) { return s["counter"] == "1 / 0"; })) << shown().dump();
    invoke("presentation_send_slide", {{"slide", {{"type", "text"}, {"content", "Eins"}, {"title", "Erste"}}}});
    invoke("presentation_send_slide", {{"slide", {{"type", "quiz"}, {"content", "Zwei"}}}});
    ASSERT_TRUE(shows([](const Json& s) { return s["counter"] == "2 / 2"; })) << shown().dump();
    EXPECT_EQ(shown()["slideText"], "Zwei");
    EXPECT_TRUE(shown()["title"].is_null());
    // The left arrow steps back even while the tempo slider has the focus.
    (void)wd_->execute("document.querySelector('.presentation input[type=range]').focus(); return null");
    Json left = {{"actions", Json::array({{{"type", "key"}, {"id", "kb"},
                                          {"actions", Json::array({{{"type", "keyDown"}, {"value", "\xEE\x80\x92"}},
                                                                   {{"type", "keyUp"}, {"value", "\xEE\x80\x92"}}})}}})}};
    ASSERT_TRUE(wd_->command("POST", "/actions", left).ok());
    ASSERT_TRUE(shows([](const Json& s) { return s["counter"] == "1 / 2"; })) << shown().dump();
    EXPECT_EQ(shown()["title"], "Erste");
    EXPECT_EQ(wd_->execute("return document.querySelector('.presentation input[type=range]').value").value(), "180");

    // Closed by the command.
    ASSERT_TRUE(wd_->command("POST", "/window", {{"handle", main_handle_}}).ok());
    EXPECT_EQ(invoke("presentation_close"), Json());
    ASSERT_TRUE(window_count(kPresentationTitle, 0));
}

TEST_F(SecondWindowsE2E, DiagramsFromHostileSourcesAreDrawnWithoutScript) {
    invoke("presentation_open");
    ASSERT_TRUE(switch_to("presentation"));
    ASSERT_TRUE(shows([](const Json& s) { return s["title"] == "Willkommen"; })) << shown().dump();
    const std::size_t elements_before =
        wd_->execute("return document.body.querySelectorAll('*').length").value().get<std::size_t>();

    // A bad diagram: its error, and nothing of it left in the document.
    invoke("presentation_send_slide", {{"slide", {{"type", "mermaid"}, {"content", "graph TD\n  A -->"}}}});
    ASSERT_TRUE(shows([](const Json& s) { return s["diagramError"].is_string(); })) << shown().dump();
    EXPECT_EQ(shown()["svgs"], 0);
    EXPECT_EQ(wd_->execute("return document.querySelectorAll('body > [id^=dmermaid], body > [id^=mermaid]').length")
                  .value(),
              0);

    // A diagram whose labels and settings try to bring in script.
    const std::string hostile =
        "%%{init: {\"securityLevel\": \"loose\", \"flowchart\": {\"htmlLabels\": true}}}%%\n"
        "graph TD\n"
        "  A[\"<img src=x onerror=window.__pwned=1>Start\"] --> B[\"<script>window.__pwned=2</script>Ziel\"]\n"
        "  click A call alert(1)\n"
        "  B --> C(\"<a href='javascript:window.__pwned=3'>Link</a>\")\n";
    invoke("presentation_send_slide", {{"slide", {{"type", "mermaid"}, {"content", hostile}, {"title", "Fluss"}}}});
    ASSERT_TRUE(shows([](const Json& s) { return s["svgs"] == 1; })) << shown().dump();
    Json drawn = shown();
    EXPECT_TRUE(drawn["diagramError"].is_null()) << drawn.dump();
    const std::string labels = drawn["labels"].dump();
    for (const char* word : {"Start", "Ziel", "Link"})
        EXPECT_NE(labels.find(word), std::string::npos) << word << " missing from " << labels;

    Json scan = wd_->execute(R"JS(
const all = Array.from(document.querySelectorAll('*'));
return {
  scripts: document.querySelectorAll('.mermaid-diagram script').length,
  foreign: document.querySelectorAll('.mermaid-diagram foreignObject').length,
  handlers: all.flatMap((el) => Array.from(el.attributes).filter((a) => /^on/i.test(a.name)).map((a) => el.tagName + ' ' + a.name)),
  jsLinks: all.filter((el) => /javascript:/i.test(el.getAttribute('href') || el.getAttribute('xlink:href') || '')).length,
  pwned: window.__pwned || null,
  leftovers: document.querySelectorAll('body > [id^=dmermaid]').length,
};
)JS").value();
    EXPECT_EQ(nlohmann::json::parse(scan.dump()),
              nlohmann::json({{"scripts", 0}, {"foreign", 0}, {"handlers", nlohmann::json::array()}, {"jsLinks", 0},
                              {"pwned", nullptr}, {"leftovers", 0}}))
        << scan.dump();
    EXPECT_GE(wd_->execute("return document.body.querySelectorAll('*').length").value().get<std::size_t>(),
              elements_before);
}

TEST_F(SecondWindowsE2E, AChatHeldInTheDetachedWindow) {
    ASSERT_TRUE(shows([](const Json& s) { return s["chat"] == true; })) << shown().dump();
    // Detached through the quick actions: Ctrl+K, a few letters, Enter.
    Json ctrl_k = {{"actions", Json::array({{{"type", "key"}, {"id", "kb"},
                                            {"actions", Json::array({{{"type", "keyDown"}, {"value", "\xEE\x80\x89"}},
                                                                     {{"type", "keyDown"}, {"value", "k"}},
                                                                     {{"type", "keyUp"}, {"value", "k"}},
                                                                     {{"type", "keyUp"}, {"value", "\xEE\x80\x89"}}})}}})}};
    ASSERT_TRUE(wd_->command("POST", "/actions", ctrl_k).ok());
    ASSERT_TRUE(eventually([&] {
        auto r = wd_->execute("return document.activeElement && document.activeElement.placeholder");
        return r.ok() && *r == "Aktion suchen... (z.B. deploy, commit, build)";
    }));
    type(".backdrop .search input", "heraus");
    Json offered = wd_->execute(
        "return Array.from(document.querySelectorAll('.backdrop .action .label')).map((e) => e.textContent)").value();
    EXPECT_EQ(offered, Json::array({"Chat herauslösen"}));
    screenshot(fs::path(ARTEFACT_DIR) / "quick_actions.png");
    type(".backdrop .search input", "\xEE\x80\x87");
    ASSERT_TRUE(shows([](const Json& s) { return s["placeholder"] == "Chat ist herausgelöst"; })) << shown().dump();
    ASSERT_TRUE(window_count(kChatTitle, 1));

    ASSERT_TRUE(switch_to("chat-detached"));
    ASSERT_TRUE(shows([](const Json& s) { return s["chat"] == true && s["version"].is_string(); })) << shown().dump();
    EXPECT_EQ(shown()["detachedClass"], true);
    type(".chat-panel .input-row textarea", "Hallo aus dem Fenster\xEE\x80\x87");
    ASSERT_TRUE(shows([](const Json& s) {
        return s["state"] == "Bereit" && s["messages"].size() == 2 &&
               s["messages"][1]["text"] == "Antwort im eigenen Fenster";
    })) << shown().dump();
    EXPECT_EQ(shown()["messages"][0], Json({{"role", "user"}, {"text", "Hallo aus dem Fenster"}}));

    // Stored once each, the answer by the detached window that leads.
    const std::string stored = "SELECT role, content FROM messages ORDER BY timestamp";
    const Json once = Json::array(
        {Json::array({"user", "Hallo aus dem Fenster"}), Json::array({"assistant", "Antwort im eigenen Fenster"})});
    ASSERT_TRUE(eventually([&] { return rows(stored, 2) == once; })) << rows(stored, 2).dump();

    // Brought back: the window goes, the main window shows the chat again.
    // The window may be gone before the driver has answered the click.
    auto back = wd_->command("POST", "/element", {{"using", "css selector"}, {"value", ".chat-panel .detach"}});
    ASSERT_TRUE(back.ok()) << back.error();
    (void)wd_->command("POST", "/element/" + back->begin().value().get<std::string>() + "/click", Json::object());
    ASSERT_TRUE(window_count(kChatTitle, 0));
    ASSERT_TRUE(wd_->command("POST", "/window", {{"handle", main_handle_}}).ok());
    ASSERT_TRUE(shows([](const Json& s) { return s["chat"] == true && s["placeholder"].is_null(); }))
        << shown().dump();
    // Nothing came twice, not even later.
    EXPECT_EQ(rows(stored, 2), once);
}
