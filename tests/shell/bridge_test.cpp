/*
 * Follows a call from the page through the shell. parse_page_message turns the raw text into
 * command, arguments and key, run_shell_command carries out the shell's own commands on a
 * Subscriptions set and a ShellHost, and encode_reply wraps a result in the envelope the page
 * reads. The page_script tests look for exact pieces of the generated script: label, leader flag
 * and key. Expected errors and envelopes are compared as whole strings, so a changed wording fails
 * here too. The tests share no objects and may run in any order.
 */
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/page_script.hpp"

#include <gtest/gtest.h>

using namespace pallwick;
using namespace pallwick::shell;

namespace {

// Records whatever reaches it, checking nothing itself.
struct FakeHost : ShellHost {
    // The payload stays optional, so a test can tell an event sent without a payload from one that
    // carries a value.
    std::vector<std::pair<std::string, std::optional<Json>>> emitted;
    std::vector<std::string> opened;
    // The name arrives as a view and is copied, since the list is read after the call has ended.
    Result<void> emit(std::string_view event, std::optional<Json> payload) override {
        emitted.emplace_back(std::string(event), std::move(payload));
        return ok();
    }
    // Answers ok for whatever url comes in, so a refused url in these tests must have been refused
    // by run_shell_command before it got here.
    Result<void> open_external(const std::string& url) override {
        opened.push_back(url);
        return ok();
    }
};

}  // namespace

TEST(PageMessage, ParsesCallsAndRefusesGarbage) {
    auto call = parse_page_message(R"({"cmd":"get_setting","args":{"key":"a"}})");
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->command, "get_setting");
    EXPECT_EQ(call->args, Json({{"key", "a"}}));

    // Absent arguments and an explicit null both become an empty object, so a command can look for
    // its keys without testing for null first.
    for (auto text : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
        auto c = parse_page_message(text);
        ASSERT_TRUE(c.ok()) << text;
        EXPECT_TRUE(c->args.is_object() && c->args.empty()) << text;
    }

    // The first five texts fail before a command name is known and get the general prefix. The
    // last two have a name, so their error quotes it.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "invalid page message: not a JSON object"},
        {"{", "invalid page message: not a JSON object"},
        {"[1,2]", "invalid page message: not a JSON object"},
        {R"({"args":{}})", "invalid page message: no command name"},
        {R"({"cmd":5})", "invalid page message: no command name"},
        {R"({"cmd":"x","args":[1]})", "invalid args for command `x`: the arguments must be a JSON object"},
        {R"({"cmd":"x","args":"a"})", "invalid args for command `x`: the arguments must be a JSON object"},
    };
    for (const auto& [text, error] : bad) {
        auto c = parse_page_message(text);
        ASSERT_FALSE(c.ok()) << text;
        EXPECT_EQ(c.error(), error);
    }
}

TEST(PageMessage, RepliesCarryValueOrPlainError) {
    // Comparing text also fixes the order of the keys and the lack of spaces: ok comes first, then
    // value or error. A null result still writes its value key.
    EXPECT_EQ(encode_reply(Result<Json>(Json({{"a", 1}}))), R"({"ok":true,"value":{"a":1}})");
    EXPECT_EQ(encode_reply(Result<Json>(Json(nullptr))), R"({"ok":true,"value":null})");
    EXPECT_EQ(encode_reply(Result<Json>(err("Bridge nicht gestartet"))),
              R"({"ok":false,"error":"Bridge nicht gestartet"})");
    // Invalid UTF-8 from a command still gives a readable reply.
    auto reply = Json::parse(encode_reply(Result<Json>(Json(std::string("a\xff" "b")))));
    // The byte FF cannot occur in UTF-8 and comes back as U+FFFD, which is EF BF BD. The literals
    // are split before the b because a hex escape would take it as one more digit.
    EXPECT_EQ(reply["value"], "a\xEF\xBF\xBD" "b");
}

