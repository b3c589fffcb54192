/*
 * Creates, lists, resumes, updates and deletes sessions in the database, and keeps one setting
 * that points at the active one. The handlers work under a LockedStore and turn the outcome into
 * JSON or an error; register_sessions_commands binds them to their command names. Creating and
 * resuming set the pointer, deleting clears it when it matches, and get_active_session follows it.
 * The lock is a plain std::mutex, so a thread that already holds a LockedStore must not make a
 * second one.
 */
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/time.hpp"
#include "lib/uuid.hpp"
#include "session/store.hpp"

#include <optional>
#include <string>
#include <utility>

namespace pallwick::session {

namespace {

constexpr const char* kActiveSession = "active_session_id";
constexpr std::uint64_t kListLimit = 50;

// Keeps three outcomes apart: a failed read stays an error, a read that found no session becomes
// null, and a found one becomes its JSON.
CmdResult optional_session(Result<std::optional<Session>> r) {
    if (!r.ok()) return std::move(r).take_error();
    return *r ? (*r)->to_json() : Json(nullptr);
}

// The new id goes into both the row and the active pointer, so the session is active at once. The
// insert comes first: if it fails, the pointer still names the earlier session.
CmdResult create_session(Ctx& ctx, std::string title, std::optional<std::string> working_dir) {
    Session s;
    s.id = new_uuid();
    s.title = std::move(title);
    s.working_dir = std::move(working_dir);
    s.status = "active";
    s.created_at = timefmt::now_local();
    s.updated_at = timefmt::now_local();
    {
        LockedStore store(ctx);
        // The twelve columns, placeholders and values are matched by position alone, so a new
        // column must take the same place in all three lists.
        PW_TRY(rows::execute(store.conn(),
                             "INSERT INTO sessions (id, claude_session_id, title, working_dir, message_count, "
                             "token_input, token_output, cost_usd, status, created_at, updated_at, last_message)\n"
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                             s.id, s.claude_session_id, s.title, s.working_dir, s.message_count, s.token_input,
                             s.token_output, s.cost_usd, s.status, s.created_at, s.updated_at, s.last_message));
        PW_TRY(store->set_setting(kActiveSession, s.id));
    }
    log::out("📝 Neue Session: {} ({})", text::quote_preview(s.title), s.id);
    return s.to_json();
}

// `offset` skips that many of the newest sessions: the session list reads
// older ones page by page; without it the answer is the newest `limit`.
CmdResult list_sessions(Ctx& ctx, std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
    // The temporary LockedStore lives to the end of the statement, so the lock covers the query.
    // Only an absent value takes the default: a limit of 0 stays 0. With limit 50 and offset 100
    // the answer is sessions 101 to 150.
    return json_list(rows::query<Session>(LockedStore(ctx).conn(), rows::kSessionsByInstant, rows::read_session,
                                          limit_param(limit.value_or(kListLimit)), limit_param(offset.value_or(0))));
}

CmdResult delete_session(Ctx& ctx, std::string id) {
    {
        LockedStore store(ctx);
        // Messages go first: if that fails, the session row is still there and the delete can be
        // repeated. An unknown id matches no rows.
        PW_TRY(rows::execute(store.conn(), "DELETE FROM messages WHERE session_id = ?1", id));
        PW_TRY(rows::execute(store.conn(), "DELETE FROM sessions WHERE id = ?1", id));
        // Emptying the pointer to the deleted session is best effort: a
        // stale one reads as no session anyway.
        auto active = store->get_setting(kActiveSession);
        if (active.ok() && *active && **active == id) (void)store->set_setting(kActiveSession, "");
    }
    log::out("🗑️ Session gelöscht: {}", text::quote_preview(id));
    return Json(nullptr);
}

CmdResult resume_session(Ctx& ctx, std::string id) {
    Session s;
    {
        LockedStore store(ctx);
        auto found = store->get_session(id);
        if (!found.ok()) return std::move(found).take_error();
        if (!*found) return err("Session " + text::quote_preview(id) + " nicht gefunden");
        s = std::move(**found);
        // Reached only for a session that was found, so an unknown id leaves the earlier active
        // session in place.
        PW_TRY(store->set_setting(kActiveSession, s.id));
    }
    log::out("▶️ Session fortgesetzt: {} (claude: {})", text::quote_preview(s.title),
             text::debug_optional(s.claude_session_id));
    return s.to_json();
}

CmdResult get_active_session(Ctx& ctx) {
    // One lock spans both reads, so no other command can delete the session between reading the
    // pointer and following it.
    LockedStore store(ctx);
    // A failing read is an error, not "no active session".
    auto active = store->get_setting(kActiveSession);
    if (!active.ok()) return std::move(active).take_error();
    if (!*active || (*active)->empty()) return Json(nullptr);
    return optional_session(store->get_session(**active));
}

CmdResult set_claude_session_id(Ctx& ctx, std::string session_id, std::string claude_session_id) {
    {
        LockedStore store(ctx);
        // A failing read is an error; only a missing session is passed over.
        auto found = store->get_session(session_id);
        if (!found.ok()) return std::move(found).take_error();
        if (!*found) return Json(nullptr);
        // The lock is held from the read to the write-back, so a change by another command cannot
        // slip in between and be overwritten by this older copy.
        Session s = std::move(**found);
        s.claude_session_id = claude_session_id;
        PW_TRY(store->update_session(s));
    }
    log::out("🔗 Claude Session-ID gesetzt: {} → {}", text::quote_preview(session_id),
             text::quote_preview(claude_session_id));
    return Json(nullptr);
}

CmdResult update_session_stats(Ctx& ctx, std::string session_id, std::int64_t token_input,
                               std::int64_t token_output, double cost_usd, std::int32_t message_count) {
    // The page's running totals replace the stored ones; the stamp is UTC.
    return null_or(rows::execute(LockedStore(ctx).conn(),
                                 "UPDATE sessions SET token_input = ?1, token_output = ?2, cost_usd = ?3,\n"
                                 "       message_count = ?4, updated_at = ?5 WHERE id = ?6",
                                 token_input, token_output, cost_usd, message_count, timefmt::now_utc(),
                                 session_id));
}

}  // namespace

// The names after each handler are argument keys, listed in the order of its parameters after ctx.
void register_sessions_commands(CommandTable& table) {
    table.add("create_session", create_session, "title", "workingDir");
    table.add(
        "update_session",
        [](Ctx& ctx, Session s) -> CmdResult { return null_or(LockedStore(ctx)->update_session(s)); }, "session");
    table.add("list_sessions", list_sessions, "limit", "offset");
    table.add(
        "get_session",
        [](Ctx& ctx, std::string id) -> CmdResult { return optional_session(LockedStore(ctx)->get_session(id)); },
        "id");
    table.add("delete_session", delete_session, "id");
    table.add("resume_session", resume_session, "id");
    table.add("get_active_session", get_active_session);
    table.add("set_claude_session_id", set_claude_session_id, "sessionId", "claudeSessionId");
    table.add("update_session_stats", update_session_stats, "sessionId", "tokenInput", "tokenOutput", "costUsd",
              "messageCount");
}

}  // namespace pallwick::session
