#pragma once
#include "lib/commands.hpp"

namespace pallwick::context {

// The sticky-context entries, the compacting archive with project and full
// context, context failures, and the two commands that hand the context to
// the agent (send_message, init_sticky_context).
void register_context_commands(CommandTable& table);

}  // namespace pallwick::context
