/*
 * Builds a search text from the project name and returns the matching hint block, from the cache
 * if a fresh one is there. The cache mutex is held for the lookup and for the insert but not for
 * the fetch between them, so a slow server does not block other users of the cache.
 */
#include "knowledge/session_hints.hpp"

#include "knowledge/hints.hpp"
#include "knowledge/stack_words.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace pallwick::knowledge {

namespace {

constexpr std::int64_t kSessionHintLimit = 5;
constexpr std::size_t kQueryPreviewBytes = 60;
constexpr std::size_t kShortPreviewBytes = 40;

}  // namespace

// "Dolibarr Bericht" gives "Dolibarr Bericht dolibarr bericht modul fehler workaround aktiv";
// without a project only the last three words remain.
std::string session_hint_query(const std::optional<std::string>& project_name) {
    std::vector<std::string> terms;
    if (project_name) {
        terms.push_back(*project_name);
        const std::string lower = text::unicode_lower(*project_name);
        if (lower.find("dolibarr") != std::string::npos) terms.emplace_back("dolibarr");
        if (lower.find("claude") != std::string::npos)
            terms.push_back(fmt::format("pallwick {}", stack::kShellFramework));
        if (lower.find("bericht") != std::string::npos) terms.emplace_back("bericht modul");
    }
    terms.emplace_back("fehler workaround aktiv");
    return fmt::format("{}", fmt::join(terms, " "));
}

Result<std::string> load_session_hints(const std::optional<std::string>& project_name, SharedKbCache& cache) {
    const std::string query = session_hint_query(project_name);
    log::out("📋 Proaktive KB-Abfrage: '{}'", text::utf8_prefix(query, kQueryPreviewBytes));
    // The limit is part of the key, so a block built for another number of entries is not
    // returned.
    const std::string key = fmt::format("{}:{}", query, kSessionHintLimit);
    const auto preview = text::utf8_prefix(query, kShortPreviewBytes);

    {
        std::lock_guard lock(cache.mutex);
        if (auto hit = cache.cache.find_fresh(key)) {
            log::out("⚡ KB-Cache HIT für '{}'", preview);
            return std::move(*hit);
        }
    }

    auto fetched = fetch_hint_rows(HintOrderColumns::Relevance, kHintsByPriority,
                                   {query, query, kSessionHintLimit});
    if (!fetched.ok()) return std::move(fetched).take_error();
    // The inner optional is empty when no answer came in time. Returning before the insert lets
    // the next call try again.
    if (!*fetched) return std::string();
    const auto& rows = **fetched;

    std::string block;
    if (rows.empty()) {
        log::out("🔍 KB-Hints für '{}': keine Treffer", preview);
    } else {
        block = build_hint_block(rows);
        log::out("🔍 KB-Hints für '{}': {} Treffer, {} Bytes (cached)", preview, rows.size(), block.size());
    }
    std::lock_guard lock(cache.mutex);
    // An empty block is stored too, so a search without matches is not repeated while the entry is
    // fresh. Two callers that both missed each fetch and insert under the same key.
    cache.cache.insert(key, block);
    return block;
}

}  // namespace pallwick::knowledge
