// The bridge with a real node process on real pipes: the test bridge
// (fake_bridge.js) plays a scenario and records every request line.
#include "claude/bridge.hpp"
#include "claude/commands.hpp"
#include "claude/state.hpp"
#include "db/database.hpp"
#include "knowledge/kb_session.hpp"
#include "lib/temp_dir.hpp"
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace pallwick::claude {
namespace {

namespace fs = std::filesystem;
using shell::HeadlessApp;

// "name payload" per event, "-" for none; reads better in failures.
std::vector<std::string> describe(const std::vector<shell::RecordedEvent>& events) {
    std::vector<std::string> out;
    // An event without a payload prints "-", one whose payload is a JSON null prints "null", so
    // the two stay distinguishable.
    for (const auto& e : events) out.push_back(e.name + " " + (e.payload ? e.payload->dump() : "-"));
    return out;
}

// Sets up a shell with the Claude and hint-session commands, and a temporary directory that serves
// as the program's home. A test writes a scenario, starts the bridge, sends requests and then
// waits for an event that the scenario emits last. Lines are handled in order, so once that event
// is there, the effects of everything written before it can be asserted.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing to a pipe whose reader has gone would by default kill the whole test process;
        // ignored, the signal turns into an ordinary write error.
        std::signal(SIGPIPE, SIG_IGN);
        // The reader threads hold the shell for as long as the bridge's
        // output lasts, as in the program, where the shell is never torn
        // down; so the shell of a test is never freed either.
        app = new HeadlessApp(tmp.path());
        // The state has to be managed before claude_state looks it up in the next line.
        app->manage(std::make_shared<ClaudeState>());
        state = claude_state(*app);
        // Points the search at paths under the temporary directory, the first candidate being
        // scripts/claude-bridge.js, where install_bridge puts its copy. The path is captured by
        // value because the state lives as long as the shell, which outlasts the fixture.
        state->script_search = [root = tmp.path()](const Host&) {
            return bridge_candidates(root / "bin" / "pallwick", root / "nosrc" / "src");
        };
        register_claude_commands(table);
        knowledge::register_kb_session_commands(table);
        // The handler uses the fixture's table and app through this, so commands may be invoked
        // only while the test object exists.
        app->set_command_handler([this](shell::Invocation& call) { return table.dispatch(*app, call); });
    }

    // The pid is copied under the lock and the lock released again before waitpid, which blocks.
    // Without the kill, a bridge that is still waiting for input would outlive its test. A test
    // that has ended its bridges itself sets reaped, and nothing is signalled here.
    void TearDown() override {
        std::optional<pid_t> pid;
        {
            std::lock_guard lock(state->mutex);
            pid = state->bridge_process;
        }
        if (pid && !reaped) {
            kill(*pid, SIGKILL);
            waitpid(*pid, nullptr, 0);
        }
    }

    // The copy gets the file name the program searches for. The scenario lies one level above the
    // script, next to requests.log, and may be replaced between two starts: a bridge started later
    // then plays the new one.
    void install_bridge(const Json& scenario) {
        fs::create_directories(tmp / "scripts");
        fs::copy_file(FAKE_BRIDGE_JS, tmp / "scripts/claude-bridge.js", fs::copy_options::overwrite_existing);
        std::ofstream(tmp / "scenario.json") << scenario.dump();
    }

    // True from ensure_bridge means that this call started the process, false that one was already
    // running; the helper insists on a fresh one. A failing ASSERT leaves only this function, not
    // the calling test.
    void start(const Json& scenario) {
        install_bridge(scenario);
        auto started = ensure_bridge(*app);
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_TRUE(*started);
    }

    // Managing the database is what makes it visible to commands and to the reader. Tests call
    // this before start, so that the stored settings are there when the bridge reports ready;
    // without it the program runs on its defaults.
    std::shared_ptr<db::Database> open_db() {
        auto db = db::Database::open(tmp / "pallwick.db");
        EXPECT_TRUE(db.ok());
        app->manage(*db);
        return *db;
    }

    // getline also returns an unterminated last line, so callers first wait for an event that
    // shows the requests have been recorded. The log goes on across several bridges of one test.
    std::vector<std::string> requests() const {
        std::ifstream in(tmp / "requests.log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // Waits (generously) for the bridge side; what is asserted afterwards
    // never depends on how long it took.
    template <class P>
    bool wait_until(P done) {
        // Up to 2000 rounds of 5 ms, so about ten seconds, and one last look after the final
        // sleep.
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    // Counts what has been recorded since the last clear_events, so an event of the same name from
    // an earlier phase satisfies the wait unless the list was cleared.
    bool wait_for_event(const std::string& name, std::size_t count = 1) {
        return wait_until([&] {
            std::size_t n = 0;
            for (const auto& e : app->events()) n += e.name == name;
            return n >= count;
        });
    }

    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded with
    // EXPECT and a null is handed back for the test to go on with.
    Json invoke_ok(const std::string& command, const Json& args = Json::object()) {
        auto r = app->invoke(command, args);
        EXPECT_TRUE(r.ok()) << command << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }

    // The reader thread writes session totals through the same database object, so the lock is
    // held for the read. The session is returned as a copy and can be examined after the lock is
    // gone.
    db::Session load_session(db::Database& db, const std::string& id) {
        auto lock = db.lock();
        auto s = db.get_session(id);
        EXPECT_TRUE(s.ok() && s->has_value());
        return s.ok() && *s ? **s : db::Session{};
    }

    pid_t bridge_pid() {
        std::lock_guard lock(state->mutex);
        return state->bridge_process.value_or(-1);
    }

    testing::TempDir tmp;
    HeadlessApp* app = nullptr;
    std::shared_ptr<ClaudeState> state;
    CommandTable table;
    bool reaped = false;
};

TEST_F(BridgeTest, RequestLinesAreNumberedAndKeepTheirKeyOrder) {
    // With no bridge running, sending is refused and starts none; it is the commands and
    // ensure_bridge that start one. The refused request still uses up a number.
    auto refused = send_to_bridge(*app, "message", "zu früh");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Bridge nicht gestartet");
    // Without a bridge a stop starts none and is still announced.
    EXPECT_EQ(invoke_ok("stop_all_agents"), Json(nullptr));
    EXPECT_TRUE(app->wait_for_event("agents-stopped").has_value());
    EXPECT_FALSE(state->bridge_stdin.has_value());

    start(Json::parse(R"({"on": {"*": [{"ack": "ack"}]}})"));
    auto again = ensure_bridge(*app);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);

    auto first = send_to_bridge(*app, "message", "hallo", std::string("ctx"), std::string("abc"));
    ASSERT_TRUE(first.ok());
    // The refused message took req-1 and the stop without a bridge req-2, so the first line that
    // is really written carries 3.
    EXPECT_EQ(*first, "req-3");
    // Empty context and resume id are left out of the line altogether, whereas set-context below
    // keeps its empty context, since there it is the content. The line break in the text must be
    // escaped, or the request would fall apart into two lines.
    ASSERT_TRUE(send_to_bridge(*app, "message", "zeile 1\nsagt \"ja\"", std::string(""), std::string("")).ok());
    ASSERT_TRUE(send_to_bridge(*app, "set-context", "").ok());
    EXPECT_EQ(invoke_ok("set_model", {{"model", "sonnet"}}), "sonnet");
    EXPECT_EQ(invoke_ok("set_agent_mode", {{"mode", "experten"}}), "experten");
    EXPECT_EQ(invoke_ok("stop_all_agents"), Json(nullptr));

    // Mode names are case-sensitive. A refused mode is turned down before a number is taken: the
    // stop after these two attempts follows directly on the one before them.
    auto bad = app->invoke("set_agent_mode", {{"mode", "Solo"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Ungültiger Modus: Solo. Verfügbar: solo, handlanger, experten, auto");
    auto huge = app->invoke("set_agent_mode", {{"mode", std::string(5'000'000, 'M')}});
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "Ungültiger Modus: " + std::string(100, 'M') + "…. Verfügbar: solo, handlanger, experten, auto");
    ASSERT_TRUE(send_to_bridge(*app, "stop", "").ok());

    // Seven requests reach the bridge, req-3 to req-9, and each is acknowledged once. After the
    // seventh answer the log is complete.
    ASSERT_TRUE(wait_for_event("ack", 7));
    // The keys stand in alphabetical order in each line, whatever the command. Comparing whole
    // lines makes any change of that order visible.
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              R"({"command":"message","context":"ctx","id":"req-3","message":"hallo","resumeSessionId":"abc"})",
                              R"({"command":"message","id":"req-4","message":"zeile 1\nsagt \"ja\""})",
                              R"({"command":"set-context","context":"","id":"req-5"})",
                              R"({"command":"set-model","id":"req-6","model":"sonnet"})",
                              R"({"command":"set-mode","id":"req-7","mode":"experten"})",
                              R"({"command":"stop","id":"req-8","message":""})",
                              R"({"command":"stop","id":"req-9","message":""})",
                          }));
}

