// The bridge protocol without a bridge: request lines, the script look-up,
// the output records, the usage arithmetic, line reading and the
// knowledge-hint session.
#include "claude/bridge.hpp"
#include "claude/messages.hpp"
#include "lib/process.hpp"
#include "claude/reader.hpp"
#include "knowledge/kb_session.hpp"
#include "lib/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

namespace pallwick::claude {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// An empty context or resume id counts as absent in a message. Context, resume id and cost
// baseline travel with "message" alone: "set-mode" and "stop" drop them, and "set-context" sends
// its text under the key "context" and ignores the separate context argument.
TEST(BuildRequest, KeysInByteOrderAndOptionalKeysLeftOut) {
    struct Case {
        std::string command, text;
        std::optional<std::string> context, resume;
        std::string line;
        // Last and defaulted, so that rows without a cost baseline can leave it off.
        std::optional<double> baseline = std::nullopt;
    };
    // A baseline is sent if there is a resume id and the number is usable. NaN, which JSON cannot
    // express, and -2.0 are left out, while 0.0 is a real value and is sent.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"message", "hallo", std::nullopt, std::nullopt, R"({"command":"message","id":"req-7","message":"hallo"})"},
        {"message", "hallo", "", "", R"({"command":"message","id":"req-7","message":"hallo"})"},
        {"message", "hallo", "ctx", "abc",
         R"({"command":"message","context":"ctx","id":"req-7","message":"hallo","resumeSessionId":"abc"})"},
        {"message", "hallo", std::nullopt, "abc",
         R"({"command":"message","costBaseline":0.0,"id":"req-7","message":"hallo","resumeSessionId":"abc"})", 0.0},
        // the running cost so far goes with the conversation it belongs to
        {"message", "hallo", std::nullopt, "abc",
         R"({"command":"message","costBaseline":0.0106,"id":"req-7","message":"hallo","resumeSessionId":"abc"})", 0.0106},
        {"message", "hallo", std::nullopt, std::nullopt, R"({"command":"message","id":"req-7","message":"hallo"})",
         0.0106},
        {"message", "hallo", std::nullopt, "abc", R"({"command":"message","id":"req-7","message":"hallo","resumeSessionId":"abc"})",
         nan},
        {"message", "hallo", std::nullopt, "abc", R"({"command":"message","id":"req-7","message":"hallo","resumeSessionId":"abc"})",
         -2.0},
        {"set-mode", "experten", std::nullopt, "abc", R"({"command":"set-mode","id":"req-7","mode":"experten"})", 1.0},
        {"message", "zeile 1\nsagt \"ja\" – ü", std::nullopt, std::nullopt,
         R"({"command":"message","id":"req-7","message":"zeile 1\nsagt \"ja\" – ü"})"},
        {"set-mode", "experten", "ctx", "abc", R"({"command":"set-mode","id":"req-7","mode":"experten"})"},
        {"set-model", "", std::nullopt, std::nullopt, R"({"command":"set-model","id":"req-7","model":""})"},
        {"set-context", "", std::nullopt, std::nullopt, R"({"command":"set-context","context":"","id":"req-7"})"},
        {"set-context", "sticky", "other", "abc",
         R"({"command":"set-context","context":"sticky","id":"req-7"})"},
        {"stop", "", "ctx", "abc", R"({"command":"stop","id":"req-7","message":""})"},
    };
    // The whole line is compared as text, so key order, escaping and number format are all fixed:
    // 0.0 has to stay "0.0", and the umlaut stays unescaped.
    for (const auto& c : cases)
        EXPECT_EQ(build_request("req-7", c.command, c.text, c.context, c.resume, c.baseline), c.line) << c.line;
}

