/*
 * Checks how a CommandTable turns the JSON arguments of a command into typed C++ parameters, which
 * exact error texts it answers with, and on which thread a command's body runs. Each test
 * registers small commands, sets the table's dispatch as the command handler of a HeadlessApp and
 * calls app.invoke, which hands back the finished Result. The commands return what they were
 * given, so the dumped result shows what the table read. The handlers hold the table and the app
 * by reference, so the table is declared before the app and outlives it. Expected texts are
 * compared in full, so a changed word in an error message fails here.
 */
#include "lib/commands.hpp"
#include "lib/records.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

using namespace pallwick;

namespace {

// A parameter type of the program's own: the table reads it through from_json. The errors here
// give the bare reason, and the table puts the argument and command in front, as in "invalid args
// `point` for command `take_point`: missing field `x`".
struct Point {
    int x;
    static Result<Point> from_json(const Json& j) {
        if (!j.is_object()) return err("expected struct Point");
        // Must come before the read below, which relies on the key being there.
        if (!j.contains("x")) return err("missing field `x`");
        return Point{j["x"].get<int>()};
    }
};

// One command for each kind of parameter list. The strings after the body are the keys the page
// sends, one for each parameter after Ctx and in the same order; the parameter's C++ type decides
// what JSON is accepted.
CommandTable make_table() {
    CommandTable t;
    t.add("echo_text", [](Ctx&, std::string key) -> CmdResult { return Json(key); }, "key");
    // An optional parameter makes the key optional: a missing key and an explicit null both arrive
    // as nullopt and give 500, while 3 gives 3. A value of the wrong type, such as 1.5, is still
    // an error and does not fall back to 500.
    t.add("opt_limit", [](Ctx&, std::optional<std::int64_t> limit) -> CmdResult { return Json(limit.value_or(500)); },
          "limit");
    // Keys are tied to parameters by position, not by name: firstKey fills a and secondKey fills
    // b, so "a" and 7 give "a7".
    t.add("two_args", [](Ctx&, std::string a, std::uint32_t b) -> CmdResult { return Json(a + std::to_string(b)); },
          "firstKey", "secondKey");
    t.add("take_point", [](Ctx&, Point p) -> CmdResult { return Json(p.x); }, "point");
    // An error from the body itself reaches the caller unchanged, without the "invalid args" text
    // that the table puts before its own refusals.
    t.add("fail_always", [](Ctx&) -> CmdResult { return err("Bridge nicht gestartet"); });
    t.add_sync("sync_one", [](Ctx&) -> CmdResult { return Json("now"); });
    return t;
}

}  // namespace

// Goes through missing, null, wrongly typed, surplus and valid arguments, and through unknown
// command names.
TEST(CommandTable, ArgumentRules) {
    auto table = make_table();
    shell::HeadlessApp app;
    app.set_command_handler([&](shell::Invocation& c) { return table.dispatch(app, c); });

    // A result is compared as dumped JSON, so an expected string carries its quotes ("\"a\""),
    // while an error text has none. The flag ok states which of the two is meant.
    struct Case {
        std::string command;
        Json args;
        bool ok;
        std::string expect;  // result dump or error text
    };
    // Surplus keys are ignored, as the case with extra shows. Arguments are read in parameter
    // order and the first bad one is reported: two_args with firstKey 1 and no secondKey complains
    // about firstKey. Command names are case-sensitive, so Echo_text is not found.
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
        // An assertion, because the next line compares either a value or an error: if success and
        // failure were mixed up, that comparison would mean nothing.
        ASSERT_EQ(r.ok(), c.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.ok() ? r.value().dump() : r.error(), c.expect) << c.command << " " << c.args.dump();
    }
}

