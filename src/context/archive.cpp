#include "context/archive.hpp"

#include "db/rows.hpp"
#include "lib/records.hpp"
#include "lib/text.hpp"
#include "lib/uuid.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace pallwick::context {

namespace {

// Both line counts apply to one message, not to the whole chat: two messages with five decision
// lines each give at most 2 * 3 = 6 decisions.
constexpr std::size_t kDecisionLines = 3;
constexpr std::size_t kDecisionMinBytes = 11;
constexpr std::size_t kTodoLines = 5;
constexpr std::size_t kTodoMinBytes = 6;
constexpr std::size_t kLineMaxBytes = 199;
constexpr std::size_t kFileMaxBytes = 99;
constexpr std::string_view kPathQuotes = "\"'()`";

template <class T>
Json json_list(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) {
        if constexpr (std::is_same_v<T, std::string>)
            out.push_back(item);
        else
            out.push_back(item.to_json());
    }
    return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Lines without their line ends: a carriage return right before a line feed
// belongs to the end, and a final line feed opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The five bytes a, CR, LF, b, LF give the lines a and b: after the second feed start is 5,
    // the size, and the loop ends. Blank lines in between stay as empty views.
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

// The first `take` lines naming one of `words`, then those within the byte
// bounds, trimmed; a line out of bounds makes no room for another.
std::vector<std::string> pick_lines(const std::vector<std::string_view>& lines,
                                    std::initializer_list<std::string_view> words, std::size_t take,
                                    std::size_t min_bytes) {
    std::vector<std::string> out;
    std::size_t taken = 0;
    for (auto line : lines) {
        if (taken == take) break;
        if (!contains_any(line, words)) continue;
        // Counted before the length check: with three places and four matching lines, the second
        // of them too long, only the first and third come out.
        ++taken;
        // The length is that of the untrimmed line, so indentation counts. For decisions, "Wir
        // nehmen" with 10 bytes misses the minimum of 11, while "Wir nehmen X" with 12 passes.
        if (line.size() >= min_bytes && line.size() <= kLineMaxBytes) out.emplace_back(text::trim(line));
    }
    return out;
}

// The marks in kPathQuotes are all ASCII, so cutting byte by byte cannot split a multi-byte UTF-8
// character. A word made of nothing but marks becomes empty.
std::string_view strip_quotes(std::string_view word) {
    while (!word.empty() && kPathQuotes.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kPathQuotes.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    return word;
}

void scan_content(std::string_view content, ExtractedContext& x) {
    if (content.empty()) return;
    const auto lines = split_lines(content);
    // The phrases admit the message as a whole, the looser words then choose its lines: once "Wir
    // nehmen" occurs somewhere, a line with just "verwende" is taken as a decision too. The search
    // is case-sensitive.
    if (contains_any(content, {"Entscheidung:", "Wir nehmen", "Ich verwende"})) {
        for (auto& line : pick_lines(lines, {"Entscheidung", "verwende", "nehmen"}, kDecisionLines, kDecisionMinBytes))
            x.decisions.push_back(Decision{std::string(kDecisionTopic), std::move(line), std::nullopt});
    }
    if (contains_any(content, {"TODO", "FIXME"})) {
        for (auto& line : pick_lines(lines, {"TODO", "FIXME"}, kTodoLines, kTodoMinBytes))
            x.open_questions.push_back(std::move(line));
    }
    for (const auto& word : text::split_unicode_words(content)) {
        if (word.size() > kFileMaxBytes || word.find('/') == std::string::npos ||
            word.find('.') == std::string::npos)
            continue;
        std::string path(strip_quotes(word));
        // x collects over all messages, so a path named in several of them is kept once, at the
        // place of its first mention.
        if (std::find(x.mentioned_files.begin(), x.mentioned_files.end(), path) == x.mentioned_files.end())
            x.mentioned_files.push_back(std::move(path));
    }
}

// A JSON array of strings; nothing when the text is not one.
std::optional<std::vector<std::string>> parse_string_list(std::string_view text) {
    // With exceptions off, broken text yields a discarded value, which is no array and so ends in
    // the same empty result. Further down, one item of another type voids the whole list.
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : j) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

// A list column: null, a non-text value or unreadable JSON all read as empty.
template <class T, class Parse>
std::vector<T> list_column(const db::Statement& row, int col, Parse parse) {
    auto text = row.optional_text(col);
    if (!text.ok() || !*text) return {};
    return parse(**text).value_or(std::vector<T>{});
}

}  // namespace

Result<Decision> Decision::from_json(const Json& j) {
    Decision d;
    PW_TRY(records::read(j, "Decision", fields(d)));
    return d;
}

Json Decision::to_json() const { return records::write(fields(*this)); }

Json ExtractedContext::to_json() const {
    return records::write(records::field("session_id", session_id), records::field("extracted_at", extracted_at),
                          records::field("decisions", decisions), records::field("open_questions", open_questions),
                          records::field("key_insights", key_insights),
                          records::field("mentioned_files", mentioned_files),
                          records::field("mentioned_tools", mentioned_tools));
}

// open_questions becomes open_todos here; the session id, time stamp, files and tools are left
// behind.
ProjectContext ProjectContext::from_archive(const std::optional<ExtractedContext>& row) {
    ProjectContext p;
    if (!row) return p;
    p.decisions = row->decisions;
    p.open_todos = row->open_questions;
    p.key_insights = row->key_insights;
    return p;
}

Json ProjectContext::to_json() const {
    return records::write(records::field("claude_md_summary", claude_md_summary), records::field("decisions", decisions),
                          records::field("open_todos", open_todos), records::field("key_insights", key_insights));
}

ExtractedContext extract_context(const Json& messages, std::string session_id, std::string extracted_at) {
    ExtractedContext x;
    x.session_id = std::move(session_id);
    x.extracted_at = std::move(extracted_at);
    for (const auto& m : messages) {
        if (!m.is_object()) continue;
        auto it = m.find("content");
        if (it == m.end() || !it->is_string()) continue;
        // Taken by reference, so the message text is not copied. The line views made while
        // scanning point into messages; what reaches x is an own copy.
        scan_content(it->get_ref<const std::string&>(), x);
    }
    return x;
}

// A new id per call means that extracting a session twice adds a second row and replaces nothing.
// The arguments follow ?1 to ?8 in order, so a new column has to be added to the SQL and to the
// arguments at the same position.
Result<void> store_extraction(db::Connection& conn, const ExtractedContext& x) {
    return db::rows::execute(
        conn,
        "INSERT INTO compacting_archive (id, session_id, extracted_at, decisions, open_questions, key_insights, "
        "mentioned_files, mentioned_tools)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        new_uuid(), x.session_id, x.extracted_at, json_list(x.decisions).dump(), json_list(x.open_questions).dump(),
        json_list(x.key_insights).dump(), json_list(x.mentioned_files).dump(), json_list(x.mentioned_tools).dump());
}

std::optional<std::vector<Decision>> parse_decision_list(std::string_view text) {
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!j.is_array()) return std::nullopt;
    std::vector<Decision> out;
    for (const auto& item : j) {
        auto d = Decision::from_json(item);
        // One decision that cannot be read voids the whole list. load_latest_archive then shows no
        // decisions, while the row's other lists are unaffected.
        if (!d.ok()) return std::nullopt;
        out.push_back(std::move(d).value());
    }
    return out;
}

