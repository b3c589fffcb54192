#pragma once
// The audit log's commands: add an entry, read the newest, count them.
#include "lib/commands.hpp"

namespace pallwick::audit {

void register_audit_commands(CommandTable& table);

}  // namespace pallwick::audit
