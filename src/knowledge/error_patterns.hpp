#pragma once
// Recurring errors as knowledge entries: created on first report, extended by
// a note on every further one, so that a later hint can carry the solution.
#include <pallwick/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace pallwick::knowledge {

// Escapes `%`, `_` and the escape character itself for a LIKE pattern whose
// ESCAPE clause names kLikeEscape.
inline constexpr char kLikeEscape = '!';
std::string escape_like(std::string_view text);

std::string error_pattern_title(std::string_view message, std::string_view tool);
std::string error_pattern_body(std::string_view hash, std::string_view message, std::string_view tool,
                               std::int32_t count);
std::string error_pattern_tags(std::string_view hash, std::string_view tool);

// Extends the active entry for `hash` or creates it; the entry's id.
Result<std::int64_t> auto_save_error_pattern(const std::string& hash, const std::string& message,
                                             const std::string& tool, std::int32_t count);

}  // namespace pallwick::knowledge
