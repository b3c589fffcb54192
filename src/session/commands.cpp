/*
 * Fills the caller's command table by handing it in turn to each group's own registration
 * function.
 */
#include "session/commands.hpp"

#include "session/store.hpp"

namespace pallwick::session {

void register_session_commands(CommandTable& table) {
    register_settings_commands(table);
    register_sessions_commands(table);
    register_messages_commands(table);
    register_monitor_commands(table);
    register_error_tracker_commands(table);
}

}  // namespace pallwick::session
