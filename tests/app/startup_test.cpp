/*
 * Exercises the start-up code against a headless shell: lock file, tray, microphone permission,
 * registered states, environment defaults, the full setup and the command table. Tests with an app
 * call the start-up functions on it and then look at its windows, states or replies. Printed lines
 * are compared word for word, so a changed message must be changed here too. Files are created in
 * a temporary folder made by the test itself, and starts that must end the process run as death
 * tests in a child.
 */
#include "app/startup.hpp"
#include "claude/state.hpp"
#include "db/database.hpp"
#include "guard/state.hpp"
#include "hooks/state.hpp"
#include "ide/state.hpp"
#include "lib/temp_dir.hpp"
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

using namespace pallwick;
using pallwick::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so a check that a file is gone needs fs::exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Output {
    std::string out;
    std::string err;
};

// GoogleTest redirects the process's output descriptors, so lines that worker threads print while
// `fn` runs are caught as well. It allows one capture per stream at a time, so calls must not be
// nested.
template <class F>
Output capture(F&& fn) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    fn();
    Output o;
    o.err = ::testing::internal::GetCapturedStderr();
    o.out = ::testing::internal::GetCapturedStdout();
    return o;
}

}  // namespace

// Puts some earlier content in place, writes the lock and checks three things: the warning, the
// success line and the new content. A warning is due when the old content names a living process
// other than this one.
TEST(LockFile, TableOfCases) {
    const std::string own = std::to_string(getpid());
    struct Case {
        std::string name;
        std::optional<std::string> content;  // nullopt: no file
        std::string warning;                 // expected standard error
    };
    // Process 1 stands for a process that is surely alive. 4294967295 is the largest 32-bit value
    // and the next case is one too many; neither may warn. The length bound lies at 64 bytes: "1"
    // with 63 blanks still warns, with 64 blanks it is 65 bytes long and is ignored. The warning
    // shows the content without surrounding blanks but keeps a plus sign.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, ""},
        {"own id", own, ""},
        {"live id with blank and line end", " 1\n", "⚠️ Lock-Datei existiert und Prozess 1 lebt noch — möglicherweise zweite Instanz!\n"},
        {"live id with plus", "+1", "⚠️ Lock-Datei existiert und Prozess +1 lebt noch — möglicherweise zweite Instanz!\n"},
        {"dead id", "4294967295", ""},
        {"letters", "abc", ""},
        {"empty", "", ""},
        {"negative", "-5", ""},
        {"overflow", "4294967296", ""},
        {"two plus signs", "++1", ""},
        {"not UTF-8", "\xff", ""},
        // A PID with its margin is read; a longer file is not ours.
        {"live id within the bound", "1" + std::string(63, ' '), "⚠️ Lock-Datei existiert und Prozess 1 lebt noch — möglicherweise zweite Instanz!\n"},
        {"live id beyond the bound", "1" + std::string(64, ' '), ""},
        {"live id before a long tail", "1" + std::string(100000, '\n'), ""},
    };
    for (const auto& c : cases) {
        // A new folder per case, so no lock from the case before can cause or hide a warning.
        TempDir dir;
        auto lock = dir / "pallwick.lock";
        // Without content no file is made, which is a different case from the empty file.
        if (c.content) std::ofstream(lock, std::ios::binary) << *c.content;
        auto o = capture([&] { startup::write_lock_file(lock); });
        EXPECT_EQ(o.err, c.warning) << c.name;
        EXPECT_EQ(o.out, "🔒 Lock-Datei erstellt: " + lock.string() + " (PID " + own + ")\n") << c.name;
        // Whatever stood there before, the file must end up with exactly our PID, without a line
        // end or a leftover of longer content.
        EXPECT_EQ(slurp(lock), own) << c.name;
    }
}

