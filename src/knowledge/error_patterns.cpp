/*
 * Records recurring errors in the knowledge table. auto_save_error_pattern searches the active
 * error entries for one whose tags contain the hash, then either appends a note to it or inserts a
 * new entry made by the title, body and tags builders. The tags tie the two paths together: what
 * error_pattern_tags writes is what the next report searches. Lookup and write share one
 * connection, and both paths end in the entry's id.
 */
#include "knowledge/error_patterns.hpp"

#include "knowledge/knowledge.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

#include <fmt/format.h>

namespace pallwick::knowledge {

namespace {
constexpr std::size_t kTitleMessageBytes = 60;
constexpr std::size_t kBodyMessageBytes = 500;
}  // namespace

// For example, `50%_a!` becomes `50!%!_a!!`.
std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The escape character is doubled too; otherwise a `!` in the text would act on the
        // character after it.
        if (c == '%' || c == '_' || c == kLikeEscape) out += kLikeEscape;
        out += c;
    }
    return out;
}

// Only the message is cut; the tool name goes in whole and adds to the title's length.
std::string error_pattern_title(std::string_view message, std::string_view tool) {
    return fmt::format("Auto-Pattern: {} Fehler in {}", text::utf8_prefix(message, kTitleMessageBytes), tool);
}

std::string error_pattern_body(std::string_view hash, std::string_view message, std::string_view tool,
                               std::int32_t count) {
    // Named arguments let the count appear twice while it is passed once.
    return fmt::format(
        "## Automatisch erkanntes Fehler-Pattern\n"
        "\n"
        "**Tool:** {tool}\n"
        "**Häufigkeit:** {count}x aufgetreten\n"
        "**Fehlermeldung:**\n"
        "```\n"
        "{message}\n"
        "```\n"
        "\n"
        "**Hash:** `{hash}`\n"
        "\n"
        "> Dieses Pattern wurde automatisch erstellt nachdem der Fehler {count}x aufgetreten ist.\n"
        "> Bitte Lösung/Workaround ergänzen.",
        fmt::arg("tool", tool), fmt::arg("count", count),
        fmt::arg("message", text::utf8_prefix(message, kBodyMessageBytes)), fmt::arg("hash", hash));
}

// The tool name is lowercased but the hash stays as given, because the lookup searches for it in
// this text. Tool "Bash" with hash "a1b2" gives "auto-pattern,fehler,bash,a1b2".
std::string error_pattern_tags(std::string_view hash, std::string_view tool) {
    return fmt::format("auto-pattern,fehler,{},{}", text::unicode_lower(tool), hash);
}

// `count` is the total as the caller reports it. It is only written into the text, neither added
// to a stored number nor compared with a threshold.
Result<std::int64_t> auto_save_error_pattern(const std::string& hash, const std::string& message,
                                             const std::string& tool, std::int32_t count) {
    struct Outcome {
        std::int64_t id;
        bool created;
    };
    // The hash is matched literally: its `%` and `_` must not act as
    // wildcards, or one error's note could land in an unrelated entry.
    auto outcome = with_knowledge_connection<Outcome>([&](Connection& conn) -> Result<Outcome> {
        // The hash may stand anywhere in the tags: `a_1` is bound as `a!_1` and matched as
        // `%a!_1%`. An entry that is no longer active is passed over, so its error gets a new one.
        auto found = conn.execute(fmt::format("SELECT id FROM knowledge"
                                              " WHERE category = 'fehler'"
                                              " AND tags LIKE CONCAT('%', ?, '%') ESCAPE '{}'"
                                              " AND status = 'active'"
                                              " LIMIT 1",
                                              kLikeEscape),
                                  {escape_like(hash)});
        if (!found.ok()) return std::move(found).take_error();
        if (!found->empty()) {
            auto id = found->front().i64(0);
            if (!id.ok()) return std::move(id).take_error();
            // Appending keeps whatever has been added to the entry since, such as a solution. The
            // doubled backslashes leave `\n` for the SQL string literal to turn into line breaks.
            auto updated = conn.execute(
                "UPDATE knowledge SET"
                " content = CONCAT(content, '\\n\\n---\\nWeiteres Auftreten: ', NOW(), ' (', ?, 'x gesamt)'),"
                " updated_at = NOW()"
                " WHERE id = ?",
                {std::int64_t{count}, *id});
            if (!updated.ok()) return std::move(updated).take_error();
            return Outcome{*id, false};
        }
        // Category and status must stay the values the lookup filters on, or the next report would
        // miss this entry and insert another.
        auto inserted = conn.execute(
            "INSERT INTO knowledge (category, title, content, tags, priority, status, source, created_at, updated_at)"
            " VALUES ('fehler', ?, ?, ?, 2, 'active', 'auto-pattern', NOW(), NOW())",
            {error_pattern_title(message, tool), error_pattern_body(hash, message, tool, count),
             error_pattern_tags(hash, tool)});
        if (!inserted.ok()) return std::move(inserted).take_error();
        // Asked on the connection that ran the insert.
        auto id = inserted_id(conn);
        if (!id.ok()) return std::move(id).take_error();
        return Outcome{*id, true};
    });
    if (!outcome.ok()) return std::move(outcome).take_error();
    // The flag only picks the log line.
    if (outcome->created)
        log::out("🆕 Neues Fehler-Pattern in KB gespeichert: #{} ({}x {})", outcome->id, count, tool);
    else
        log::out("📝 Fehler-Pattern #{} aktualisiert ({}x)", outcome->id, count);
    return outcome->id;
}

}  // namespace pallwick::knowledge