// Numbers as the page's message text carries them: one past a type's range
// is refused with the argument error, never wrapped into range, also past
// the unsigned 64-bit range, where the text no longer reads as an integer.
TEST(CommandTable, IntegersOutsideTheirRangeAreRefusedNotWrapped) {
    // Four commands that differ in the integer type alone and share the key n, so that the loop
    // below can build every message the same way.
    CommandTable table;
    table.add("take_unsigned64", [](Ctx&, std::uint64_t n) -> CmdResult { return Json(n); }, "n");
    table.add("take_signed64", [](Ctx&, std::int64_t n) -> CmdResult { return Json(n); }, "n");
    table.add("take_unsigned32", [](Ctx&, std::uint32_t n) -> CmdResult { return Json(n); }, "n");
    table.add("take_signed32", [](Ctx&, std::int32_t n) -> CmdResult { return Json(n); }, "n");
    shell::HeadlessApp app;
    app.set_command_handler([&](shell::Invocation& c) { return table.dispatch(app, c); });

    // The start of the refusal for a number that still fits a 64-bit integer but not the
    // parameter's type. Numbers beyond 64 bits are refused as floating point instead, so their
    // cases spell out the whole text.
    const std::string invalid = "invalid value: integer ";
    // The values sit on both sides of each type's limits. Wrapping would turn 4294967296 into 0
    // for u32, and 18446744073709551615 into -1 for i64. 18446744073709551616 is 2^64, one past
    // the largest u64, and is therefore read as the floating point number 1.8446744073709552e+19.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        // command, the number's text, the answer or "!" and the reason
        {"take_unsigned64", "18446744073709551615", "18446744073709551615"},
        {"take_unsigned64", "18446744073709551616", "!invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"take_unsigned64", "36893488147419103232", "!invalid type: floating point `3.6893488147419103e+19`, expected u64"},
        {"take_unsigned64", "-1", "!" + invalid + "`-1`, expected u64"},
        {"take_unsigned64", "-9223372036854775808", "!" + invalid + "`-9223372036854775808`, expected u64"},
        {"take_signed64", "9223372036854775807", "9223372036854775807"},
        {"take_signed64", "9223372036854775808", "!" + invalid + "`9223372036854775808`, expected i64"},
        {"take_signed64", "18446744073709551615", "!" + invalid + "`18446744073709551615`, expected i64"},
        {"take_signed64", "-9223372036854775808", "-9223372036854775808"},
        {"take_signed64", "-9223372036854775809", "!invalid type: floating point `-9.223372036854776e+18`, expected i64"},
        {"take_unsigned32", "4294967295", "4294967295"},
        {"take_unsigned32", "4294967296", "!" + invalid + "`4294967296`, expected u32"},
        {"take_unsigned32", "18446744073709551615", "!" + invalid + "`18446744073709551615`, expected u32"},
        {"take_signed32", "2147483648", "!" + invalid + "`2147483648`, expected i32"},
        {"take_signed32", "-2147483649", "!" + invalid + "`-2147483649`, expected i32"},
    };
    for (const auto& [command, number, expect] : cases) {
        // The message is put together as text, not as a Json value, so that the parser itself
        // chooses how to hold the number; 2^64 could not even be written as a C++ integer literal.
        // One message reads {"cmd":"take_signed32","args":{"n":2147483648},"key":"k"}.
        auto call = shell::parse_page_message(R"({"cmd":")" + command + R"(","args":{"n":)" + number + R"(},"key":"k"})");
        // Parsing has to succeed even for numbers beyond 64 bits; the refusal is expected later,
        // from the table, which knows the parameter's type.
        ASSERT_TRUE(call.ok()) << number << ": " << call.error();
        auto r = app.invoke(call->command, call->args);
        // The mark keeps the two outcomes apart in one string: a dumped number cannot begin with
        // an exclamation mark.
        std::string got = r.ok() ? r->dump() : "!" + r.error();
        // The part common to all refusals is added here, so the cases list just the reason;
        // substr(1) drops the mark before the reason is appended.
        if (expect.starts_with("!"))
            EXPECT_EQ(got, "!invalid args `n` for command `" + command + "`: " + expect.substr(1)) << number;
        else
            EXPECT_EQ(got, expect) << command << " " << number;
    }
}

