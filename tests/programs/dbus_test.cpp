// D-Bus through dbus-send on a private session bus with a service of the
// tests, the parsing of the name list, the refusal of names that dbus-send
// would read as options, and the browser-control hint.
#include "programs/commands.hpp"
#include "programs/dbus.hpp"
#include "programs/child.hpp"
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>

using namespace pallwick;
using namespace pallwick::programs;
using pallwick::testing::Child;
using pallwick::testing::OwnPath;
using pallwick::testing::read_file;
using pallwick::testing::TempDir;

namespace {

// Runs the D-Bus commands through a headless app whose handler passes each call to a real command
// table. Programs is enough for the tests that put a stub dbus-send on their own PATH and look at
// what it was given, or that it was not run. Bus adds a private daemon and the test service, for
// calls that need a real answer. PATH and DBUS_SESSION_BUS_ADDRESS belong to the whole process and
// are inherited by children, so they must be set before a child starts and are set back
// afterwards.
class Programs : public ::testing::Test {
protected:
    Programs() {
        register_programs_commands(table);
        app.set_command_handler([this](shell::Invocation& c) { return table.dispatch(app, c); });
    }
    Result<Json> call(const std::string& command, const Json& args = Json::object()) {
        return app.invoke(command, args);
    }
    // The three names overwrite equal keys in extra, which is there for the optional "args" and
    // "session".
    Result<Json> dbus_call(const std::string& service, const std::string& path, const std::string& method,
                           Json extra = Json::object()) {
        extra["service"] = service;
        extra["path"] = path;
        extra["method"] = method;
        return call("dbus_call", extra);
    }

    shell::HeadlessApp app;
    CommandTable table;
};

// A bus of this test alone, with the test service on it.
class Bus : public Programs {
protected:
    // --nofork keeps the daemon a direct child, so the signal and the wait in Child's destructor
    // reach it. --print-address=1 sends the address to descriptor 1, which Child reads.
    Bus() : daemon({"dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
        // Blocks until the daemon has printed its address.
        address = daemon.line();
        old_address = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
        // Has to come before the service starts, because the service finds the bus through the
        // environment it inherits.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        service = std::make_unique<Child>(std::vector<std::string>{DBUS_TEST_SERVICE});
        // Waits until the service owns its name. If it ends before that, line() returns "" and the
        // check of ready at the top of each Bus test stops that test.
        ready = service->line();
    }
    ~Bus() override {
        // Ends the service and waits for it while its daemon is still running; the daemon follows
        // when the members are destroyed.
        service.reset();
        setenv("DBUS_SESSION_BUS_ADDRESS", old_address.c_str(), 1);
    }

    // Declared first, so the daemon is started before the other members exist and is ended after
    // them.
    Child daemon;
    std::string address, old_address, ready;
    // A pointer, because the service can only start in the constructor's body, once the address is
    // set.
    std::unique_ptr<Child> service;
};

// This name and the path below must be the ones dbus_test_service.cpp registers.
const char* kService = "org.pallwick.TestService";
const char* kPath = "/org/pallwick/Test";

}  // namespace

// The reply mixes carriage returns, a tab, trailing blanks, a duplicate, and lines that only
// resemble an entry, such as "strings" or single quotes.
TEST(DbusNames, ListReplyIsParsedSortedAndFreeOfUniqueNames) {
    const std::string reply =
        "method return time=1 sender=org.freedesktop.DBus -> destination=:1.7 serial=3 reply_serial=2\r\n"
        "   array [\n"
        "      string \"org.freedesktop.DBus\"\n"
        "      string \":1.42\"\r\n"
        "\tstring \"org.freedesktop.Notifications\"  \n"
        "      string \"org.freedesktop.DBus\"\n"
        "      string \"Zeta.Upper\"\n"
        "      string \"\"\n"
        "      string \"\n"
        "      strings \"no\"\n"
        "      string 'no'\n"
        "   ]\n"
        "      string \"last.without.newline\"";
    // Sorting is by byte value, so the empty name comes first and the capital Z before the small
    // letters. The duplicate is listed once, ":1.42" is dropped, and the last line counts without
    // a line feed.
    EXPECT_EQ(parse_service_names(reply),
              (std::vector<std::string>{"", "Zeta.Upper", "last.without.newline", "org.freedesktop.DBus",
                                        "org.freedesktop.Notifications"}));
    EXPECT_TRUE(parse_service_names("").empty());
}

TEST_F(Bus, ListsTheWellKnownNamesOfTheBus) {
    ASSERT_EQ(ready, "ready");
    auto r = call("dbus_list_services");
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> names = *r;
    EXPECT_NE(std::find(names.begin(), names.end(), "org.freedesktop.DBus"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), kService), names.end());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // rfind with position 0 only tests the start of the string. The bus gives each connection a
    // unique name such as ":1.42", so there are such names to filter out.
    for (const auto& n : names) EXPECT_NE(n.rfind(":", 0), 0u) << n;
}