// Covers paths where the lock cannot be written. The call must return with a warning and leave the
// program running.
TEST(LockFile, NeverFollowsALinkNorBlocksOnAFifo) {
    TempDir dir;
    auto target = dir / "precious";
    std::ofstream(target) << "keep me";
    auto link = dir / "link.lock";
    fs::create_symlink(target, link);
    auto o = capture([&] { startup::write_lock_file(link); });
    // This is the system's text for ELOOP, which open gives for a link when told not to follow it.
    // The target must keep its content.
    EXPECT_EQ(o.err,
              "⚠️ Lock-Datei konnte nicht erstellt werden: Too many levels of symbolic links — App läuft trotzdem "
              "weiter\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(slurp(target), "keep me");

    auto fifo = dir / "fifo.lock";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nobody reads from this FIFO. A plain open for writing would wait forever and hang the test;
    // a non-blocking one fails at once with ENXIO, whose text is expected here.
    o = capture([&] { startup::write_lock_file(fifo); });
    EXPECT_EQ(o.err, "⚠️ Lock-Datei konnte nicht erstellt werden: No such device or address — App läuft trotzdem "
              "weiter\n");

    // The parent folder does not exist and is not created for the lock.
    o = capture([&] { startup::write_lock_file(dir / "missing" / "x.lock"); });
    EXPECT_EQ(o.err,
              "⚠️ Lock-Datei konnte nicht erstellt werden: No such file or directory — App läuft trotzdem weiter\n");
}

TEST(LockFile, RemovalReportsOnlyWhatHappened) {
    TempDir dir;
    auto lock = dir / "pallwick.lock";
    // The content is not our PID: removal goes by the path and does not ask who wrote the file.
    std::ofstream(lock) << "1";
    auto o = capture([&] { startup::remove_lock_file(lock); });
    EXPECT_EQ(o.out, "🔓 Lock-Datei entfernt: " + lock.string() + "\n");
    EXPECT_FALSE(fs::exists(lock));

    // The file is already gone, which is the wanted state, so neither stream may get a line.
    o = capture([&] { startup::remove_lock_file(lock); });
    EXPECT_EQ(o.out + o.err, "");

    // A folder in place of the file makes the removal fail with a reason other than absence, and
    // that must be reported.
    fs::create_directories(dir / "busy.lock");
    o = capture([&] { startup::remove_lock_file(dir / "busy.lock"); });
    EXPECT_EQ(o.err, "⚠️ Lock-Datei konnte nicht entfernt werden: Is a directory\n");
}

// Drives the tray through its stored handlers, as a desktop would, and follows the effect on the
// windows. The steps build on each other: the window is hidden, shown, closed, and at last the
// program is told to quit.
TEST(Tray, MenuAndIconHandlers) {
    shell::HeadlessApp app;
    (void)app.run();  // opens "main"
    // A second window is needed so that the focus can be somewhere other than on "main".
    shell::WindowSpec other;
    other.label = "other";
    (void)app.create_window(other);
    ASSERT_TRUE(startup::setup_tray(app).ok());
    const auto& tray = app.tray();
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->tooltip, "Pallwick");
    EXPECT_EQ(tray->icon_width, 32);
    ASSERT_EQ(tray->items.size(), 3u);
    EXPECT_EQ(tray->items[0].id + "=" + tray->items[0].label, "show=Fenster zeigen");
    EXPECT_EQ(tray->items[1].id + "=" + tray->items[1].label, "hide=Minimieren");
    EXPECT_EQ(tray->items[2].id + "=" + tray->items[2].label, "quit=Beenden");

    // Hidden first, so that a wrong reaction to one of the ignored events below would show up as a
    // visible window.
    tray->on_menu("hide");
    EXPECT_FALSE(app.window("main")->visible);

    using K = shell::TrayIconEventKind;
    using B = shell::MouseButton;
    using S = shell::ButtonState;
    // Near misses of the one event that counts, a left click on release: the press, the other
    // buttons, the double click and plain pointer movement.
    const std::vector<shell::TrayIconEvent> ignored = {
        {K::Click, B::Left, S::Pressed}, {K::Click, B::Right, S::Released}, {K::Click, B::Middle, S::Released},
        {K::DoubleClick, B::Left, S::Released}, {K::Enter}, {K::Move}, {K::Leave},
    };
    for (const auto& e : ignored) tray->on_icon(e);
    EXPECT_FALSE(app.window("main")->visible);

    (void)app.focus_window("other");
    // The focus was moved to "other" just before, so the check below proves that the click brings
    // it back and does not merely show the window.
    tray->on_icon({K::Click, B::Left, S::Released});
    EXPECT_TRUE(app.window("main")->visible);
    EXPECT_TRUE(app.window("main")->focused);

    tray->on_menu("hide");
    tray->on_menu("show");
    EXPECT_TRUE(app.window("main")->visible && app.window("main")->focused);

    // An unknown id must do nothing; above all it must not end the program, hence the look at the
    // exit code.
    tray->on_menu("unknown");
    EXPECT_FALSE(app.exit_code().has_value());
    // The tray outlives the window, so its handlers have to cope with a "main" that no longer
    // exists.
    app.user_close("main");
    tray->on_menu("show");  // gone: nothing happens
    EXPECT_FALSE(app.window("main").has_value());
    tray->on_menu("quit");
    EXPECT_EQ(app.exit_code(), 0);
}

