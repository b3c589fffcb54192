#pragma once
#include "lib/commands.hpp"

namespace pallwick::session {

// Settings, statistics, sessions, messages, monitor events and the error
// tracker: the page's commands on the local store.
void register_session_commands(CommandTable& table);

}  // namespace pallwick::session
