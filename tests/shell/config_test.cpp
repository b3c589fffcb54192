/*
 * Checks the configuration from both ends. The first test reads what embedded_config returns and
 * pins the values that the window, the access rules and the page files depend on. The second gives
 * parse_config small hand-made inputs, namely the application's JSON, a list of rule texts and the
 * icon's pixels, and expects the first fault to come back as an error text.
 */
#include "shell/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace pallwick;
using namespace pallwick::shell;

TEST(Config, TheCompiledInConfiguration) {
    AppConfig cfg = embedded_config();
    EXPECT_EQ(cfg.product_name, "Pallwick");
    EXPECT_EQ(cfg.version, "0.1.0");
    EXPECT_EQ(cfg.identifier, "de.pallwick.app");
    EXPECT_EQ(cfg.scheme, "pallwick");

    const WindowSpec& main = cfg.main_window;
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.route, "/");
    EXPECT_EQ(main.title, "Pallwick");
    EXPECT_EQ(main.width, 1400);
    EXPECT_EQ(main.height, 900);
    ASSERT_TRUE(main.min_size.has_value());
    EXPECT_EQ(*main.min_size, std::pair(800, 600));
    EXPECT_TRUE(main.center);

    ASSERT_TRUE(cfg.default_icon.has_value());
    EXPECT_EQ(cfg.default_icon->width, 32);
    EXPECT_EQ(cfg.default_icon->height, 32);
    // 32 x 32 pixels with 4 bytes each make 4096.
    EXPECT_EQ(cfg.default_icon->rgba.size(), 4096u);

    // Every window the program opens may use the event commands and the
    // opener, and report its first paint.
    for (const char* window : {"main", "presentation", "chat-detached"}) {
        for (const char* command : {"shell:event.listen", "shell:event.unlisten", "shell:event.emit", "shell:link.open",
                                    "shell:page.painted"}) {
            // One and the same rule must name both the window and the command. A window in one
            // rule and the command in another grant nothing here.
            bool granted = std::any_of(cfg.access_rules.begin(), cfg.access_rules.end(), [&](const AccessRule& r) {
                return std::count(r.windows.begin(), r.windows.end(), window) &&
                       std::count(r.commands.begin(), r.commands.end(), command);
            });
            EXPECT_TRUE(granted) << window << " " << command;
        }
    }

    // The page is there and sorted, so that look-ups find every file.
    ASSERT_FALSE(cfg.assets.files.empty());
    EXPECT_TRUE(std::is_sorted(cfg.assets.files.begin(), cfg.assets.files.end(),
                               [](const Asset& a, const Asset& b) { return a.path < b.path; }));
    EXPECT_TRUE(std::any_of(cfg.assets.files.begin(), cfg.assets.files.end(),
                            [](const Asset& a) { return a.path == "/index.html"; }));
    // This directive forbids the page to load any frame.
    EXPECT_NE(std::string(cfg.assets.csp).find("frame-src 'none'"), std::string::npos);
}

TEST(Config, BrokenFilesAreReported) {
    // The smallest accepted input. It gives no minimum size, so min_size stays empty, and its icon
    // of 1 x 1 pixel needs exactly 4 bytes.
    const std::string good = R"({"productName":"P","version":"1","identifier":"de.x.app",
        "app":{"scheme":"s","windows":[{"label":"main","route":"/","title":"P","width":10,"height":10,"center":true}]},
        "bundle":{"windowIcon":{"width":1,"height":1}}})";
    const std::uint8_t pixel[4] = {1, 2, 3, 4};
    std::string_view rule = R"({"windows":["main"],"commands":["shell:event.emit"]})";
    auto cfg = parse_config(good, std::span(&rule, 1), pixel);
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    EXPECT_FALSE(cfg->main_window.min_size.has_value());
    EXPECT_EQ(cfg->access_rules.size(), 1u);

    struct Case {
        std::string app;
        std::string rule;
        std::size_t icon_bytes;
        std::string error;
    };
    // Replaces the first match in a copy of good. The searched text must occur there: otherwise
    // find returns npos and replace throws std::out_of_range.
    auto with = [&](std::string from, std::string to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Each row spoils one of the three inputs and leaves the others valid, so the error can only
    // come from that one. With 3 icon bytes, the 1 x 1 pixel lacks its last channel.
    const std::vector<Case> cases = {
        {"[]", std::string(rule), 4, "configuration: not a JSON object"},
        {with(R"("version":"1",)", ""), std::string(rule), 4, "configuration: version is missing"},
        {with(R"("width":10)", R"("width":"10")"), std::string(rule), 4,
         "configuration: app.windows[0].width must be a whole number from 0 to 100000"},
        {with(R"("identifier":"de.x.app")", R"("identifier":"../x")"), std::string(rule), 4,
         "configuration: identifier must be a reverse-domain name"},
        {good, std::string(rule), 3, "configuration: the window icon must hold 4 bytes of RGBA pixels, not 3"},
        {good, R"({"windows":"main","commands":[]})", 4, "access rule: windows must be a list"},
        {good, "nope", 4, "access rule: not a JSON object"},
    };
    for (const auto& c : cases) {
        // The span needs an object to point at, hence the named view. The pixels are passed as a
        // prefix of icon_bytes length.
        std::string_view r = c.rule;
        auto bad = parse_config(c.app, std::span(&r, 1), std::span(pixel, c.icon_bytes));
        ASSERT_FALSE(bad.ok()) << c.error;
        EXPECT_EQ(bad.error(), c.error);
    }
}