// Permission needs both a page of our own and a request for sound alone.
TEST(Permissions, OnlyOurPagesMayUseTheMicrophone) {
    using P = shell::PermissionKind;
    struct Case {
        std::string uri;
        P kind;
        bool granted;
    };
    // The first two cases are granted. The next seven keep our page and change the kind, the last
    // three keep the kind and change the page, so a refusal points to one condition. Sound
    // together with video is refused as well.
    const std::vector<Case> cases = {
        {"pallwick://localhost/", P::UserMediaAudio, true},
        {"pallwick://localhost/chat-window", P::UserMediaAudio, true},
        {"pallwick://localhost/", P::UserMediaVideo, false},
        {"pallwick://localhost/", P::UserMediaAudioVideo, false},
        {"pallwick://localhost/", P::DisplayCapture, false},
        {"pallwick://localhost/", P::Geolocation, false},
        {"pallwick://localhost/", P::Notification, false},
        {"pallwick://localhost/", P::Clipboard, false},
        {"pallwick://localhost/", P::Other, false},
        {"https://example.org/", P::UserMediaAudio, false},
        {"about:blank", P::UserMediaAudio, false},
        {"", P::UserMediaAudio, false},
    };
    for (const auto& c : cases) {
        bool got = false;
        auto o = capture([&] { got = startup::on_permission_request({"main", c.uri, c.kind}); });
        EXPECT_EQ(got, c.granted) << c.uri;
        // A refusal is silent; a line is printed for a granted request alone.
        EXPECT_EQ(o.out, c.granted ? "🎤 WebKit Permission-Request → erlaubt\n" : "") << c.uri;
    }
}

// Pins what the states hold before setup has run. The counts of patterns and hooks are those of
// the built-in defaults and must follow when a default is added or removed.
TEST(States, RegisteredInOrderWithTheirStartContents) {
    shell::HeadlessApp app;
    startup::register_states(app);
    auto claude = app.try_state<claude::ClaudeState>();
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->request_counter, 0u);
    EXPECT_FALSE(claude->bridge_stdin.has_value());
    auto rails = app.try_state<guard::GuardRails>();
    ASSERT_TRUE(rails);
    EXPECT_EQ(rails->blocked_patterns.size(), 13u);
    auto hooks = app.try_state<hooks::HookManager>();
    ASSERT_TRUE(hooks);
    EXPECT_EQ(hooks->max_executions, 500u);
    EXPECT_TRUE(hooks->executions.empty());
    // Hooks are counted across the events, and each one must carry the event under which it is
    // filed.
    std::size_t count = 0;
    for (const auto& [event, list] : hooks->hooks_by_event)
        for (const auto& h : list) {
            EXPECT_TRUE(h.enabled);
            EXPECT_EQ(h.event, event);
            ++count;
        }
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(hooks->hooks_by_event.at("SessionStart").front().name, "load-sticky-context");
    auto ide = app.try_state<ide::IdeConnector>();
    ASSERT_TRUE(ide);
    EXPECT_EQ(ide->port, 7890);
    EXPECT_FALSE(ide->connected);
    EXPECT_FALSE(ide->last_error.has_value());
    // The store is not among these states: it is added by the setup step once the database is
    // open.
    EXPECT_FALSE(app.try_state<db::Database>());
}

TEST(StatesDeathTest, RegisteringTwiceEndsTheProgram) {
    // This style starts the test binary anew for the child instead of going on in a forked copy,
    // which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            shell::HeadlessApp app;
            startup::register_states(app);
            startup::register_states(app);
        },
        "ClaudeState` is already registered");
}