// Page commands and the reader's restore of the agent mode send from several
// threads at once: each request gets a number of its own and reaches the
// bridge as one whole line.
TEST_F(BridgeTest, RequestsFromManyThreadsAreNumberedOnceAndWrittenWhole) {
    // The scenario answers nothing, so there is no event to wait for; progress is measured by the
    // lines in the log instead.
    start(Json::parse(R"({"on": {}})"));
    constexpr int kThreads = 8, kEach = 25;
    constexpr std::size_t kTotal = kThreads * kEach;
    // Far longer than what the kernel writes to a pipe in one piece, so that
    // the lines of two writers could interleave.
    const std::string body(4 * PIPE_BUF + 1, 'x');
    // One list per thread, sized beforehand, so the senders can append without a lock.
    std::vector<std::vector<std::string>> returned(kThreads);
    {
        // The jthreads join when this vector goes out of scope, so the returned ids are complete
        // before anything below reads them.
        std::vector<std::jthread> senders;
        for (int t = 0; t < kThreads; ++t)
            senders.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i) + " " + body;
                    // Odd threads send messages, even ones set-context, so two kinds of request
                    // compete for the pipe. The text travels under a different key in each, which
                    // the check below has to take into account.
                    auto id = t % 2 ? send_to_bridge(*app, "message", text)
                                    : send_to_bridge(*app, "set-context", text);
                    if (id.ok()) returned[t].push_back(*id);
                }
            });
    }
    // Counts line ends rather than lines, so a last line that is still being written is not taken
    // for a whole one.
    auto complete_lines = [&] {
        std::ifstream in(tmp / "requests.log", std::ios::binary);
        return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    };
    ASSERT_TRUE(wait_until([&] { return complete_lines() >= kTotal; })) << complete_lines();

    std::set<std::string> ids, texts, expected_ids, expected_texts, returned_ids;
    // 8 threads with 25 requests each make 200, so the ids must be exactly req-1 to req-200, with
    // no gap and no repeat.
    for (std::size_t n = 1; n <= kTotal; ++n) expected_ids.insert("req-" + std::to_string(n));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(returned[t].size(), static_cast<std::size_t>(kEach)) << "thread " << t;
        returned_ids.insert(returned[t].begin(), returned[t].end());
        for (int i = 0; i < kEach; ++i) expected_texts.insert("t" + std::to_string(t) + "-" + std::to_string(i));
    }
    const auto lines = requests();
    ASSERT_EQ(lines.size(), kTotal);
    for (const auto& line : lines) {
        // With exceptions off, a line that does not parse gives a discarded value, which is not an
        // object and is then reported by the next assertion along with its beginning.
        const Json j = Json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << "broken line: " << line.substr(0, 120);
        const std::string text = j.value(j["command"] == "message" ? "message" : "context", "");
        // The body is one long run of the same letter up to the end of the text, so a piece of
        // another thread's line inside it would show up here or in the parse above.
        ASSERT_TRUE(text.ends_with(" " + body)) << line.substr(0, 120);
        EXPECT_TRUE(ids.insert(j.value("id", "")).second) << "number given twice: " << j.value("id", "");
        // The label before the first space, such as "t3-7", says which thread sent the line and in
        // which round.
        texts.insert(text.substr(0, text.find(' ')));
    }
    // The log, the ids given back to the callers and the expected range must agree: no sender got
    // a number under which nothing was written.
    EXPECT_EQ(ids, expected_ids);
    EXPECT_EQ(returned_ids, expected_ids);
    EXPECT_EQ(texts, expected_texts);
}

