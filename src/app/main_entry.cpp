#include "app/startup.hpp"
#include "db/sqlite.hpp"
#include "lib/env.hpp"
#include "lib/log.hpp"
#include "shell/gtk_app.hpp"

// Only the test program (pallwick_test_program) is built with
// PALLWICK_TEST_COMMANDS; the program links nothing of what it guards.
#ifdef PALLWICK_TEST_COMMANDS
#include "app/test_program.hpp"
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace pallwick::startup {

int main_entry() {
    prepare_environment();
    // A write to a pipe whose reader has gone must fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Before anything else can touch SQLite; a failure surfaces at the open.
    (void)db::init_sqlite();
    // No connection is opened here: each knowledge-base operation builds
    // its own pool. The line comes before the shell, which may still fail.
    log::out("🗄️ MySQL Pool erstellt ({}:{})", env::get_or("CLAUDE_MYSQL_HOST", "127.0.0.1"), 3306);

    auto built = shell::make_gtk_app(shell::embedded_config());
    if (!built.ok()) fatal("Fehler beim Erstellen der App: " + built.error());
    // Tasks may still hold the shell when the loop ends; the process ends
    // right after, so the shell and the table are never torn down.
    shell::App& app = *std::move(built).value().release();

    register_states(app);

    auto* table = new CommandTable();
    // What each program registers is all in these two functions, which the
    // tests call to list the names.
#ifdef PALLWICK_TEST_COMMANDS
    apply_test_program_switches();
    register_test_program_commands(*table);
#else
    register_all_commands(*table);
#endif
    app.set_command_handler([&app, table](shell::Invocation& call) { return table->dispatch(app, call); });
    app.set_setup([](shell::App& a) { return setup_app(a); });
    app.set_run_event_handler([](shell::App& a, shell::RunEvent e) { on_run_event(a, e); });

    int code = app.run();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace pallwick::startup
