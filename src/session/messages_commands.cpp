#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/uuid.hpp"
#include "session/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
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

// A page of records written into the answer's text, oldest first: a page is
// read newest first.
Result<JsonText> page_text(Result<std::vector<ChatMessage>> r) {
    if (!r.ok()) return std::move(r).take_error();
    auto& list = *r;
    records::TextWriter out;
    out.begin_array();
    std::for_each(list.rbegin(), list.rend(), [&](ChatMessage& m) { out.item(ChatMessage::fields(m)); });
    out.end_array();
    return std::move(out).take();
}

// The whole chat, oldest first, each row written into the answer's text as
// it is read: a long chat is held neither as records nor as values.
Result<JsonText> whole_chat_text(db::Connection& conn, const std::string& session_id) {
    auto st = conn.prepare_cached(rows::kWholeChat);
    if (!st.ok()) return std::move(st).take_error();
    PW_TRY(st->bind_all(session_id));
    records::TextWriter out;
    // The stored texts' bytes, the keys around them and a little for
    // escapes: the text then goes into one buffer that never moves. Without
    // the estimate the buffer grows as it goes.
    auto bytes = rows::scalar(conn,
                              "SELECT 64 + COUNT(*) * 256 + CAST(TOTAL(length(CAST(content AS BLOB))) * 1.1 AS INTEGER)\n"
                              "FROM messages WHERE session_id = ?1",
                              session_id);
    out.reserve(bytes.ok() && *bytes > 0 ? static_cast<std::size_t>(*bytes) : 256 * 1024);
    out.begin_array();
    PW_TRY(st->each([&](const db::Statement& row) -> Result<void> {
        auto m = rows::read_message(row);
        if (!m.ok()) return std::move(m).take_error();
        out.item(ChatMessage::fields(*m));
        return ok();
    }));
    out.end_array();
    return std::move(out).take();
}

// Where the message `before_id` stands in its session's order: its time
// stamp and row, or a German error when the session has no such message.
Result<std::pair<std::string, std::int64_t>> position_of(db::Connection& conn, const std::string& session_id,
                                                        const std::string& before_id) {
    auto at = conn.prepare_cached("SELECT timestamp, rowid FROM messages WHERE id = ?1 AND session_id = ?2");
    if (!at.ok()) return std::move(at).take_error();
    PW_TRY(at->bind_all(before_id, session_id));
    auto found = at->step();
    if (!found.ok()) return std::move(found).take_error();
    if (!*found)
        return err(fmt::format("Nachricht {} gibt es in Session {} nicht", text::quote_preview(before_id),
                               text::quote_preview(session_id)));
    auto stamp = at->text(0);
    if (!stamp.ok()) return std::move(stamp).take_error();
    auto rowid = at->int64(1);
    if (!rowid.ok()) return std::move(rowid).take_error();
    return std::pair{std::move(*stamp), *rowid};
}

// Without `limit` and `before_id` the whole chat, oldest first. With them a
// page of it, also oldest first: the `limit` messages just before the
// message `before_id` names, or the newest ones when it names none. A page
// shorter than `limit` is the first of the chat.
Result<JsonText> load_messages(Ctx& ctx, std::string session_id, std::optional<std::uint64_t> limit,
                               std::optional<std::string> before_id) {
    if (!limit && !before_id) return whole_chat_text(LockedStore(ctx).conn(), session_id);
    // A page is short: its rows under the store's lock, its text after it.
    auto read = [&]() -> Result<std::vector<ChatMessage>> {
        LockedStore store(ctx);
        auto& conn = store.conn();
        const std::int64_t n = limit_param(limit.value_or(std::numeric_limits<std::uint64_t>::max()));
        if (!before_id) return rows::query<ChatMessage>(conn, rows::kNewestPage, rows::read_message, session_id, n);
        auto at = position_of(conn, session_id, *before_id);
        if (!at.ok()) return std::move(at).take_error();
        return rows::query<ChatMessage>(conn, rows::kPageBefore, rows::read_message, session_id, at->first,
                                        at->second, n);
    };
    return page_text(read());
}