TEST_F(BridgeTest, ReaderTurnsLinesIntoEventsAndKeepsTheAgentList) {
    start(Json::parse(R"({"start": [
        {"emit": "text", "payload": "Hallo"},
        {"raw": "kein json"},
        {"raw": "{\"type\":\"event\",\"event\":\"text\",\"payload\":\"a\",\"payload\":\"b\"}"},
        {"emit": "text"},
        {"emit": "ready", "payload": null},
        {"line": {"type": "response", "id": "req-0", "result": {"ok": true}}},
        {"line": {"type": "response"}},
        {"line": {"type": "event", "payload": "ohne Namen"}},
        {"emit": "tool-start", "payload": {"id": "t1", "tool": "Bash"}},
        {"emit": "tool-start", "payload": {"tool": "Bash"}},
        {"emit": "tool-end", "payload": {"id": "t1", "success": false}},
        {"emit": "agent-started", "payload": {"id": "a1", "type": "Explore", "task": "suchen"}},
        {"emit": "subagent-start", "payload": {"id": "a1"}},
        {"emit": "agent-started", "payload": {"id": "a2", "code": 1.5}},
        {"emit": "agent-started", "payload": {"id": "a3", "code": null}},
        {"emit": "subagent-started", "payload": {"id": "s9"}},
        {"emit": "agent-stopped", "payload": {"id": "a1"}},
        {"emit": "subagent-stop", "payload": {"id": "unbekannt"}},
        {"emit": "bad name!", "payload": 1},
        {"emit": "ungültig", "payload": 2},
        {"emit": "mode-changed", "payload": {"mode": "auto"}},
        {"emit": "done", "payload": 1}],
      "on": {"stop": [{"emit": "stop-heard", "payload": 0}],
             "set-context": [{"emit": "all-stopped", "payload": {}}, {"emit": "done-2", "payload": 2}]}})"));

    // "done" is the last line of the start script, so once it has arrived, every odd line before
    // it has been dealt with.
    ASSERT_TRUE(wait_for_event("done"));
    // Twenty-two lines give eleven events. Nothing comes of broken JSON, a repeated key, a missing
    // payload, a response, a tool-start without id, a fractional code or a name with a space or an
    // umlaut. subagent-start is passed on as agent-started and subagent-stop as agent-stopped,
    // while subagent-started keeps its own name.
    EXPECT_EQ(describe(app->events()), (std::vector<std::string>{
                                           R"(claude-text "Hallo")",
                                           R"(tool-start {"id":"t1","tool":"Bash"})",
                                           R"(tool-end {"id":"t1","success":false})",
                                           R"(agent-started {"id":"a1","type":"Explore","task":"suchen"})",
                                           R"(agent-started {"id":"a1"})",
                                           R"(agent-started {"id":"a3","code":null})",
                                           R"(subagent-started {"id":"s9"})",
                                           R"(agent-stopped {"id":"a1"})",
                                           R"(agent-stopped {"id":"unbekannt"})",
                                           R"(mode-changed {"mode":"auto"})",
                                           R"(done 1)",
                                       }));
    // Of the agents seen, a1 was announced twice but a single stop removed it, a2 was dropped for
    // its fractional code, and subagent-started adds nothing to the list. That leaves a3, whose
    // missing type and task are filled in as "Main" and an empty text.
    Json a3 = Json::parse(R"([{"id":"a3","agent_type":"Main","status":"active","task":"","tool_calls":0}])");
    EXPECT_EQ(invoke_ok("get_agent_status"), a3);

    // The stop request leaves the list alone, even once the bridge has
    // read it; only the bridge's "all-stopped" empties it.
    app->clear_events();
    EXPECT_EQ(invoke_ok("stop_all_agents"), Json(nullptr));
    ASSERT_TRUE(wait_for_event("stop-heard"));
    EXPECT_EQ(invoke_ok("get_agent_status"), a3);
    // The scenario uses set-context merely as a trigger for "all-stopped"; the "done-2" after it
    // shows that the reader has handled it.
    ASSERT_TRUE(send_to_bridge(*app, "set-context", "").ok());
    ASSERT_TRUE(wait_for_event("done-2"));
    // The command's own event and the bridge's answer may come in either order.
    auto seen = describe(app->events());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"agents-stopped -", "all-stopped -", "done-2 2", "stop-heard 0"}));
    EXPECT_EQ(invoke_ok("get_agent_status"), Json::array());
}

