#include "db/database.hpp"
#include "guard/state.hpp"
#include "lib/log.hpp"

#include <algorithm>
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

// An optional column that cannot be read counts as absent.
template <class T>
T or_default(Result<T> r) {
    return r.ok() ? std::move(r).value() : T{};
}

// A narrowing column (tool, path pattern) that cannot be read: absent
// widens a rule to every tool or path. That is safe for a Deny rule, which
// then denies more, but would let an Allow rule allow more, so an Allow
// rule is dropped instead.
Result<std::optional<std::string>> narrowing(Result<std::optional<std::string>> r, PermissionAction action) {
    if (r.ok() || action == PermissionAction::Deny) return or_default(std::move(r));
    return std::move(r).take_error();
}

// Only the identity, the pattern and the action make a rule; losing a row
// for a damaged counter could drop a Deny rule and weaken the guard, so
// such columns fall back to their empty values instead.
Result<Permission> read_row(const db::Statement& row) {
    Permission p;
    p.permission_type = PermissionType::Permanent;
    std::string action;
    PW_TRY(take(row.text(0), p.id));
    PW_TRY(take(row.text(1), p.pattern));
    PW_TRY(take(row.text(4), action));
    p.action = stored_action(action);
    PW_TRY(take(narrowing(row.optional_text(2), p.action), p.tool));
    PW_TRY(take(narrowing(row.optional_text(3), p.action), p.path_pattern));
    p.created_at = or_default(row.text(5));
    auto uses = or_default(row.optional_int64(6)).value_or(0);
    p.use_count = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(uses, 0, std::numeric_limits<std::uint32_t>::max()));
    p.last_used = or_default(row.optional_text(7));
    return p;
}

}  // namespace

void load_permanent_permissions(db::Database& db, GuardRails& rails) {
    std::vector<Permission> rules;
    {
        auto db_lock = db.lock();
        auto st = db.conn().prepare(
            "SELECT id, pattern, tool, path_pattern, action, created_at, use_count, last_used FROM permissions");
        if (!st.ok()) return;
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
    }
    // The store is released before the rails are taken: every other path
    // takes the rails first, so holding both here would invert that order.
    std::lock_guard rails_lock(rails.mutex);
    const auto loaded = rules.size();
    for (auto& p : rules) rails.add_rule(std::move(p));
    log::out("🛡️ {} permanente Permissions geladen", loaded);
}

}  // namespace pallwick::guard
