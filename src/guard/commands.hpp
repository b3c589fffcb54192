#pragma once
// The page's guard-rail commands: the action check and listing, adding and
// removing rules.
#include "lib/commands.hpp"

namespace pallwick::guard {

void register_guard_commands(CommandTable& table);

}  // namespace pallwick::guard