namespace {

// A record read like the monitor events the page stores.
struct Event {
    // These four must be present: without summary the read fails with "missing field `summary`".
    // The optional members below may be left out.
    std::string id, timestamp, event_type, summary;
    std::optional<std::string> details, agent_id, session_id;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> error;

    static Result<Event> from_json(const Json& j) {
        Event e;
        // The order of the fields is part of the format, since a record may also come as an array
        // of nine elements in this order: ["e","t","k","sum",null,null,null,5,null] gives summary
        // "sum" and duration_ms 5. The name given here, not that of the C++ type, appears in the
        // errors.
        PW_TRY(records::read(j, "MonitorEvent", records::field("id", e.id), records::field("timestamp", e.timestamp),
                             records::field("event_type", e.event_type), records::field("summary", e.summary),
                             records::field("details", e.details), records::field("agent_id", e.agent_id),
                             records::field("session_id", e.session_id),
                             records::field("duration_ms", e.duration_ms), records::field("error", e.error)));
        return e;
    }
};

// Commands with the parameter lists of real ones the page uses, under names
// no real command has; the bodies only echo what the table read.
CommandTable representative_table() {
    CommandTable t;
    t.add("echo_get_setting", [](Ctx&, std::string key) -> CmdResult { return Json(key); }, "key");
    // The default stands in for an absent value alone: a limit of 0 stays 0 and does not become
    // 1000.
    t.add("echo_load_monitor_events",
          [](Ctx&, std::optional<std::uint32_t> limit) -> CmdResult { return Json(limit.value_or(1000)); }, "limit");
    // The answer joins a required and an optional field, with -1 for a missing duration: "s/-1"
    // without one, "s/12" with 12.
    t.add("echo_save_monitor_event",
          [](Ctx&, Event e) -> CmdResult { return Json(e.summary + "/" + std::to_string(e.duration_ms.value_or(-1))); },
          "event");
    // The narrowest integer type tested: 65535 is accepted and 70000 is refused as out of range
    // for u16.
    t.add("echo_ide_connect", [](Ctx&, std::optional<std::uint16_t> port) -> CmdResult { return Json(port.value_or(7890)); },
          "port");
    t.add("echo_add_audit_entry",
          [](Ctx&, std::string category, std::string action, std::string item_id, std::string item_name,
             std::optional<Json> old_value, std::optional<Json> new_value, std::optional<std::string> reason,
             bool auto_corrected) -> CmdResult {
              // The array keeps the parameters' order, so a value bound to the wrong key would
              // show up in the wrong place. Absent old and new values appear as null, an absent
              // reason as "-".
              return Json::array({category, action, item_id, item_name, old_value.value_or(nullptr),
                                  new_value.value_or(nullptr), reason.value_or("-"), auto_corrected});
          },
          "category", "action", "itemId", "itemName", "oldValue", "newValue", "reason", "autoCorrected");
    t.add("echo_dbus_call",
          [](Ctx&, std::string service, std::string path, std::string method,
             std::optional<std::vector<std::string>> args, std::optional<bool> session) -> CmdResult {
              // The number of args is returned, not their text: 0 when the key is missing, 2 for
              // ["s","t"]. A missing session counts as true.
              return Json::array({service + path + method, args.value_or(std::vector<std::string>{}).size(),
                                  session.value_or(true)});
          },
          "service", "path", "method", "args", "session");
    return t;
}

}  // namespace