TEST_F(BridgeTest, ResultsAddToTheActiveSessionInTheStore) {
    auto db = open_db();
    {
        // The lock is confined to this block, because the reader needs the same database as soon
        // as the bridge sends its first result.
        auto lock = db->lock();
        ASSERT_TRUE(db->conn()
                        .exec("INSERT INTO sessions (id, title, status, created_at, updated_at) VALUES "
                              "('s1', 'Eins', 'active', '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00'),"
                              "('s2', 'Zwei', 'active', '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00')")
                        .ok());
        // s1 is the active session; s2 is there to show that results touch no other row.
        ASSERT_TRUE(db->set_setting("active_session_id", "s1").ok());
    }
    start(Json::parse(R"({"start": [
        {"emit": "result", "payload": {"session_id": "claude-1", "cost": 0.5, "tokens": {"input": 100, "output": 20}}},
        {"emit": "result", "payload": {"cost": 9, "tokens": {"input": 9}}},
        {"emit": "result", "payload": {"session_id": 5, "cost": 9}},
        {"emit": "result", "payload": {"session_id": "claude-2", "cost": 0.25, "tokens": {"input": 1.5, "output": 3}}},
        {"emit": "done", "payload": 1}],
      "on": {
        "message": [{"emit": "session-reset", "payload": {"grund": "abgelaufen"}}, {"emit": "done-2", "payload": 2}],
        "set-context": [{"emit": "result", "payload": {"session_id": "claude-3", "cost": 1}},
                        {"emit": "done-3", "payload": 3}]}})"));

    ASSERT_TRUE(wait_for_event("done"));
    // All four results reach the page, even the two that the store ignores; "done" is the fifth
    // event.
    EXPECT_EQ(app->events().size(), 5u);
    EXPECT_EQ(app->events()[0].name, "claude-result");
    auto s1 = load_session(*db, "s1");
    // Two of the four results count: the second has no session id and the third a number in its
    // place. Costs add up to 0.5 + 0.25 and output tokens to 20 + 3. The fractional input of 1.5
    // adds nothing, so input stays at 100.
    EXPECT_EQ(s1.message_count, 2);
    EXPECT_EQ(s1.token_input, 100);
    EXPECT_EQ(s1.token_output, 23);
    EXPECT_DOUBLE_EQ(s1.cost_usd, 0.75);
    // The first id stays: the later result with "claude-2" adds its numbers but does not replace
    // it.
    EXPECT_EQ(s1.claude_session_id, "claude-1");
    EXPECT_NE(s1.updated_at, "2020-01-01T00:00:00+00:00");
    auto s2 = load_session(*db, "s2");
    EXPECT_EQ(s2.message_count, 0);
    EXPECT_EQ(s2.updated_at, "2020-01-01T00:00:00+00:00");

    ASSERT_TRUE(send_to_bridge(*app, "message", "weiter").ok());
    ASSERT_TRUE(wait_for_event("done-2"));
    // The reset clears the Claude id in the store, and this is done by the time the following
    // "done-2" is seen. The totals are kept, as the count of 2 further down shows.
    EXPECT_EQ(load_session(*db, "s1").claude_session_id, std::nullopt);
    auto reset = app->wait_for_event("session-reset");
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(reset->payload, Json({{"grund", "abgelaufen"}}));

    // With no active session a result changes nothing in the store.
    {
        auto lock = db->lock();
        ASSERT_TRUE(db->set_setting("active_session_id", "").ok());
    }
    ASSERT_TRUE(send_to_bridge(*app, "set-context", "").ok());
    ASSERT_TRUE(wait_for_event("done-3"));
    EXPECT_EQ(load_session(*db, "s1").message_count, 2);
    // The last result carried "claude-3"; had it been booked on s1, the id cleared by the reset
    // would be filled again.
    EXPECT_EQ(load_session(*db, "s1").claude_session_id, std::nullopt);
}

TEST_F(BridgeTest, StoredAgentModeIsSentAgainWhenTheBridgeIsReady) {
    auto db = open_db();
    EXPECT_EQ(invoke_ok("get_agent_mode"), "solo");
    EXPECT_EQ(invoke_ok("get_current_model"), "opus");
    {
        auto lock = db->lock();
        auto n = db->conn().prepare("SELECT COUNT(*) FROM settings");
        ASSERT_TRUE(n.ok());
        ASSERT_TRUE(n->step().ok());
        EXPECT_EQ(*n->int64(0), 0);  // the defaults are not written
        // Stored before the bridge starts, since the mode is looked up when ready arrives.
        ASSERT_TRUE(db->set_setting("agent_mode", "experten").ok());
    }
    start(Json::parse(R"({"start": [{"emit": "ready", "payload": {}}],
                          "on": {"set-mode": [{"ack": "mode-ack"}]}})"));
    ASSERT_TRUE(wait_for_event("mode-ack"));
    // The mode alone is sent: no model was ever stored, and the default is not worth a request.
    EXPECT_EQ(requests(), std::vector<std::string>{R"({"command":"set-mode","id":"req-1","mode":"experten"})"});
    // The page gets bridge-ready without a payload, although the bridge sent an empty object.
    EXPECT_EQ(describe(app->events())[0], "bridge-ready -");
}

TEST_F(BridgeTest, StoredModelIsSentWhenTheBridgeIsReadyUnlessItStartedOnIt) {
    struct Case {
        const char* stored_model;  // nullptr: never chosen
        const char* ready;
        std::vector<std::string> sent;
    };
    // The model goes out if one is stored and ready does not name the same one. Haiku against opus
    // is sent, opus against opus is not, sonnet is sent because ready names no model at all, and
    // with nothing stored there is nothing to send. The model comes before the mode, so the mode
    // gets req-2 or req-1.
    const std::vector<Case> cases = {
        {"haiku", R"({"model":"opus","mode":"solo"})",
         {R"({"command":"set-model","id":"req-1","model":"haiku"})",
          R"({"command":"set-mode","id":"req-2","mode":"experten"})"}},
        {"opus", R"({"model":"opus","mode":"solo"})", {R"({"command":"set-mode","id":"req-1","mode":"experten"})"}},
        {"sonnet", "{}",
         {R"({"command":"set-model","id":"req-1","model":"sonnet"})",
          R"({"command":"set-mode","id":"req-2","mode":"experten"})"}},
        {nullptr, R"({"model":"opus"})", {R"({"command":"set-mode","id":"req-1","mode":"experten"})"}},
    };
    auto db = open_db();
    for (const auto& c : cases) {
        {
            auto lock = db->lock();
            // Clears the model left by the previous case; otherwise the last case, which has none,
            // would still find sonnet.
            ASSERT_TRUE(db->conn().exec("DELETE FROM settings").ok());
            ASSERT_TRUE(db->set_setting("agent_mode", "experten").ok());
            if (c.stored_model) {
                ASSERT_TRUE(db->set_setting("claude_model", c.stored_model).ok());
            }
        }
        // The log continues across bridges, so the lines of the previous case would spoil the
        // comparison.
        fs::remove(tmp / "requests.log");
        start(Json::parse(std::string(R"({"start": [{"emit": "ready", "payload": )") + c.ready +
                          R"(}], "on": {"set-mode": [{"ack": "mode-ack"}]}})"));
        ASSERT_TRUE(wait_for_event("mode-ack"));
        EXPECT_EQ(requests(), c.sent) << c.ready;
        // The next case begins with a new bridge and new numbers.
        pid_t pid = bridge_pid();
        // Ends this case's bridge for good. The program must have noticed before the next round,
        // because start insists on launching a new process and would fail if the old one still
        // counted as running.
        kill(pid, SIGKILL);
        ASSERT_TRUE(wait_for_event("bridge-ended"));
        // Without this, the old "mode-ack" and "bridge-ended" would end the next round's waits at
        // once.
        app->clear_events();
        std::lock_guard lock(state->mutex);
        // Both belong to the state and survive a bridge. Numbers would go on instead of starting
        // at req-1, and the remembered model and mode would be told to the next bridge in place of
        // what this case has stored.
        state->request_counter = 0;
        state->remembered.clear();
    }
    // The loop has ended every bridge it started, so TearDown has nothing left to kill.
    reaped = true;
}

