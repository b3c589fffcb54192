// The program: the shell with its embedded page and, in test builds, the
// test-only commands. Takes no arguments.
#include "lib/commands.hpp"
#include "shell/gtk_app.hpp"

#ifdef PALLWICK_TEST_COMMANDS
#include "lib/test_commands.hpp"
#endif

#include <cstdio>
#include <cstdlib>

int main() {
    using namespace pallwick;
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

    auto built = shell::make_gtk_app(shell::embedded_config());
    if (!built.ok()) {
        std::fprintf(stderr, "Fehler beim Erstellen der App: %s\n", built.error().c_str());
        return 1;
    }
    // Tasks may still hold the shell when the loop ends; the process ends
    // right after, so neither the shell nor the table is torn down.
    shell::App& app = *std::move(built).value().release();
    auto* table = new CommandTable();
#ifdef PALLWICK_TEST_COMMANDS
    register_test_commands(*table);
#endif
    app.set_command_handler([&app, table](shell::Invocation& call) { return table->dispatch(app, call); });
    int code = app.run();
    std::fflush(nullptr);
    std::_Exit(code);
}