// The order is the folder above the executable's folder, then the executable's own folder, then
// the one beside the source folder. Two spellings of one place count as duplicates and the first
// spelling stays. For "/src/pw/build/pallwick" the third candidate, "/src/pw/src/../scripts", is
// "/src/pw/scripts" again and is dropped; where it is no duplicate it keeps its "..".
TEST(ScriptLookup, CandidatesInSearchOrderEachOnce) {
    using Paths = std::vector<fs::path>;
    struct Case {
        fs::path executable, source_dir;
        Paths expected;
    };
    const std::vector<Case> cases = {
        {"/opt/pw/bin/pallwick", "/src/pw/src",
         {"/opt/pw/scripts/claude-bridge.js", "/opt/pw/bin/scripts/claude-bridge.js",
          "/src/pw/src/../scripts/claude-bridge.js"}},
        // An executable in "/": the base is the folder itself, named once;
        // "/s/../scripts" is that same place again.
        {"/pallwick", "/s", {"/scripts/claude-bridge.js"}},
        {"/pallwick", "/s/t", {"/scripts/claude-bridge.js", "/s/t/../scripts/claude-bridge.js"}},
        // A build folder inside the source tree: its parent is the tree.
        {"/src/pw/build/pallwick", "/src/pw/src",
         {"/src/pw/scripts/claude-bridge.js", "/src/pw/build/scripts/claude-bridge.js"}},
        {"/src/pw/pallwick", "/src/pw/src", {"/src/scripts/claude-bridge.js", "/src/pw/scripts/claude-bridge.js"}},
    };
    for (const auto& c : cases) {
        auto got = bridge_candidates(c.executable, c.source_dir);
        // Stops the test here on failure, because the next line reads the value.
        ASSERT_TRUE(got.ok()) << c.executable;
        EXPECT_EQ(*got, c.expected) << c.executable;
    }

    // The root is no file inside a folder, so there is nothing to search from and the call is
    // refused instead of giving an empty list.
    auto none = bridge_candidates("/", "/s");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Kein Parent-Verzeichnis");
}

// With the script in both places the first candidate wins, which is the folder above the program.
TEST(ScriptLookup, OneFolderHigherWinsAndMissingScriptNamesEveryPlace) {
    TempDir tmp;
    fs::create_directories(tmp / "bin/scripts");
    fs::create_directories(tmp / "scripts");
    std::ofstream(tmp / "bin/scripts/claude-bridge.js") << "";
    std::ofstream(tmp / "scripts/claude-bridge.js") << "";
    auto c = bridge_candidates(tmp / "bin/pallwick", tmp / "nosrc/src");
    ASSERT_TRUE(c.ok());
    auto found = find_bridge_script(*c);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, tmp / "scripts/claude-bridge.js");

    // The same candidate list is used again after the files are gone, so the look-up has to go to
    // the disk on each call.
    fs::remove(tmp / "scripts/claude-bridge.js");
    fs::remove(tmp / "bin/scripts/claude-bridge.js");
    auto missing = find_bridge_script(*c);
    ASSERT_FALSE(missing.ok());
    std::string t = tmp.path().string();
    // The places appear in search order, and the last one with its ".." as it was built, not in a
    // shortened form.
    EXPECT_EQ(missing.error(), "claude-bridge.js nicht gefunden. Gesucht in: [\"" + t + "/scripts/claude-bridge.js\", \"" +
                                   t + "/bin/scripts/claude-bridge.js\", \"" + t +
                                   "/nosrc/src/../scripts/claude-bridge.js\"]. Das Skript der Agent-Bridge fehlt; wie es "
                                   "eingerichtet wird, erklärt die README im Abschnitt \"The agent\".");
}

TEST(ScriptLookup, MissingScriptNamesEachFolderOnce) {
    // Run from a checkout: the folder above the program, the source tree and
    // the working folder are one folder in three spellings.
    TempDir tmp;
    // The third and fourth paths lead to the same place as the first, so two places are left to
    // name. No "src" folder is created, which means the sameness has to be found without the path
    // existing.
    std::vector<fs::path> c{tmp / "scripts/claude-bridge.js", tmp / "build/scripts/claude-bridge.js",
                            tmp / "src/../scripts/claude-bridge.js", tmp / "./scripts/claude-bridge.js"};
    auto missing = find_bridge_script(c);
    ASSERT_FALSE(missing.ok());
    std::string t = tmp.path().string();
    // Cut after the closing bracket, so that the list is checked exactly and the rest of the
    // sentence stays free.
    EXPECT_EQ(missing.error().substr(0, missing.error().find("]") + 1),
              "claude-bridge.js nicht gefunden. Gesucht in: [\"" + t + "/scripts/claude-bridge.js\", \"" + t +
                  "/build/scripts/claude-bridge.js\"]");
    EXPECT_NE(missing.error().find("README"), std::string::npos);
}

// The result lies two levels above the script. When a relative path has no levels left it becomes
// ".", since changing into an empty path fails.
TEST(ScriptLookup, WorkingFolderHoldsTheScriptsFolder) {
    EXPECT_EQ(bridge_workdir("/a/b/scripts/claude-bridge.js"), fs::path("/a/b"));
    EXPECT_EQ(bridge_workdir("scripts/claude-bridge.js"), fs::path("."));
    EXPECT_EQ(bridge_workdir("claude-bridge.js"), fs::path("."));
}