TEST_F(BridgeTest, AMessageBeforeTheBridgeIsReadyGoesOutAfterTheStoredChoicesAndReadyAddsNothing) {
    auto db = open_db();
    {
        auto lock = db->lock();
        ASSERT_TRUE(db->set_setting("claude_model", "haiku").ok());
        ASSERT_TRUE(db->set_setting("agent_mode", "experten").ok());
    }
    // The bridge reports ready only once the message has come.
    start(Json::parse(R"({"start": [], "on": {"message": [{"emit": "ready", "payload": {"model": "opus"}},
                                                          {"ack": "message-ack"}],
                                              "stop": [{"ack": "stop-ack"}]}})"));
    // The program does not wait for ready: it sends the stored model and mode ahead of the message
    // itself, so the message is answered under the right settings and gets req-3.
    ASSERT_TRUE(send_to_bridge(*app, "message", "Hallo").ok());
    ASSERT_TRUE(wait_for_event("message-ack"));
    ASSERT_TRUE(wait_for_event("bridge-ready"));
    // Whatever ready had sent would stand before the stop.
    ASSERT_TRUE(send_to_bridge(*app, "stop", "").ok());
    ASSERT_TRUE(wait_for_event("stop-ack"));
    // Ready named opus while haiku is stored, which would normally call for a set-model. The stop
    // directly after the message, with req-4, shows that the choices were not sent a second time.
    EXPECT_EQ(requests(), (std::vector<std::string>{R"({"command":"set-model","id":"req-1","model":"haiku"})",
                                                    R"({"command":"set-mode","id":"req-2","mode":"experten"})",
                                                    R"({"command":"message","id":"req-3","message":"Hallo"})",
                                                    R"({"command":"stop","id":"req-4","message":""})"}));
}

TEST_F(BridgeTest, SoloIsNotSentAgain) {
    auto db = open_db();
    {
        auto lock = db->lock();
        ASSERT_TRUE(db->set_setting("agent_mode", "solo").ok());
    }
    start(Json::parse(R"({"start": [{"emit": "ready", "payload": 1}, {"emit": "done", "payload": 1}],
                          "on": {"*": [{"ack": "ack"}]}})"));
    ASSERT_TRUE(wait_for_event("done"));
    // A restore would have been written before "done" was read, so it would
    // come first.
    ASSERT_TRUE(send_to_bridge(*app, "stop", "").ok());
    ASSERT_TRUE(wait_for_event("ack"));
    // The stop is both the first line and number 1, so ready caused no request at all, not even
    // one that got a number and failed.
    EXPECT_EQ(requests(), std::vector<std::string>{R"({"command":"stop","id":"req-1","message":""})"});
}

TEST_F(BridgeTest, EndedBridgeIsForgottenAndTheNextOneGoesOnWhereItWas) {
    start(Json::parse(R"({
        "start": [{"emit": "agent-started", "payload": {"id": "a1"}}],
        "on": {"message": [{"stderr": "erste Zeile"}, {"stderr": "Login fehlgeschlagen"}, {"exit": 1}]}})"));
    ASSERT_TRUE(wait_for_event("agent-started"));
    // set-model is sent twice with different values: for the next bridge the last one counts, so
    // it must hear sonnet and not haiku.
    for (auto [command, text] : {std::pair{"set-model", "haiku"}, {"set-model", "sonnet"}, {"set-mode", "experten"},
                                 {"set-context", "Projekt: X"}})
        ASSERT_TRUE(send_to_bridge(*app, command, text).ok());
    {
        // A non-zero counter makes it visible later that starting a new bridge resets the hint
        // session.
        knowledge::KbSessionLock s;
        s->message_counter = 5;
    }
    // This is req-5, on which the bridge writes two lines to stderr and exits. It is not repeated
    // to the next bridge.
    ASSERT_TRUE(send_to_bridge(*app, "message", "tschüss").ok());

    // Every window hears of it with the bridge's last words, and nothing of
    // the old bridge is held any more.
    ASSERT_TRUE(wait_for_event("bridge-ended"));
    EXPECT_EQ(describe(app->events()).back(), R"(bridge-ended {"lines":["erste Zeile","Login fehlgeschlagen"]})");
    {
        // Checked under the lock because the reader thread changes these fields; the block ends it
        // again before the next command is invoked.
        std::lock_guard lock(state->mutex);
        EXPECT_FALSE(state->bridge_stdin);
        EXPECT_FALSE(state->bridge_process);
        EXPECT_TRUE(state->running_agents.empty());
    }
    EXPECT_EQ(invoke_ok("get_agent_status"), Json::array());

    // The next request starts a new bridge, which is first told the model,
    // mode and context of the old one; the numbers go on.
    std::ofstream(tmp / "scenario.json") << R"({"on": {"message": [{"ack": "echo"}]}})";
    auto again = ensure_bridge(*app);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(*again);
    // The counter was 5 before the old bridge ended; the new start has put it back to 0.
    EXPECT_EQ(invoke_ok("get_kb_session_status"), "Keywords: 0 | Shown: 0 | Messages: 0 | Project: none");
    auto id = send_to_bridge(*app, "message", "weiter");
    ASSERT_TRUE(id.ok()) << id.error();
    // The old bridge got req-1 to req-5, and the three restored settings took 6 to 8.
    EXPECT_EQ(*id, "req-9");
    ASSERT_TRUE(wait_for_event("echo"));
    auto r = requests();
    ASSERT_EQ(r.size(), 9u);
    // The first five lines are those of the old bridge. After them the new one is told model, mode
    // and context in this order, and the message comes last, so it is answered with all of them in
    // force.
    EXPECT_EQ(std::vector<std::string>(r.begin() + 5, r.end()),
              (std::vector<std::string>{R"({"command":"set-model","id":"req-6","model":"sonnet"})",
                                        R"({"command":"set-mode","id":"req-7","mode":"experten"})",
                                        R"({"command":"set-context","context":"Projekt: X","id":"req-8"})",
                                        R"({"command":"message","id":"req-9","message":"weiter"})"}));
}

