// send_message and init_sticky_context with the real node test bridge and a
// real SQLite store. The knowledge server here refuses every connection, so
// no hints travel; the hint paths run against MariaDB in send_mysql_test.cpp.
#include "agent_page.hpp"
#include "context/send.hpp"
#include "knowledge/loopback.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pallwick::context {
namespace {

using testing::AgentPage;

const char* const kUserBlock = "<critical-context>\\n**User:** Anna\\n</critical-context>";

class SendWithoutHints : public AgentPage {
protected:
    void SetUp() override {
        ASSERT_TRUE(refusing.usable());
        setenv("CLAUDE_MYSQL_HOST", refusing.address().c_str(), 1);
        setenv("CLAUDE_MYSQL_USER", "nobody", 1);
        setenv("CLAUDE_MYSQL_PASS", "secret-word", 1);
        setenv("CLAUDE_MYSQL_DB", "none", 1);
        AgentPage::SetUp();
    }

    // An address of the test's own that refuses every connection.
    testing::Loopback3306 refusing{testing::Loopback3306::Kind::Refusing};

    void add_session(const std::string& id, const std::string& status, const std::string& claude_id,
                     const std::string& updated_at) {
        store_sql("INSERT INTO sessions (id, claude_session_id, title, status, created_at, updated_at) VALUES ('" + id +
            "', " + claude_id + ", 'Titel', '" + status + "', '2020-01-01T00:00:00+00:00', '" + updated_at + "')");
    }

    void set_active(const std::string& id) {
        auto lock = db->lock();
        ASSERT_TRUE(db->set_setting("active_session_id", id).ok());
    }
};

TEST_F(SendWithoutHints, TheProgramsTableCarriesTheContextHookAndMemoryCommands) {
    for (const char* name :
         {"send_message", "init_sticky_context", "get_sticky_context", "set_sticky_context", "remove_sticky_context",
          "list_sticky_context", "get_project_context", "extract_context_before_compacting", "log_context_failure",
          "get_full_context", "list_hooks", "set_hook_enabled", "get_hook_executions", "fire_hook", "load_memory",
          "get_sticky_memory_entries", "save_pattern", "detect_issue"}) {
        const auto* entry = table.find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->mode, CommandTable::Mode::Task) << name;
    }
    // The registered hook manager is the real one.
    EXPECT_EQ(invoke_ok("fire_hook", {{"event", "SessionStart"}, {"summary", "start"}}),
              Json::array({"load-sticky-context"}));
}

TEST_F(SendWithoutHints, RequestLineWithAndWithoutContextAndResumeId) {
    install_bridge(Json::parse(R"({"on": {"*": [{"ack": "ack"}]}})"));
    // 49 ASCII bytes, then a two-byte character over bytes 50 and 51.
    const std::string long_message = std::string(49, 'a') + "ä" + std::string(9, 'b');
    ASSERT_EQ(long_message.size(), 60u);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(invoke_ok("send_message", {{"message", long_message}}), kMessageSent);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("📨 Nachricht empfangen: " + std::string(49, 'a') + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("📌 Sticky Context geladen"), std::string::npos) << log;
    EXPECT_EQ(log.find("🔗"), std::string::npos) << log;
    ASSERT_TRUE(bridge_running());

    // With the pipe held nothing more is started.
    pid_t first_bridge = *state->bridge_process;
    set_sticky("user_info", "Anna");
    add_session("s1", "active", "'claude-1'", "2024-01-01T00:00:00+00:00");
    set_active("s1");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(invoke_ok("send_message", {{"message", "Weiter mit \"x\"\nzwei"}}), kMessageSent);
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("📌 Sticky Context geladen (~13 Token)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("🔗 Session fortsetzen mit Claude-ID: Some(\"claude-1\")\n"), std::string::npos) << log;
    EXPECT_EQ(*state->bridge_process, first_bridge);

    ASSERT_TRUE(wait_for_requests(2));
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              R"({"command":"message","id":"req-1","message":")" + long_message + R"("})",
                              std::string(R"({"command":"message","context":")") + kUserBlock +
                                  R"(","costBaseline":0.0,"id":"req-2","message":"Weiter mit \"x\"\nzwei","resumeSessionId":"claude-1"})",
                          }));
}

