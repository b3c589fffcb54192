#pragma once
#include "lib/commands.hpp"

namespace pallwick::ide {

// ide_connect, ide_disconnect, ide_status and ide_call.
void register_ide_commands(CommandTable& table);

}  // namespace pallwick::ide
