/*
 * Checks four decisions of the shell as plain function calls, with no window opened: which window
 * label may run which command, where a page may navigate, which addresses `opener_accepts` takes,
 * and which open window leads. Each test runs a table of cases through one function, so new
 * behaviour is pinned by adding a row. The tests share no state and can run in any order.
 */
#include "shell/access.hpp"
#include "shell/bridge.hpp"
#include "shell/policy.hpp"

#include <gtest/gtest.h>

using namespace pallwick;
using namespace pallwick::shell;

TEST(AccessRules, GrantsByExactLabel) {
    // The two rules have no label and no command in common, so a grant that leaks from one rule to
    // the other shows up. The cases try both directions: `tools` with `event.listen` and `main`
    // with `link.open`.
    std::vector<AccessRule> rules{
        {{"main", "presentation", "chat-detached"}, {"shell:event.listen", "shell:event.emit"}},
        {{"tools"}, {"shell:link.open"}},
    };
    struct Case {
        std::string window, command;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"main", "shell:event.listen", true},
        {"presentation", "shell:event.emit", true},
        {"chat-detached", "shell:event.listen", true},
        {"tools", "shell:link.open", true},
        {"tools", "shell:event.listen", false},
        {"main", "shell:link.open", false},
        {"Main", "shell:event.listen", false},
        {"main ", "shell:event.listen", false},
        {"other", "shell:event.listen", false},
        {"", "shell:event.listen", false},
    };
    for (const auto& c : cases) {
        auto r = check_access(rules, c.window, c.command);
        EXPECT_EQ(r.ok(), c.allowed) << c.window << " " << c.command;
        // The refusal names the command but not the window: an unknown label and a known label
        // without the grant read the same.
        if (!r.ok()) {
            EXPECT_EQ(r.error(), "Command " + c.command + " not allowed by ACL");
        }
    }
    EXPECT_FALSE(check_access({}, "main", "shell:event.listen").ok());
}

TEST(NavigationPolicy, StaysOnOurScheme) {
    struct Case {
        NavigationKind kind;
        std::string uri;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {NavigationKind::Navigation, "pallwick://localhost/", true},
        {NavigationKind::Navigation, "pallwick://localhost/chat-window", true},
        {NavigationKind::Navigation, "https://example.com/", false},
        {NavigationKind::Navigation, "http://localhost:1420/", false},
        {NavigationKind::Navigation, "file:///etc/passwd", false},
        {NavigationKind::Navigation, "about:blank", false},
        {NavigationKind::Navigation, "data:text/html,<p>x</p>", false},
        {NavigationKind::Navigation, "javascript:alert(1)", false},
        {NavigationKind::Navigation, "pallwick://evil/", false},
        {NavigationKind::NewWindow, "pallwick://localhost/", false},
        {NavigationKind::NewWindow, "https://example.com/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allow_navigation(c.kind, c.uri, "pallwick"), c.allowed) << c.uri;
}

TEST(LinkOpener, PatternOfAddresses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.com", true},
        {"http://example.com/path?q=1", true},
        {"mailto:someone@example.com", true},
        {"tel:0301234", true},
        {"https://ex", true},
        {"https://é.example", true},
        {"https://x", false},       // one word character and nothing after it
        {"https://", false},
        {"https:///x", false},      // no word character after the prefix
        {"https://-x.com", false},
        {"mailto:", false},
        {"tel:+49301234", false},   // "+" is no word character
        {"tel:1\n", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},
        {"ftp://example.com", false},
        {" https://example.com", false},
        {"", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(opener_accepts(url), ok) << url;
}

TEST(Leader, ChatWindowThenMainThenPresentation) {
    struct Case {
        std::vector<std::string> open;
        std::string leader;
    };
    const std::vector<Case> cases = {
        {{"main"}, "main"},
        {{"main", "presentation"}, "main"},
        {{"main", "chat-detached"}, "chat-detached"},
        {{"main", "chat-detached", "presentation"}, "chat-detached"},
        {{"presentation"}, "presentation"},
        {{"chat-detached"}, "chat-detached"},
        {{"other"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // `leader_label` sees the open windows only through this predicate, so their order in the
        // list cannot matter: `main` stands first in the third case and `chat-detached` still
        // leads.
        auto exists = [&](std::string_view l) { return std::find(c.open.begin(), c.open.end(), l) != c.open.end(); };
        EXPECT_EQ(leader_label(exists), c.leader);
    }
}
