#include "app/test_program.hpp"

#include "app/startup.hpp"
#include "lib/test_commands.hpp"
#include "update/commands.hpp"

#include <cstdlib>

namespace pallwick::startup {

void register_test_program_commands(CommandTable& table) {
    register_all_commands(table);
    // Lets end-to-end tests leave through the regular exit path, as the
    // tray's "Beenden" does.
    table.add("test_exit", [](Ctx& ctx) -> CmdResult {
        ctx.app.exit(0);
        return Json(nullptr);
    });
    register_test_commands(table);
}

void apply_test_program_switches() {
    if (const char* ca = std::getenv("PALLWICK_TEST_CA_FILE"); ca && *ca) update::trust_only_ca_file(ca);
}

}  // namespace pallwick::startup