// Every refusal applies to the whole line. The rows cover text after the object, a repeated key
// even when the key is unknown, a missing "type", known keys of the wrong type, an array or a
// string in place of the object, and a number that no double can hold.
TEST(BridgeMessageParse, MalformedLinesAreRefused) {
    const std::vector<std::string> malformed = {
        "",
        "nicht json",
        R"({"type":"event","event":"text","payload":"a"} x)",
        R"({"type":"event","event":"text","payload":"a","payload":"b"})",
        R"({"type":"event","extra":1,"extra":2})",
        R"({"event":"text","payload":"a"})",
        R"({"type":5})",
        R"({"type":"response","id":5})",
        R"({"type":"event","event":["text"],"payload":"a"})",
        R"({"type":"event","error":false})",
        R"(["event",null,"text",null,null,"a"])",
        R"("event")",
        R"({"type":"event","payload":1e999})",
    };
    for (const auto& line : malformed) EXPECT_FALSE(BridgeMessage::parse(line).ok()) << line;
}

TEST(BridgeMessageParse, WellFormedLines) {
    // White space around the object, a trailing line end included, does no harm. The unknown key
    // "x" is ignored, and the "x" nested inside it is no repetition, because keys have to be
    // unique within one object only.
    auto m = BridgeMessage::parse(" {\"type\":\"event\",\"event\":\"text\",\"payload\":{\"a\":[1]},\"x\":{\"x\":1}} \t\r\n");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->type, "event");
    EXPECT_EQ(m->event, "text");
    EXPECT_EQ(m->payload, Json::parse(R"({"a":[1]})"));

    // An explicit null reads the same as a key left out.
    auto null_payload = BridgeMessage::parse(R"({"type":"event","event":"ready","payload":null,"id":null})");
    ASSERT_TRUE(null_payload.ok());
    EXPECT_FALSE(null_payload->payload.has_value());
    EXPECT_FALSE(null_payload->id.has_value());

    // "type" is enough for a valid line, and its value is not checked against a list of known
    // kinds.
    auto other = BridgeMessage::parse(R"({"type":"log"})");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->type, "log");
}

// Both readers need a string "id". Beyond that, each one checks its own fields and ignores those
// of the other: a bad "code" or "task" spoils the agent event alone, a bad "tool" or "success" the
// tool event alone. Null counts as absent.
TEST(EventPayloads, AgentAndToolEventsReadOnlyWhenWellTyped) {
    struct Case {
        const char* payload;
        bool agent, tool;
    };
    // "code" has to be a whole number of 32 bits: 2147483648 is one too large, -2147483648 is the
    // smallest that fits, and 1.5 is not rounded.
    const std::vector<Case> cases = {
        {R"({"id":"a1","type":"Explore","task":"t","code":7})", true, true},
        {R"({"id":"a1","code":null,"tool":null,"success":null})", true, true},
        {R"({"id":"a1","code":1.5})", false, true},
        {R"({"id":"a1","code":2147483648})", false, true},
        {R"({"id":"a1","code":-2147483648})", true, true},
        {R"({"id":"a1","tool":"Bash","input":{"c":"ls"},"output":[1],"success":false})", true, true},
        {R"({"id":"a1","success":"yes"})", true, false},
        {R"({"id":"a1","tool":3})", true, false},
        {R"({"id":"a1","task":3})", false, true},
        {R"({"tool":"Bash"})", false, false},
        {R"({"id":7})", false, false},
        {R"(["a1"])", false, false},
        {R"("a1")", false, false},
    };
    for (const auto& c : cases) {
        Json p = Json::parse(c.payload);
        EXPECT_EQ(AgentEvent::from_json(p).ok(), c.agent) << c.payload;
        EXPECT_EQ(ToolEvent::from_json(p).ok(), c.tool) << c.payload;
    }
    // The table checks acceptance alone; here the values are read, with a negative code and a type
    // that is absent.
    auto agent = AgentEvent::from_json(Json::parse(R"({"id":"a1","code":-3})"));
    ASSERT_TRUE(agent.ok());
    EXPECT_EQ(agent->code, -3);
    EXPECT_FALSE(agent->type.has_value());
}

// The counters and the agent-side id are left at their defaults, so the results below are exactly
// what one call added.
db::Session fresh_session() {
    db::Session s;
    s.id = "s1";
    s.title = "T";
    s.status = "active";
    return s;
}

