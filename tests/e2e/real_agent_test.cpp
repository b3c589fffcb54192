// The real program with the real bridge script and the real agent program of
// the SDK, talking to the stand-in model service on the loopback: what the
// user sees in the chat and what the program stores, turn by turn, when the
// service streams, fails, breaks off, and when the program is restarted.
#include "e2e/model_standin.hpp"
#include "e2e/program_fixture.hpp"

#include <cmath>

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
    role: m.dataset.role, text: text(m.querySelector('.body')) })),
  chat: text(document.querySelector('.chat-panel .messages')),
};
)JS";

constexpr const char* kInput = ".chat-panel .input-row textarea";

class RealAgentE2E : public ProgramE2E {
protected:
    RealAgentE2E() : ProgramE2E(nullptr, kShown) {}

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
        auto s = ModelStandIn::start(MODEL_STANDIN_JS);
        ASSERT_TRUE(s.ok()) << s.error();
        service_ = std::move(s).value();
        env_ = service_->agent_env(dir_ / "agent-config");
        // The program hands its working folder to the agent as the project:
        // an empty one, not the build tree the test runs in.
        fs::create_directories(dir_ / "project");
        cwd_ = fs::current_path();
        fs::current_path(dir_ / "project");
        ProgramE2E::SetUp();
    }

    void TearDown() override {
        ProgramE2E::TearDown();
        service_.reset();
        if (!cwd_.empty()) fs::current_path(cwd_);
    }

    // Ends the program and starts it again on the same home, so that it
    // finds its database, its settings and the agent's transcripts.
    void restart() {
        wd_.reset();
        auto env = home_->env();
        env.insert(env_.begin(), env_.end());
        auto wd = WebDriver::start({.binary = dir_ / "bin/pallwick", .env = env});
        ASSERT_TRUE(wd.ok()) << wd.error();
        wd_ = std::move(wd).value();
        ASSERT_TRUE(shows([](const Json& s) { return s["version"].is_string(); })) << shown().dump();
    }

    void steps(const Json& list) {
        auto r = service_->add_steps(list);
        ASSERT_TRUE(r.ok()) << r.error();
    }

    void release() {
        auto r = service_->release();
        ASSERT_TRUE(r.ok()) << r.error();
    }

    // The last assistant message, when the agent is idle again.
    static std::optional<std::string> finished_answer(const Json& s) {
        if (s["state"] != "Bereit") return std::nullopt;
        const Json& m = s["messages"];
        if (m.empty() || m.back()["role"] != "assistant" || !m.back()["text"].is_string()) return std::nullopt;
        return m.back()["text"].get<std::string>();
    }

    // Sends a message and waits until its answer has ended with `answer`.
    void ask(const std::string& question, const std::string& answer) {
        type(kInput, question + "\xEE\x80\x87");
        ASSERT_TRUE(shows([&](const Json& s) { return finished_answer(s) == answer; })) << shown().dump();
    }

    // The active session's stored figures.
    struct Totals {
        double cost = 0;
        long long input = 0;
        long long output = 0;
        std::string claude_session;
    };
    Totals totals() {
        Json r = rows(
            "SELECT cost_usd, token_input, token_output, claude_session_id FROM sessions "
            "WHERE id = (SELECT value FROM settings WHERE key = 'active_session_id')",
            4);
        Totals t;
        if (r.size() != 1) return t;
        auto num = [](const Json& v) { return v.is_string() ? std::stod(v.get<std::string>()) : 0.0; };
        t.cost = num(r[0][0]);
        t.input = static_cast<long long>(num(r[0][1]));
        t.output = static_cast<long long>(num(r[0][2]));
        t.claude_session = r[0][3].is_string() ? r[0][3].get<std::string>() : "";
        return t;
    }

    // The stored totals once the figures of `turns` turns have arrived: the
    // page and the reader both write them, the page a moment after the
    // answer is shown.
    Totals totals_after(long long input) {
        Totals t;
        eventually([&] {
            t = totals();
            return t.input >= input;
        });
        return t;
    }

    // A conversation request in short, for failure messages.
    static std::string brief(const Json& turn) {
        std::string out = turn.value("model", "?") + " [";
        for (const Json& m : turn["messages"]) {
            std::string text = m["text"].get<std::string>();
            if (text.size() > 60) text = text.substr(0, 60) + "…";
            out += m["role"].get<std::string>() + ": " + text + " | ";
        }
        return out + "]";
    }

    // The texts of a request's messages of one role.
    static std::vector<std::string> texts(const Json& turn, const std::string& role) {
        std::vector<std::string> out;
        for (const Json& m : turn["messages"])
            if (m["role"] == role) out.push_back(m["text"].get<std::string>());
        return out;
    }

    std::unique_ptr<ModelStandIn> service_;
    fs::path cwd_;
};

}  // namespace

TEST_F(RealAgentE2E, AnswerStreamsIntoTheChatAndTheSecondMessageContinuesTheConversation) {
    ASSERT_TRUE(shows([](const Json& s) { return s["version"].is_string(); })) << shown().dump();
    // The first answer stops after its first piece until the test lets it
    // go on: the piece must be in the chat while the answer is still open.
    steps(Json::array({{{"text", Json::array({"Erster Teil ", "der Antwort."})}, {"holdAfter", 1}},
                       {{"text", "Zweite Antwort."}}}));

    type(kInput, "Erste Frage\xEE\x80\x87");
    ASSERT_TRUE(shows([](const Json& s) {
        const Json& m = s["messages"];
        return !m.empty() && m.back()["role"] == "assistant" && m.back()["text"] == "Erster Teil";
    })) << shown().dump();
    EXPECT_NE(shown()["state"], "Bereit");
    release();
    ASSERT_TRUE(shows([](const Json& s) { return finished_answer(s) == "Erster Teil der Antwort."; })) << shown().dump();

    ask("Zweite Frage", "Zweite Antwort.");

    // The second request carried the first exchange: the agent resumed the
    // conversation instead of starting a new one.
    Json turns = service_->turns();
    ASSERT_EQ(turns.size(), 2u) << turns.dump();
    EXPECT_EQ(turns[0]["prompt"], "Erste Frage") << brief(turns[0]);
    EXPECT_EQ(turns[1]["prompt"], "Zweite Frage") << brief(turns[1]);
    EXPECT_EQ(texts(turns[1], "assistant"), std::vector<std::string>{"Erster Teil der Antwort."}) << brief(turns[1]);
    EXPECT_EQ(texts(turns[1], "user"), (std::vector<std::string>{"Erste Frage", "Zweite Frage"})) << brief(turns[1]);

    // Both answers are stored whole, and the session knows the agent's id.
    const std::string stored = "SELECT content FROM messages WHERE role = 'assistant' ORDER BY rowid";
    EXPECT_TRUE(eventually([&] { return rows(stored, 1).size() == 2; })) << rows(stored, 1).dump();
    EXPECT_EQ(rows(stored, 1), Json::parse(R"([["Erster Teil der Antwort."], ["Zweite Antwort."]])"));
    EXPECT_FALSE(totals().claude_session.empty());
}
