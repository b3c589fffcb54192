#pragma once
#include "lib/commands.hpp"

namespace pallwick::hooks {

// fire_hook, get_hook_executions, set_hook_enabled and list_hooks.
void register_hooks_commands(CommandTable& table);

}  // namespace pallwick::hooks
