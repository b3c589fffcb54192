/*
 * Runs HeadlessApp through what a program asks of its shell, with no display needed. Objects are
 * stored by type with manage and fetched with state or try_state, windows are opened and closed by
 * label, and emitted events are kept in a list that events returns. The order of the callbacks
 * during run is checked through one shared log.
 */
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace pallwick;
using namespace pallwick::shell;

namespace {
struct Counter {
    int value = 0;
};
// Never registered, so that a look-up of it has to fail.
struct Other {};
}  // namespace

TEST(StateRegistry, OneObjectPerType) {
    HeadlessApp app;
    EXPECT_EQ(app.try_state<Counter>(), nullptr);
    auto counter = std::make_shared<Counter>();
    app.manage(counter);
    EXPECT_EQ(app.try_state<Counter>(), counter);
    EXPECT_EQ(app.state<Counter>(), counter);
    app.state<Counter>()->value = 7;
    EXPECT_EQ(counter->value, 7);
    EXPECT_EQ(app.try_state<Other>(), nullptr);

    // Looked up from many threads at once, it is always the same object.
    std::vector<std::thread> threads;
    // Atomic, as eight threads count in it: 8 x 1000 look-ups make the 8000 below. Registration is
    // over before they start, so only reading happens at the same time.
    std::atomic<int> same{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 1000; ++j)
                if (app.state<Counter>() == counter) ++same;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(same.load(), 8000);
}

TEST(StateRegistryDeathTest, RegisteringTwiceEndsTheProgram) {
    // The block runs in a child process, which is the one that dies. The pattern leaves room for a
    // namespace before Counter.
    EXPECT_DEATH(
        {
            HeadlessApp app;
            app.manage(std::make_shared<Counter>());
            app.manage(std::make_shared<Counter>());
        },
        "state `.*Counter` is already registered");
}

// A state that is not there fails the lookup with a German text for the
// caller to answer with; the process goes on.
TEST(StateRegistry, AMissingStateThrowsItsGermanText) {
    HeadlessApp app;
    try {
        (void)app.state<Other>();
        // Reached only if state returned without throwing.
        ADD_FAILURE() << "no exception";
    } catch (const StateMissing& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Nicht verfügbar: `")) << e.what();
        EXPECT_TRUE(std::string(e.what()).ends_with("Other` wurde beim Start nicht eingerichtet")) << e.what();
    }
}

TEST(HeadlessShell, WindowsEventsAndExit) {
    HeadlessApp app;
    std::vector<std::string> log;
    app.set_run_event_handler([&](App&, RunEvent e) {
        log.push_back(e == RunEvent::Ready ? "ready" : e == RunEvent::ExitRequested ? "exit-requested" : "exit");
    });
    app.set_setup([&](App& a) -> Result<void> {
        log.push_back("setup");
        // The main window is already there when setup runs, without being created by it.
        EXPECT_TRUE(a.window_exists("main"));
        PW_TRY(a.create_window(WindowSpec{"chat-detached", "/chat-window", "Claude — Chat", 800, 900,
                                          std::pair{500, 400}, true}));
        // A label that is in use is refused, whatever the rest of the specification says.
        auto again = a.create_window(WindowSpec{"chat-detached", "/chat-window", "x", 1, 1, std::nullopt, true});
        EXPECT_FALSE(again.ok());
        a.on_window_event("chat-detached", [&](const WindowEvent& e) {
            log.push_back(e.label + (e.kind == WindowEventKind::CloseRequested ? " close-requested" : " destroyed"));
        });
        // The window is gone as soon as this returns, so closing it again is an error.
        PW_TRY(a.close_window("chat-detached"));
        EXPECT_FALSE(a.window_exists("chat-detached"));
        EXPECT_FALSE(a.close_window("chat-detached").ok());
        return ok();
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"ready", "setup", "chat-detached close-requested",
                                             "chat-detached destroyed", "exit-requested", "exit"}));

    // Closing the last window ends the program with 0.
    EXPECT_FALSE(app.exit_code().has_value());
    // run has returned, but main is still open and no exit code is set. As chat-detached was
    // closed during setup, main is the last window.
    app.user_close("main");
    EXPECT_EQ(app.exit_code(), 0);
}

TEST(HeadlessShell, EventsKeepOrderAndDropBadNames) {
    HeadlessApp app;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(app.emit("tick", Json(i)).ok());
    });
    // Joined before anything else is emitted, so the worker's events take places 0 to 99 and the
    // next valid one place 100.
    worker.join();
    // A bad name still answers ok but is not recorded: of 103 calls, 101 events remain.
    ASSERT_TRUE(app.emit("with space", Json(1)).ok());
    ASSERT_TRUE(app.emit("", std::nullopt).ok());
    ASSERT_TRUE(app.emit("a/b:c_d-E9", std::nullopt).ok());
    auto events = app.events();
    ASSERT_EQ(events.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(events[i].payload, Json(i));
    EXPECT_EQ(events[100].name, "a/b:c_d-E9");
    EXPECT_FALSE(events[100].payload.has_value());
}
