#pragma once
// One guard-rail rule. Session rules live in memory only; permanent ones are
// also rows of the table `permissions` and come back at every start.
#include <pallwick/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace pallwick::guard {

enum class PermissionType { Session, Permanent };
enum class PermissionAction { Allow, Deny };

struct Permission {
    std::string id;
    std::string pattern;
    std::optional<std::string> tool;
    std::optional<std::string> path_pattern;
    PermissionType permission_type = PermissionType::Session;
    PermissionAction action = PermissionAction::Allow;
    std::string created_at;
    std::uint32_t use_count = 0;
    std::optional<std::string> last_used;
};

// JSON names: "Session"/"Permanent", "Allow"/"Deny".
const char* to_string(PermissionType t);
const char* to_string(PermissionAction a);

// The stored action: "deny" in any letter case is Deny, every other text
// Allow. Reading it case-blind keeps a hand-edited "DENY" from turning into
// an Allow rule.
PermissionAction stored_action(std::string_view text);

// Keys in field order, absent optionals as null.
Json to_json(const Permission& p);

}  // namespace pallwick::guard
