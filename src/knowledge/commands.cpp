/*
 * Makes the knowledge base callable as named commands. Each handler is a thin adapter: it takes
 * typed arguments, fills in a limit where the caller left one out, calls the function that does
 * the work and turns the outcome into a CmdResult. Errors pass through unchanged. The handlers
 * ignore their context argument and keep nothing between calls.
 */
#include "knowledge/commands.hpp"

#include "knowledge/error_patterns.hpp"
#include "knowledge/kb_cache.hpp"
#include "knowledge/keywords.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/session_hints.hpp"
#include "knowledge/tool_hints.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pallwick::knowledge {

namespace {

// Used only when the caller sends no limit. An explicit value, 0 included, is passed on as it
// stands.
constexpr std::uint64_t kSearchLimit = 20;
constexpr std::uint64_t kRecentLimit = 10;

// For results that convert to Json as they are. The value is moved out, so `r` is spent
// afterwards.
template <class T>
CmdResult plain(Result<T> r) {
    if (!r.ok()) return std::move(r).take_error();
    return Json(std::move(r).value());
}

}  // namespace

// Every command that talks to the knowledge server runs on the outside-call
// pool, so a stalled server holds up no other command.
void register_knowledge_commands(CommandTable& table) {
    using OptText = std::optional<std::string>;
    using OptLimit = std::optional<std::uint64_t>;

    // The strings after a handler name its arguments in the order of its parameters, not counting
    // Ctx. Change both together, or a value reaches the wrong parameter.
    table.add_outside(
        "search_knowledge",
        [](Ctx&, std::string query, OptText category, OptLimit limit) -> CmdResult {
            return json_list(search_knowledge(query, category, limit.value_or(kSearchLimit)));
        },
        "query", "category", "limit");

    table.add_outside(
        "get_knowledge",
        [](Ctx&, std::int64_t id) -> CmdResult {
            auto entry = get_knowledge(id);
            if (!entry.ok()) return std::move(entry).take_error();
            // An unknown id is a success with JSON null, which lets the caller tell a missing
            // entry from a failed lookup. The first `*` opens the Result, the second the optional.
            return *entry ? (*entry)->to_json() : Json(nullptr);
        },
        "id");

    // Here the limit comes before the category, the reverse of search_knowledge.
    table.add_outside(
        "get_recent_knowledge",
        [](Ctx&, OptLimit limit, OptText category) -> CmdResult {
            return json_list(get_recent_knowledge(limit.value_or(kRecentLimit), category));
        },
        "limit", "category");

    table.add_outside("get_knowledge_categories",
              [](Ctx&) -> CmdResult { return json_list(get_knowledge_categories()); });

    table.add_outside(
        "save_knowledge", [](Ctx&, NewKnowledge entry) -> CmdResult { return plain(save_knowledge(entry)); },
        "entry");

    table.add_outside("test_knowledge_connection", [](Ctx&) -> CmdResult { return plain(test_knowledge_connection()); });

    table.add_outside(
        "get_tool_hints",
        [](Ctx&, std::string tool, OptText command, OptText context) -> CmdResult {
            return json_list(load_tool_hints(tool, command, context));
        },
        "tool", "command", "context");

    table.add_outside(
        "format_tool_hints",
        [](Ctx&, std::string tool, OptText command, OptText context) -> CmdResult {
            auto entries = load_tool_hints(tool, command, context);
            // The entries are needed as a list before they become text, so the error is passed on
            // by hand here instead of through `plain`.
            if (!entries.ok()) return std::move(entries).take_error();
            return Json(format_tool_hint_block(tool, *entries));
        },
        "tool", "command", "context");

    table.add_outside(
        "auto_save_error_pattern",
        [](Ctx&, std::string hash, std::string message, std::string tool, std::int32_t count) -> CmdResult {
            return plain(auto_save_error_pattern(hash, message, tool, count));
        },
        "errorHash", "errorMessage", "tool", "occurrenceCount");

    // Registered with `add`, like invalidate_kb_cache below: it works on the message text it is
    // given.
    table.add(
        "extract_message_keywords",
        [](Ctx&, std::string message) -> CmdResult { return Json(extract_keywords(message)); }, "message");

    table.add_outside(
        "get_session_hints",
        [](Ctx&, OptText project_name) -> CmdResult { return plain(load_session_hints(project_name)); },
        "projectName");

    // The reply is a sentence, not a bare number: a count of 3 gives "3 Cache-Eintraege
    // geloescht".
    table.add("invalidate_kb_cache", [](Ctx&) -> CmdResult {
        return Json(fmt::format("{} Cache-Eintraege geloescht", invalidate_kb_cache()));
    });
}

}  // namespace pallwick::knowledge