// One answer is counted per call, whatever else the payload holds. An unusable field adds zero and
// does not spoil its neighbours: in the third row the input 1.5 is skipped while output 3 and the
// cost still count.
TEST(ResultUsage, AddsCostTokensAndOneAnswer) {
    struct Case {
        const char* payload;
        std::int64_t input, output;
        double cost;
    };
    // Tokens have to be written as integers that fit 64 signed bits, so 1e2 counts as nothing, and
    // so does 9223372036854775808, one above the maximum. The cost may be any JSON number, but not
    // a string. Negative amounts are subtracted.
    const std::vector<Case> cases = {
        {R"({"session_id":"c","cost":0.5,"tokens":{"input":100,"output":20}})", 100, 20, 0.5},
        {R"({"session_id":"c","cost":2,"tokens":{"input":-5}})", -5, 0, 2.0},
        {R"({"session_id":"c","cost":0.25,"tokens":{"input":1.5,"output":3}})", 0, 3, 0.25},
        {R"({"session_id":"c","cost":"1","tokens":{"input":1e2,"output":9223372036854775808}})", 0, 0, 0.0},
        {R"({"session_id":"c","tokens":[1,2]})", 0, 0, 0.0},
    };
    for (const auto& c : cases) {
        auto s = fresh_session();
        add_result_usage(s, Json::parse(c.payload));
        EXPECT_EQ(s.message_count, 1) << c.payload;
        EXPECT_EQ(s.token_input, c.input) << c.payload;
        EXPECT_EQ(s.token_output, c.output) << c.payload;
        EXPECT_DOUBLE_EQ(s.cost_usd, c.cost) << c.payload;
        EXPECT_EQ(s.claude_session_id, "c");
    }
}

// An empty id is still a present one. The payload's id goes in only when the session has none at
// all.
TEST(ResultUsage, KeepsAPresentAgentSideId) {
    auto s = fresh_session();
    s.claude_session_id = "";
    add_result_usage(s, Json::parse(R"({"session_id":"new"})"));
    EXPECT_EQ(s.claude_session_id, "");
}

// Signed overflow is undefined in C++, so the sums have to stop at the limits before it happens:
// kMax - 1 plus 10 stays at kMax, and kMin + 1 minus 10 at kMin. The cost would become infinite
// and stays at the largest double instead.
TEST(ResultUsage, TotalsSaturateInsteadOfOverflowing) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    auto s = fresh_session();
    s.message_count = kMax;
    s.token_input = kMax - 1;
    s.token_output = kMin + 1;
    s.cost_usd = std::numeric_limits<double>::max();
    add_result_usage(s, Json::parse(R"({"session_id":"c","cost":1e308,"tokens":{"input":10,"output":-10}})"));
    EXPECT_EQ(s.message_count, kMax);
    EXPECT_EQ(s.token_input, kMax);
    EXPECT_EQ(s.token_output, kMin);
    EXPECT_EQ(s.cost_usd, std::numeric_limits<double>::max());

    // A total at its limit is not stuck there: the next negative amount brings it down again.
    add_result_usage(s, Json::parse(R"({"session_id":"c","cost":-1e308,"tokens":{"input":-1}})"));
    EXPECT_EQ(s.token_input, kMax - 1);
    EXPECT_LT(s.cost_usd, std::numeric_limits<double>::max());
}

// Sends the bytes through a real pipe and collects what read_lines makes of them.
std::vector<std::string> lines_of(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Writing happens in its own thread, because a pipe holds a limited amount and a long text
    // could block before anyone reads. Closing the write end is what tells the reader that the
    // input is over.
    std::thread writer([&] {
        EXPECT_TRUE(process::write_all(fds[1], bytes).ok());
        close(fds[1]);
    });
    std::vector<std::string> lines;
    read_lines(fds[0], [&](std::string_view l) { lines.emplace_back(l); });
    // The read end stays open until the writer is done. read_lines may stop early at broken UTF-8,
    // and closing first could make the writer fail on a pipe without a reader.
    writer.join();
    close(fds[0]);
    return lines;
}

