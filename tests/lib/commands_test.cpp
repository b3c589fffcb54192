#include "lib/commands.hpp"
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>

using namespace pallwick;

namespace {

struct Point {
    int x;
    static Result<Point> from_json(const Json& j) {
        if (!j.is_object()) return err("expected struct Point");
        if (!j.contains("x")) return err("missing field `x`");
        return Point{j["x"].get<int>()};
    }
};

CommandTable make_table() {
    CommandTable t;
    t.add("echo_text", [](Ctx&, std::string key) -> CmdResult { return Json(key); }, "key");
    t.add("opt_limit", [](Ctx&, std::optional<std::int64_t> limit) -> CmdResult { return Json(limit.value_or(500)); },
          "limit");
    t.add("two_args", [](Ctx&, std::string a, std::uint32_t b) -> CmdResult { return Json(a + std::to_string(b)); },
          "firstKey", "secondKey");
    t.add("take_point", [](Ctx&, Point p) -> CmdResult { return Json(p.x); }, "point");
    t.add("fail_always", [](Ctx&) -> CmdResult { return err("Bridge nicht gestartet"); });
    t.add_sync("sync_one", [](Ctx&) -> CmdResult { return Json("now"); });
    return t;
}

}  // namespace

TEST(CommandTable, ArgumentRules) {
    auto table = make_table();
    shell::HeadlessApp app;
    app.set_command_handler([&](shell::Invocation& c) { return table.dispatch(app, c); });

    struct Case {
        std::string command;
        Json args;
        bool ok;
        std::string expect;  // result dump or error text
    };
    const std::vector<Case> cases = {
        {"echo_text", {{"key", "a"}}, true, "\"a\""},
        {"echo_text", Json::object(), false, "invalid args `key` for command `echo_text`: command echo_text missing required key key"},
        {"echo_text", {{"key", 5}}, false, "invalid args `key` for command `echo_text`: invalid type: integer `5`, expected a string"},
        {"echo_text", {{"key", nullptr}}, false, "invalid args `key` for command `echo_text`: invalid type: null, expected a string"},
        {"echo_text", {{"key", "x"}, {"extra", 1}}, true, "\"x\""},
        {"opt_limit", Json::object(), true, "500"},
        {"opt_limit", {{"limit", nullptr}}, true, "500"},
        {"opt_limit", {{"limit", 3}}, true, "3"},
        {"opt_limit", {{"limit", 1.5}}, false, "invalid args `limit` for command `opt_limit`: invalid type: floating point `1.5`, expected i64"},
        {"two_args", {{"firstKey", 1}}, false, "invalid args `firstKey` for command `two_args`: invalid type: integer `1`, expected a string"},
        {"two_args", {{"firstKey", "a"}, {"secondKey", -1}}, false, "invalid args `secondKey` for command `two_args`: invalid value: integer `-1`, expected u32"},
        {"two_args", {{"firstKey", "a"}, {"secondKey", 7}}, true, "\"a7\""},
        {"take_point", {{"point", {{"y", 1}}}}, false, "invalid args `point` for command `take_point`: missing field `x`"},
        {"take_point", {{"point", {{"x", 4}}}}, true, "4"},
        {"fail_always", Json::object(), false, "Bridge nicht gestartet"},
        {"sync_one", Json::object(), true, "\"now\""},
        {"Echo_text", Json::object(), false, "Command Echo_text not found"},
        {"short", Json::object(), false, "Command short not found"},
    };
    for (const auto& c : cases) {
        auto r = app.invoke(c.command, c.args);
        ASSERT_EQ(r.ok(), c.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.ok() ? r.value().dump() : r.error(), c.expect) << c.command << " " << c.args.dump();
    }
}