Result<std::optional<ExtractedContext>> load_latest_archive(db::Connection& conn, std::string_view session_id) {
    auto rows = db::rows::query<ExtractedContext>(
        conn,
        "SELECT session_id, extracted_at, decisions, open_questions, key_insights, mentioned_files, mentioned_tools\n"
        "FROM compacting_archive WHERE session_id = ?1 ORDER BY extracted_at DESC LIMIT 1",
        [](const db::Statement& row) -> Result<ExtractedContext> {
            ExtractedContext x;
            // The indices follow the order of the SELECT. An unreadable session id or time stamp
            // is an error for the row, whereas each list column below falls back to an empty list
            // on its own.
            PW_TRY(db::rows::into(row.text(0), x.session_id));
            PW_TRY(db::rows::into(row.text(1), x.extracted_at));
            x.decisions = list_column<Decision>(row, 2, parse_decision_list);
            x.open_questions = list_column<std::string>(row, 3, parse_string_list);
            x.key_insights = list_column<std::string>(row, 4, parse_string_list);
            x.mentioned_files = list_column<std::string>(row, 5, parse_string_list);
            x.mentioned_tools = list_column<std::string>(row, 6, parse_string_list);
            return x;
        },
        session_id);
    if (!rows.ok()) return std::move(rows).take_error();
    // No row is a success with an empty optional, which keeps it apart from a failed query.
    if (rows->empty()) return std::optional<ExtractedContext>{};
    return std::optional<ExtractedContext>(std::move(rows->front()));
}

std::string format_project_context(const ProjectContext& p) {
    std::vector<std::string> parts;
    if (!p.decisions.empty()) {
        parts.push_back("**Getroffene Entscheidungen:**");
        // Without a reason the line ends after the decision, as in "- Architektur: Wir nehmen
        // SQLite"; scan_content sets no reason, so the brackets need one from the stored JSON.
        for (const auto& d : p.decisions)
            parts.push_back("- " + d.topic + ": " + d.decision + (d.reason ? " (" + *d.reason + ")" : ""));
    }
    if (!p.open_todos.empty()) {
        parts.push_back("**Offene TODOs:**");
        for (const auto& todo : p.open_todos) parts.push_back("- [ ] " + todo);
    }
    if (!p.key_insights.empty()) {
        parts.push_back("**Wichtige Erkenntnisse:**");
        for (const auto& insight : p.key_insights) parts.push_back("- " + insight);
    }
    if (parts.empty()) return "";
    std::string block = "<project-context>\n";
    // A blank line separates all parts, headings and items alike: one heading with two items makes
    // three parts and two gaps.
    for (std::size_t i = 0; i < parts.size(); ++i) block += (i ? "\n\n" : "") + parts[i];
    block += "\n</project-context>";
    return block;
}

}  // namespace pallwick::context