// Repeats the argument rules on longer, mixed parameter lists: records, lists, free JSON values
// and several optional parameters side by side.
TEST(CommandTable, ArgumentRulesOfRepresentativeCommands) {
    auto table = representative_table();
    shell::HeadlessApp app;
    app.set_command_handler([&](shell::Invocation& c) { return table.dispatch(app, c); });
    // Holds the four required fields and none of the optional ones; the cases derive their
    // variants from it.
    const Json event = {{"id", "e1"}, {"timestamp", "2026-04-21T08:00:00.000Z"}, {"event_type", "tool"},
                        {"summary", "s"}};
    // Takes its Json by value and changes the copy, so that event and audit stay the same for
    // every case.
    auto without = [](Json j, const std::string& key) {
        j.erase(key);
        return j;
    };
    auto with = [](Json j, const std::string& key, Json v) {
        j[key] = std::move(v);
        return j;
    };
    // The smallest argument set that echo_add_audit_entry accepts: oldValue, newValue and reason
    // are optional and left out, while autoCorrected is a plain bool and has to be there.
    const Json audit = {{"category", "hook"}, {"action", "create"}, {"itemId", "i"}, {"itemName", "n"},
                        {"autoCorrected", false}};
    struct Case {
        std::string command;
        Json args;
        std::string expect;  // result dump, or "!" and the rejection
    };
    // With itemId missing and autoCorrected wrong as well, the error names itemId, the earlier
    // parameter. A bad list element is reported under the list's key, without its position. Names
    // are matched exactly: the one with a trailing space is not found, and its error text
    // therefore shows two spaces.
    const std::vector<Case> cases = {
        {"echo_get_setting", Json::object(), "!invalid args `key` for command `echo_get_setting`: command echo_get_setting missing required key key"},
        {"echo_get_setting", {{"key", 5}}, "!invalid args `key` for command `echo_get_setting`: invalid type: integer `5`, expected a string"},
        {"echo_get_setting", {{"key", "theme"}, {"unused", [] { return Json::array(); }()}}, "\"theme\""},
        {"echo_load_monitor_events", Json::object(), "1000"},
        {"echo_load_monitor_events", {{"limit", nullptr}}, "1000"},
        {"echo_load_monitor_events", {{"limit", 0}}, "0"},
        {"echo_load_monitor_events", {{"limit", -1}}, "!invalid args `limit` for command `echo_load_monitor_events`: invalid value: integer `-1`, expected u32"},
        {"echo_load_monitor_events", {{"limit", 2.5}}, "!invalid args `limit` for command `echo_load_monitor_events`: invalid type: floating point `2.5`, expected u32"},
        {"echo_load_monitor_events", {{"limit", "3"}}, "!invalid args `limit` for command `echo_load_monitor_events`: invalid type: string \"3\", expected u32"},
        // A long value is quoted by its first 100 characters only.
        {"echo_load_monitor_events", {{"limit", std::string(100, 'x')}}, "!invalid args `limit` for command `echo_load_monitor_events`: invalid type: string \"" + std::string(100, 'x') + "\", expected u32"},
        {"echo_load_monitor_events", {{"limit", std::string(5'000'000, 'x')}}, "!invalid args `limit` for command `echo_load_monitor_events`: invalid type: string \"" + std::string(100, 'x') + "…\", expected u32"},
        {"echo_save_monitor_event", {{"event", event}}, "\"s/-1\""},
        {"echo_save_monitor_event", {{"event", with(event, "duration_ms", 12)}}, "\"s/12\""},
        {"echo_save_monitor_event", {{"event", without(event, "summary")}}, "!invalid args `event` for command `echo_save_monitor_event`: missing field `summary`"},
        {"echo_save_monitor_event", {{"event", with(event, "duration_ms", 1.5)}}, "!invalid args `event` for command `echo_save_monitor_event`: invalid type: floating point `1.5`, expected i64"},
        {"echo_save_monitor_event", {{"event", Json::array({"e", "t", "k", "sum", nullptr, nullptr, nullptr, 5, nullptr})}}, "\"sum/5\""},
        {"echo_save_monitor_event", {{"event", Json::array({"e", "t"})}}, "!invalid args `event` for command `echo_save_monitor_event`: invalid length 2, expected struct MonitorEvent with 9 elements"},
        {"echo_save_monitor_event", {{"event", "x"}}, "!invalid args `event` for command `echo_save_monitor_event`: invalid type: string \"x\", expected struct MonitorEvent"},
        {"echo_save_monitor_event", Json::object(), "!invalid args `event` for command `echo_save_monitor_event`: command echo_save_monitor_event missing required key event"},
        {"echo_ide_connect", Json::object(), "7890"},
        {"echo_ide_connect", {{"port", 65535}}, "65535"},
        {"echo_ide_connect", {{"port", 70000}}, "!invalid args `port` for command `echo_ide_connect`: invalid value: integer `70000`, expected u16"},
        {"echo_add_audit_entry", Json::object(), "!invalid args `category` for command `echo_add_audit_entry`: command echo_add_audit_entry missing required key category"},
        {"echo_add_audit_entry", audit, R"(["hook","create","i","n",null,null,"-",false])"},
        {"echo_add_audit_entry", with(with(audit, "oldValue", {{"a", 1}}), "reason", nullptr), R"(["hook","create","i","n",{"a":1},null,"-",false])"},
        {"echo_add_audit_entry", with(audit, "autoCorrected", "yes"), "!invalid args `autoCorrected` for command `echo_add_audit_entry`: invalid type: string \"yes\", expected a boolean"},
        {"echo_add_audit_entry", with(without(audit, "itemId"), "autoCorrected", 1), "!invalid args `itemId` for command `echo_add_audit_entry`: command echo_add_audit_entry missing required key itemId"},
        {"echo_dbus_call", {{"service", "a"}, {"path", "/b"}, {"method", "c"}}, R"(["a/bc",0,true])"},
        {"echo_dbus_call", {{"service", "a"}, {"path", "/b"}, {"method", "c"}, {"args", {"s", "t"}}, {"session", false}}, R"(["a/bc",2,false])"},
        {"echo_dbus_call", {{"service", "a"}, {"path", "/b"}, {"method", "c"}, {"args", {1}}}, "!invalid args `args` for command `echo_dbus_call`: invalid type: integer `1`, expected a string"},
        {"echo_dbus_call", {{"service", "a"}, {"path", "/b"}, {"method", "c"}, {"args", "s"}}, "!invalid args `args` for command `echo_dbus_call`: invalid type: string \"s\", expected a sequence"},
        {"get_Setting", {{"key", "a"}}, "!Command get_Setting not found"},
        {"echo_get_setting ", {{"key", "a"}}, "!Command echo_get_setting  not found"},
    };
    for (const auto& c : cases) {
        auto r = app.invoke(c.command, c.args);
        // Not an assertion, so one failing case does not keep the rest from running.
        EXPECT_EQ(r.ok() ? r->dump() : "!" + r.error(), c.expect) << c.command << " " << c.args.dump();
    }
}

