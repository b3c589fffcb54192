// The guard-rails and change-history tabs in the real program, used as a
// user would: add a rule, see it listed, test it, remove it; read the
// change history, filter it, and export it to the download folder.
#include "e2e/program_fixture.hpp"

using namespace pallwick;
using namespace pallwick::e2e;
namespace fs = std::filesystem;

namespace {

// The bridge only reports that it is ready; these tests send no message, so it needs no reactions.
const char* kScenario = R"({"start": [{"emit": "ready"}], "on": {}})";

// One snapshot serves both tabs: a tab that is not open gives empty lists and nulls. The count of
// img elements shows whether stored text was taken as markup, and checks holds the console lines
// that the first test collects.
constexpr const char* kShown = R"JS(
const all = (s) => Array.from(document.querySelectorAll(s));
const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : null);
return {
  version: text(document.querySelector('.titlebar .badge.version')),
  headings: all('.guard-rails h4').map(text),
  loading: text(document.querySelector('.guard-rails .loading')),
  rules: all('.guard-rails .rule').map((r) => ({ id: r.dataset.id, text: text(r), deny: r.classList.contains('deny') })),
  empty: text(document.querySelector('.guard-rails .empty')),
  blocked: all('.guard-rails .blocked code').map(text),
  formOpen: !!document.querySelector('.guard-rails .form'),
  toggle: text(document.querySelector('.guard-rails .toggle')),
  checks: window.__checks ?? [],
  entries: all('.audit-log .entry').map(text),
  changes: all('.audit-log .entry .change').map(text),
  note: text(document.querySelector('.audit-log .note')),
  filter: document.querySelector('.audit-log select.filter')?.value ?? null,
  images: document.querySelectorAll('.guard-rails img, .audit-log img').length,
};
)JS";

// Markup in stored texts must show as the characters typed.
const std::string kPattern = "git <img src=x onerror=alert(1)> *";

class GuardAuditE2E : public ProgramE2E {
protected:
    GuardAuditE2E() : ProgramE2E(kScenario, kShown) {}

    void SetUp() override {
        ProgramE2E::SetUp();
        // A skip or a fatal failure in the base's SetUp only leaves that function, so it has to be
        // asked for here before the window is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // The version badge serves as the sign that the page has started up; commands and clicks
        // come after it.
        ASSERT_TRUE(shows([](const Json& s) { return s["version"].is_string(); })) << shown().dump();
    }

    void run(const std::string& script) {
        auto r = wd_->execute(script);
        // A failed ASSERT in a helper ends the helper and marks the test as failed, but the
        // calling test runs on.
        ASSERT_TRUE(r.ok()) << r.error();
    }

    // Chooses an option the way the list's own change does; clicking an
    // option would open the toolkit's popup menu, which holds the pointer.
    void choose(const std::string& css, const std::string& value) {
        // The selector and value travel as arguments and need no quoting in the script. Setting a
        // select's value from a script fires no event, so the change event is sent by hand;
        // without it the page would not notice the choice.
        auto r = wd_->execute(R"JS(
const [css, value] = arguments;
const select = document.querySelector(css);
select.value = value;
select.dispatchEvent(new Event('change', { bubbles: true }));
)JS",
                              Json::array({css, value}));
        ASSERT_TRUE(r.ok()) << css << ": " << r.error();
    }

    // Lies below the test's own home directory, where the program saves its exports.
    fs::path downloads() const { return home_->path() / "Downloads"; }
};

}  // namespace