// Pieces of one answer may reach the page merged; how many go together
// depends on timing, so adjacent text events of the same answer are joined
// here before comparing.
std::vector<std::string> joined(const std::vector<shell::RecordedEvent>& events) {
    std::vector<std::string> out;
    // The text event being put together. It is added to the list only when something comes that
    // does not belong to it.
    std::optional<Json> open;
    auto close = [&] {
        if (open) out.push_back("claude-text " + open->dump());
        open.reset();
    };
    for (const auto& e : events) {
        if (e.name == "claude-text" && e.payload && e.payload->is_object()) {
            // Two text events belong together if their payloads are equal apart from the text.
            // With agentId "m" followed by "m" they are joined; "m" followed by "sub" begins a new
            // entry.
            Json rest = *e.payload;
            rest.erase("text");
            if (open) {
                Json open_rest = *open;
                open_rest.erase("text");
                if (open_rest == rest) {
                    (*open)["text"] = (*open)["text"].get<std::string>() + (*e.payload)["text"].get<std::string>();
                    continue;
                }
            }
            close();
            open = *e.payload;
            continue;
        }
        // Any other event, including a text whose payload is not an object, first closes the
        // gathered text, so the order between texts and other events is kept.
        close();
        out.push_back(e.name + " " + (e.payload ? e.payload->dump() : "-"));
    }
    // Without this a text at the very end of the list would be lost.
    close();
    return out;
}

std::size_t count(const std::vector<shell::RecordedEvent>& events, const std::string& name) {
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.name == name; });
}

TEST_F(BridgeTest, PiecesReachThePageMergedInOrderWithTheirText) {
    Json script = Json::array({{{"emit", "ready"}, {"payload", Json::object()}}});
    // Appends n text events to the given script and returns the text they make together, which is
    // what the page must have received in the end. The umlaut and the double line breaks at every
    // seventh piece would show up if joining damaged or trimmed the pieces.
    auto pieces = [](Json& to, int n, const std::string& prefix, const std::string& agent) {
        std::string all;
        for (int i = 0; i < n; ++i) {
            std::string t = prefix + std::to_string(i) + (i % 7 == 6 ? "\n\n" : " ü ");
            to.push_back({{"emit", "text"}, {"payload", {{"text", t}, {"agentId", agent}}}});
            all += t;
        }
        return all;
    };
    // Each call appends to the same script, so the order of these statements is the order in which
    // the bridge speaks.
    std::string first = pieces(script, 300, "a", "m");
    script.push_back({{"emit", "tool-start"}, {"payload", {{"id", "t1"}, {"tool", "Bash"}}}});
    std::string second = pieces(script, 50, "b", "m");
    // Nothing stands between these pieces and the ones before except the change of agent, which
    // alone must keep the two texts apart.
    std::string sub = pieces(script, 20, "s", "sub");
    script.push_back({{"emit", "tool-end"}, {"payload", {{"id", "t1"}, {"success", false}}}});
    script.push_back({{"emit", "monitor"}, {"payload", {{"type", "error"}, {"summary", "kaputt"}}}});
    // Same agent as the first pieces, but other events lie in between, so it must arrive as a text
    // of its own.
    script.push_back({{"emit", "text"}, {"payload", {{"text", "❌ Fehler"}, {"agentId", "m"}}}});
    script.push_back({{"emit", "text"}, {"payload", "kein Objekt"}});
    script.push_back({{"emit", "result"}, {"payload", {{"text", "fertig"}}}});
    // The last pieces are followed by silence: they must not wait for more.
    std::string tail = pieces(script, 10, "t", "m");
    Json on_message = Json::array();
    std::string last = pieces(on_message, 100, "z", "next");
    on_message.push_back({{"exit", 0}});
    start(Json{{"start", script}, {"on", {{"message", on_message}}}});

    const std::vector<std::string> expected = {
        "bridge-ready -",
        "claude-text " + Json({{"text", first}, {"agentId", "m"}}).dump(),
        R"(tool-start {"id":"t1","tool":"Bash"})",
        "claude-text " + Json({{"text", second}, {"agentId", "m"}}).dump(),
        "claude-text " + Json({{"text", sub}, {"agentId", "sub"}}).dump(),
        R"(tool-end {"id":"t1","success":false})",
        R"(monitor {"type":"error","summary":"kaputt"})",
        "claude-text " + Json({{"text", "❌ Fehler"}, {"agentId", "m"}}).dump(),
        R"(claude-text "kein Objekt")",
        R"(claude-result {"text":"fertig"})",
        "claude-text " + Json({{"text", tail}, {"agentId", "m"}}).dump(),
    };
    // Waits for the full list rather than for an event, because the last pieces are followed by
    // nothing that could be waited for.
    ASSERT_TRUE(wait_until([&] { return joined(app->events()) == expected; })) << ::testing::PrintToString(joined(app->events()));
    // A burst of 300 pieces written as fast as the bridge can travels in
    // far fewer events.
    EXPECT_LT(count(app->events(), "claude-text"), 300u);

    // At the end of the output, what is pending goes out before the end.
    ASSERT_TRUE(send_to_bridge(*app, "message", "weiter").ok());
    ASSERT_TRUE(wait_for_event("bridge-ended"));
    auto all = joined(app->events());
    ASSERT_GE(all.size(), 2u);
    // The bridge exits right after its hundredth piece, so the complete text has to stand directly
    // before the end event.
    EXPECT_EQ(all[all.size() - 2], "claude-text " + Json({{"text", last}, {"agentId", "next"}}).dump());
    // Finding the prefix at position 0 means "begins with"; what the event says about the last
    // lines is not checked here.
    EXPECT_EQ(all.back().rfind("bridge-ended ", 0), 0u) << all.back();
}