// A start that failed before the store opened leaves its state
// unregistered; a page call that needs it fails alone, in German, and the
// program goes on.
TEST(States, ACommandWhoseStateIsMissingFailsAndTheProgramGoesOn) {
    shell::HeadlessApp app;
    startup::register_states(app);
    CommandTable table;
    startup::register_all_commands(table);
    // The handler holds references to the table and the app, so both must live as long as calls
    // are made.
    app.set_command_handler([&](shell::Invocation& c) { return table.dispatch(app, c); });
    // The message names the C++ type of the missing state in full, so renaming or moving the type
    // changes this text.
    const std::string no_store = "Nicht verfügbar: `pallwick::db::Database` wurde beim Start nicht eingerichtet";
    // The calls come from different parts of the program and carry the arguments they need, so
    // that the missing store is what makes them fail.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"list_sessions", Json::object()},
        {"get_setting", {{"key", "theme"}}},
        {"load_messages", {{"sessionId", "s"}}},
        {"get_audit_log", Json::object()},
        {"load_memory", Json::object()},
        {"get_db_stats", Json::object()},
    };
    for (const auto& [command, args] : calls) {
        auto r = app.invoke(command, args);
        ASSERT_FALSE(r.ok()) << command;
        EXPECT_EQ(r.error(), no_store) << command;
    }
    // What needs no store still answers.
    EXPECT_TRUE(app.invoke("check_action", {{"tool", "Bash"}, {"command", "pwd"}}).ok());

    // This app has no states at all. The same table serves it, and now a command that needs no
    // store fails too, naming the state it lacks.
    shell::HeadlessApp bare;
    bare.set_command_handler([&](shell::Invocation& c) { return table.dispatch(bare, c); });
    auto hooks = bare.invoke("list_hooks");
    ASSERT_FALSE(hooks.ok());
    EXPECT_EQ(hooks.error(), "Nicht verfügbar: `pallwick::hooks::HookManager` wurde beim Start nicht eingerichtet");
}

// One variable is set to an empty value and the other is removed, which shows that each is judged
// on its own and that an empty value counts as a choice to be kept.
TEST(Environment, DefaultsOnlyWhereAbsent) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "", 1);
    unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    startup::prepare_environment();
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "");
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
}

// Runs one complete life of the program, from an empty folder to a clean exit, with the real setup
// and exit handlers.
TEST(Setup, FirstStartCreatesStoreTrayAndLockAndCleansUpAtExit) {
    TempDir dir;
    // None of these folders exists yet, so the database can appear there only if the start creates
    // the whole chain.
    auto data = dir / "share/nested/de.pallwick.app";
    auto lock = dir / "pallwick.lock";
    // The start-up tasks keep a handle on the shell, as in the program,
    // where it is never torn down; so this one outlives the test.
    auto& app = *new shell::HeadlessApp(data);
    startup::register_states(app);
    // The setup is handed over here and runs inside app.run(); the states are registered before
    // that.
    app.set_setup([&](shell::App& a) { return startup::setup_app(a, lock); });
    std::optional<std::string> lock_during_run;
    app.set_run_event_handler([&](shell::App& a, shell::RunEvent e) {
        // Read before the event is passed on, so the content is seen before our own exit handling
        // can remove the file.
        if (e == shell::RunEvent::ExitRequested) lock_during_run = slurp(lock);
        startup::on_run_event(a, e, lock);
    });
    int code = 0;
    auto o = capture([&] { code = app.run(); });
    EXPECT_EQ(code, 0);

    // Lines of the main thread in their fixed order; the two start-up tasks
    // print from worker threads and may fall anywhere after their start.
    const std::vector<std::string> ordered = {
        "🤖 Pallwick gestartet",
        "📦 Datenbank: " + (data / "pallwick.db").string(),
        "🛡️ 0 permanente Permissions geladen",
        "🔲 Tray-Icon eingerichtet",
        "🔒 Lock-Datei erstellt: " + lock.string() + " (PID " + std::to_string(getpid()) + ")",
        "🎤 WebKit Permission-Handler registriert",
        "🔓 Lock-Datei entfernt: " + lock.string(),
        "🔒 Lock-Datei aufgeräumt, App beendet.",
    };
    std::size_t at = 0;
    for (const auto& line : ordered) {
        // Each search starts where the last found line ended. Other lines may lie between two
        // expected ones, but two expected lines in the wrong order are not found.
        auto pos = o.out.find(line + "\n", at);
        // Has to be an ASSERT: going on with npos would give a meaningless start for the next
        // search.
        ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << line << "\n" << o.out;
        at = pos + line.size();
    }
    EXPECT_EQ(lock_during_run, std::to_string(getpid()));
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(fs::exists(data / "pallwick.db"));
    EXPECT_TRUE(app.try_state<db::Database>());
    EXPECT_TRUE(app.tray().has_value());
    // Asked through the app and for another window, which shows that setup installed the handler
    // and that it is not tied to "main".
    EXPECT_EQ(app.request_permission({"chat-detached", "pallwick://localhost/chat-window",
                                      shell::PermissionKind::UserMediaAudio}),
              true);
}