TEST_F(Bus, ACallAnswersWhatDbusSendPrintedAndAFailedCallIsNoError) {
    ASSERT_EQ(ready, "ready");
    auto echo = dbus_call(kService, kPath, "org.pallwick.Test.Echo", {{"args", {"string:grüß dich"}}});
    ASSERT_TRUE(echo.ok()) << echo.error();
    EXPECT_EQ((*echo)["success"], true);
    EXPECT_EQ((*echo)["exit_code"], 0);
    EXPECT_EQ((*echo)["stderr"], "");
    // A search rather than a comparison, because dbus-send prints a header with changing values
    // before the returned string.
    EXPECT_NE((*echo)["stdout"].get<std::string>().find("string \"grüß dich\"\n"), std::string::npos) << *echo;
    // Collects the keys in the order they are iterated. Alphabetical order would put exit_code
    // first, so this also checks that the order of insertion is kept.
    EXPECT_EQ(std::vector<std::string>({"success", "stdout", "stderr", "exit_code"}),
              [&] {
                  std::vector<std::string> k;
                  for (auto it = echo->begin(); it != echo->end(); ++it) k.push_back(it.key());
                  return k;
              }());

    // An error answered by the service leaves the command itself successful; the failure is told
    // by success, exit_code and stderr.
    auto fail = dbus_call(kService, kPath, "org.pallwick.Test.Fail");
    ASSERT_TRUE(fail.ok()) << fail.error();
    EXPECT_EQ((*fail)["success"], false);
    EXPECT_NE((*fail)["exit_code"], 0);
    EXPECT_NE((*fail)["stderr"].get<std::string>().find("absichtlich fehlgeschlagen"), std::string::npos);

    // Nobody owns this name, so the error comes from the bus and not from a service.
    auto unknown = dbus_call("org.pallwick.Nobody", "/", "org.pallwick.Nobody.Hello");
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ((*unknown)["success"], false);
    EXPECT_NE((*unknown)["exit_code"], 0);
    EXPECT_NE((*unknown)["stderr"].get<std::string>().find("org.pallwick.Nobody"), std::string::npos);
}

// An element of args is a typed argument of the method, never an option of
// dbus-send: "--system" among them leaves the call on our private bus.
TEST_F(Bus, AnArgumentThatLooksLikeAnOptionDoesNotSwitchTheBus) {
    ASSERT_EQ(ready, "ready");
    auto r = dbus_call(kService, kPath, "org.pallwick.Test.Echo", {{"args", {"--system"}}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["success"], false);
    std::string err = (*r)["stderr"];
    EXPECT_NE(err.find("\"--system\""), std::string::npos) << "read as a typed argument: " << err;
    EXPECT_EQ(err.find("message bus"), std::string::npos) << "no other bus was opened: " << err;

    // With its type written in front, the same text is an ordinary string value and the call
    // succeeds.
    auto echoed = dbus_call(kService, kPath, "org.pallwick.Test.Echo", {{"args", {"string:--system"}}});
    ASSERT_TRUE(echoed.ok());
    EXPECT_EQ((*echoed)["success"], true) << "the service on the private bus answered";
}

TEST_F(Programs, NamesAreCheckedBeforeDbusSendRunsInOrderServicePathMethod) {
    TempDir tmp;
    OwnPath path;
    // The stub leaves a file behind when it runs, so the absence of the file proves that no
    // refused call got as far as dbus-send.
    path.stub("dbus-send", "echo ran > '" + (tmp / "ran").string() + "'");
    struct Case {
        std::string service, path, method, error;
    };
    // The second row is wrong in all three names and reports only the service, which shows that
    // the service is checked first.
    const std::vector<Case> refused = {
        {"org/evil", "/a", "a.b", "Ungültiger Service-Name"},
        {"org/evil", "/a b", "a b", "Ungültiger Service-Name"},
        {"-x", "/a", "a.b", "Ungültiger Service-Name"},
        {"--system", "/a", "a.b", "Ungültiger Service-Name"},
        {"a.b", "/a b", "a.b", "Ungültiger D-Bus Pfad"},
        {"a.b", "--system", "a.b", "Ungültiger D-Bus Pfad"},
        {"a.b", "-/a", "a.b", "Ungültiger D-Bus Pfad"},
        {"a.b", "/a", "a b", "Ungültiger Methodenname"},
        {"a.b", "/a", "--print-reply", "Ungültiger Methodenname"},
        {"a.b", "/a", "a;b", "Ungültiger Methodenname"},
        {"a.b", "/a", "a\nb", "Ungültiger Methodenname"},
    };
    for (const auto& c : refused) {
        auto r = dbus_call(c.service, c.path, c.method);
        ASSERT_FALSE(r.ok()) << c.service << " " << c.path << " " << c.method;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));

    // Letters and digits in the Unicode sense pass, and so do empty names
    // and a "-" inside a name.
    for (const auto& c : std::vector<Case>{{"ä.x²", "/ö/ⅻ", "a-b.c_d", ""}, {"", "", "", ""}, {"a-b", "/a-b/c", "x", ""}}) {
        auto r = dbus_call(c.service, c.path, c.method);
        ASSERT_TRUE(r.ok()) << c.service << ": " << r.error();
        // The stub ends with status 0, so success here means that the names passed and the program
        // was run.
        EXPECT_EQ((*r)["success"], true);
    }
}