// Commands run as tasks: the body of a task or an outside call runs on a
// thread of its pool, never on the thread that dispatched it (in the program
// the shell's main thread, which must stay free for the window); only a
// synchronous command runs right there.
TEST(CommandTable, TasksRunOffTheDispatchingThread) {
    CommandTable t;
    // The same body is registered in three ways, so a difference in the answers can come only from
    // the way of adding. The thread id goes through a stream because that is how the standard
    // library turns it into text.
    auto where = [](Ctx&) -> CmdResult {
        std::ostringstream id;
        id << std::this_thread::get_id();
        return Json(id.str());
    };
    t.add("where_task_runs", where);
    t.add_outside("where_outside_runs", where);
    t.add_sync("where_sync_runs", where);
    shell::HeadlessApp app;
    app.set_command_handler([&](shell::Invocation& c) { return t.dispatch(app, c); });

    // The id of the test's own thread, written the same way as in the body so that the two texts
    // can be compared.
    std::ostringstream here;
    here << std::this_thread::get_id();
    for (const char* off : {"where_task_runs", "where_outside_runs"}) {
        auto r = app.invoke(off);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_NE(*r, here.str()) << off << " ran on the dispatching thread";
    }
    // Also the proof for the checks above: it shows that invoke dispatches on the calling thread.
    // If dispatch ran elsewhere, the two inequalities could hold even for bodies that never left
    // the dispatching thread.
    auto sync = app.invoke("where_sync_runs");
    ASSERT_TRUE(sync.ok()) << sync.error();
    EXPECT_EQ(*sync, here.str());
}
