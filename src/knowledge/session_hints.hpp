#pragma once
// The knowledge entries that fit the current project, handed to the agent
// when its sticky context is set up; answers stay in the hint cache for a
// minute because every page start and window asks again.
#include "knowledge/kb_cache.hpp"

#include <pallwick/result.hpp>

#include <optional>
#include <string>

namespace pallwick::knowledge {

// The full-text query: the project name unchanged, the expansions its
// lower-cased form calls for, then "fehler workaround aktiv".
std::string session_hint_query(const std::optional<std::string>& project_name);

// The hint block of the five best entries for the project, from the cache
// while fresh. Empty when nothing fits or the server was not reachable in
// time (then nothing is cached); an error when the query failed.
Result<std::string> load_session_hints(const std::optional<std::string>& project_name,
                                       SharedKbCache& cache = process_kb_cache());

}  // namespace pallwick::knowledge
