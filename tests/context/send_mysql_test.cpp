// The context that goes to the bridge when the knowledge server has hints:
// per-message hints with send_message, session hints with
// init_sticky_context, each with and without sticky text. Needs the MariaDB
// server that scripts/test starts; skipped without it.
#include "agent_page.hpp"
#include "context/send.hpp"
#include "knowledge/hints.hpp"
#include "knowledge/kb_cache.hpp"
#include "knowledge/server.hpp"

#include <gtest/gtest.h>

namespace pallwick::context {
namespace {

// Each test follows one order: store the rows, work out the expected block from them, invoke the
// command, then read back what the bridge received.
class SendWithHints : public knowledge::KnowledgeServer, public testing::AgentPageParts {
protected:
    void SetUp() override {
        KnowledgeServer::SetUp();
        // A skip in the base SetUp only leaves that function, so without this check the page would
        // be opened with no server. TearDown still runs after a skip, so close_page() is then
        // called without open_page().
        if (IsSkipped()) return;
        // Session hints of an earlier test must not come from the cache.
        (void)knowledge::invalidate_kb_cache();
        // The tests expect a block holding only their own row, so nothing added here may turn up
        // as a hint.
        add_unrelated(8);
        open_page();
        install_bridge(Json::parse(R"({"on": {"*": [{"ack": "ack"}]}})"));
    }
    void TearDown() override { close_page(); }

    // One stored entry as the hint block shows it (short content: the
    // preview is all of it).
    knowledge::HintRow hint(const knowledge::StoredEntry& e) {
        // add(e) writes to the server and its result becomes the first field, so call this once
        // per entry and before the command under test.
        return {add(e), e.category, e.title, e.content, e.tags};
    }

    // The context of the only request line the bridge received.
    Json sent_request() {
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value. After a timeout the null Json below makes the caller's comparison fail instead of
        // reading front() of an empty list.
        EXPECT_TRUE(wait_for_requests(1));
        auto lines = requests();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? Json() : Json::parse(lines.front());
    }

    // What set_sticky("user_info", "Anna") becomes in the context: 53 bytes with no newline at the
    // end.
    const std::string sticky = "<critical-context>\n**User:** Anna\n</critical-context>";
};

TEST_F(SendWithHints, MessageHintsAlone) {
    auto row = hint({.category = "fehler", .title = "Dolibarr Export bricht ab",
                     .content = "Workaround: Export in Teilen", .tags = "dolibarr,export", .priority = 5});
    const std::string block = knowledge::build_hint_block({row});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(invoke_ok("send_message", {{"message", "Der Dolibarr Export bricht ab"}}), kMessageSent);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("💡 KB-Hints an Context angehängt (~" + std::to_string(block.size()) + " Bytes)\n"),
              std::string::npos)
        << log;
    // Comparing the whole object also shows that no resume id or cost baseline is sent when there
    // is no session.
    EXPECT_EQ(sent_request(), Json({{"command", "message"},
                                    {"context", block},
                                    {"id", "req-1"},
                                    {"message", "Der Dolibarr Export bricht ab"}}));
}

TEST_F(SendWithHints, StickyTextThenAnEmptyLineThenMessageHints) {
    auto row = hint({.category = "fehler", .title = "Dolibarr Export bricht ab",
                     .content = "Workaround: Export in Teilen", .tags = "dolibarr,export", .priority = 5});
    set_sticky("user_info", "Anna");
    EXPECT_EQ(invoke_ok("send_message", {{"message", "Der Dolibarr Export bricht ab"}}), kMessageSent);
    // The sticky text ends without a newline, so two are needed to give one empty line.
    EXPECT_EQ(sent_request()["context"], sticky + "\n\n" + knowledge::build_hint_block({row}));
}

TEST_F(SendWithHints, ABrokenQueryIsLoggedAndTheMessageStillGoes) {
    // The hints query a table that is not there.
    setenv("CLAUDE_MYSQL_DB", "information_schema", 1);
    set_sticky("user_info", "Anna");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(invoke_ok("send_message", {{"message", "Der Dolibarr Export bricht ab"}}), kMessageSent);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("⚠️ KB-Hints Fehler (ignoriert): "), std::string::npos) << log;
    // Exact equality: without hints the separator is left out too.
    EXPECT_EQ(sent_request()["context"], sticky);
}

TEST_F(SendWithHints, InitSendsStickyTextWithSessionHints) {
    auto row = hint({.category = "infra", .title = "Fehler beim Deploy", .content = "Workaround aktiv: neu starten",
                     .priority = 4});
    const std::string block = knowledge::build_hint_block({row});
    set_sticky("user_info", "Anna");
    ::testing::internal::CaptureStdout();
    Json status = invoke_ok("init_sticky_context");
    std::string log = ::testing::internal::GetCapturedStdout();
    const std::string context = sticky + "\n\n" + block;
    EXPECT_EQ(status["loaded"], true);
    // Counts stored sticky keys only; the hint row adds nothing.
    EXPECT_EQ(status["entries"], 1);
    // The estimate covers sticky text, separator and hints, rounded down: a block of 100 bytes
    // would give (53 + 2 + 100) / 4 = 38.
    EXPECT_EQ(status["estimated_tokens"], context.size() / 4);
    EXPECT_NE(log.find("📋 Proaktive Session-Hints: " + std::to_string(block.size()) + " Bytes\n"), std::string::npos)
        << log;
    EXPECT_EQ(sent_request(), Json({{"command", "set-context"}, {"context", context}, {"id", "req-1"}}));
}

TEST_F(SendWithHints, InitWithSessionHintsAlone) {
    auto row = hint({.category = "infra", .title = "Fehler beim Deploy", .content = "Workaround aktiv: neu starten",
                     .priority = 4});
    const std::string block = knowledge::build_hint_block({row});
    Json status = invoke_ok("init_sticky_context");
    // Hints alone are enough for loaded to be true, while the counts, taken from sticky keys, stay
    // at zero.
    EXPECT_EQ(status, Json({{"loaded", true},
                            {"entries", 0},
                            {"estimated_tokens", block.size() / 4},
                            {"has_user_info", false},
                            {"has_project", false},
                            {"credentials_count", 0},
                            {"rules_count", 0}}));
    EXPECT_EQ(sent_request()["context"], block);
}

}  // namespace
}  // namespace pallwick::context
