#pragma once
// The guard rails' shared state: the rule lists and the built-in blocked
// command fragments, all behind one mutex. A path that also needs the
// database takes this mutex first and the Database mutex inside it, never the
// other way round.
#include "guard/permission.hpp"
#include "lib/host.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::db {
class Database;
}

namespace pallwick::guard {

// Always refused, compared without regard to case; never stored.
inline constexpr std::array<std::string_view, 13> kBlockedPatterns = {
    "rm -rf /",
    "rm -rf /*",
    "rm -rf ~",
    "git push --force origin main",
    "git push --force origin master",
    "git push -f origin main",
    "DROP DATABASE",
    "DROP TABLE",
    "TRUNCATE TABLE",
    "> /dev/sda",
    "mkfs.",
    "dd if=/dev/zero",
    ":(){:|:&};:",
};

struct GuardRails {
    std::mutex mutex;
    std::vector<Permission> permanent_permissions;
    std::vector<Permission> session_permissions;
    std::vector<std::string> blocked_patterns{kBlockedPatterns.begin(), kBlockedPatterns.end()};

    // Appends by type, without a duplicate test and without storing; the
    // caller holds the mutex.
    void add_rule(Permission p);
    std::size_t rule_count() const { return permanent_permissions.size() + session_permissions.size(); }
};

inline std::shared_ptr<GuardRails> guard_rails_state(const Host& app) { return app.state<GuardRails>(); }

// Reads the table `permissions` into the permanent rules and prints their
// count. A row is skipped with a warning only when its id, pattern or action
// cannot be read; other damaged columns take their empty value and a use
// count outside 0..2^32-1 is clamped. A table that cannot be read at all
// loads nothing, silently. Reads under the Database lock, releases it, then
// fills the rails under their own lock.
void load_permanent_permissions(db::Database& db, GuardRails& rails);

}  // namespace pallwick::guard
