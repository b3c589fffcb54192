/*
 * Turns a rule and its two enums into the text the page reads, and reads an action back from its
 * stored text.
 */
#include "permission.hpp"
#include "lib/records.hpp"

#include <algorithm>
#include <cctype>

namespace pallwick::guard {

const char* to_string(PermissionType t) { return t == PermissionType::Permanent ? "Permanent" : "Session"; }

const char* to_string(PermissionAction a) { return a == PermissionAction::Deny ? "Deny" : "Allow"; }

PermissionAction stored_action(std::string_view text) {
    static constexpr std::string_view deny = "deny";
    // The size test must come first: without it "denying" would make std::equal read past the end
    // of `deny`, and an empty text would count as a match.
    bool is_deny = text.size() == deny.size() &&
                   std::equal(text.begin(), text.end(), deny.begin(), [](char a, char b) {
                       // std::tolower is undefined for negative values other than EOF, which a
                       // non-ASCII byte can be where char is signed.
                       return std::tolower(static_cast<unsigned char>(a)) == b;
                   });
    return is_deny ? PermissionAction::Deny : PermissionAction::Allow;
}

Json to_json(const Permission& p) {
    return records::write(records::field("id", p.id), records::field("pattern", p.pattern),
                          records::field("tool", p.tool), records::field("path_pattern", p.path_pattern),
                          records::value("permission_type", to_string(p.permission_type)),
                          records::value("action", to_string(p.action)), records::field("created_at", p.created_at),
                          records::field("use_count", p.use_count), records::field("last_used", p.last_used));
}

}  // namespace pallwick::guard
