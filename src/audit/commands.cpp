/*
 * Offers three commands on the audit table: add an entry, list the newest ones and count them. An
 * added entry has its texts checked against the known categories and actions before the store is
 * opened, then gets a fresh id and a local time stamp. Old and new values are kept as JSON text
 * and parsed again when listed. Database errors return to the caller as the command's error,
 * without a partial answer.
 */
#include "audit/commands.hpp"

#include "audit/audit.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/time.hpp"
#include "lib/uuid.hpp"
#include "session/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace pallwick::audit {

namespace {

using session::LockedStore;
namespace rows = db::rows;

// Applies when the caller gives no limit; a given one is passed on through limit_param instead.
constexpr std::uint64_t kDefaultLimit = 50;

std::optional<std::string> compact(const std::optional<Json>& v) {
    if (!v) return std::nullopt;
    // Writes one line without indentation and leaves non-ASCII characters unescaped. The replace
    // handler matters: by default dump throws on invalid UTF-8, while here the bad bytes become
    // replacement characters.
    return v->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A stored value that is no JSON reads as absent.
std::optional<Json> parsed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // The false turns exceptions off, so bad text gives a discarded value that is tested next. A
    // stored "null" is treated as absent too, so an old value of JSON null and no old value look
    // alike in the list.
    Json v = Json::parse(*text, nullptr, false);
    if (v.is_discarded() || v.is_null()) return std::nullopt;
    return v;
}

// Columns are read by position, so the numbers must follow the SELECT in get_audit_log. A column
// added in the middle there shifts every index after it.
Result<AuditEntry> read_entry(const db::Statement& row) {
    AuditEntry e;
    std::string category, action;
    std::optional<std::string> old_value, new_value;
    // SQLite has no boolean type, so the flag comes back as an integer and becomes a bool below: 0
    // is false, anything else true.
    std::int64_t automatic = 0;
    PW_TRY(rows::into(row.text(0), e.id));
    PW_TRY(rows::into(row.text(1), e.timestamp));
    PW_TRY(rows::into(row.text(2), category));
    PW_TRY(rows::into(row.text(3), action));
    PW_TRY(rows::into(row.text(4), e.item_id));
    PW_TRY(rows::into(row.text(5), e.item_name));
    PW_TRY(rows::into(row.optional_text(6), old_value));
    PW_TRY(rows::into(row.optional_text(7), new_value));
    PW_TRY(rows::into(row.optional_text(8), e.reason));
    PW_TRY(rows::into(row.int64(9), automatic));
    PW_TRY(rows::into(row.optional_text(10), e.session_id));
    // The lenient lookups keep one unknown text from failing the whole list; such a row appears as
    // Setting or Update.
    e.category = category_from_stored(category);
    e.action = action_from_stored(action);
    e.old_value = parsed(old_value);
    e.new_value = parsed(new_value);
    e.auto_corrected = automatic != 0;
    return e;
}

CmdResult add_audit_entry(Ctx& ctx, std::string category, std::string action, std::string item_id,
                          std::string item_name, std::optional<Json> old_value, std::optional<Json> new_value,
                          std::optional<std::string> reason, bool auto_corrected) {
    // Both texts are checked before the store is taken, so a refused call touches no database. The
    // lookup is exact: "guard_rail" passes, "guardrail" and "Guard_Rail" do not.
    auto cat = category_from_argument(category);
    if (!cat) return err("Unbekannte Kategorie: " + text::quote_preview(category));
    auto act = action_from_argument(action);
    if (!act) return err("Unbekannte Aktion: " + text::quote_preview(action));

    LockedStore store(ctx);
    PW_TRY(rows::execute(store.conn(),
                         "INSERT INTO audit_log (id, timestamp, category, action, item_id, item_name, old_value, "
                         "new_value, reason, auto_corrected, session_id) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                         new_uuid(), timefmt::now_local(), stored_text(*cat), argument_text(*act), item_id, item_name,
                         compact(old_value), compact(new_value), reason, auto_corrected, std::nullopt));
    // Comes after the insert, which returns early on failure, so the log names just the entries
    // that were stored. The session column is written as NULL for entries made here.
    log::out("📋 Audit: {} {} - {}", log_name(*act), log_name(*cat), item_name);
    return Json(nullptr);
}

// The store is a temporary that lives until the end of the whole return expression, so its
// connection stays valid while the rows are read.
CmdResult get_audit_log(Ctx& ctx, std::optional<std::uint64_t> limit) {
    return json_list(rows::query<AuditEntry>(
        LockedStore(ctx).conn(),
        "SELECT id, timestamp, category, action, item_id, item_name, old_value, new_value, reason, "
        "auto_corrected, session_id FROM audit_log ORDER BY timestamp DESC LIMIT ?1",
        read_entry, session::limit_param(limit.value_or(kDefaultLimit))));
}

CmdResult get_audit_stats(Ctx& ctx) {
    // One store serves all three counts. The first that fails ends the command, so the answer
    // holds either all three numbers or none.
    LockedStore store(ctx);
    auto total = rows::scalar(store.conn(), "SELECT COUNT(*) FROM audit_log");
    if (!total.ok()) return std::move(total).take_error();
    auto automatic = rows::scalar(store.conn(), "SELECT COUNT(*) FROM audit_log WHERE auto_corrected = 1");
    if (!automatic.ok()) return std::move(automatic).take_error();
    // A plain text prefix: the stamps carry their own offset, and the day
    // asked for is the local one.
    auto today = rows::scalar(store.conn(),
                              "SELECT COUNT(*) FROM audit_log WHERE substr(timestamp, 1, length(?1)) = ?1",
                              timefmt::local_date(timefmt::Clock::now()));
    if (!today.ok()) return std::move(today).take_error();
    Json out = Json::object();
    out["total"] = *total;
    out["auto_corrected"] = *automatic;
    out["today"] = *today;
    return out;
}

}  // namespace

void register_audit_commands(CommandTable& table) {
    // The names are matched by position to the parameters after the context: "itemId" fills
    // item_id, the third of them. Reordering one side alone would swap values without a compile
    // error wherever the types agree.
    table.add("add_audit_entry", add_audit_entry, "category", "action", "itemId", "itemName", "oldValue", "newValue",
              "reason", "autoCorrected");
    table.add("get_audit_log", get_audit_log, "limit");
    table.add("get_audit_stats", get_audit_stats);
}

}  // namespace pallwick::audit