// Start failures that must end the process with code 1 and a message on standard error. Each block
// spoils one thing and leaves the steps before it intact.
TEST(SetupDeathTest, FatalStartFailures) {
    // In this style the child runs the test body again up to its own block, so the lines before a
    // block must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    auto lock = dir / "pallwick.lock";
    auto run_setup = [&](shell::HeadlessApp& app) {
        startup::register_states(app);
        (void)startup::setup_app(app, lock);
    };
    EXPECT_EXIT(
        {
            shell::HeadlessApp app(dir / "data");
            app.fail_data_dir("kein Ordner");
            run_setup(app);
        },
        ::testing::ExitedWithCode(1), "Konnte App-Datenverzeichnis nicht ermitteln: kein Ordner");

    // A plain file takes the place of the data folder, so the database inside it cannot be opened.
    std::ofstream(dir / "blocked") << "a file where the folder should be";
    EXPECT_EXIT(
        {
            shell::HeadlessApp app(dir / "blocked");
            run_setup(app);
        },
        ::testing::ExitedWithCode(1), "Datenbank konnte nicht geöffnet werden: unable to open database file");

    // The icon is needed for the tray, which is set up after the database is opened; the data
    // folder is therefore a usable one here.
    EXPECT_EXIT(
        {
            shell::HeadlessApp app(dir / "data");
            app.set_default_window_icon(std::nullopt);
            run_setup(app);
        },
        ::testing::ExitedWithCode(1), "Kein App-Icon konfiguriert");
    EXPECT_FALSE(fs::exists(lock));
}

