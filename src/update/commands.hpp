#pragma once
#include "lib/commands.hpp"

namespace pallwick::update {

void register_update_commands(CommandTable& table);

}  // namespace pallwick::update