TEST_F(SendWithoutHints, ResumeIdFollowsTheActiveSessionSetting) {
    // "old" is not active any more, "new" is the most recently updated
    // active one, "bare" has no agent-side id. "local" was updated half an
    // hour before "new", written east of UTC: its text is the greater one.
    add_session("old", "archived", "'claude-old'", "2020-01-01T00:00:00+00:00");
    add_session("new", "active", "'claude-new'", "2024-01-01T00:00:00+00:00");
    add_session("bare", "active", "NULL", "2021-01-01T00:00:00+00:00");
    add_session("local", "active", "'claude-local'", "2024-01-01T00:30:00+01:00");
    struct Case {
        const char* setting;  // nullptr: no row
        std::optional<std::string> resume;
    };
    const Case cases[] = {
        {"old", "claude-old"},  // the chosen session, whatever its status
        {"bare", std::nullopt},  // chosen but without an id: no fallback
        {"", "claude-new"},      // no choice: the newest active session
        {"gone", "claude-new"},  // names no session
        {nullptr, "claude-new"},
    };
    for (const auto& c : cases) {
        store_sql("DELETE FROM settings");
        if (c.setting) set_active(c.setting);
        EXPECT_EQ(resume_session_id(*app), c.resume) << (c.setting ? c.setting : "(kein Eintrag)");
    }
    shell::HeadlessApp without_store;
    EXPECT_EQ(resume_session_id(without_store), std::nullopt);
}

TEST_F(SendWithoutHints, EmptyAgentSideIdIsShownButNotSent) {
    install_bridge(Json::parse(R"({"on": {"*": [{"ack": "ack"}]}})"));
    add_session("s1", "active", "''", "2024-01-01T00:00:00+00:00");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(invoke_ok("send_message", {{"message", "Hallo"}}), kMessageSent);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("🔗 Session fortsetzen mit Claude-ID: Some(\"\")\n"), std::string::npos) << log;
    ASSERT_TRUE(wait_for_requests(1));
    EXPECT_EQ(requests(), std::vector<std::string>{R"({"command":"message","id":"req-1","message":"Hallo"})"});
}

TEST_F(SendWithoutHints, FailedStartFailsTheMessageAndAnEndedBridgeIsStartedAgain) {
    auto none = app->invoke("send_message", {{"message", "Hallo"}});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().rfind("claude-bridge.js nicht gefunden. Gesucht in: [", 0), 0u) << none.error();
    EXPECT_FALSE(bridge_running());

    install_bridge(Json::parse(R"({"on": {"message": [{"exit": 0}]}})"));
    EXPECT_EQ(invoke_ok("send_message", {{"message", "tschüss"}}), kMessageSent);
    // The bridge ends on the message; once that is noticed, the next
    // message starts a new one instead of failing on the old pipe.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& e : app->events())
            if (e.name == "bridge-ended") return true;
        return false;
    }));
    EXPECT_EQ(invoke_ok("send_message", {{"message", "noch da?"}}), kMessageSent);
    ASSERT_TRUE(wait_for_requests(2));
    EXPECT_NE(requests().back().find("noch da?"), std::string::npos);

    auto missing = app->invoke("send_message", Json::object());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "invalid args `message` for command `send_message`: command send_message missing required key message");
}

TEST_F(SendWithoutHints, InitWithNothingToSendStartsNoBridge) {
    ::testing::internal::CaptureStdout();
    Json status = invoke_ok("init_sticky_context");
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, Json::parse(R"({"loaded":false,"entries":0,"estimated_tokens":0,"has_user_info":false,
                                      "has_project":false,"credentials_count":0,"rules_count":0})"));
    EXPECT_NE(log.find("📌 Initialisiere Sticky Context...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ℹ️ Kein Sticky Context konfiguriert\n"), std::string::npos) << log;
    EXPECT_FALSE(bridge_running());

    // Keys the block has nothing for are still counted as entries.
    set_sticky("notiz", "nur gespeichert");
    set_sticky("cred:kaputt", "kein json");
    status = invoke_ok("init_sticky_context");
    EXPECT_EQ(status["loaded"], false);
    EXPECT_EQ(status["entries"], 2);
    EXPECT_EQ(status["credentials_count"], 1);
    EXPECT_FALSE(bridge_running());
}