// Compares the command table with the list of names the pages use, and checks on which kind of
// thread each command runs. A new command has to be entered in this list as well.
TEST(CommandTable, EveryRegisteredNameIsAPageCommand) {
    static const std::set<std::string> page_commands = {
        "get_setting", "set_setting", "get_all_settings", "init_database", "get_db_stats", "create_session",
        "update_session", "list_sessions", "get_session", "delete_session", "resume_session", "get_active_session",
        "set_claude_session_id", "update_session_stats", "save_message", "load_messages", "clear_messages",
        "compact_session", "save_monitor_event", "load_monitor_events", "load_monitor_events_by_type",
        "clear_all_monitor_events", "get_monitor_stats", "track_error", "set_error_kb_pattern", "get_error_stats",
        "get_slash_commands", "load_memory", "get_sticky_memory_entries", "save_pattern", "detect_issue",
        "search_knowledge", "get_knowledge", "save_knowledge", "get_knowledge_categories", "get_recent_knowledge",
        "test_knowledge_connection", "get_tool_hints", "format_tool_hints", "extract_message_keywords",
        "get_session_hints", "auto_save_error_pattern", "invalidate_kb_cache", "reset_kb_session",
        "get_kb_session_status", "send_message", "stop_all_agents", "get_agent_status", "set_model",
        "get_available_models", "get_current_model", "set_agent_mode", "get_agent_mode", "init_sticky_context",
        "get_sticky_context", "set_sticky_context", "remove_sticky_context", "get_project_context",
        "extract_context_before_compacting", "log_context_failure", "get_full_context", "list_sticky_context",
        "list_hooks", "set_hook_enabled", "get_hook_executions", "fire_hook", "get_audit_log", "add_audit_entry",
        "get_audit_stats", "check_action", "add_permission", "remove_permission", "get_permissions",
        "get_blocked_patterns", "transcribe_audio", "text_to_speech", "check_voice_availability", "get_tts_voices",
        "ide_connect", "ide_disconnect", "ide_status", "ide_call", "dbus_call", "dbus_list_services", "xvfb_start",
        "xvfb_stop", "xvfb_status", "xvfb_screenshot", "playwright_info", "presentation_open", "presentation_close",
        "presentation_send_slide", "presentation_clear", "chat_window_open", "chat_window_close",
        "check_for_update", "download_update", "apply_update", "apply_bundle_update", "get_current_version",
        // The chat reads a long session in pages and counts what it has not read.
        "estimate_older_messages",
        // Session rows and the chat header show each session's stored count.
        "count_chat_messages",
        // An edit or a regeneration cuts the stored chat where the page cut
        // it; the compacting offer counts the stored messages.
        "truncate_messages", "count_messages",
    };
    // A set swallows duplicates, so a name entered twice would leave the count short. The number
    // must be raised with each new name.
    ASSERT_EQ(page_commands.size(), 104u);
    // The commands that wait on the knowledge server or the update registry
    // run apart from the command threads.
    const std::set<std::string> outside = {
        "search_knowledge", "get_knowledge", "get_recent_knowledge", "get_knowledge_categories", "save_knowledge",
        "test_knowledge_connection", "get_tool_hints", "format_tool_hints", "auto_save_error_pattern",
        "get_session_hints", "check_for_update", "download_update", "apply_bundle_update",
    };
    CommandTable table;
    startup::register_all_commands(table);
    for (const auto& name : table.names()) {
        EXPECT_TRUE(page_commands.count(name)) << name << " is not a page command";
        // These two are answered directly on the main thread, so they must not wait for anything.
        bool sync = name == "get_current_version" || name == "get_slash_commands";
        // An IDE call waits for its reply without any thread.
        const auto mode = sync                  ? CommandTable::Mode::MainThread
                          : name == "ide_call"  ? CommandTable::Mode::Deferred
                          : outside.count(name) ? CommandTable::Mode::Outside
                                                : CommandTable::Mode::Task;
        // For example "get_knowledge" must be Outside, "ide_call" Deferred, and a name in neither
        // group, such as "send_message", an ordinary Task.
        EXPECT_EQ(table.find(name)->mode, mode) << name;
    }
    // The loop visits registered names alone, so it would not notice if one of these two were
    // missing.
    EXPECT_TRUE(table.find("get_current_version"));
    EXPECT_TRUE(table.find("get_slash_commands"));
}

TEST(CommandTable, SynchronousCommandsAnswerWhateverArgumentsCome) {
    shell::HeadlessApp app;
    CommandTable table;
    startup::register_all_commands(table);
    app.set_command_handler([&](shell::Invocation& c) { return table.dispatch(app, c); });
    // First no arguments, then an unknown one and one of an odd type; neither may turn the answer
    // into an error.
    for (const Json& args : {Json::object(), Json{{"x", 1}, {"limit", "nope"}}}) {
        auto v = app.invoke("get_current_version", args);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(*v, PALLWICK_BUILD_TAG);
        auto s = app.invoke("get_slash_commands", args);
        ASSERT_TRUE(s.ok());
        // A lower bound, so that adding slash commands does not break the test.
        EXPECT_TRUE(s->is_array() && s->size() >= 7);
    }
    // The tag has the form YYYYMMDD-HHMM: 8 digits, a hyphen and 4 digits make 13.
    EXPECT_EQ(std::string(PALLWICK_BUILD_TAG).size(), 13u);
    // Names must match exactly. A capital letter, a trailing blank, a shortened form and a long
    // unknown name are refused, and the error repeats the name just as it came.
    for (const std::string& name : std::vector<std::string>{"Get_current_version", "get_current_version ", "getcurv",
                                                           std::string(34, 'a')})
        EXPECT_EQ(app.invoke(name).error(), "Command " + name + " not found");
}
