// What a new user meets in the real program: a bridge that ends on the first
// message, and the main window's tab strips and session form at their sizes.
#include "e2e/program_fixture.hpp"

using namespace pallwick;
using namespace pallwick::e2e;
namespace fs = std::filesystem;

namespace {

// The first bridge dies on the first message, as after a failed login.
const char* kDyingBridge = R"({
  "start": [{"emit": "ready"}],
  "on": {
    "message": [
      {"emit": "agent-started", "payload": {"id": "agent-1", "type": "main", "task": "Antworten"}},
      {"stderr": "Error: Anmeldung beim Dienst fehlgeschlagen"},
      {"exit": 1}
    ]
  }
})";

// The bridge started after it answers.
const char* kWorkingBridge = R"({
  "start": [{"emit": "ready"}],
  "on": {
    "message": [
      {"emit": "agent-started", "payload": {"id": "agent-2", "type": "main", "task": "Antworten"}},
      {"emit": "text", "payload": {"text": "Wieder da"}},
      {"emit": "agent-stopped", "payload": {"id": "agent-2"}},
      {"emit": "all-stopped"}
    ]
  }
})";

// The helper inside compares only left and right edges and allows half a pixel for rounding; an
// element without width counts as not shown. Focus is reported through the placeholder of the
// focused element, and is null if it has none.
constexpr const char* kShown = R"JS(
const all = (s) => Array.from(document.querySelectorAll(s));
const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : null);
const inside = (inner, outer) => {
  const a = inner.getBoundingClientRect(), b = outer.getBoundingClientRect();
  return a.width > 0 && a.left >= b.left - 0.5 && a.right <= b.right + 0.5;
};
const header = document.querySelector('.session-list header');
const toggle = document.querySelector('.session-list .toggle-form');
return {
  state: text(document.querySelector('.titlebar .state')),
  messages: all('.chat-panel .message:not(.typing)').map((m) => ({ role: m.dataset.role, text: text(m.querySelector('.body')) })),
  tabs: all('.pane .tab').map((t) => ({
    title: t.title, label: text(t.querySelector('.tab-label')), icon: text(t.querySelector('.tab-icon')),
    iconShown: !!t.querySelector('.tab-icon') && inside(t.querySelector('.tab-icon'), t) })),
  size: [window.innerWidth, window.innerHeight],
  currentRow: !!document.querySelector('.session-list .row.current'),
  toggleInside: !!(header && toggle) && inside(toggle, header),
  focused: document.activeElement ? document.activeElement.getAttribute('placeholder') : null,
};
)JS";

class FirstRunE2E : public ProgramE2E {
protected:
    // Each test begins with the bridge that exits; only the first test sends a message and so
    // brings that about.
    FirstRunE2E() : ProgramE2E(kDyingBridge, kShown) {}

    // Success means that the driver accepted the size. The page may follow later, so callers still
    // wait for its own measurements.
    bool resize(int width, int height) {
        return wd_->command("POST", "/window/rect", {{"width", width}, {"height", height}}).ok();
    }
};

// Looks for a part of the text in the messages of one role. A message without a body has null as
// its text, and the string check must come first because reading null as a string would throw.
bool has_message(const Json& s, const std::string& role, const std::string& part) {
    for (const auto& m : s["messages"])
        if (m["role"] == role && m["text"].is_string() && m["text"].get<std::string>().find(part) != std::string::npos)
            return true;
    return false;
}

}  // namespace

TEST_F(FirstRunE2E, ABridgeThatEndsIsReportedAndTheNextMessageStartsANewOne) {
    ASSERT_TRUE(shows([](const Json& s) { return s["state"] == "Bereit"; })) << shown().dump();
    // A session first, so that no reload of the list runs beside the answer.
    click(".session-list .toggle-form");
    // The Enter key at the end submits the form, so no button is clicked.
    type(".session-list .form input", "Erster Start\xEE\x80\x87");
    ASSERT_TRUE(shows([](const Json& s) { return s["currentRow"] == true; })) << shown().dump();
    type(".chat-panel .input-row textarea", "Hallo\xEE\x80\x87");
    // The window does not stay on "Arbeitet...": it says what happened, with
    // the bridge's last words.
    ASSERT_TRUE(shows([](const Json& s) {
        // The state was already Bereit before the message was sent, so it proves nothing alone;
        // the two system texts show that the exit was noticed and the bridge's stderr line passed
        // on.
        return s["state"] == "Bereit" && has_message(s, "system", "Die Agent-Bridge wurde beendet") &&
               has_message(s, "system", "Anmeldung beim Dienst fehlgeschlagen");
    })) << shown().dump();

    // Must be written before the next message, which starts the new bridge. The temporary stream
    // closes at the end of this statement, so the file is complete by then.
    std::ofstream(dir_ / "scenario.json") << kWorkingBridge;
    type(".chat-panel .input-row textarea", "Noch einmal\xEE\x80\x87");
    ASSERT_TRUE(shows([](const Json& s) { return s["state"] == "Bereit" && has_message(s, "assistant", "Wieder da"); }))
        << shown().dump();
    // This text would mean that the second message had been written to the process that had ended.
    EXPECT_FALSE(has_message(shown(), "system", "Broken pipe")) << shown().dump();
    // One request for each message typed: the first is not sent again to the new bridge.
    EXPECT_EQ(requests_of("message"), 2u);
}

TEST_F(FirstRunE2E, TabsKeepTheirIconsAndNamesAndTheSessionFormTakesTheKeyboard) {
    // The wide size comes first, so that the wait at 800 really waits: a page still 1400 wide
    // fails the comparison with the new width.
    for (auto [width, height] : {std::pair{1400, 900}, std::pair{800, 600}}) {
        ASSERT_TRUE(resize(width, height));
        // The page may be narrower than the window's outer rectangle, hence at most the width and
        // not equal to it. The 13 tabs are those of all panes together.
        ASSERT_TRUE(shows([&](const Json& s) { return s["size"][0] <= width && s["tabs"].size() == 13; }))
            << shown().dump();
        Json s = shown();
        for (const auto& t : s["tabs"]) {
            // False both when the icon is missing and when it sticks out of its tab at the side.
            EXPECT_TRUE(t["iconShown"].get<bool>()) << width << ": " << t.dump();
            EXPECT_FALSE(t["icon"].get<std::string>().empty()) << t.dump();
            // The label's text is read even where it is cut off on screen, so this compares names
            // and not visibility; the tooltip must carry the full name.
            EXPECT_EQ(t["title"], t["label"]) << t.dump();
        }
        EXPECT_TRUE(s["toggleInside"].get<bool>()) << width << ": " << s.dump();
    }

    click(".session-list .toggle-form");
    // Nothing is clicked or typed after opening the form, so the title field must have taken the
    // focus by itself.
    ASSERT_TRUE(shows([](const Json& s) { return s["focused"] == "Session-Titel (optional)"; })) << shown().dump();
}
