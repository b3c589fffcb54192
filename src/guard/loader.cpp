#include "db/database.hpp"
#include "guard/state.hpp"
#include "lib/log.hpp"

#include <limits>

namespace pallwick::guard {

void GuardRails::add_rule(Permission p) {
    if (p.permission_type == PermissionType::Permanent)
        permanent_permissions.push_back(std::move(p));
    else
        session_permissions.push_back(std::move(p));
}

namespace {

template <class T>
Result<void> take(Result<T> r, T& slot) {
    if (!r.ok()) return std::move(r).take_error();
    slot = std::move(r).value();
    return ok();
}

Result<Permission> read_row(const db::Statement& row) {
    Permission p;
    p.permission_type = PermissionType::Permanent;
    std::string action;
    std::int64_t uses = 0;
    PW_TRY(take(row.text(0), p.id));
    PW_TRY(take(row.text(1), p.pattern));
    PW_TRY(take(row.optional_text(2), p.tool));
    PW_TRY(take(row.optional_text(3), p.path_pattern));
    PW_TRY(take(row.text(4), action));
    PW_TRY(take(row.text(5), p.created_at));
    PW_TRY(take(row.int64(6), uses));
    PW_TRY(take(row.optional_text(7), p.last_used));
    if (uses < 0 || uses > std::numeric_limits<std::uint32_t>::max())
        return err("Integer " + std::to_string(uses) + " is out of range at index 6");
    p.action = stored_action(action);
    p.use_count = static_cast<std::uint32_t>(uses);
    return p;
}

}  // namespace

void load_permanent_permissions(db::Database& db, GuardRails& rails) {
    auto db_lock = db.lock();
    std::lock_guard rails_lock(rails.mutex);
    auto st = db.conn().prepare(
        "SELECT id, pattern, tool, path_pattern, action, created_at, use_count, last_used FROM permissions");
    if (!st.ok()) return;
    std::vector<Permission> rules;
    auto walked = st->each([&](const db::Statement& row) -> Result<void> {
        auto p = read_row(row);
        if (p.ok())
            rules.push_back(std::move(p).value());
        else
            log::out("⚠️ Permission-Eintrag übersprungen: {}", p.error());
        return ok();
    });
    // A failing table (not a failing row) loads nothing.
    if (!walked.ok()) return;
    for (auto& p : rules) rails.add_rule(std::move(p));
    log::out("🛡️ {} permanente Permissions geladen", rails.rule_count());
}

}  // namespace pallwick::guard
