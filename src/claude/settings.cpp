/*
 * Reads and writes single settings by key, each under the store's lock; callers are not told why a
 * read gave nothing.
 */
#include "claude/settings.hpp"

#include "db/database.hpp"

namespace pallwick::claude::settings {

std::optional<std::string> read(const Host& app, std::string_view key) {
    auto db = db::try_database_state(app);
    if (!db) return std::nullopt;
    // Held until return, so it also covers the query below.
    auto lock = db->lock();
    auto value = db->get_setting(key);
    if (!value.ok()) return std::nullopt;
    return std::move(value).value();
}

void store(const Host& app, std::string_view key, std::string_view value) {
    auto db = db::try_database_state(app);
    if (!db) return;
    auto lock = db->lock();
    (void)db->set_setting(key, value);
}

}  // namespace pallwick::claude::settings