TEST_F(SendWithoutHints, InitCountsByKeyAndSendsTheContext) {
    install_bridge(Json::parse(R"({"on": {"*": [{"ack": "ack"}]}})"));
    set_sticky("notiz", "egal", 0);
    set_sticky("rule:1", "Nie force-push", 1);
    set_sticky("user_info", "Anna", 1);
    set_sticky("cred:db", R"({"name":"DB","host":"db.local"})", 2);
    set_sticky("cred:kaputt", "{", 3);
    set_sticky("project:a", R"({"id":"a","name":"Alpha"})", 4);
    {
        auto lock = db->lock();
        ASSERT_TRUE(db->set_setting("current_project_name", "Alpha").ok());
    }
    const std::string block =
        "<critical-context>\n**User:** Anna\n**Projekt:** Alpha (Phase: unbekannt)\n"
        "**Verfügbare Zugänge (NICHT nachfragen!):**\n- DB: db.local\n**Kritische Regeln:**\n- Nie force-push\n"
        "</critical-context>";

    ::testing::internal::CaptureStdout();
    Json status = invoke_ok("init_sticky_context");
    std::string log = ::testing::internal::GetCapturedStdout();
    Json expected = {{"loaded", true},      {"entries", 6},           {"estimated_tokens", block.size() / 4},
                     {"has_user_info", true}, {"has_project", true}, {"credentials_count", 2},
                     {"rules_count", 1}};
    EXPECT_EQ(status, expected);
    EXPECT_NE(log.find("✅ Sticky Context geladen: 6 Einträge, ~" + std::to_string(block.size() / 4) +
                       " Token (inkl. proaktive Hints)\n"),
              std::string::npos)
        << log;
    ASSERT_TRUE(wait_for_requests(1));
    Json line = Json::parse(requests().at(0));
    EXPECT_EQ(line, Json({{"command", "set-context"}, {"context", block}, {"id", "req-1"}}));
}

TEST_F(SendWithoutHints, InitFailsWhenTheBridgeCannotStart) {
    set_sticky("user_info", "Anna");
    ::testing::internal::CaptureStdout();
    auto r = app->invoke("init_sticky_context");
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("claude-bridge.js nicht gefunden. Gesucht in: [", 0), 0u) << r.error();
    EXPECT_EQ(log.find("✅ Sticky Context geladen"), std::string::npos) << log;
    EXPECT_EQ(log.find("Kein Sticky Context"), std::string::npos) << log;
}

// The main road: the page creates a session, stores and sends a message;
// the message reaches the bridge with its context, the bridge's answer comes
// back as events and is booked to the active session, and the next message
// continues the agent's conversation.
TEST_F(SendWithoutHints, MessageTravelsToTheBridgeAndTheAnswerLandsInTheActiveSession) {
    install_bridge(Json::parse(R"({"on": {"message": [
        {"emit": "text", "payload": {"text": "Hallo Anna"}},
        {"emit": "result", "payload": {"session_id": "claude-42", "cost": 0.02, "tokens": {"input": 120, "output": 30}}}
    ]}})"));
    set_sticky("user_info", "Anna");
    Json session = invoke_ok("create_session", {{"title", "Neu"}});
    const std::string id = session["id"];
    Json message = {{"id", "m1"},          {"session_id", id}, {"role", "user"},
                    {"content", "Hallo"}, {"model", nullptr}, {"agent_id", nullptr},
                    {"timestamp", "2024-01-01T00:00:00+00:00"}};
    invoke_ok("save_message", {{"message", message}});

    EXPECT_EQ(invoke_ok("send_message", {{"message", "Hallo"}}), kMessageSent);
    auto result = app->wait_for_event("claude-result", 10000);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result->payload)["session_id"], "claude-42");
    auto text = app->wait_for_event("claude-text");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text->payload, Json({{"text", "Hallo Anna"}}));

    Json stored = invoke_ok("get_session", {{"id", id}});
    EXPECT_EQ(stored["claude_session_id"], "claude-42");
    EXPECT_EQ(stored["message_count"], 1);
    EXPECT_EQ(stored["token_input"], 120);
    EXPECT_EQ(stored["token_output"], 30);
    EXPECT_DOUBLE_EQ(stored["cost_usd"].get<double>(), 0.02);

    EXPECT_EQ(invoke_ok("send_message", {{"message", "Und weiter"}}), kMessageSent);
    ASSERT_TRUE(wait_for_requests(2));
    EXPECT_EQ(requests(),
              (std::vector<std::string>{
                  std::string(R"({"command":"message","context":")") + kUserBlock + R"(","id":"req-1","message":"Hallo"})",
                  std::string(R"({"command":"message","context":")") + kUserBlock +
                      R"(","id":"req-2","message":"Und weiter","resumeSessionId":"claude-42"})",
              }));
}

