/*
 * Moves memory entries and patterns between database rows, C++ structs and JSON. The load
 * functions run a SELECT and pass a row reader to db::rows::query, which builds the structs from
 * it; save_pattern writes a pattern back. Conversion to and from JSON goes through the records
 * helpers, and match_pattern works on patterns already loaded, without touching the database.
 */
#include "memory/memory.hpp"

#include "db/rows.hpp"
#include "lib/records.hpp"
#include "lib/text.hpp"

#include <array>
#include <utility>

namespace pallwick::memory {

namespace {

using db::rows::int_in_range;
using db::rows::into;

// This table serves both directions, name to category and back. A new enum value needs a row here,
// or it is written as "Pattern" and its own name is read as Pattern.
constexpr std::array<std::pair<MemoryCategory, std::string_view>, 6> kCategories{{
    {MemoryCategory::Critical, "Critical"},
    {MemoryCategory::Pattern, "Pattern"},
    {MemoryCategory::Preference, "Preference"},
    {MemoryCategory::GuardRail, "GuardRail"},
    {MemoryCategory::Hook, "Hook"},
    {MemoryCategory::Skill, "Skill"},
}};

// With exceptions off, a failed parse gives a discarded value instead of throwing. The text 42
// becomes a number, while the text use tabs stays a string.
Json stored_value(const std::string& text) {
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    return j.is_discarded() ? Json(text) : j;
}

// The column numbers follow the SELECT list in load_memory_entries; reordering one without the
// other would put values into the wrong fields.
Result<MemoryEntry> read_entry(const db::Statement& row) {
    MemoryEntry e;
    std::string category, value;
    std::int64_t sticky = 0, auto_load = 0;
    PW_TRY(into(row.text(0), e.id));
    PW_TRY(into(row.text(1), category));
    PW_TRY(into(row.text(2), e.key));
    PW_TRY(into(row.text(3), value));
    PW_TRY(into(row.int64(4), sticky));
    PW_TRY(into(row.int64(5), auto_load));
    PW_TRY(into(row.optional_text(6), e.last_used));
    PW_TRY(into(int_in_range<std::uint32_t>(row, 7), e.use_count));
    e.category = category_from_text(category);
    e.value = stored_value(value);
    // The flags are stored as integers, and any value other than 0 counts as true.
    e.sticky = sticky != 0;
    e.auto_load = auto_load != 0;
    return e;
}

// Bound in the same way to the column order of load_patterns, where the trigger comes from the
// column trigger_text.
Result<Pattern> read_pattern(const db::Statement& row) {
    Pattern p;
    std::int64_t auto_corrected = 0;
    PW_TRY(into(row.text(0), p.id));
    PW_TRY(into(row.text(1), p.name));
    PW_TRY(into(row.text(2), p.description));
    PW_TRY(into(row.text(3), p.trigger));
    PW_TRY(into(row.text(4), p.old_approach));
    PW_TRY(into(row.text(5), p.new_approach));
    PW_TRY(into(row.text(6), p.reason));
    PW_TRY(into(int_in_range<std::uint32_t>(row, 7), p.occurrence_count));
    PW_TRY(into(row.int64(8), auto_corrected));
    PW_TRY(into(row.text(9), p.created_at));
    PW_TRY(into(row.text(10), p.updated_at));
    p.auto_corrected = auto_corrected != 0;
    return p;
}

}  // namespace

MemoryCategory category_from_text(std::string_view text) {
    for (const auto& [c, name] : kCategories)
        if (name == text) return c;
    return MemoryCategory::Pattern;
}

std::string_view category_name(MemoryCategory c) {
    for (const auto& [known, name] : kCategories)
        if (known == c) return name;
    return "Pattern";
}

// The category goes out by its name, not as the number behind the enum.
Json MemoryEntry::to_json() const {
    return records::write(records::field("id", id), records::value("category", std::string(category_name(category))),
                          records::field("key", key), records::field("value", value), records::field("sticky", sticky),
                          records::field("auto_load", auto_load), records::field("last_used", last_used),
                          records::field("use_count", use_count));
}

// Reading uses the same field list as to_json, so a field added to Pattern::fields takes part in
// both directions.
Result<Pattern> Pattern::from_json(const Json& j) {
    Pattern p;
    PW_TRY(records::read(j, "Pattern", fields(p)));
    return p;
}

Json Pattern::to_json() const { return records::write(fields(*this)); }

Result<std::vector<MemoryEntry>> load_memory_entries(db::Connection& conn) {
    return db::rows::query<MemoryEntry>(
        conn, "SELECT id, category, key, value, sticky, auto_load, last_used, use_count FROM memory", read_entry);
}

// There is no ORDER BY, so when several triggers fit a message, the store's row order decides
// which pattern match_pattern returns.
Result<std::vector<Pattern>> load_patterns(db::Connection& conn) {
    return db::rows::query<Pattern>(conn,
                                         "SELECT id, name, description, trigger_text, old_approach, new_approach, "
                                         "reason, occurrence_count, auto_corrected, created_at, updated_at FROM patterns",
                                         read_pattern);
}

// The values are bound in the order of the column list. REPLACE drops the old row and inserts a
// new one, so created_at and occurrence_count also come from the pattern passed in and nothing of
// the old row is kept.
Result<void> save_pattern(db::Connection& conn, const Pattern& p) {
    return db::rows::execute(
        conn,
        "INSERT OR REPLACE INTO patterns (id, name, description, trigger_text, old_approach, new_approach, reason, "
        "occurrence_count, auto_corrected, created_at, updated_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        p.id, p.name, p.description, p.trigger, p.old_approach, p.new_approach, p.reason, p.occurrence_count,
        p.auto_corrected, p.created_at, p.updated_at);
}

std::optional<Pattern> match_pattern(const std::vector<Pattern>& patterns, std::string_view error_message) {
    // The message is lower-cased once, ahead of the loop, and each trigger as it is tried:
    // "Timeout" is found in "connection TIMEOUT".
    const std::string message = text::unicode_lower(error_message);
    for (const auto& p : patterns)
        if (message.find(text::unicode_lower(p.trigger)) != std::string::npos) return p;
    return std::nullopt;
}

}  // namespace pallwick::memory
