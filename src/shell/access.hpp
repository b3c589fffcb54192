#pragma once
// The access rules of the windows: which window may call which of the
// shell's own commands. The program's own commands are not subject to them.
#include "gtk_app.hpp"

#include <pallwick/result.hpp>

#include <string_view>
#include <vector>

namespace pallwick::shell {

// Labels are matched exactly; a refusal reads "Command {} not allowed by ACL".
Result<void> check_access(const std::vector<AccessRule>& rules, std::string_view window,
                          std::string_view command);

}  // namespace pallwick::shell