// A value given as text gets the same envelope as the value itself, whether
// its buffer has room for the head or not.
TEST(PageMessage, ReplyAroundATextIsTheReplyAroundItsValue) {
    // The right-hand side parses and dumps the value again, so each text here must already look
    // the way a dump writes it. A space after a comma would make the two replies differ.
    for (const char* value : {"null", "[]", R"([{"id":"a","content":"\u0001 \"ü\""}])"}) {
        for (bool room : {false, true}) {
            // Built anew on each pass, as encode_reply takes the text by move.
            JsonText text{value};
            // The reserved 1000 bytes leave space to add the envelope in place. shrink_to_fit is
            // only a request to the library, so the other branch makes a tight buffer likely, not
            // certain.
            if (room) text.text.reserve(1000);
            else text.text.shrink_to_fit();
            EXPECT_EQ(encode_reply(std::move(text)), encode_reply(Result<Json>(Json::parse(value)))) << value;
        }
    }
}

// An event is wanted as long as one handler is left on it: claude-text survives the loss of
// handler 1 and ends with handler 2. A handler is removed only by its own pair of event and id.
TEST(ShellCommands, SubscriptionsFollowListenAndUnlisten) {
    Subscriptions subs;
    FakeHost host;
    // Both helpers hold subs by reference, so the calls below build on one another and their order
    // matters.
    auto listen = [&](const char* event, int id) {
        return run_shell_command(kEventListen, {{"event", event}, {"handler", id}}, subs, host);
    };
    auto unlisten = [&](const char* event, int id) {
        return run_shell_command(kEventUnlisten, {{"event", event}, {"handler", id}}, subs, host);
    };
    ASSERT_TRUE(listen("claude-text", 1).ok());
    ASSERT_TRUE(listen("claude-text", 2).ok());
    ASSERT_TRUE(listen("tool-start", 3).ok());
    EXPECT_TRUE(subs.wants("claude-text"));
    ASSERT_TRUE(unlisten("claude-text", 1).ok());
    EXPECT_TRUE(subs.wants("claude-text"));  // handler 2 is still there
    ASSERT_TRUE(unlisten("tool-start", 2).ok());  // wrong event for the id: nothing happens
    EXPECT_TRUE(subs.wants("claude-text"));
    ASSERT_TRUE(unlisten("claude-text", 2).ok());
    EXPECT_FALSE(subs.wants("claude-text"));
    EXPECT_TRUE(subs.wants("tool-start"));
    subs.clear();  // a new document
    EXPECT_FALSE(subs.wants("tool-start"));
    EXPECT_TRUE(subs.empty());
}

