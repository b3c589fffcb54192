/*
 * Puts together the context that goes to the agent and hands it to the bridge. Both commands join
 * the sticky block with knowledge hints; send_message adds the user's text, the conversation to
 * resume and the cost it had reached, while init_sticky_context sends the context alone and
 * reports what was loaded. Failing hints are logged and left out, whereas a bridge that does not
 * settle ends the command with an error. The database helpers take the lock themselves, so they
 * must not be called with it held.
 */
#include "context/send.hpp"
#include "lib/records.hpp"

#include "claude/bridge.hpp"
#include "claude/settings.hpp"
#include "context/sticky.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "knowledge/message_hints.hpp"
#include "knowledge/session_hints.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

#include <chrono>
#include <string_view>
#include <utility>

namespace pallwick::context {

namespace {

constexpr std::size_t kReceivedPreviewBytes = 50;
constexpr std::size_t kRequestedHints = 5;
constexpr auto kMessageSettle = std::chrono::milliseconds(200);
constexpr auto kContextSettle = std::chrono::milliseconds(500);
constexpr std::string_view kProjectNameSetting = "current_project_name";

// A rough rule of four bytes per token, rounded down: 4095 bytes give 1023, and fewer than four
// give 0. Bytes are counted, so an umlaut in UTF-8 weighs as two.
std::uint64_t estimate_tokens(const std::string& text) { return text.size() / 4; }

// What the table holds, by key alone: an unreadable value still counts.
void count_sticky_entries(const Host& app, StickyInitStatus& status) {
    auto db = db::try_database_state(app);
    if (!db) return;
    auto lock = db->lock();
    ensure_context_tables(db->conn());
    auto entries = load_sticky_entries(db->conn());
    if (!entries.ok()) return;
    // Includes keys that match none of the branches below, so entries can exceed what the flags
    // and counts account for. With two credential entries, one of them broken JSON,
    // credentials_count is 2 although the sticky block lists one.
    status.entries = entries->size();
    for (const auto& e : *entries) {
        if (e.key == kUserInfoKey)
            status.has_user_info = true;
        else if (e.key.starts_with(kCredentialPrefix))
            ++status.credentials_count;
        else if (e.key.starts_with(kProjectPrefix))
            status.has_project = true;
        else if (e.key.starts_with(kRulePrefix))
            ++status.rules_count;
    }
}

// The most recently updated active session, by the instant its stamp names
// as the session list orders it: the texts mix local offsets and UTC.
std::optional<db::Session> newest_active_session(db::Connection& conn) {
    // Built once, on the first call. The stamp's text only settles ties between equal instants.
    static const std::string sql = std::string(db::rows::kSessionSelect) +
                                   "FROM sessions WHERE status = 'active' ORDER BY " +
                                   std::string(db::rows::kUpdatedInstant) + " DESC, updated_at DESC LIMIT 1";
    auto rows = db::rows::query<db::Session>(conn, sql, db::rows::read_session);
    if (!rows.ok() || rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

}  // namespace

Json StickyInitStatus::to_json() const {
    return records::write(records::field("loaded", loaded), records::field("entries", entries),
                          records::field("estimated_tokens", estimated_tokens),
                          records::field("has_user_info", has_user_info), records::field("has_project", has_project),
                          records::field("credentials_count", credentials_count),
                          records::field("rules_count", rules_count));
}

std::optional<std::string> resume_session_id(const Host& app) { return resume_point(app).claude_session_id; }

ResumePoint resume_point(const Host& app) {
    auto db = db::try_database_state(app);
    if (!db) return {};
    // Held until the return, so the setting, the session row and its cost are read under the same
    // lock.
    auto lock = db->lock();
    // The session the user chose is the one the bridge reader books results
    // to; continuing another session's conversation would link the two.
    std::optional<db::Session> session;
    auto active = db->get_setting(claude::settings::kActiveSession);
    if (active.ok() && *active && !(*active)->empty()) {
        auto chosen = db->get_session(**active);
        if (chosen.ok() && *chosen) session = std::move(**chosen);
    }
    // Reached with no session when the setting is missing, empty, unreadable or names no stored
    // row. A chosen session that lacks an agent-side id does not come here: its empty id is
    // returned and no other conversation is continued.
    if (!session) session = newest_active_session(db->conn());
    if (!session) return {};
    ResumePoint point{session->claude_session_id, std::nullopt};
    // A total that cannot be read leaves the baseline empty, which means unknown; a zero would
    // claim that the conversation had cost nothing so far.
    if (auto total = db->get_claude_cost_total(session->id); total.ok()) point.cost_baseline = *total;
    return point;
}

Result<std::string> send_message(Host& app, const std::string& message) {
    log::out("📨 Nachricht empfangen: {}", text::utf8_prefix(message, kReceivedPreviewBytes));
    // Comes first, so a bridge that is not ready ends the call before any context is built.
    PW_TRY(claude::ensure_bridge_settled(app, kMessageSettle));

    auto sticky = build_sticky_context(app);
    if (sticky) log::out("📌 Sticky Context geladen (~{} Token)", estimate_tokens(*sticky));

    std::string hints;
    auto loaded = knowledge::load_message_hints(message, kRequestedHints);
    if (loaded.ok())
        hints = std::move(loaded).value();
    else
        log::out("⚠️ KB-Hints Fehler (ignoriert): {}", loaded.error());
    // Either side may be empty; with neither sticky entries nor hints the message goes out with an
    // empty context.
    std::string context = join_blocks(sticky.value_or(""), hints);
    if (!hints.empty()) log::out("💡 KB-Hints an Context angehängt (~{} Bytes)", hints.size());

    auto point = resume_point(app);
    // A reference into point, which therefore has to outlive the send below.
    const auto& resume = point.claude_session_id;
    if (resume) log::out("🔗 Session fortsetzen mit Claude-ID: {}", text::debug_optional(resume));

    // The answer belongs to the session chosen now, even if the user picks
    // another one before it arrives.
    auto turn_session = claude::settings::read(app, claude::settings::kActiveSession);
    // An empty setting means that no session is chosen, the same reading as in resume_point.
    if (turn_session && turn_session->empty()) turn_session.reset();
    auto sent = claude::send_to_bridge(app, "message", message, context, resume, turn_session, point.cost_baseline);
    if (!sent.ok()) return std::move(sent).take_error();
    // Confirms the hand-over to the bridge only; the answer is not waited for here.
    return std::string(kMessageSent);
}

Result<StickyInitStatus> init_sticky_context(Host& app) {
    log::out("📌 Initialisiere Sticky Context...");
    auto sticky = build_sticky_context(app);

    StickyInitStatus status;
    // Counts with a query of its own, independent of whether build_sticky_context found anything
    // to show.
    count_sticky_entries(app, status);

    // Asked even without a project name: the query then covers errors and
    // workarounds in general.
    auto project_name = claude::settings::read(app, kProjectNameSetting);
    std::string hints;
    auto loaded = knowledge::load_session_hints(project_name);
    if (!loaded.ok()) {
        log::out("⚠️ Proaktive Hints Fehler (ignoriert): {}", loaded.error());
    } else if (!loaded->empty()) {
        hints = std::move(loaded).value();
        log::out("📋 Proaktive Session-Hints: {} Bytes", hints.size());
    }

    std::string context = join_blocks(sticky.value_or(""), hints);
    // Returns before the bridge is needed. The counts stay filled: a single entry under an unknown
    // key, with no hints, gives entries 1 and loaded false.
    if (context.empty()) {
        log::out("ℹ️ Kein Sticky Context konfiguriert");
        return status;
    }
    status.loaded = true;
    // Measured on the joined text, so the hints and the gap between the blocks are included.
    status.estimated_tokens = estimate_tokens(context);
    PW_TRY(claude::ensure_bridge_settled(app, kContextSettle));
    // The page learns what was loaded; a bridge that cannot take the line
    // will fail the next message anyway.
    (void)claude::send_to_bridge(app, "set-context", context);
    log::out("✅ Sticky Context geladen: {} Einträge, ~{} Token (inkl. proaktive Hints)", status.entries,
             status.estimated_tokens);
    return status;
}

// The lambdas turn the typed results into the JSON the command table expects, which leaves both
// functions callable from C++ without JSON.
void register_send_commands(CommandTable& table) {
    table.add(
        "send_message",
        [](Ctx& c, std::string message) -> CmdResult {
            auto r = send_message(c.app, message);
            if (!r.ok()) return std::move(r).take_error();
            return Json(*r);
        },
        "message");

    table.add("init_sticky_context", [](Ctx& c) -> CmdResult {
        auto r = init_sticky_context(c.app);
        if (!r.ok()) return std::move(r).take_error();
        return r->to_json();
    });
}

}  // namespace pallwick::context
