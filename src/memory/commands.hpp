#pragma once
#include "lib/commands.hpp"

namespace pallwick::memory {

// load_memory, get_sticky_memory_entries, save_pattern and detect_issue.
void register_memory_commands(CommandTable& table);

}  // namespace pallwick::memory