// The bridge answers a turn when the test sends "set-model": meanwhile the
// user chooses other sessions, and each turn's answer still goes to the
// session it was sent for.
TEST_F(SendWithoutHints, EachAnswerIsBookedToTheSessionItsMessageWasSentFor) {
    install_bridge(Json::parse(R"({"on": {"set-model": [
        {"emit": "session-reset", "payload": {}},
        {"emit": "result", "payload": {"session_id": "claude-neu", "cost": 0.5, "tokens": {"input": 10, "output": 2}}},
        {"emit": "answered", "payload": {}}
    ]}})"));
    const std::string a = invoke_ok("create_session", {{"title", "A"}})["id"];
    store_sql("UPDATE sessions SET claude_session_id = 'veraltet' WHERE id = '" + a + "'");
    EXPECT_EQ(invoke_ok("send_message", {{"message", "für A"}}), kMessageSent);
    const std::string b = invoke_ok("create_session", {{"title", "B"}})["id"];
    store_sql("UPDATE sessions SET claude_session_id = 'claude-b' WHERE id = '" + b + "'");

    auto answer = [&](std::size_t n) {
        ASSERT_TRUE(claude::send_to_bridge(*app, "set-model", "opus").ok());
        ASSERT_TRUE(wait_until([&] {
            std::size_t seen = 0;
            for (const auto& e : app->events()) seen += e.name == "answered";
            return seen >= n;
        }));
    };
    auto totals = [&](const std::string& id) {
        Json s = invoke_ok("get_session", {{"id", id}});
        return Json::array({s["claude_session_id"], s["message_count"], s["token_input"], s["cost_usd"]});
    };

    // The reset and the result of A's turn reach A, with B chosen.
    answer(1);
    EXPECT_EQ(totals(a), Json::array({"claude-neu", 1, 10, 0.5}));
    EXPECT_EQ(totals(b), Json::array({"claude-b", 0, 0, 0.0}));

    // Two turns in flight, for B and then A: answered in that order.
    EXPECT_EQ(invoke_ok("send_message", {{"message", "für B"}}), kMessageSent);
    invoke_ok("resume_session", {{"id", a}});
    EXPECT_EQ(invoke_ok("send_message", {{"message", "wieder A"}}), kMessageSent);
    invoke_ok("resume_session", {{"id", b}});
    answer(2);
    EXPECT_EQ(totals(b), Json::array({"claude-neu", 1, 10, 0.5}));
    EXPECT_EQ(totals(a), Json::array({"claude-neu", 1, 10, 0.5}));
    answer(3);
    EXPECT_EQ(totals(a), Json::array({"claude-neu", 2, 20, 1.0}));

    // A stopped turn answers nothing: a later result with no turn open is
    // booked to the chosen session, as every result without a turn is.
    EXPECT_EQ(invoke_ok("send_message", {{"message", "abgebrochen in B"}}), kMessageSent);
    invoke_ok("resume_session", {{"id", a}});
    invoke_ok("stop_all_agents");
    answer(4);
    EXPECT_EQ(totals(a), Json::array({"claude-neu", 3, 30, 1.5}));
    EXPECT_EQ(totals(b)[1], 1);
}

