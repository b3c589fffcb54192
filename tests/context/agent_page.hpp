#pragma once
// The program's states and full command table behind a display-free shell,
// with a real SQLite store and the test bridge (fake_bridge.js) run by the
// real node: the page's road from a command to the bridge and back.
#include "app/startup.hpp"
#include "claude/bridge.hpp"
#include "claude/state.hpp"
#include "db/database.hpp"
#include "lib/temp_dir.hpp"
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace pallwick::testing {

// The parts, usable beside another fixture base (see AgentPage below).
class AgentPageParts {
protected:
    void open_page() {
        std::signal(SIGPIPE, SIG_IGN);
        // The reader threads keep the shell for as long as the bridge's
        // output lasts, as in the program, so a test's shell is never freed.
        app = new shell::HeadlessApp(tmp.path());
        startup::register_states(*app);
        state = claude::claude_state(*app);
        state->script_search = [root = tmp.path()](const Host&) {
            return claude::bridge_candidates(root / "bin" / "pallwick", root / "nosrc" / "src");
        };
        startup::register_all_commands(table);
        app->set_command_handler([this](shell::Invocation& call) { return table.dispatch(*app, call); });
        auto opened = db::Database::open(tmp / "pallwick.db");
        ASSERT_TRUE(opened.ok()) << opened.error();
        db = *opened;
        app->manage(db);
    }

    void close_page() {
        if (!state) return;
        std::optional<pid_t> pid;
        {
            std::lock_guard lock(state->mutex);
            pid = state->bridge_process;
        }
        if (pid) {
            kill(*pid, SIGKILL);
            waitpid(*pid, nullptr, 0);
        }
    }

    // The test bridge with its scenario, found by the next start.
    void install_bridge(const Json& scenario) {
        std::filesystem::create_directories(tmp / "scripts");
        std::filesystem::copy_file(FAKE_BRIDGE_JS, tmp / "scripts/claude-bridge.js",
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(tmp / "scenario.json") << scenario.dump();
    }

    // Every request line the bridge received, as received.
    std::vector<std::string> requests() const {
        std::ifstream in(tmp / "requests.log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    bool bridge_running() {
        std::lock_guard lock(state->mutex);
        return state->bridge_stdin.has_value();
    }

    // Waits (generously) for the bridge side; what is asserted afterwards
    // never depends on how long it took.
    template <class P>
    static bool wait_until(P done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    bool wait_for_requests(std::size_t n) {
        return wait_until([&] { return requests().size() >= n; });
    }

    Json invoke_ok(const std::string& command, const Json& args = Json::object()) {
        auto r = app->invoke(command, args);
        EXPECT_TRUE(r.ok()) << command << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }

    // A statement on the store, outside the code under test.
    void store_sql(const std::string& statement) {
        auto lock = db->lock();
        auto r = db->conn().exec(statement);
        ASSERT_TRUE(r.ok()) << statement << ": " << r.error();
    }

    void set_sticky(const std::string& key, const std::string& value, int priority = 2) {
        invoke_ok("set_sticky_context", {{"key", key}, {"value", value}, {"priority", priority}});
    }

    TempDir tmp;
    shell::HeadlessApp* app = nullptr;
    std::shared_ptr<claude::ClaudeState> state;
    std::shared_ptr<db::Database> db;
    CommandTable table;
};

class AgentPage : public ::testing::Test, public AgentPageParts {
protected:
    void SetUp() override { open_page(); }
    void TearDown() override { close_page(); }
};

}  // namespace pallwick::testing
