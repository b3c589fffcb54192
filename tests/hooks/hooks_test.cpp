// The hook manager through its commands: firing, switching, the bounded
// execution log and the events every window hears.
#include "hooks/commands.hpp"
#include "hooks/state.hpp"
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace pallwick;
using namespace pallwick::hooks;

namespace {

// Each test runs against its own manager, app and command table, so neither the log nor a switched
// hook carries over to the next test. A call goes from app.invoke through the command handler to
// the table, which runs the registered command, and what the hooks send out is collected by the
// app until events() empties it. The manager pointer is kept as well, so a test can fire hooks
// directly and still read the result through the commands.
class Hooks : public ::testing::Test {
protected:
    Hooks() {
        app.manage(manager);
        register_hooks_commands(table);
        app.set_command_handler([this](shell::Invocation& c) { return table.dispatch(app, c); });
    }

    Json must(const std::string& command, const Json& args = Json::object()) {
        auto r = app.invoke(command, args);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns Json. After a failure the caller gets a default Json and the
        // test goes on.
        EXPECT_TRUE(r.ok()) << command << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }

    Json fire(const std::string& event, const std::string& summary) {
        return must("fire_hook", {{"event", event}, {"summary", summary}});
    }

    // "name payload" per event.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : app.events()) out.push_back(e.name + " " + (e.payload ? e.payload->dump() : "-"));
        // Emptying the record makes each call return only what was sent since the previous one, so
        // a test must call this between two steps it wants to tell apart.
        app.clear_events();
        return out;
    }

    std::vector<std::string> summaries(const Json& executions) {
        std::vector<std::string> out;
        for (const auto& e : executions) out.push_back(e["summary"]);
        return out;
    }

    std::shared_ptr<HookManager> manager = HookManager::with_builtin_hooks();
    shell::HeadlessApp app;
    CommandTable table;
};

}  // namespace

TEST_F(Hooks, FiringLogsEnabledHooksAndTellsEveryWindow) {
    EXPECT_EQ(fire("SessionStart", "s"), Json::array({"load-sticky-context"}));
    // The general event comes first, then the one belonging to the hook event. The payloads are
    // compared as dumped text, so their key order counts too.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            R"(hook-fired {"event":"SessionStart","hooks":["load-sticky-context"],"summary":"s"})",
                            R"(hook-session-start {"hooks":["load-sticky-context"],"payload":"s"})"}));
    Json log = must("get_hook_executions");
    ASSERT_EQ(log.size(), 1u);
    const std::string stamp = log[0]["timestamp"];
    // The time must be in UTC, written as +00:00, with either no fraction or one of exactly 3, 6
    // or 9 digits.
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << stamp;
    // The time differs on every run, so it is checked by shape above and removed before the rest
    // is compared by value.
    log[0].erase("timestamp");
    EXPECT_EQ(log[0], Json::parse(R"({"event":"SessionStart","hook_name":"load-sticky-context","duration_ms":0,
                                      "success":true,"summary":"s"})"));
    // Fetched again because the copy in log has lost its timestamp; this pins it as the first key
    // of an entry.
    EXPECT_EQ(must("get_hook_executions")[0].begin().key(), "timestamp");

    // Events of their own for the five with hooks; none for the other two.
    const std::pair<const char*, const char*> own[] = {{"PreToolUse", "hook-pre-tool-use"},
                                                       {"PostToolUse", "hook-post-tool-use"},
                                                       {"BeforeCompacting", "hook-before-compacting"},
                                                       {"AfterCompacting", "hook-after-compacting"}};
    for (const auto& [event, page_event] : own) {
        EXPECT_EQ(fire(event, "x").size(), 1u) << event;
        auto sent = events();
        ASSERT_EQ(sent.size(), 2u) << event;
        // Cutting at the first space leaves the event name without its payload.
        EXPECT_EQ(sent[1].substr(0, sent[1].find(' ')), page_event);
    }
    for (const char* event : {"ContextFailure", "AgentStarted"}) {
        EXPECT_EQ(fire(event, "z"), Json::array());
        EXPECT_EQ(events(), std::vector<std::string>{std::string(R"(hook-fired {"event":")") + event +
                                                     R"(","hooks":[],"summary":"z"})"});
    }
    // One entry from SessionStart and four from the first loop; the two events without hooks were
    // announced but logged nothing.
    EXPECT_EQ(must("get_hook_executions").size(), 5u);

    // Event names are matched with their case, so this spelling is unknown.
    auto unknown = app.invoke("fire_hook", {{"event", "sessionstart"}, {"summary", "s"}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Unbekanntes Hook-Event: sessionstart");
    // The error quotes at most the first 100 characters of a name and marks the cut with an
    // ellipsis, so five million characters do not end up in the message.
    auto huge = app.invoke("fire_hook", {{"event", std::string(5'000'000, 'E')}, {"summary", "s"}});
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "Unbekanntes Hook-Event: " + std::string(100, 'E') + "…");
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_EQ(must("get_hook_executions").size(), 5u);
}