// An empty line is delivered, and so is a last line without a line feed. One carriage return goes
// with its line feed, so "a\r\r\n" keeps the other. Broken UTF-8 drops its own line and everything
// after it, even when that is sound; a character cut off by the end of the input counts as broken
// too.
TEST(ReadLines, SplitsOnLineFeedsAndStopsAtBrokenUtf8) {
    using V = std::vector<std::string>;
    EXPECT_EQ(lines_of("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
    EXPECT_EQ(lines_of("a\r\r\n"), (V{"a\r"}));
    // Only a line feed takes the carriage return before it along.
    EXPECT_EQ(lines_of("a\r\nb\r"), (V{"a", "b\r"}));
    EXPECT_EQ(lines_of(""), V{});
    EXPECT_EQ(lines_of("ä\nx\xff\nnie\n"), (V{"ä"}));
    EXPECT_EQ(lines_of("ok\n\xe2\x82"), (V{"ok"}));
    // A line longer than one read still arrives whole.
    std::string big(20000, 'x');
    EXPECT_EQ(lines_of(big + "\nend"), (V{big, "end"}));
}

TEST(ReadLines, ErrorReaderLogsEachLineUntilBrokenUtf8) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // These few bytes fit into the pipe, so no writer thread is needed. The write end has to be
    // closed before the reader starts, or it would wait for more.
    ASSERT_TRUE(process::write_all(fds[1], "erste\r\nzweite\n\xc3\nnie\n").ok());
    close(fds[1]);
    ::testing::internal::CaptureStdout();
    // The reader takes over the descriptor and closes it, so the test must not close it again.
    read_bridge_errors(process::UniqueFd(fds[0]));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "🔌 Bridge stderr: erste\n🔌 Bridge stderr: zweite\n");
}

// "cat" with "-" sends its input back, which shows both directions at work.
TEST(Spawn, PipesAreCloseOnExecAndFailuresCarryTheSystemText) {
    TempDir tmp;
    auto child = spawn_with_pipes("cat", "-", tmp.path());
    ASSERT_TRUE(child.ok()) << child.error();
    // Without this flag a program started later would inherit the ends. It would then keep the
    // write end of this child's input open, and the child would not see its input finish.
    for (int fd : {child->stdin_write.get(), child->stdout_read.get(), child->stderr_read.get()})
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    // The child's ends are closed in the parent: input reaches the child
    // and its output ends once our input end closes.
    ASSERT_TRUE(process::write_all(child->stdin_write.get(), "echo\n").ok());
    // Assigning an empty descriptor closes the input. "cat" then ends, its output closes, and the
    // read below can finish.
    child->stdin_write = process::UniqueFd();
    std::vector<std::string> lines;
    read_lines(child->stdout_read.get(), [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines, std::vector<std::string>{"echo"});
    waitpid(child->pid, nullptr, 0);

    // A program that cannot be started is reported by the call itself, with the system's text for
    // the error, and not later through a silent pipe.
    auto missing = spawn_with_pipes("pallwick-gibt-es-nicht", "x", tmp.path());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(Spawn, HandsOurWorkingFolderToTheChildAsItsProjectFolder) {
    TempDir tmp;
    ::setenv("PALLWICK_PROJECT_DIR", "/ein/alter/wert", 1);
    // "printenv" prints the variable named by its argument, so the output is the value the child
    // really got. The stale value set before must be replaced, not passed on.
    auto child = spawn_with_pipes("printenv", "PALLWICK_PROJECT_DIR", tmp.path());
    ::unsetenv("PALLWICK_PROJECT_DIR");
    // Checked after the variable is removed again, because a failed assertion leaves the test at
    // once and the stale value would reach later tests.
    ASSERT_TRUE(child.ok()) << child.error();
    child->stdin_write = process::UniqueFd();
    std::vector<std::string> lines;
    read_lines(child->stdout_read.get(), [&](std::string_view l) { lines.emplace_back(l); });
    waitpid(child->pid, nullptr, 0);
    // Ours, not the child's own folder, and not an inherited value.
    EXPECT_EQ(lines, std::vector<std::string>{std::filesystem::current_path().string()});
}

// The session is shared by the whole process, so the test clears it first and again at the end.
TEST(KbSession, StatusAndReset) {
    knowledge::reset_session_topic();
    EXPECT_EQ(knowledge::kb_session_status(), "Keywords: 0 | Shown: 0 | Messages: 0 | Project: none");
    {
        // The lock lives to the end of the inner block and is gone before the status is read.
        knowledge::KbSessionLock s;
        s->topic_keywords = {"rust", "svelte"};
        s->shown_ids = {1, 2, 3};
        s->message_counter = 4;
        s->current_project = "pallwick";
    }
    EXPECT_EQ(knowledge::kb_session_status(), "Keywords: 2 | Shown: 3 | Messages: 4 | Project: pallwick");
    knowledge::reset_session_topic();
    // A second reset on an already empty session changes nothing.
    knowledge::reset_session_topic();
    EXPECT_EQ(knowledge::kb_session_status(), "Keywords: 0 | Shown: 0 | Messages: 0 | Project: none");
}

}  // namespace
}  // namespace pallwick::claude
