#pragma once
// The memory system's two local stores: memory entries (facts, preferences
// and rules, some of them sticky; written by something outside the program,
// only read here) and learned patterns (an approach that replaced an older
// one, recognised again by its trigger text).
#include "db/sqlite.hpp"
#include "lib/records.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace pallwick::memory {

enum class MemoryCategory { Critical, Pattern, Preference, GuardRail, Hook, Skill };

// The stored text compared exactly; anything else reads as Pattern.
MemoryCategory category_from_text(std::string_view text);
std::string_view category_name(MemoryCategory c);

struct MemoryEntry {
    std::string id;
    MemoryCategory category = MemoryCategory::Pattern;
    std::string key;
    Json value;  // the stored text as JSON, or a JSON string holding it
    bool sticky = false;
    bool auto_load = false;
    std::optional<std::string> last_used;
    std::uint32_t use_count = 0;

    Json to_json() const;
};

struct Pattern {
    std::string id;
    std::string name;
    std::string description;
    std::string trigger;
    std::string old_approach;
    std::string new_approach;
    std::string reason;
    std::uint32_t occurrence_count = 0;
    bool auto_corrected = false;
    std::string created_at;
    std::string updated_at;

    template <class Self>
    static auto fields(Self& p) {
        return std::tuple(records::field("id", p.id), records::field("name", p.name),
                          records::field("description", p.description), records::field("trigger", p.trigger),
                          records::field("old_approach", p.old_approach), records::field("new_approach", p.new_approach),
                          records::field("reason", p.reason), records::field("occurrence_count", p.occurrence_count),
                          records::field("auto_corrected", p.auto_corrected), records::field("created_at", p.created_at),
                          records::field("updated_at", p.updated_at));
    }

    static Result<Pattern> from_json(const Json& j);
    Json to_json() const;
};

// Every memory row, in the order the store gives them.
Result<std::vector<MemoryEntry>> load_memory_entries(db::Connection& conn);

// Every pattern, in the order the store gives them.
Result<std::vector<Pattern>> load_patterns(db::Connection& conn);

// Stores the pattern, replacing one with the same id whole.
Result<void> save_pattern(db::Connection& conn, const Pattern& p);

// The first pattern whose trigger occurs in the message, both lower-cased
// (an empty trigger occurs in every message).
std::optional<Pattern> match_pattern(const std::vector<Pattern>& patterns, std::string_view error_message);

}  // namespace pallwick::memory
