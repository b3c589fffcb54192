// A page text cut inside a surrogate pair must not cost the call.
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

using namespace pallwick;
using namespace pallwick::shell;

namespace {

std::string text_of(std::string_view message) {
    auto call = parse_page_message(message);
    EXPECT_TRUE(call.ok()) << message << ": " << (call.ok() ? "" : call.error());
    return call.ok() ? call->args.value("t", std::string("<none>")) : std::string("<failed>");
}

}  // namespace

TEST(PageMessageSurrogates, LoneHalvesBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        // JSON.stringify writes a lone half as an escape: at the end, in the
        // middle, a low half alone, two high halves in a row.
        {R"({"cmd":"x","args":{"t":"ab\ud83d"}})", "ab" + fffd},
        {R"({"cmd":"x","args":{"t":"\ud83dz"}})", fffd + "z"},
        {R"({"cmd":"x","args":{"t":"a\ude00b"}})", "a" + fffd + "b"},
        {R"({"cmd":"x","args":{"t":"\uD83D\uD83D\uDE00"}})", fffd + "\xF0\x9F\x98\x80"},
        // Whole pairs, other escapes and an escaped backslash before "u" stay.
        {R"({"cmd":"x","args":{"t":"\ud83d\ude00 \u00fc \\ud83d \n"}})", "\xF0\x9F\x98\x80 \xC3\xBC \\ud83d \n"},
    };
    for (const auto& [message, expected] : cases) EXPECT_EQ(text_of(message), expected) << message;

    // Keys and the command name are read the same way.
    auto call = parse_page_message(R"({"cmd":"save_message","args":{"message":{"content":"x\ud800"}},"z":"\udc00"})");
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_EQ(call->command, "save_message");
    EXPECT_EQ(call->args["message"]["content"], "x" + fffd);
}

TEST(PageMessageSurrogates, OtherBrokenTextIsStillRefused) {
    for (auto text : {R"({"cmd":"x","args":{"t":"\ud83d)", R"({"cmd":"x","args":{"t":"\uZZZZ"}})",
                      R"({"cmd":"x","args":{"t":"a\"})"}) {
        auto call = parse_page_message(text);
        ASSERT_FALSE(call.ok()) << text;
        EXPECT_EQ(call.error(), "invalid page message: not a JSON object");
    }
}