// A reset of the answer's text follows every piece the bridge wrote before
// it, and none of them after it.
TEST_F(BridgeTest, TextResetAndRetryFollowThePiecesBeforeThem) {
    Json script = Json::array({{{"emit", "ready"}, {"payload", Json::object()}}});
    auto pieces = [&](int n, const std::string& prefix) {
        std::string all;
        for (int i = 0; i < n; ++i) {
            std::string t = prefix + std::to_string(i) + " ";
            script.push_back({{"emit", "text"}, {"payload", {{"text", t}, {"agentId", "m"}}}});
            all += t;
        }
        return all;
    };
    std::string before = pieces(200, "a");
    Json reset = {{"agentId", "m"}, {"text", ""}};
    Json retry = {{"agentId", "m"}, {"attempt", 1}, {"maxRetries", 10}, {"delayMs", 500}, {"status", nullptr},
                  {"text", "Verbindung zum Dienst unterbrochen – neuer Versuch 1 von 10 in 1 s"}};
    // If text were still being held back when this line is read, it would reach the page after the
    // reset and bring back what was just taken away. So the pending text has to go out first.
    script.push_back({{"emit", "text-reset"}, {"payload", reset}});
    script.push_back({{"emit", "retry"}, {"payload", retry}});
    std::string after = pieces(100, "b");
    // A reset may also carry text, namely what remains of the answer; the page must get it
    // unchanged.
    Json kept = {{"agentId", "m"}, {"text", "Zuerst."}};
    script.push_back({{"emit", "text-reset"}, {"payload", kept}});
    script.push_back({{"emit", "result"}, {"payload", {{"text", "Zuerst."}}}});
    start(Json{{"start", script}});

    // The two texts stay separate because the reset and the retry lie between them. A piece that
    // overtook or fell behind the reset would change one of the joined texts. The payloads,
    // including the null status, are passed on as they are.
    const std::vector<std::string> expected = {
        "bridge-ready -",
        "claude-text " + Json({{"text", before}, {"agentId", "m"}}).dump(),
        "claude-text-reset " + reset.dump(),
        "claude-retry " + retry.dump(),
        "claude-text " + Json({{"text", after}, {"agentId", "m"}}).dump(),
        "claude-text-reset " + kept.dump(),
        R"(claude-result {"text":"Zuerst."})",
    };
    ASSERT_TRUE(wait_until([&] { return joined(app->events()) == expected; }))
        << ::testing::PrintToString(joined(app->events()));
}

// The agent runs commands as the model asks: the program's own secrets stay
// out of its environment, what it needs itself goes in.
TEST_F(BridgeTest, TheBridgesEnvironmentHoldsNoneOfTheProgramsSecrets) {
    const std::vector<std::pair<const char*, const char*>> withheld = {
        {"CLAUDE_MYSQL_PASS", "db-geheim"},      {"CLAUDE_MYSQL_USER", "db-nutzer"},
        {"PALLWICK_UPDATE_TOKEN", "tok-geheim"}, {"PALLWICK_UPDATE_TOKEN_FILE", "/geheim/token"},
        {"OPENAI_API_KEY", "sk-geheim"},
    };
    const std::vector<std::pair<const char*, const char*>> kept = {
        {"ANTHROPIC_API_KEY", "agent-schluessel"},
        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
        {"CLAUDE_MYSQL_HOST", "127.0.0.1"},
        // a name that only begins like a withheld one
        {"OPENAI_API_KEY_HINT", "harmlos"},
    };
    // Set in the test process before the start, because a child's environment is fixed when it is
    // launched.
    for (const auto& [k, v] : withheld) setenv(k, v, 1);
    for (const auto& [k, v] : kept) setenv(k, v, 1);
    start(Json::parse(R"({"start": [{"environment": "env"}]})"));
    auto env = app->wait_for_event("env");
    // Taken back before the first assertion: a failing ASSERT leaves the test at once, and the
    // variables would still be set for the tests that follow.
    for (const auto& [k, v] : withheld) unsetenv(k);
    for (const auto& [k, v] : kept) unsetenv(k);
    ASSERT_TRUE(env.has_value() && env->payload && env->payload->is_object());
    const Json& e = *env->payload;
    for (const auto& [k, v] : withheld) EXPECT_FALSE(e.contains(k)) << k;
    for (const auto& [k, v] : kept) EXPECT_EQ(e.value(k, ""), v) << k;
    for (const char* k : {"PATH", "HOME"}) EXPECT_EQ(e.value(k, ""), std::getenv(k) ? std::getenv(k) : "") << k;
    // The agent learns the project directory from this variable, which here is the test's working
    // directory.
    EXPECT_EQ(e.value("PALLWICK_PROJECT_DIR", ""), fs::current_path().string());
    const std::string all = e.dump();
    // Looks for the values and not just the names, so a secret passed on under a different name is
    // found as well.
    for (const auto& [k, v] : withheld) EXPECT_EQ(all.find(v), std::string::npos) << v;
}

