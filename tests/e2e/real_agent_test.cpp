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

    // Restarts the program and waits for its page.
    void restart_and_wait() {
        restart();
        if (HasFatalFailure()) return;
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
            "SELECT printf('%.17g', cost_usd), CAST(token_input AS TEXT), CAST(token_output AS TEXT), "
            "claude_session_id FROM sessions "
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

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 + 1e-6 * std::fabs(b); }

}  // namespace

// One conversation over two program starts, on the model the user chose:
// the answer streams into the chat while it is still open; the second
// message continues the conversation; the stored cost and tokens are the
// sums of the turns' own figures, also for the first turn after the
// restart; the restarted program asks with the stored model; and an answer
// that breaks off and is asked again shows its retries and no doubled text.
TEST_F(RealAgentE2E, AConversationAcrossARestartStreamsResumesAndCountsEachTurnOnce) {
    ASSERT_TRUE(shows([](const Json& s) { return s["version"].is_string(); })) << shown().dump();
    invoke("set_model", {{"model", "haiku"}});

    // Turn sizes 1 : 2 : 1, so the turns' own costs are c, 2c and c on one
    // price, whatever the agent's price table says. The first answer stops
    // after its first piece until the test lets it go on.
    auto usage = [](int in, int out) { return Json{{"input_tokens", in}, {"output_tokens", out}}; };
    steps(Json::array({{{"text", Json::array({"Erster Teil ", "der Antwort."})}, {"holdAfter", 1}, {"usage", usage(1000, 100)}},
                       {{"text", "Zweite Antwort."}, {"usage", usage(2000, 200)}}}));

    {
        SCOPED_TRACE("first turn: the answer streams");
        type(kInput, "Erste Frage\xEE\x80\x87");
        ASSERT_TRUE(shows([](const Json& s) {
            const Json& m = s["messages"];
            return !m.empty() && m.back()["role"] == "assistant" && m.back()["text"] == "Erster Teil";
        })) << shown().dump();
        EXPECT_NE(shown()["state"], "Bereit");
        release();
        ASSERT_TRUE(shows([](const Json& s) { return finished_answer(s) == "Erster Teil der Antwort."; }))
            << shown().dump();
    }
    const Totals first = totals_after(1000);
    EXPECT_GT(first.cost, 0.0);
    EXPECT_EQ(first.output, 100);
    const double c = first.cost;

    {
        SCOPED_TRACE("second turn: the conversation goes on");
        ask("Zweite Frage", "Zweite Antwort.");
        Json turns = service_->turns();
        ASSERT_EQ(turns.size(), 2u) << turns.dump();
        EXPECT_EQ(turns[0]["prompt"], "Erste Frage") << brief(turns[0]);
        EXPECT_EQ(turns[1]["prompt"], "Zweite Frage") << brief(turns[1]);
        EXPECT_EQ(texts(turns[1], "assistant"), std::vector<std::string>{"Erster Teil der Antwort."}) << brief(turns[1]);
        EXPECT_EQ(texts(turns[1], "user"), (std::vector<std::string>{"Erste Frage", "Zweite Frage"})) << brief(turns[1]);
        for (const Json& t : turns) EXPECT_NE(t["model"].get<std::string>().find("haiku"), std::string::npos) << brief(t);

        const Totals t = totals_after(3000);
        EXPECT_EQ(t.input, 3000);
        EXPECT_EQ(t.output, 300);
        EXPECT_TRUE(near(t.cost, 3 * c)) << t.cost << " after turns of " << c << " and " << 2 * c;
        EXPECT_FALSE(t.claude_session.empty());
    }

    ASSERT_NO_FATAL_FAILURE(restart_and_wait());

    {
        SCOPED_TRACE("first turn after the restart: stored model, the conversation, its own cost");
        steps(Json::array({{{"text", "Dritte Antwort."}, {"usage", usage(1000, 100)}}}));
        ask("Dritte Frage", "Dritte Antwort.");
        Json turns = service_->turns();
        ASSERT_EQ(turns.size(), 3u) << turns.dump();
        EXPECT_NE(turns[2]["model"].get<std::string>().find("haiku"), std::string::npos) << brief(turns[2]);
        EXPECT_EQ(texts(turns[2], "assistant"), (std::vector<std::string>{"Erster Teil der Antwort.", "Zweite Antwort."}))
            << brief(turns[2]);

        const Totals t = totals_after(4000);
        EXPECT_EQ(t.input, 4000);
        EXPECT_EQ(t.output, 400);
        EXPECT_TRUE(near(t.cost, 4 * c)) << t.cost << " after turns of " << c << ", " << 2 * c << " and " << c;
    }

    {
        SCOPED_TRACE("an overloaded service, then a stream cut off mid-answer, then the whole answer");
        steps(Json::array({{{"status", 529}},
                           {{"cut", true}, {"text", Json::array({"Halbe ", "Antw"})}},
                           {{"text", "Vierte Antwort."}, {"holdBefore", true}}}));
        type(kInput, "Vierte Frage\xEE\x80\x87");
        // The last attempt waits: the retry is shown at the open answer, and
        // the broken-off text is gone.
        ASSERT_TRUE(shows([](const Json& s) {
            const std::string chat = s["chat"].is_string() ? s["chat"].get<std::string>() : "";
            return chat.find("neuer Versuch 2") != std::string::npos && chat.find("Halbe") == std::string::npos;
        })) << shown().dump();
        release();
        ASSERT_TRUE(shows([](const Json& s) { return finished_answer(s) == "Vierte Antwort."; })) << shown().dump();
        const std::string chat = shown()["chat"].get<std::string>();
        EXPECT_EQ(chat.find("Halbe"), std::string::npos) << chat;
        EXPECT_EQ(chat.find("neuer Versuch"), std::string::npos) << chat;

        const std::string stored = "SELECT content FROM messages WHERE role = 'assistant' ORDER BY timestamp, rowid";
        const Json answers = Json::parse(R"([["Erster Teil der Antwort."], ["Zweite Antwort."],
                                              ["Dritte Antwort."], ["Vierte Antwort."]])");
        EXPECT_TRUE(eventually([&] { return rows(stored, 1) == answers; })) << rows(stored, 1).dump();
        EXPECT_EQ(service_->turns().size(), 6u);
        EXPECT_GT(totals().cost, 4 * c);
    }
}
