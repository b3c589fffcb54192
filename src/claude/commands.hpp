#pragma once
// The agent commands: models, agent modes, agent status and stop.
#include "lib/commands.hpp"

namespace pallwick::claude {

void register_claude_commands(CommandTable& table);

}  // namespace pallwick::claude
