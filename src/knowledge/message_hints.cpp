/*
 * Chooses a few knowledge entries that fit a chat message and have not been shown lately, and
 * returns them as one block, or an empty string when there is nothing to add. load_message_hints
 * first records the message in the shared session through note_message, which also decides whether
 * to ask the server and with which words. It then fetches with no session lock held, and takes the
 * lock again to drop entries already shown and to remember the new ones.
 */
#include "knowledge/message_hints.hpp"

#include "knowledge/error_patterns.hpp"
#include "knowledge/hints.hpp"
#include "knowledge/kb_session.hpp"
#include "knowledge/keywords.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace pallwick::knowledge {

namespace {

// Asked for beyond the wanted number, since rows already shown are dropped afterwards: for 3
// wanted entries 13 rows are requested, so up to 10 can fall away without leaving the block short.
constexpr std::size_t kExtraRows = 10;
constexpr std::size_t kTopicQueryWords = 6;
constexpr std::size_t kMinTopicForQuery = 4;
constexpr std::size_t kMessageQueryBytes = 100;
constexpr std::size_t kSearchPreviewBytes = 40;

// Rows whose tags name the project come first.
const std::string kProjectFirst =
    fmt::format("CASE WHEN tags LIKE ? ESCAPE '{}' THEN 1 ELSE 0 END DESC, {}", kLikeEscape, kHintsByPriority);

template <class T>
void keep_newest(std::vector<T>& list, std::size_t max) {
    // Both lists grow at the back, so the surplus is cut from the front: of 22 keywords with a
    // maximum of 20, the first two go.
    if (list.size() > max) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(max));
}

bool contains(const auto& list, const auto& value) { return std::find(list.begin(), list.end(), value) != list.end(); }

// Messages counted since the last reset or project change: the 1st, 4th,
// 7th ... ask the server (a counter that wrapped to 0 asks as well).
bool fetch_due(std::uint32_t counter) { return counter < 2 || (counter - 1) % 3 == 0; }

std::string join(auto first, auto last) {
    return fmt::format("{}", fmt::join(first, last, " "));
}

struct Plan {
    bool fetch = false;
    std::string query;
};

// Records the message in the hint session and decides whether and what to
// ask; one short section under the session lock.
Plan note_message(std::string_view message, const std::vector<std::string>& keywords,
                  const std::optional<std::string>& project) {
    KbSessionLock s;
    // A message that names no project changes nothing here. On a change the counter restarts at 0
    // and is raised to 1 below, so the first message of the new project asks the server, and
    // entries shown earlier may appear again.
    if (project && s->current_project != project) {
        log::out("🔀 Projekt-Wechsel erkannt: {} → {} — Reset Hints", text::debug_optional(s->current_project),
                 *project);
        s->shown_ids.clear();
        s->message_counter = 0;
        s->current_project = project;
    }
    for (const auto& word : keywords)
        if (!contains(s->topic_keywords, word)) s->topic_keywords.push_back(word);
    keep_newest(s->topic_keywords, KbSession::kMaxTopicKeywords);
    s->message_counter += 1;  // wraps

    // The query is built after this message's keywords have joined the topic, so they count
    // towards it.
    return Plan{fetch_due(s->message_counter), message_hint_query(s->topic_keywords, keywords, message)};
}

}  // namespace

std::string message_hint_query(const std::vector<std::string>& topic_keywords,
                               const std::vector<std::string>& keywords, std::string_view message) {
    // With 9 topic words the last 6 form the query; with 3 the topic is still too thin and the
    // message's own keywords are used instead.
    if (topic_keywords.size() >= kMinTopicForQuery) {
        const auto newest = std::min(topic_keywords.size(), kTopicQueryWords);
        return join(topic_keywords.end() - static_cast<std::ptrdiff_t>(newest), topic_keywords.end());
    }
    if (!keywords.empty()) return join(keywords.begin(), keywords.end());
    // Without keywords the start of the message itself is searched, cut to a byte limit.
    return std::string(text::utf8_prefix(message, kMessageQueryBytes));
}

Result<std::string> load_message_hints(std::string_view message, std::size_t requested) {
    const auto keywords = extract_keywords(message);
    const auto project = detect_project(message);

    const Plan plan = note_message(message, keywords, project);
    if (!plan.fetch) return std::string();

    // Only this message's project counts, not one remembered from before.
    const std::string search = project ? fmt::format("{} {}", plan.query, *project) : plan.query;
    const std::size_t entry_limit = std::min(requested, kMaxMessageHints);
    const auto row_limit = static_cast<std::int64_t>(entry_limit + kExtraRows);

    // The slug may come from the user's own words; its `%` and `_` must not
    // act as wildcards.
    auto fetched = project ? fetch_hint_rows(HintOrderColumns::PriorityAndRelevance, kProjectFirst,
                                             {search, search, fmt::format("%{}%", escape_like(*project)), row_limit})
                           : fetch_hint_rows(HintOrderColumns::PriorityAndRelevance, kHintsByPriority,
                                             {search, search, row_limit});
    if (!fetched.ok()) return std::move(fetched).take_error();
    // No connection in time and no match look the same to the caller. The message has already been
    // counted, so the next attempt waits for the next due message.
    if (!*fetched || (*fetched)->empty()) return std::string();

    std::vector<HintRow> kept;
    {
        KbSessionLock s;
        for (auto& row : **fetched) {
            if (kept.size() >= entry_limit) break;
            if (!contains(s->shown_ids, row.id)) kept.push_back(std::move(row));
        }
    }
    if (kept.empty()) return std::string();
    {
        KbSessionLock s;
        // Only entries that go into the block are remembered; rows left over because of the limit
        // can still be shown with a later message.
        for (const auto& row : kept) s->shown_ids.push_back(row.id);
        keep_newest(s->shown_ids, KbSession::kMaxShownIds);
    }

    std::string block = build_hint_block(kept);
    log::out("🔍 Smart Hints v2 für '{}': {} Treffer, {} Bytes", text::utf8_prefix(search, kSearchPreviewBytes),
             kept.size(), block.size());
    return block;
}

}  // namespace pallwick::knowledge