// The agent reports a conversation's cost as a running total: the total of
// the last answer goes back with the resume id, also from a program started
// anew over the same store, and a conversation the agent no longer knows
// starts from nothing.
TEST_F(SendWithoutHints, TheCostBaselineTravelsWithTheResumeIdAcrossARestart) {
    install_bridge(Json::parse(R"({"on": {"message": [
        {"emit": "result", "payload": {"session_id": "konv", "cost": 0.0053, "costTotal": 0.0053,
                                       "tokens": {"input": 10, "output": 2}}},
        {"emit": "answered", "payload": {}}]}})"));
    const std::string id = invoke_ok("create_session", {{"title", "Kosten"}})["id"];
    auto answered = [&](std::size_t n) {
        return wait_until([&] {
            std::size_t seen = 0;
            for (const auto& e : app->events()) seen += e.name == "answered";
            return seen >= n;
        });
    };
    auto baseline = [&] {
        auto lock = db->lock();
        auto total = db->get_claude_cost_total(id);
        return total.ok() && *total ? **total : -1.0;
    };
    EXPECT_EQ(invoke_ok("send_message", {{"message", "eins"}}), kMessageSent);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(baseline(), 0.0053);

    // A program started anew: a new shell, store connection and bridge.
    close_page();
    table = CommandTable{};
    open_page();
    install_bridge(Json::parse(R"({"on": {"message": [
        {"emit": "session-reset", "payload": {"sessionId": "konv"}},
        {"emit": "reset-seen", "payload": {}},
        {"emit": "result", "payload": {"session_id": "neu", "cost": 0.002, "costTotal": 0.002,
                                       "tokens": {"input": 1, "output": 1}}},
        {"emit": "answered", "payload": {}}],
      "set-context": [
        {"emit": "result", "payload": {"session_id": "neu", "cost": 0.001, "costTotal": 0.009}},
        {"emit": "answered", "payload": {}}]}})"));
    EXPECT_EQ(invoke_ok("send_message", {{"message", "zwei"}}), kMessageSent);
    ASSERT_TRUE(answered(1));
    ASSERT_TRUE(wait_for_requests(2));
    auto lines = requests();
    EXPECT_NE(lines[1].find(R"("costBaseline":0.0053,)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(R"("resumeSessionId":"konv")"), std::string::npos) << lines[1];

    // The reset cleared the old conversation's id and baseline; the next
    // result names the new conversation, which the session goes on with.
    Json stored = invoke_ok("get_session", {{"id", id}});
    EXPECT_EQ(stored["claude_session_id"], "neu");
    EXPECT_DOUBLE_EQ(stored["cost_usd"].get<double>(), 0.0073);
    EXPECT_EQ(baseline(), 0.002);
    EXPECT_EQ(invoke_ok("send_message", {{"message", "drei"}}), kMessageSent);
    ASSERT_TRUE(wait_for_requests(3));
    EXPECT_NE(requests()[2].find(R"("costBaseline":0.002,)"), std::string::npos) << requests()[2];
    EXPECT_NE(requests()[2].find(R"("resumeSessionId":"neu")"), std::string::npos) << requests()[2];
    ASSERT_TRUE(answered(2));

    // A result of another conversation than the one the session goes on
    // with books its cost but is no baseline for it.
    store_sql("UPDATE sessions SET claude_session_id = 'eigen' WHERE id = '" + id + "'");
    {
        auto lock = db->lock();
        ASSERT_TRUE(db->set_claude_cost_total(id, 0.3).ok());
    }
    ASSERT_TRUE(claude::send_to_bridge(*app, "set-context", "").ok());
    ASSERT_TRUE(answered(3));
    EXPECT_EQ(invoke_ok("get_session", {{"id", id}})["claude_session_id"], "eigen");
    EXPECT_EQ(baseline(), 0.3);
}

}  // namespace
}  // namespace pallwick::context