// The size of the part of a chat a window has not read: the messages before
// `before_id`, counted, and their token estimate (a token per four
// characters of each message, rounded up, as the chat's own estimate
// counts), so that the chat's estimate and the compacting offer cover the
// whole session while only its newest pages are read.
CmdResult estimate_older_messages(Ctx& ctx, std::string session_id, std::string before_id) {
    LockedStore store(ctx);
    auto& conn = store.conn();
    auto at = position_of(conn, session_id, before_id);
    if (!at.ok()) return std::move(at).take_error();
    auto sum = conn.prepare_cached(
        "SELECT COUNT(*), COALESCE(SUM((length(content) + 3) / 4), 0) FROM messages\n"
        "WHERE session_id = ?1 AND (timestamp, rowid) < (?2, ?3)");
    if (!sum.ok()) return std::move(sum).take_error();
    PW_TRY(sum->bind_all(session_id, at->first, at->second));
    auto row = sum->step();
    if (!row.ok()) return std::move(row).take_error();
    auto count = sum->int64(0);
    if (!count.ok()) return std::move(count).take_error();
    auto tokens = sum->int64(1);
    if (!tokens.ok()) return std::move(tokens).take_error();
    return Json{{"count", *count}, {"tokens", *tokens}};
}

// How many questions and answers each session has stored: the figure its
// row and its chat show, whether the chat has read all of it or only its
// newest pages. System lines are not counted. A session without messages,
// or unknown, counts 0.
CmdResult count_chat_messages(Ctx& ctx, std::vector<std::string> session_ids) {
    LockedStore store(ctx);
    Json out = Json::object();
    for (const auto& id : session_ids) {
        auto n = rows::scalar(store.conn(),
                              "SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND role IN ('user', 'assistant')",
                              id);
        if (!n.ok()) return std::move(n).take_error();
        out[id] = *n;
    }
    return out;
}

// Cuts a chat after the message `message_id`, that message included unless
// `keep`: an edited question or a regenerated answer takes the place of
// what followed it, so that a reload shows the chat in the order the user
// left it. Answers the number of messages deleted, or null when the session
// holds no such message (the page then names an earlier one).
CmdResult truncate_messages(Ctx& ctx, std::string session_id, std::string message_id, std::optional<bool> keep) {
    LockedStore store(ctx);
    auto& conn = store.conn();
    auto at = conn.prepare_cached("SELECT timestamp, rowid FROM messages WHERE id = ?1 AND session_id = ?2");
    if (!at.ok()) return std::move(at).take_error();
    PW_TRY(at->bind_all(message_id, session_id));
    auto found = at->step();
    if (!found.ok()) return std::move(found).take_error();
    if (!*found) return Json(nullptr);
    auto stamp = at->text(0);
    if (!stamp.ok()) return std::move(stamp).take_error();
    auto rowid = at->int64(1);
    if (!rowid.ok()) return std::move(rowid).take_error();
    const bool keep_it = keep.value_or(false);
    PW_TRY(rows::execute(conn,
                         keep_it ? "DELETE FROM messages WHERE session_id = ?1 AND (timestamp, rowid) > (?2, ?3)"
                                 : "DELETE FROM messages WHERE session_id = ?1 AND (timestamp, rowid) >= (?2, ?3)",
                         session_id, *stamp, *rowid));
    return Json(conn.changes());
}

// How many messages the session has stored: the compacting offer counts
// these, not the rows a window has read.
CmdResult count_messages(Ctx& ctx, std::string session_id) {
    auto n = rows::scalar(LockedStore(ctx).conn(), "SELECT COUNT(*) FROM messages WHERE session_id = ?1", session_id);
    if (!n.ok()) return std::move(n).take_error();
    return Json(*n);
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
            "ORDER BY timestamp ASC, rowid ASC\n"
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
    table.add("load_messages", load_messages, "sessionId", "limit", "beforeId");
    table.add("estimate_older_messages", estimate_older_messages, "sessionId", "beforeId");
    table.add("count_chat_messages", count_chat_messages, "sessionIds");
    table.add(
        "clear_messages",
        [](Ctx& ctx, std::string session_id) -> CmdResult {
            return null_or(
                rows::execute(LockedStore(ctx).conn(), "DELETE FROM messages WHERE session_id = ?1", session_id));
        },
        "sessionId");
    table.add("compact_session", compact_session, "sessionId", "keepLast");
    table.add("truncate_messages", truncate_messages, "sessionId", "messageId", "keep");
    table.add("count_messages", count_messages, "sessionId");
}

}  // namespace pallwick::session
