// The presentation commands against the headless shell: what a slide
// argument may be and how it travels. The windows themselves are tried in
// the real program (tests/e2e/second_windows_test.cpp).
#include "shell/headless_app.hpp"
#include "teaching/commands.hpp"

#include <gtest/gtest.h>

using namespace pallwick;
using namespace pallwick::shell;

namespace {

// GoogleTest builds a new fixture object for each test, so windows and events of one test never
// reach the next. The commands are registered in the constructor and are there before a test body
// runs.
struct Presentation : ::testing::Test {
    HeadlessApp app;
    CommandTable table;
    Presentation() { teaching::register_teaching_commands(table); }
    CmdResult call(const std::string& name, const Json& args = Json::object()) { return table.call(app, name, args); }
};

}  // namespace

TEST_F(Presentation, SlideArgumentsAreCheckedBeforeTheCommandRuns) {
    // Each complaint about the slide comes inside this prefix, also the one for a missing `slide`
    // key, which then names the command twice.
    const std::string wrap = "invalid args `slide` for command `presentation_send_slide`: ";
    struct Case {
        Json slide;
        std::string error;
    };
    // A wrong type is reported together with the value found. An array is refused even when it
    // holds both texts in order: a slide has to be an object.
    const std::vector<Case> refused = {
        {Json{{"type", "text"}}, "missing field `content`"},
        {Json{{"content", "x"}}, "missing field `type`"},
        {Json{{"type", "text"}, {"content", 5}}, "invalid type: integer `5`, expected a string"},
        {Json{{"type", "text"}, {"content", "x"}, {"title", true}}, "invalid type: boolean `true`, expected a string"},
        {Json::array({"text", "x"}), "invalid type: sequence, expected struct Slide"},
        {Json("text"), "invalid type: string \"text\", expected struct Slide"},
    };
    for (const auto& c : refused) {
        auto r = call("presentation_send_slide", {{"slide", c.slide}});
        ASSERT_FALSE(r.ok()) << c.slide.dump();
        EXPECT_EQ(r.error(), wrap + c.error) << c.slide.dump();
    }
    EXPECT_EQ(call("presentation_send_slide").error(),
              wrap + "command presentation_send_slide missing required key slide");
    // No event and no window: the refusals came before the command had any effect.
    EXPECT_TRUE(app.events().empty());
    EXPECT_FALSE(app.window_exists("presentation"));
}

TEST_F(Presentation, SlidesTravelWithTheirKeysInOrderAndWithoutAbsentOnes) {
    ASSERT_TRUE(call("presentation_open").ok());
    // The payload is built anew in the fixed order `type`, `content`, `language`, `title`,
    // whatever order the caller used. A null counts as absent, an unknown key such as `extra` is
    // dropped, and an empty `content` stays because it is still a string.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"content", "c"}, {"type", "quiz"}}, R"({"type":"quiz","content":"c"})"},
        {Json{{"type", "code"}, {"content", "x"}, {"language", nullptr}, {"title", nullptr}, {"extra", 1}},
         R"({"type":"code","content":"x"})"},
        {Json{{"title", "T"}, {"language", "cpp"}, {"content", ""}, {"type", "code"}},
         R"({"type":"code","content":"","language":"cpp","title":"T"})"},
    };
    for (const auto& [slide, payload] : cases) {
        // Events of the opening and of the slide before must go first, or the count of one below
        // would not hold.
        app.clear_events();
        ASSERT_TRUE(call("presentation_send_slide", {{"slide", slide}}).ok());
        auto events = app.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "presentation-slide");
        ASSERT_TRUE(events[0].payload.has_value());
        // Compared as text, so that the order of the keys counts as well.
        EXPECT_EQ(events[0].payload->dump(), payload);
    }
}

TEST_F(Presentation, TheWindowAsBuilt) {
    ASSERT_TRUE(call("presentation_open").ok());
    auto w = app.window("presentation");
    // The window has to exist before its spec is read through the optional.
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->spec.route, "/presentation");
    EXPECT_EQ(w->spec.title, "Claude — Schulungsmodus");
    EXPECT_EQ(std::pair(w->spec.width, w->spec.height), std::pair(1200, 800));
    EXPECT_EQ(w->spec.min_size, std::nullopt);
    EXPECT_TRUE(w->spec.center);
}