TEST_F(Programs, DbusSendGetsItsArgumentsOneByOne) {
    TempDir tmp;
    auto log = (tmp / "args").string();
    OwnPath path;
    // Each argument becomes one bracketed line, so one that was split at a blank would show as
    // two. ">" empties the log on each run, so it holds the latest call only. Byte 377 (octal) is
    // not valid UTF-8, and the exit code 4 makes the call a failed one.
    path.stub("dbus-send", "for a in \"$@\"; do echo \"[$a]\"; done > '" + log +
                               "'; printf 'out\\377'; printf 'err' >&2; exit 4");
    auto r = dbus_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                       "org.freedesktop.Notifications.GetServerInformation");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(log),
              "[--print-reply]\n[--session]\n[--dest=org.freedesktop.Notifications]\n"
              "[/org/freedesktop/Notifications]\n[org.freedesktop.Notifications.GetServerInformation]\n");
    // The invalid byte is replaced by U+FFFD, the three bytes EF BF BD, so the output can be
    // carried as JSON.
    EXPECT_EQ(r->dump(), "{\"success\":false,\"stdout\":\"out\xEF\xBF\xBD\",\"stderr\":\"err\",\"exit_code\":4}");

    // "$(x)" must arrive unchanged and "string:a b" as one argument, which holds only if no shell
    // reads the command line. "session": false selects --system.
    r = dbus_call("a.b", "/p", "a.b.M", {{"args", {"string:a b", "int32:1", "$(x)"}}, {"session", false}});
    EXPECT_EQ(read_file(log), "[--print-reply]\n[--system]\n[--dest=a.b]\n[/p]\n[a.b.M]\n[string:a b]\n[int32:1]\n[$(x)]\n");

    // The list: the bus flag, and dbus-send's standard error as the failure.
    (void)call("dbus_list_services", {{"session", false}});
    EXPECT_EQ(read_file(log),
              "[--print-reply]\n[--system]\n[--dest=org.freedesktop.DBus]\n[/org/freedesktop/DBus]\n"
              "[org.freedesktop.DBus.ListNames]\n");
    // Unlike dbus_call, the list treats a non-zero exit as a failure of the command.
    auto listed = call("dbus_list_services");
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), "err");
    EXPECT_NE(read_file(log).find("[--session]"), std::string::npos);
}

TEST_F(Programs, MissingDbusSendAndWrongArgumentsFail) {
    {
        // The search path is one empty folder, so dbus-send cannot be found.
        OwnPath empty;
        auto list = call("dbus_list_services");
        ASSERT_FALSE(list.ok());
        // Only the prefix is compared, since the rest is the reason for the failed start.
        EXPECT_EQ(list.error().rfind("dbus-send ListNames: ", 0), 0u) << list.error();
        auto r = dbus_call("a.b", "/p", "a.b.M");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("dbus-send Fehler: ", 0), 0u) << r.error();
    }
    // Wrong input: the method is missing, then an argument is a number instead of a string, then
    // session is a string instead of a boolean.
    EXPECT_FALSE(call("dbus_call", {{"service", "a"}, {"path", "/"}}).ok());
    EXPECT_FALSE(dbus_call("a", "/", "m", {{"args", {1}}}).ok());
    EXPECT_FALSE(dbus_call("a", "/", "m", {{"session", "yes"}}).ok());
}

TEST_F(Programs, BrowserControlHintIsFixed) {
    EXPECT_EQ(call("playwright_info")->dump(),
              Json({{"available", true},
                    {"hint",
                     "Playwright-Steuerung laeuft ueber den MCP-Server. Nutze die Tools "
                     "mcp__plugin_playwright_playwright__browser_navigate, _click, _snapshot etc. im Chat. "
                     "Für Dolibarr-Automation empfohlen: Session-Login via MCP-Playwright speichern."}})
                  .dump());
}
