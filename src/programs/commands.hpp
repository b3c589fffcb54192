#pragma once
#include "lib/commands.hpp"

namespace pallwick::programs {

// xvfb_start, xvfb_stop, xvfb_status, xvfb_screenshot, dbus_list_services,
// dbus_call and playwright_info.
void register_programs_commands(CommandTable& table);

}  // namespace pallwick::programs