TEST_F(BridgeTest, OutputThatIsNotUtf8EndsTheReaderAndCountsAsAnEndedBridge) {
    start(Json::parse(R"({"start": [
        {"emit": "text", "payload": "vorher"},
        {"hex": "7b2274797065223a226576656e74227dff0a"},
        {"emit": "text", "payload": "nachher"}]})"));
    // The bridge still runs, but nothing it says is read any more: it is
    // let go, and ends when its input closes.
    ASSERT_TRUE(wait_for_event("bridge-ended"));
    // The text after the bad line never arrives, though the bridge wrote it. The list of last
    // words is empty because nothing was written to stderr.
    EXPECT_EQ(describe(app->events()),
              (std::vector<std::string>{R"(claude-text "vorher")", R"(bridge-ended {"lines":[]})"}));
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(state->bridge_stdin);
}

TEST_F(BridgeTest, StartResetsTheHintSessionOnlyWhenItStarts) {
    install_bridge(Json::object());
    {
        knowledge::KbSessionLock s;
        s->message_counter = 5;
    }
    std::vector<Result<bool>> results;
    // Guards the results only; the two calls to ensure_bridge run unguarded, since their race is
    // what is being tested.
    std::mutex m;
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i)
        racers.emplace_back([&] {
            auto r = ensure_bridge(*app);
            std::lock_guard lock(m);
            results.push_back(std::move(r));
        });
    for (auto& t : racers) t.join();
    ASSERT_TRUE(results[0].ok() && results[1].ok());
    // One call must return true and the other false. Two times true would mean two processes, one
    // of which nobody would hold any more.
    EXPECT_NE(*results[0], *results[1]);  // one bridge, the other found its pipe
    EXPECT_EQ(invoke_ok("get_kb_session_status"), "Keywords: 0 | Shown: 0 | Messages: 0 | Project: none");

    {
        knowledge::KbSessionLock s;
        s->message_counter = 5;
    }
    // The bridge is running, so this starts nothing and must leave the counter at 5; just the
    // explicit command below sets it back.
    warm_start_bridge(*app);
    EXPECT_EQ(invoke_ok("get_kb_session_status"), "Keywords: 0 | Shown: 0 | Messages: 5 | Project: none");
    EXPECT_EQ(invoke_ok("reset_kb_session"), "Session-Topic zurückgesetzt");
    EXPECT_EQ(invoke_ok("get_kb_session_status"), "Keywords: 0 | Shown: 0 | Messages: 0 | Project: none");
}

TEST_F(BridgeTest, FailedStartsAreReportedAndLeaveNoBridge) {
    auto db = open_db();
    {
        knowledge::KbSessionLock s;
        s->message_counter = 5;
    }
    ::testing::internal::CaptureStdout();
    // No script is installed yet. The warm start gives its caller no error but prints a line,
    // which is why the output is captured.
    warm_start_bridge(*app);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("⚠️ Bridge-Start beim App-Start fehlgeschlagen: claude-bridge.js nicht gefunden. Gesucht in: [\"" +
                       (tmp / "scripts/claude-bridge.js").string() + "\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("(wird bei erster Nachricht erneut versucht)"), std::string::npos);
    // The hint session is reset although no bridge came up, so the reset does not depend on the
    // start succeeding.
    EXPECT_EQ(invoke_ok("get_kb_session_status"), "Keywords: 0 | Shown: 0 | Messages: 0 | Project: none");

    auto mode = app->invoke("set_agent_mode", {{"mode", "auto"}});
    ASSERT_FALSE(mode.ok());
    EXPECT_EQ(mode.error().rfind("claude-bridge.js nicht gefunden. Gesucht in: [", 0), 0u) << mode.error();
    // The command reported an error, yet the choice has been stored, so a bridge started later can
    // still be given it.
    EXPECT_EQ(invoke_ok("get_agent_mode"), "auto");
    EXPECT_FALSE(state->bridge_stdin.has_value());

    // The script is there, node is not.
    install_bridge(Json::object());
    const char* old_path = std::getenv("PATH");
    // Copied into a string, because the pointer from getenv may become invalid when setenv changes
    // the variable.
    std::string saved = old_path ? old_path : "";
    // The temporary directory holds no node, so the script is found but the launch fails. PATH is
    // restored right after the call and before any assertion could leave the test.
    setenv("PATH", tmp.path().c_str(), 1);
    auto model = app->invoke("set_model", {{"model", "irgendeins"}});
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(model.ok());
    // The system's own error text is appended, here the one for a program that cannot be found. A
    // failed launch must leave no pipe behind, or later sends would take the bridge for running.
    EXPECT_EQ(model.error(), "Bridge konnte nicht gestartet werden: No such file or directory");
    EXPECT_FALSE(state->bridge_stdin.has_value());
}

TEST_F(BridgeTest, ModelsAndDefaultsWithoutAStore) {
    EXPECT_EQ(invoke_ok("get_available_models"), Json::parse(R"([
        {"id":"haiku","name":"Claude Haiku","description":"Schnell & günstig"},
        {"id":"sonnet","name":"Claude Sonnet","description":"Ausgewogen"},
        {"id":"opus","name":"Claude Opus","description":"Leistungsstark"}])"));
    // No database is managed in this test, so the commands must answer with their defaults instead
    // of failing.
    EXPECT_EQ(invoke_ok("get_current_model"), "opus");
    EXPECT_EQ(invoke_ok("get_agent_mode"), "solo");
    EXPECT_EQ(invoke_ok("get_agent_status"), Json::array());
    auto missing = app->invoke("set_model", Json::object());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "invalid args `model` for command `set_model`: command set_model missing required key model");
}

}  // namespace
}  // namespace pallwick::claude