TEST_F(Hooks, SwitchingAHook) {
    EXPECT_EQ(must("set_hook_enabled", {{"event", "PreToolUse"}, {"hookName", "inject-knowledge-hints"},
                                        {"enabled", false}}),
              true);
    // A disabled hook is missing from the result and from the log, yet both events still go out
    // with an empty hook list.
    EXPECT_EQ(fire("PreToolUse", "Bash"), Json::array());
    EXPECT_EQ(events(), (std::vector<std::string>{R"(hook-fired {"event":"PreToolUse","hooks":[],"summary":"Bash"})",
                                                  R"(hook-pre-tool-use {"hooks":[],"payload":"Bash"})"}));
    EXPECT_EQ(must("get_hook_executions"), Json::array());

    // The hook belongs to another event; unknown names change nothing either.
    EXPECT_EQ(must("set_hook_enabled", {{"event", "PreToolUse"}, {"hookName", "save-failure-pattern"},
                                        {"enabled", false}}),
              false);
    // An unknown event gives false here, whereas fire_hook answers it with an error.
    EXPECT_EQ(must("set_hook_enabled", {{"event", "Unbekannt"}, {"hookName", "x"}, {"enabled", true}}), false);
    std::set<std::string> enabled;
    for (const auto& h : must("list_hooks"))
        if (h["enabled"] == true) enabled.insert(h["name"]);
    // save-failure-pattern is still enabled, which shows that naming it under the wrong event left
    // it alone.
    EXPECT_EQ(enabled, (std::set<std::string>{"load-sticky-context", "save-failure-pattern",
                                              "extract-critical-context", "reinject-context"}));

    EXPECT_EQ(must("set_hook_enabled", {{"event", "PreToolUse"}, {"hookName", "inject-knowledge-hints"},
                                        {"enabled", true}}),
              true);
    EXPECT_EQ(fire("PreToolUse", "Bash"), Json::array({"inject-knowledge-hints"}));

    auto bad = app.invoke("set_hook_enabled", {{"event", "PreToolUse"}, {"hookName", "x"}, {"enabled", "ja"}});
    ASSERT_FALSE(bad.ok());
    // rfind with position 0 tests for a prefix; the wording after the colon is left open.
    EXPECT_EQ(bad.error().rfind("invalid args `enabled` for command `set_hook_enabled`: ", 0), 0u) << bad.error();
}

TEST_F(Hooks, ListsTheFiveBuiltInHooks) {
    Json hooks = must("list_hooks");
    // The count is checked on the list itself, since the set below would hide duplicates. The set
    // also leaves the order of the hooks open, while the dumped text fixes the key order within
    // each.
    ASSERT_EQ(hooks.size(), 5u);
    std::set<std::string> seen;
    for (const auto& h : hooks) seen.insert(h.dump());
    EXPECT_EQ(seen, (std::set<std::string>{
                        R"({"name":"load-sticky-context","event":"SessionStart","enabled":true,"description":"Laedt Sticky-Context bei Session-Start"})",
                        R"({"name":"inject-knowledge-hints","event":"PreToolUse","enabled":true,"description":"Injiziert relevante KB-Eintraege vor Tool-Ausfuehrung"})",
                        R"({"name":"save-failure-pattern","event":"PostToolUse","enabled":true,"description":"Speichert Fehler-Pattern nach fehlgeschlagenen Tools"})",
                        R"({"name":"extract-critical-context","event":"BeforeCompacting","enabled":true,"description":"Extrahiert kritischen Kontext vor Compacting"})",
                        R"({"name":"reinject-context","event":"AfterCompacting","enabled":true,"description":"Injiziert Sticky+Project-Context nach Compacting"})",
                    }));
}

TEST_F(Hooks, TheLogKeepsTheNewest500) {
    // 501 firings, numbered 0 to 500, are one more than the log holds, so exactly the entry "0"
    // drops out.
    for (int i = 0; i <= 500; ++i) manager->fire("SessionStart", std::to_string(i));
    EXPECT_EQ(manager->executions.size(), 500u);
    EXPECT_EQ(manager->executions.front().summary, "1");
    EXPECT_EQ(manager->executions.back().summary, "500");

    auto newest = summaries(must("get_hook_executions"));
    ASSERT_EQ(newest.size(), 100u);
    // Without a limit the newest 100 entries come back, oldest first: 401 to 500. A null limit
    // counts as none given.
    EXPECT_EQ(newest.front(), "401");
    EXPECT_EQ(newest.back(), "500");
    EXPECT_EQ(summaries(must("get_hook_executions", {{"limit", nullptr}})).size(), 100u);
    EXPECT_EQ(summaries(must("get_hook_executions", {{"limit", 2}})), (std::vector<std::string>{"499", "500"}));
    EXPECT_EQ(must("get_hook_executions", {{"limit", 0}}), Json::array());
    // A limit above the log's size returns all it holds, while a negative one is refused instead
    // of being read as zero.
    EXPECT_EQ(must("get_hook_executions", {{"limit", 100000}}).size(), 500u);
    EXPECT_FALSE(app.invoke("get_hook_executions", {{"limit", -1}}).ok());
}
