#pragma once
// The audit log: entries in the table `audit_log`, each filed under a
// category and an action. Both enumerations have three spellings: the one of
// arguments and answers, the stored one and the one of the log line.
#include <pallwick/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pallwick::audit {

enum class AuditCategory { GuardRail, Pattern, Hook, Skill, Setting, MCP, Memory };
enum class AuditAction { Create, Update, Delete, Enable, Disable };

// Argument texts, exactly as written ("guard_rail", "create" ...).
std::optional<AuditCategory> category_from_argument(std::string_view text);
std::optional<AuditAction> action_from_argument(std::string_view text);

// Stored texts as read back: "guardrail" and "guard_rail" give GuardRail, an
// unknown category Setting, an unknown action Update.
AuditCategory category_from_stored(std::string_view text);
AuditAction action_from_stored(std::string_view text);

const char* argument_text(AuditCategory c);  // "guard_rail"
const char* stored_text(AuditCategory c);    // "guardrail"
const char* log_name(AuditCategory c);       // "GuardRail"
const char* argument_text(AuditAction a);    // "create", also the stored text
const char* log_name(AuditAction a);         // "Create"

struct AuditEntry {
    std::string id;
    std::string timestamp;
    AuditCategory category = AuditCategory::Setting;
    AuditAction action = AuditAction::Update;
    std::string item_id;
    std::string item_name;
    std::optional<Json> old_value;
    std::optional<Json> new_value;
    std::optional<std::string> reason;
    bool auto_corrected = false;
    std::optional<std::string> session_id;

    Json to_json() const;
};

}  // namespace pallwick::audit