TEST(ShellCommands, ArgumentsAreChecked) {
    Subscriptions subs;
    FakeHost host;
    struct Case {
        std::string_view command;
        Json args;
        std::string error;
    };
    // Rows with a good event and a bad handler show that each argument is checked for itself. The
    // number rows refuse a negative and a fraction; by the message 0 is the lowest id. Listening
    // to an ill-formed event name is an error, whereas emitting one is quietly dropped, as the
    // next test shows.
    const std::vector<Case> cases = {
        {kEventListen, Json::object(),
         "invalid args `event` for command `shell:event.listen`: command shell:event.listen missing required key event"},
        {kEventListen, {{"event", 5}, {"handler", 1}},
         "invalid args `event` for command `shell:event.listen`: expected a string"},
        {kEventListen, {{"event", "a b"}, {"handler", 1}},
         "invalid args `event` for command `shell:event.listen`: event names may only hold letters, digits and the "
         "characters -, /, : and _"},
        {kEventListen, {{"event", "x"}},
         "invalid args `handler` for command `shell:event.listen`: command shell:event.listen missing required key "
         "handler"},
        {kEventListen, {{"event", "x"}, {"handler", -1}},
         "invalid args `handler` for command `shell:event.listen`: expected a whole number of at least 0"},
        {kEventListen, {{"event", "x"}, {"handler", 1.5}},
         "invalid args `handler` for command `shell:event.listen`: expected a whole number of at least 0"},
        {kEventEmit, {{"payload", 1}},
         "invalid args `event` for command `shell:event.emit`: command shell:event.emit missing required key event"},
        {kLinkOpen, {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
        {kLinkOpen, {{"url", 7}}, "invalid args `url` for command `shell:link.open`: expected a string"},
        {"shell:window.close", Json::object(), "Command shell:window.close not found"},
    };
    for (const auto& c : cases) {
        auto r = run_shell_command(c.command, c.args, subs, host);
        ASSERT_FALSE(r.ok()) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
    }
    // The rows above share one set and one host, so these checks cover them together: no refused
    // command left a subscription, an event or an opened link behind.
    EXPECT_TRUE(subs.empty());
    EXPECT_TRUE(host.emitted.empty());
    EXPECT_TRUE(host.opened.empty());
}

TEST(ShellCommands, EmitAndOpenReachTheHost) {
    Subscriptions subs;
    FakeHost host;
    ASSERT_TRUE(run_shell_command(kEventEmit, {{"event", "session-created"}, {"payload", {{"id", "s1"}}}}, subs, host).ok());
    // A payload of null counts as none. The host sees an empty optional, just as for the next
    // call, which has no payload key.
    ASSERT_TRUE(run_shell_command(kEventEmit, {{"event", "navigate-tab"}, {"payload", nullptr}}, subs, host).ok());
    ASSERT_TRUE(run_shell_command(kEventEmit, {{"event", "no-payload"}}, subs, host).ok());
    // An ill-formed name is dropped without an error, before the host.
    for (const char* bad : {"bad name!", "", "x\");alert(1);//"})
        ASSERT_TRUE(run_shell_command(kEventEmit, {{"event", bad}}, subs, host).ok()) << bad;
    // Six emits were made and three had bad names. The count must hold before the entries are
    // read, or index 2 could lie past the end.
    ASSERT_EQ(host.emitted.size(), 3u);
    EXPECT_EQ(host.emitted[2].first, "no-payload");
    EXPECT_EQ(host.emitted[0].second, Json({{"id", "s1"}}));
    EXPECT_FALSE(host.emitted[1].second.has_value());
    EXPECT_FALSE(host.emitted[2].second.has_value());

    ASSERT_TRUE(run_shell_command(kLinkOpen, {{"url", "https://example.com/x"}}, subs, host).ok());
    EXPECT_EQ(host.opened, std::vector<std::string>{"https://example.com/x"});
}

TEST(PageScript, LabelIsAQuotedLiteral) {
    auto script = page_script("main", true, "k1");
    EXPECT_NE(script.find("const label = \"main\";"), std::string::npos);
    EXPECT_NE(script.find("let leader = true;"), std::string::npos);
    // Whatever a label holds, it cannot end the literal.
    auto odd = page_script("x\";alert(1);//\u2028", false, "k1");
    EXPECT_NE(odd.find(R"(const label = "x\";alert(1);//\u2028";)"), std::string::npos);
    EXPECT_NE(odd.find("let leader = false;"), std::string::npos);
}

TEST(PageScript, KeyStaysInTheScriptAndTravelsWithEveryCall) {
    const std::string key = new_page_key();
    // 32 hexadecimal digits stand for 16 bytes.
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(new_page_key(), key);

    auto script = page_script("main", true, key);
    EXPECT_NE(script.find("const key = \"" + key + "\";"), std::string::npos);
    // Written once, into the closure, and never onto window.
    EXPECT_EQ(script.find(key), script.rfind(key));
    // The script has to put the key into the message under this name, because parse_page_message
    // reads it from there.
    EXPECT_NE(script.find("key: key"), std::string::npos);

    // Two different keys appear here: the one inside args belongs to the command and stays there,
    // the outer one is the page's own.
    auto call = parse_page_message(R"({"cmd":"get_setting","args":{"key":"a"},"key":"abc"})");
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_EQ(call->key, "abc");
    EXPECT_EQ(call->args, Json({{"key", "a"}}));
    // A key that is absent or no string does not fail the parse. It becomes the empty text, which
    // can never equal a 32-digit key from new_page_key.
    for (const char* without : {R"({"cmd":"x"})", R"({"cmd":"x","key":5})", R"({"cmd":"x","key":null})"}) {
        auto c = parse_page_message(without);
        ASSERT_TRUE(c.ok()) << without;
        EXPECT_EQ(c->key, "") << without;
    }
}
