/*
 * Connects the memory store to the command table. The handlers open the store through LockedStore,
 * call the load or save function of memory.hpp and turn the result into JSON, passing a store
 * error on to the caller.
 */
#include "memory/commands.hpp"

#include "lib/log.hpp"
#include "lib/text.hpp"
#include "memory/memory.hpp"
#include "session/store.hpp"

#include <string>
#include <utility>

namespace pallwick::memory {

namespace {

constexpr std::size_t kErrorPreviewBytes = 50;

using session::LockedStore;

CmdResult load_memory(Ctx& ctx) {
    log::out("🧠 Lade Gedächtnis-System...");
    // The LockedStore is a temporary that lives until the end of this statement; the counting
    // below works on the loaded entries.
    auto entries = load_memory_entries(LockedStore(ctx).conn());
    if (!entries.ok()) return std::move(entries).take_error();
    std::uint64_t sticky = 0;
    Json by_category = Json::object();
    for (const auto& e : *entries) {
        sticky += e.sticky ? 1 : 0;
        auto& count = by_category[std::string(category_name(e.category))];
        // Indexing a missing key creates a null, so a category's first entry sets 1. Categories
        // without entries do not appear in the object.
        count = count.is_null() ? 1 : count.get<std::uint64_t>() + 1;
    }
    log::out("🧠 {} Einträge geladen ({} sticky)", entries->size(), sticky);
    Json out = Json::object();
    out["total"] = entries->size();
    out["sticky"] = sticky;
    out["by_category"] = std::move(by_category);
    return out;
}

CmdResult sticky_entries(Ctx& ctx) {
    auto entries = load_memory_entries(LockedStore(ctx).conn());
    if (!entries.ok()) return std::move(entries).take_error();
    Json out = Json::array();
    for (const auto& e : *entries)
        if (e.sticky) out.push_back(e.to_json());
    return out;
}

CmdResult store_pattern(Ctx& ctx, Pattern pattern) {
    log::out("📝 Speichere Vorgehensweise: {}", pattern.name);
    PW_TRY(save_pattern(LockedStore(ctx).conn(), pattern));
    return Json(nullptr);
}

CmdResult detect_issue(Ctx& ctx, std::string error_message, std::string /*context*/) {
    // The preview shortens just the log line; the match below uses the whole message.
    log::out("🔍 Prüfe auf bekannte Probleme: {}", text::utf8_prefix(error_message, kErrorPreviewBytes));
    // Every row is read first: one unreadable row fails the check even when an
    // earlier one would match.
    auto patterns = load_patterns(LockedStore(ctx).conn());
    if (!patterns.ok()) return std::move(patterns).take_error();
    auto found = match_pattern(*patterns, error_message);
    return found ? found->to_json() : Json(nullptr);
}

}  // namespace

// The names after a handler label its arguments behind Ctx, in the same order, so a changed
// parameter list needs a change here too.
void register_memory_commands(CommandTable& table) {
    table.add("load_memory", load_memory);
    table.add("get_sticky_memory_entries", sticky_entries);
    table.add("save_pattern", store_pattern, "pattern");
    table.add("detect_issue", detect_issue, "errorMessage", "context");
}

}  // namespace pallwick::memory
