#pragma once
// What the session hints and the per-message hints share: one row of a hint
// query, the tagged block the agent receives, and the fetch that waits only a
// short time for the knowledge server.
#include "knowledge/mysql_client.hpp"

#include <pallwick/result.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::knowledge {

// How long a hint path waits for a connection: hints must never hold up the
// message or the page for long.
inline constexpr std::chrono::seconds kHintConnectWait{3};

struct HintRow {
    std::int64_t id = 0;
    std::string category;
    std::string title;
    std::string content_preview;
    std::optional<std::string> tags;
};

// "<knowledge-hints>", the count line, each entry after an empty line (its
// heading, its preview, its tags when there are any), "</knowledge-hints>";
// no newline at the end.
std::string build_hint_block(const std::vector<HintRow>& rows);

// The columns after the five of a HintRow that a hint query selects; they
// only order the rows, but must still be readable.
enum class HintOrderColumns { Relevance, PriorityAndRelevance };

// The usual order of hints: the most important first, then the best match.
inline constexpr std::string_view kHintsByPriority = "priority DESC, relevance DESC";

// Runs one hint query through a fresh pool on the outside-call pool, waiting
// at most kHintConnectWait from this call for a thread there and the
// connection together, then shuts the pool down. The query selects the
// HintRow columns and `order_columns` from the active entries that match the
// full-text search, in `order_by`; its parameters are the search text twice,
// then those of `order_by`, then the row limit. No connection in time, or a
// failed one, is logged and gives nothing; a failed statement or an
// unreadable row gives the client's error and drops the pool.
Result<std::optional<std::vector<HintRow>>> fetch_hint_rows(HintOrderColumns order_columns, std::string_view order_by,
                                                            const std::vector<Param>& params);

}  // namespace pallwick::knowledge
