#include "permission.hpp"

#include <algorithm>
#include <cctype>

namespace pallwick::guard {

const char* to_string(PermissionType t) { return t == PermissionType::Permanent ? "Permanent" : "Session"; }

const char* to_string(PermissionAction a) { return a == PermissionAction::Deny ? "Deny" : "Allow"; }

PermissionAction stored_action(std::string_view text) {
    static constexpr std::string_view deny = "deny";
    bool is_deny = text.size() == deny.size() &&
                   std::equal(text.begin(), text.end(), deny.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == b;
                   });
    return is_deny ? PermissionAction::Deny : PermissionAction::Allow;
}

Json to_json(const Permission& p) {
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["id"] = p.id;
    j["pattern"] = p.pattern;
    j["tool"] = opt(p.tool);
    j["path_pattern"] = opt(p.path_pattern);
    j["permission_type"] = to_string(p.permission_type);
    j["action"] = to_string(p.action);
    j["created_at"] = p.created_at;
    j["use_count"] = p.use_count;
    j["last_used"] = opt(p.last_used);
    return j;
}

}  // namespace pallwick::guard
