#pragma once
// The action check: judges one proposed tool call by the blocked fragments,
// its risk and the first matching rule.
//
// This is a heuristic that helps the user decide, not a security boundary: a
// shell command can be spelled in endlessly many ways, and nothing here runs
// or parses it. Within that limit the check errs on the side of caution: it
// never calls a command safe by its prefix when the command chains, pipes,
// substitutes or redirects, it also tests a normalised spelling against the
// blocked fragments, and an Allow rule never lets its wildcard swallow a
// chained command or a path that climbs out of its folder.
#include "guard/state.hpp"

#include <pallwick/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pallwick::guard {

enum class RiskLevel { Safe, Moderate, Critical, Blocked };

// "safe", "moderate", "critical", "blocked".
const char* to_string(RiskLevel r);

// "*" matches everything; one star matches by prefix and suffix, tested
// separately; any other pattern only itself. Exact bytes, with case.
bool matches_wildcard(std::string_view pattern, std::string_view text);

// Plain text-prefix test against the production folders.
bool is_production_path(std::string_view path);

// Lexical clean-up of a path: repeated slashes become one, "." segments go,
// ".." removes the segment before it (never climbing above the root of an
// absolute path). Nothing on disk is looked at.
std::string normalise_path(std::string_view path);

// True when the text holds a shell control or substitution character:
// ; & | ` $( > < or a line break.
bool has_shell_control(std::string_view text);

// The lower-cased command with white space runs as one blank, quotes and
// backslashes removed and the flags of each rm spelled one way ("-rf").
std::string normalised_command(std::string_view command);

bool is_blocked(const GuardRails& rails, std::string_view command);

RiskLevel classify(std::string_view tool, std::string_view command, const std::optional<std::string>& path);

// Whether a rule applies to this call.
bool rule_matches(const Permission& rule, std::string_view tool, std::string_view command,
                  const std::optional<std::string>& path);

std::string suggested_pattern(std::string_view command);

// The whole decision; the caller holds the rails' mutex.
Json check_action(const GuardRails& rails, std::string_view tool, std::string_view command,
                  const std::optional<std::string>& path);

}  // namespace pallwick::guard
