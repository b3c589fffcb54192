/*
 * Grants a window a command only when a single rule lists both; grants from different rules are
 * not combined, and an empty rule list refuses everything.
 */
#include "access.hpp"

#include <algorithm>

namespace pallwick::shell {

Result<void> check_access(const std::vector<AccessRule>& rules, std::string_view window,
                          std::string_view command) {
    for (const auto& rule : rules) {
        bool names_window = std::find(rule.windows.begin(), rule.windows.end(), window) != rule.windows.end();
        if (names_window && std::find(rule.commands.begin(), rule.commands.end(), command) != rule.commands.end())
            return ok();
    }
    return err("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace pallwick::shell
