// The real program with the real bridge script and no login or API key:
// the user's message gets a German answer that says what to do, and the
// chat takes the next message.
#include "e2e/program_fixture.hpp"

using namespace pallwick;
using namespace pallwick::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* kShown = R"JS(
const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : null);
return {
  state: text(document.querySelector('.titlebar .state')),
  version: text(document.querySelector('.titlebar .badge.version')),
  messages: [...document.querySelectorAll('.chat-panel .message:not(.typing)')].map((m) => ({
    role: m.dataset.role, queued: m.classList.contains('queued'), text: text(m.querySelector('.body')) })),
  inputDisabled: document.querySelector('.chat-panel .input-row textarea')?.disabled ?? null,
};
)JS";

class RealBridgeE2E : public ProgramE2E {
protected:
    // The agent finds no credentials: a fresh configuration folder, and none
    // of the variables that could carry a key or a token.
    RealBridgeE2E() : ProgramE2E(nullptr, kShown) {
        env_ = {{"CLAUDE_CONFIG_DIR", (dir_ / "agent-config").string()},
                {"ANTHROPIC_API_KEY", ""},
                {"ANTHROPIC_AUTH_TOKEN", ""},
                {"CLAUDE_CODE_OAUTH_TOKEN", ""}};
    }

    // The assistant messages that carry the German login message, once the
    // agent is idle again.
    static std::size_t login_answers(const Json& s) {
        if (s["state"] != "Bereit") return 0;
        std::size_t n = 0;
        for (const auto& m : s["messages"])
            n += m["role"] == "assistant" && m["text"].is_string() &&
                 m["text"].get<std::string>().starts_with("🔑 Keine Anmeldung beim Claude-Dienst");
        return n;
    }
};

}  // namespace

TEST_F(RealBridgeE2E, WithoutCredentialsTheChatSaysWhatToDoAndTakesTheNextMessage) {
    ASSERT_TRUE(shows([](const Json& s) { return s["version"].is_string(); })) << shown().dump();
    const std::string input = ".chat-panel .input-row textarea";

    type(input, "Hallo Agent\xEE\x80\x87");
    ASSERT_TRUE(shows([](const Json& s) { return login_answers(s) == 1; })) << shown().dump();
    Json first = shown();
    const std::string answer = first["messages"].back()["text"].get<std::string>();
    EXPECT_NE(answer.find("ANTHROPIC_API_KEY"), std::string::npos) << answer;
    EXPECT_NE(answer.find("README"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Not logged in"), std::string::npos) << answer;
    EXPECT_EQ(first["inputDisabled"], false);

    // The bridge is still there: the next message is sent at once, not
    // queued, and answered the same way.
    type(input, "Noch einmal\xEE\x80\x87");
    ASSERT_TRUE(shows([](const Json& s) { return login_answers(s) == 2; })) << shown().dump();
    Json second = shown();
    std::vector<std::string> users;
    for (const auto& m : second["messages"]) {
        EXPECT_EQ(m["queued"], false) << second.dump();
        if (m["role"] == "user") users.push_back(m["text"].get<std::string>());
    }
    EXPECT_EQ(users, (std::vector<std::string>{"Hallo Agent", "Noch einmal"}));

    // Both answers are stored with the session, as any answer is.
    const std::string stored = "SELECT role, content FROM messages WHERE role = 'assistant'";
    EXPECT_TRUE(eventually([&] { return rows(stored, 2).size() == 2; })) << rows(stored, 2).dump();
}
