/*
 * Handlers through which the page asks for a verdict on a tool call and lists, adds or removes
 * rules. They work on one shared GuardRails object, and each takes its mutex before touching the
 * lists. The two listings copy what they need under the mutex and build their JSON after releasing
 * it. Adding and removing change the lists in memory first and the `permissions` table second,
 * with the database lock nested inside the rails' mutex.
 */
#include "guard/commands.hpp"

#include "db/database.hpp"
#include "db/rows.hpp"
#include "guard/check.hpp"
#include "guard/state.hpp"
#include "lib/log.hpp"
#include "lib/time.hpp"
#include "lib/uuid.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pallwick::guard {

namespace {

CmdResult check_action_command(Ctx& ctx, std::string tool, std::string command, std::optional<std::string> path) {
    auto rails = guard_rails_state(ctx.app);
    // Held until the verdict is built, so no rule can come or go halfway through a decision.
    std::lock_guard lock(rails->mutex);
    return check_action(*rails, tool, command, path);
}

CmdResult get_permissions(Ctx& ctx) {
    std::vector<Permission> rules;
    {
        auto rails = guard_rails_state(ctx.app);
        std::lock_guard lock(rails->mutex);
        // Permanent rules are listed before session rules, each group in its list order.
        rules = rails->permanent_permissions;
        rules.insert(rules.end(), rails->session_permissions.begin(), rails->session_permissions.end());
    }
    Json out = Json::array();
    for (const auto& p : rules) out.push_back(to_json(p));
    return out;
}

CmdResult get_blocked_patterns(Ctx& ctx) {
    std::vector<std::string> patterns;
    {
        auto rails = guard_rails_state(ctx.app);
        std::lock_guard lock(rails->mutex);
        patterns = rails->blocked_patterns;
    }
    return Json(patterns);
}

// Takes the lower-case words only. The listing spells the same types "Session" and "Permanent",
// and those spellings give nullopt here.
std::optional<PermissionType> read_type(std::string_view text) {
    if (text == "session") return PermissionType::Session;
    if (text == "permanent") return PermissionType::Permanent;
    return std::nullopt;
}

// Stricter than stored_action, which reads every unknown text as Allow: here "Deny" with a capital
// gives nullopt and the call is refused, so a misspelt denial cannot become an Allow rule.
std::optional<PermissionAction> read_action(std::string_view text) {
    if (text == "allow") return PermissionAction::Allow;
    if (text == "deny") return PermissionAction::Deny;
    return std::nullopt;
}

CmdResult add_permission(Ctx& ctx, std::string pattern, std::optional<std::string> tool,
                         std::optional<std::string> path_pattern, std::string permission_type, std::string action) {
    auto rails = guard_rails_state(ctx.app);
    std::lock_guard lock(rails->mutex);
    // Both words are read before the rule is built, so a refused call leaves the lists and the
    // table as they were.
    auto type = read_type(permission_type);
    if (!type) return err("Ungültiger Permission-Typ");
    auto act = read_action(action);
    if (!act) return err("Ungültige Aktion");

    Permission rule{new_uuid(), std::move(pattern), std::move(tool), std::move(path_pattern), *type, *act,
                    timefmt::now_local(), 0, std::nullopt};
    const std::string id = rule.id;
    // Passed as a copy, because the insert below still reads the rule's fields.
    rails->add_rule(rule);

    if (*type == PermissionType::Permanent) {
        // Guard rails first, the store inside: the one order every path keeps.
        auto db = ctx.app.state<db::Database>();
        auto db_lock = db->lock();
        // No type is written: a row in this table is permanent by being there, and the loader sets
        // the type itself.
        PW_TRY(db::rows::execute(
            db->conn(),
            "INSERT OR REPLACE INTO permissions (id, pattern, tool, path_pattern, action, created_at, use_count, "
            "last_used) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            rule.id, rule.pattern, rule.tool, rule.path_pattern, *act == PermissionAction::Deny ? "deny" : "allow",
            rule.created_at, rule.use_count, rule.last_used));
    }
    log::out("✅ Permission hinzugefügt: {}", id);
    return Json(id);
}

CmdResult remove_permission(Ctx& ctx, std::string id) {
    auto rails = guard_rails_state(ctx.app);
    std::lock_guard lock(rails->mutex);
    auto same = [&](const Permission& p) { return p.id == id; };
    // The id does not tell which list holds the rule, so both are searched. An unknown id removes
    // nothing and still answers null.
    std::erase_if(rails->permanent_permissions, same);
    std::erase_if(rails->session_permissions, same);
    {
        // Runs for a session rule too; its id simply matches no row.
        auto db = ctx.app.state<db::Database>();
        auto db_lock = db->lock();
        // A failed delete is not reported: the rule is gone for this run.
        (void)db::rows::execute(db->conn(), "DELETE FROM permissions WHERE id = ?1", id);
        log::out("🗑️ Permission entfernt: {}", id);
    }
    return Json(nullptr);
}

}  // namespace

void register_guard_commands(CommandTable& table) {
    // The names stand in the order of the handler's parameters after ctx, so moving a parameter
    // means moving its name.
    table.add("check_action", check_action_command, "tool", "command", "path");
    table.add("get_permissions", get_permissions);
    table.add("get_blocked_patterns", get_blocked_patterns);
    table.add("add_permission", add_permission, "pattern", "tool", "pathPattern", "permissionType", "action");
    table.add("remove_permission", remove_permission, "id");
}

}  // namespace pallwick::guard