TEST_F(GuardAuditE2E, AddListTestAndRemoveARule) {
    click(".pane.right .tab[data-tab='guards']");
    // Both headings can stand while the rules are still loading, so the loading note must be gone
    // before the counts are read.
    ASSERT_TRUE(shows([](const Json& s) { return s["headings"].size() == 2 && s["loading"].is_null(); }))
        << shown().dump();
    Json start = shown();
    EXPECT_EQ(start["headings"], Json::array({"Aktive Regeln (0)", "🚫 Immer blockiert (13)"}));
    EXPECT_EQ(start["empty"], "Keine Regeln definiert");
    EXPECT_EQ(start["blocked"][0], "rm -rf /");
    // Index 12 is the last of the 13 entries named in the heading; with index 0 above, both ends
    // of the list are pinned.
    EXPECT_EQ(start["blocked"][12], ":(){:|:&};:");
    // The test button's decision goes to the console; keep what it says.
    run(R"JS(
window.__checks = [];
const log = console.log;
console.log = (...parts) => {
  window.__checks.push(parts.map((p) => (typeof p === 'string' ? p : JSON.stringify(p))).join(' '));
  log(...parts);
};
)JS");

    // Add a permanent Deny rule for Bash.
    click(".guard-rails .toggle");
    ASSERT_TRUE(shows([](const Json& s) { return s["formOpen"] == true && s["toggle"] == "✕"; })) << shown().dump();
    type(".guard-rails input.pattern", kPattern);
    type(".guard-rails input.tool", "Bash");
    choose(".guard-rails select.action", "deny");
    click(".guard-rails .form .save");
    // The new rule and the closed form are awaited together, since the next step opens the form
    // with the same toggle button.
    ASSERT_TRUE(shows([](const Json& s) { return s["rules"].size() == 1 && s["formOpen"] == false; }))
        << shown().dump();
    Json listed = shown();
    // The program chose this id; it is needed below to recognise the rule in the database and in
    // the test's decision.
    const std::string id = listed["rules"][0]["id"];
    // An img element has no text of its own, so the pattern would lose its middle part here if it
    // had been inserted as markup.
    EXPECT_EQ(listed["rules"][0]["text"], "🚫 " + kPattern + " Bash 💾 0x 🗑️");
    EXPECT_EQ(listed["rules"][0]["deny"], true);
    EXPECT_EQ(listed["headings"][0], "Aktive Regeln (1)");
    EXPECT_EQ(listed["images"], 0);
    // Reads the stored row directly, to show that the rule reached the database with its markup
    // unchanged and not just the list.
    EXPECT_EQ(rows("SELECT id, pattern, tool, action FROM permissions", 4),
              Json::array({Json::array({id, kPattern, "Bash", "deny"})}));

    // Test the same text: the new rule decides.
    click(".guard-rails .toggle");
    type(".guard-rails input.pattern", kPattern);
    click(".guard-rails .form .test");
    // The list of console lines was emptied when the hook was set, so the first line to arrive is
    // the decision. Any other console output in between would upset the count.
    ASSERT_TRUE(shows([](const Json& s) { return s["checks"].size() == 1; })) << shown().dump();
    // The hook joins the parts of a log call with a space and writes objects as compact JSON, so
    // the order of the keys matters in this comparison.
    EXPECT_EQ(shown()["checks"][0],
              R"(Check-Ergebnis: {"allowed":false,"matched_rule":")" + id + R"(","risk":"moderate"})");
    // Testing a pattern adds no rule, although it uses the same form as saving.
    EXPECT_EQ(shown()["rules"].size(), 1u);

    // Remove it.
    click(".guard-rails .rule .delete");
    ASSERT_TRUE(shows([](const Json& s) { return s["rules"].empty() && s["empty"] == "Keine Regeln definiert"; }))
        << shown().dump();
    // The rule must be gone from the database too, not only from the list.
    EXPECT_EQ(rows("SELECT id FROM permissions", 1), Json::array());
}

TEST_F(GuardAuditE2E, ChangeHistoryFiltersAndExportsWithoutOverwriting) {
    // The old value is an object and the new one a plain string, so that both forms pass through
    // storage, display and export.
    invoke("add_audit_entry", {{"category", "guard_rail"},
                               {"action", "update"},
                               {"itemId", "r1"},
                               {"itemName", "Regel <b>npm</b>"},
                               {"oldValue", {{"pattern", "npm *"}}},
                               {"newValue", "npm install *"},
                               {"reason", "enger gefasst"},
                               {"autoCorrected", true}});
    // Has no values and no reason, to show that an entry without them is listed with its name
    // alone.
    invoke("add_audit_entry", {{"category", "hook"},
                               {"action", "disable"},
                               {"itemId", "h1"},
                               {"itemName", "Hook aus"},
                               {"autoCorrected", false}});
    // Something of the user's already has the export's name.
    fs::create_directories(downloads());
    // The stream does not create directories, so the folder had to be made first. It closes with
    // this statement, and the content is compared again at the end.
    std::ofstream(downloads() / "audit-log.json") << "alt";

    click(".pane.middle .tab[data-tab='audit']");
    ASSERT_TRUE(shows([](const Json& s) { return s["entries"].size() == 2; })) << shown().dump();
    Json s = shown();
    // The newest entry comes first, so the one added first is at index 1. The object is shown as
    // compact JSON and the string without quotes; the b tags stay visible as characters.
    EXPECT_EQ(s["entries"][1], "gerade eben 🛡️ ✏️ Regel <b>npm</b> ⚡ Auto {\"pattern\":\"npm *\"} → npm install * "
                               "💬 enger gefasst");
    EXPECT_EQ(s["entries"][0], "gerade eben 🪝 ❌ Hook aus");
    EXPECT_EQ(s["images"], 0);

    // Neither entry has this category, so the list must give way to its note.
    choose(".audit-log select.filter", "skill");
    ASSERT_TRUE(shows([](const Json& s) { return s["note"] == "Keine Einträge"; })) << shown().dump();
    click(".audit-log .show-all");
    // The button has to bring back both entries and also set the select itself to all.
    ASSERT_TRUE(shows([](const Json& s) { return s["entries"].size() == 2 && s["filter"] == "all"; }))
        << shown().dump();
    choose(".audit-log select.filter", "guard_rail");
    // One of two entries is left, so the size of the export below tells whether it follows the
    // filter.
    ASSERT_TRUE(shows([](const Json& s) { return s["entries"].size() == 1; })) << shown().dump();

    // The export holds the shown entries and goes beside the user's file.
    click(".audit-log .export");
    // The plain name is taken, so the export gets a number before the extension.
    const fs::path saved = downloads() / "audit-log (1).json";
    Json exported;
    ASSERT_TRUE(eventually([&] {
        // Unfinished text parses to a discarded value and keeps the wait going. The result is
        // assigned to the outer variable, so the checks below use the very document that ended the
        // wait.
        exported = Json::parse(slurp(saved), nullptr, false);
        return exported.is_array() && !exported.empty();
    })) << slurp(saved);
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported[0]["item_name"], "Regel <b>npm</b>");
    // The old value comes back as a nested object, not as a string containing JSON.
    EXPECT_EQ(exported[0]["old_value"], Json({{"pattern", "npm *"}}));
    EXPECT_EQ(slurp(downloads() / "audit-log.json"), "alt");
}
