/*
 * Answers the page's commands on sticky entries, the compacting archive and context failures. The
 * handlers, except remove_sticky, open the store through context_store, which locks it and sets up
 * the tables before the first statement runs. Database errors go back to the page, but a failed
 * archive read counts as an empty project context. register_context_commands ties the handlers to
 * their command names and adds the send commands to the same table.
 */
#include "context/commands.hpp"

#include "context/archive.hpp"
#include "context/send.hpp"
#include "context/sticky.hpp"
#include "lib/log.hpp"
#include "lib/time.hpp"
#include "lib/uuid.hpp"
#include "session/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace pallwick::context {

namespace {

using session::LockedStore;

// The store locked, with the context tables in place.
LockedStore context_store(Ctx& ctx) {
    // Runs on each call, which the IF NOT EXISTS schema allows. A failed setup is not reported
    // here; the statement that follows meets the missing table.
    LockedStore store(ctx);
    ensure_context_tables(store.conn());
    return store;
}

// The page's messages: a JSON array, or the reader's description of what is
// wrong with the text, with its line and column.
Result<Json> read_message_array(const std::string& text) {
    Json j;
    try {
        j = Json::parse(text);
    } catch (const Json::exception& e) {
        // Syntax errors and numbers too large for a double alike.
        return err(e.what());
    }
    if (j.is_array()) return j;
    std::size_t line = 1, column = 1;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            column = 1;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++column;
        } else {
            break;
        }
    }
    return err(params::mismatch(j, "a sequence") + " at line " + std::to_string(line) + " column " +
               std::to_string(column));
}

CmdResult list_sticky(Ctx& ctx) { return json_list(load_sticky_entries(context_store(ctx).conn())); }

CmdResult get_sticky(Ctx& ctx) {
    // The temporary store lives until the end of this statement, so the lock covers the query but
    // not the interpretation below.
    auto entries = load_sticky_entries(context_store(ctx).conn());
    if (!entries.ok()) return std::move(entries).take_error();
    return interpret_sticky_entries(*entries).to_json();
}

CmdResult set_sticky(Ctx& ctx, std::string key, std::string value, std::optional<std::int32_t> priority) {
    // Replaces the whole row of an existing key. A call without priority therefore sets the
    // default again instead of keeping the old value.
    PW_TRY(db::rows::execute(context_store(ctx).conn(),
                                  "INSERT OR REPLACE INTO sticky_context (key, value, priority, updated_at)\n"
                                  "VALUES (?1, ?2, ?3, ?4)",
                                  key, value, priority.value_or(kDefaultPriority), timefmt::now_local()));
    log::out("📌 Sticky Context gesetzt: {}", key);
    return Json(nullptr);
}

// Where sticky_context was never created, the DELETE fails and the page gets that error. A key
// without a row deletes nothing and still counts as success.
CmdResult remove_sticky(Ctx& ctx, std::string key) {
    // The only context command that does not create the tables.
    PW_TRY(db::rows::execute(LockedStore(ctx).conn(), "DELETE FROM sticky_context WHERE key = ?1", key));
    log::out("🗑️ Sticky Context entfernt: {}", key);
    return Json(nullptr);
}

CmdResult extract_before_compacting(Ctx& ctx, std::string session_id, std::string messages_json) {
    auto messages = read_message_array(messages_json);
    if (!messages.ok()) return std::move(messages).take_error();
    // Parsing and scanning finish before the store is opened, so a long chat does not hold the
    // lock.
    ExtractedContext extracted = extract_context(*messages, std::move(session_id), timefmt::now_local());

    // A row that was not stored would be lost with the compaction, so its
    // failure reaches the page instead of passing as success.
    PW_TRY(store_extraction(context_store(ctx).conn(), extracted));
    log::out("📦 Kontext extrahiert: {} Entscheidungen, {} TODOs, {} Dateien", extracted.decisions.size(),
             extracted.open_questions.size(), extracted.mentioned_files.size());
    return extracted.to_json();
}

CmdResult project_context(Ctx& ctx, std::string session_id) {
    auto latest = load_latest_archive(context_store(ctx).conn(), session_id);
    // A failed read shows as a session without archive.
    return ProjectContext::from_archive(latest.ok() ? *latest : std::nullopt).to_json();
}

CmdResult full_context(Ctx& ctx, std::optional<std::string> session_id) {
    StickyContext sticky;
    ProjectContext project;
    {
        // One locked store serves both reads, and the end of the block releases it before the text
        // is formatted. Without a session id, project stays empty and join_blocks returns the
        // critical block alone.
        auto store = context_store(ctx);
        auto entries = load_sticky_entries(store.conn());
        if (!entries.ok()) return std::move(entries).take_error();
        sticky = interpret_sticky_entries(*entries);
        if (session_id) {
            auto latest = load_latest_archive(store.conn(), *session_id);
            project = ProjectContext::from_archive(latest.ok() ? *latest : std::nullopt);
        }
    }
    return Json(join_blocks(format_critical_context(sticky), format_project_context(project)));
}

CmdResult log_failure(Ctx& ctx, std::string session_id, std::string context_type, std::string expected,
                      std::string actual) {
    // The resolved column is not named and so starts at its default 0. A new id per call keeps
    // repeated reports of the same failure as separate rows.
    PW_TRY(db::rows::execute(
        context_store(ctx).conn(),
        "INSERT INTO context_failures (id, session_id, timestamp, context_type, expected, actual)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        new_uuid(), session_id, timefmt::now_local(), context_type, expected, actual));
    log::out("⚠️ Context-Failure geloggt: {} (erwartet: {}, tatsächlich: {})", context_type, expected, actual);
    return Json(nullptr);
}

}  // namespace

// The names after a handler are the page's argument names, in the order of the handler's
// parameters after ctx; reordering one side means reordering the other.
void register_context_commands(CommandTable& table) {
    table.add("list_sticky_context", list_sticky);
    table.add("get_sticky_context", get_sticky);
    table.add("set_sticky_context", set_sticky, "key", "value", "priority");
    table.add("remove_sticky_context", remove_sticky, "key");
    table.add("extract_context_before_compacting", extract_before_compacting, "sessionId", "messagesJson");
    table.add("get_project_context", project_context, "sessionId");
    table.add("get_full_context", full_context, "sessionId");
    table.add("log_context_failure", log_failure, "sessionId", "contextType", "expected", "actual");
    register_send_commands(table);
}

}  // namespace pallwick::context
