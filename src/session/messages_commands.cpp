#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/uuid.hpp"
#include "session/store.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace pallwick::session {

namespace {

constexpr std::uint64_t kKeepLast = 30;
constexpr std::size_t kFoldedContentBytes = 200;
// Sorts before every stamp the page writes, so the summary leads the chat.
constexpr const char* kSummaryStamp = "1970-01-01T00:00:00Z";

struct Folded {
    std::string id;
    std::string role;
    std::string content;
};

std::string summary_text(const std::vector<Folded>& folded) {
    std::string body;
    for (const auto& m : folded) {
        if (!body.empty()) body += "\n\n---\n\n";
        body += "[" + m.role + "] ";
        if (m.content.size() <= kFoldedContentBytes) {
            body += m.content;
        } else {
            body += text::utf8_prefix(m.content, kFoldedContentBytes);
            body += "...";
        }
    }
    return fmt::format("📦 **Kompaktierter Kontext** ({} Nachrichten)\n\n", folded.size()) + body;
}

// The deletion of the folded messages and the insertion of their summary
// commit together: a failing insertion must not lose the folded messages.
Result<void> replace_with_summary(db::Database& db, const std::vector<Folded>& folded, const ChatMessage& summary) {
    auto& conn = db.conn();
    PW_TRY(conn.exec("BEGIN IMMEDIATE"));
    auto work = [&]() -> Result<void> {
        std::string marks;
        for (std::size_t i = 0; i < folded.size(); ++i) marks += i == 0 ? "?" : ",?";
        auto st = conn.prepare("DELETE FROM messages WHERE id IN (" + marks + ")");
        if (!st.ok()) return std::move(st).take_error();
        for (std::size_t i = 0; i < folded.size(); ++i) PW_TRY(st->bind(static_cast<int>(i + 1), folded[i].id));
        PW_TRY(st->run());
        return db.save_message(summary);
    }();
    if (!work.ok()) {
        (void)conn.exec("ROLLBACK");
        return work;
    }
    auto committed = conn.exec("COMMIT");
    if (!committed.ok()) (void)conn.exec("ROLLBACK");
    return committed;
}

CmdResult compact_session(Ctx& ctx, std::string session_id, std::optional<std::uint64_t> keep_last_arg) {
    const std::uint64_t keep_last = keep_last_arg.value_or(kKeepLast);
    std::size_t folded_count = 0;
    {
        LockedStore store(ctx);
        auto n = rows::scalar(store.conn(), "SELECT COUNT(*) FROM messages WHERE session_id = ?1", session_id);
        if (!n.ok()) return std::move(n).take_error();
        if (*n <= 0 || static_cast<std::uint64_t>(*n) <= keep_last) return Json(0);
        auto folded = rows::query<Folded>(
            store.conn(),
            "SELECT id, role, content FROM messages\n"
            "WHERE session_id = ?1\n"
            "ORDER BY timestamp ASC\n"
            "LIMIT ?2",
            [](const db::Statement& row) -> Result<Folded> {
                Folded f;
                PW_TRY(rows::into(row.text(0), f.id));
                PW_TRY(rows::into(row.text(1), f.role));
                PW_TRY(rows::into(row.text(2), f.content));
                return f;
            },
            session_id, static_cast<std::int64_t>(static_cast<std::uint64_t>(*n) - keep_last));
        if (!folded.ok()) return std::move(folded).take_error();
        if (folded->empty()) return Json(0);

        ChatMessage summary;
        summary.id = new_uuid();
        summary.session_id = session_id;
        summary.role = "system";
        summary.content = summary_text(*folded);
        summary.timestamp = kSummaryStamp;
        PW_TRY(replace_with_summary(store.db(), *folded, summary));
        folded_count = folded->size();
    }
    log::out("📦 Session {} kompaktiert: {} Nachrichten zusammengefasst", session_id, folded_count);
    return Json(folded_count);
}

}  // namespace

void register_messages_commands(CommandTable& table) {
    table.add(
        "save_message",
        [](Ctx& ctx, ChatMessage m) -> CmdResult { return null_or(LockedStore(ctx)->save_message(m)); }, "message");
    table.add(
        "load_messages",
        [](Ctx& ctx, std::string session_id) -> CmdResult {
            return json_list(rows::query<ChatMessage>(LockedStore(ctx).conn(),
                                                      "SELECT id, session_id, role, content, model, agent_id, "
                                                      "timestamp\n"
                                                      "FROM messages WHERE session_id = ?1 ORDER BY timestamp ASC",
                                                      rows::read_message, session_id));
        },
        "sessionId");
    table.add(
        "clear_messages",
        [](Ctx& ctx, std::string session_id) -> CmdResult {
            return null_or(
                rows::execute(LockedStore(ctx).conn(), "DELETE FROM messages WHERE session_id = ?1", session_id));
        },
        "sessionId");
    table.add("compact_session", compact_session, "sessionId", "keepLast");
}

}  // namespace pallwick::session
