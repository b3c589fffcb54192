/*
 * Turns a pending tool call into a full-text search of the knowledge table and renders the rows it
 * finds as a text block. The search terms come from the tool name, from keyword rules run over the
 * command, and from the first words of the context; joined by spaces they form the one query
 * value. Loading and formatting are separate steps, so the caller passes the loaded entries on and
 * deals with a failed load in between.
 */
#include "knowledge/tool_hints.hpp"

#include "knowledge/stack_words.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

#include <fmt/format.h>

#include <algorithm>


namespace pallwick::knowledge {

namespace {

// Counted before short words are dropped, so ten short words at the start leave the context adding
// nothing.
constexpr std::size_t kContextWords = 10;
// Measured in bytes: "over" has 4 and is skipped, while "über" has 5 and is kept.
constexpr std::size_t kShortWordBytes = 4;
constexpr std::size_t kContentBytes = 300;

struct CommandRule {
    std::vector<std::string_view> keywords;  // any one of them
    std::vector<std::string_view> terms;
};

// Tried in this order; every rule that matches adds its terms.
const CommandRule kShellRules[] = {
    {{"npm", "node"}, {"npm"}},
    {{"git"}, {"git"}},
    {{"docker"}, {"docker"}},
    {{stack::kBuildTool}, {stack::kBuildTool, stack::kLanguage}},
    {{"dolibarr"}, {"dolibarr"}},
    {{"mysql"}, {"mysql", "sql"}},
};

const CommandRule kFileRules[] = {
    {{"dolibarr"}, {"dolibarr"}},
    {{".php"}, {"php"}},
    {{stack::kSourceExtension}, {stack::kLanguage}},
    {{stack::kPageScriptExtension, stack::kPageComponentExtension}, {stack::kPageFramework}},
};

// Keywords match as case-sensitive substrings anywhere in the command, and a rule adds its terms
// once however many of its keywords occur. "docker exec db mysql" hits two rules and adds docker,
// mysql and sql. Repeated terms are not filtered here.
template <std::size_t N>
void apply_rules(const CommandRule (&rules)[N], const std::string& command, std::vector<std::string>& terms) {
    for (const auto& rule : rules) {
        const bool hit = std::any_of(rule.keywords.begin(), rule.keywords.end(),
                                     [&](std::string_view k) { return command.find(k) != std::string::npos; });
        if (hit)
            for (auto t : rule.terms) terms.emplace_back(t);
    }
}

// A title list as the log shows it: ["a", "b"], each title in the debug
// notation, control characters escaped.
std::string quoted_titles(const std::vector<KnowledgeEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += text::debug_quoted(entries[i].title);
    }
    return out + "]";
}

}  // namespace

std::vector<std::string> tool_hint_terms(const std::string& tool, const std::optional<std::string>& command,
                                         const std::optional<std::string>& context) {
    // The tool name keeps its case while context words are lowered, so "write" in the context is
    // added beside the tool name "Write".
    std::vector<std::string> terms{tool};
    if (command) {
        if (tool == "Bash")
            apply_rules(kShellRules, *command, terms);
        else if (tool == "Read" || tool == "Edit" || tool == "Write")
            apply_rules(kFileRules, *command, terms);
    }
    if (context) {
        auto words = text::split_unicode_words(*context);
        if (words.size() > kContextWords) words.resize(kContextWords);
        for (const auto& word : words) {
            // Tests the word as written, before lower-casing, which can change the byte length.
            if (word.size() <= kShortWordBytes) continue;
            auto lower = text::unicode_lower(word);
            if (std::find(terms.begin(), terms.end(), lower) == terms.end()) terms.push_back(std::move(lower));
        }
    }
    return terms;
}

Result<std::vector<KnowledgeEntry>> load_tool_hints(const std::string& tool, const std::optional<std::string>& command,
                                                    const std::optional<std::string>& context) {
    // The terms reach the statement as a bound parameter, so quotes or SQL in the context stay
    // plain search text.
    const std::string query = fmt::format("{}", fmt::join(tool_hint_terms(tool, command, context), " "));
    auto entries = with_knowledge_connection<std::vector<KnowledgeEntry>>(
        [&](Connection& conn) -> Result<std::vector<KnowledgeEntry>> {
            auto rows = conn.execute(fmt::format("SELECT {} FROM knowledge"
                                                 " WHERE status = 'active'"
                                                 " AND MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE)"
                                                 " ORDER BY priority DESC, updated_at DESC LIMIT 3",
                                                 kEntryColumns),
                                     {query});
            if (!rows.ok()) return std::move(rows).take_error();
            std::vector<KnowledgeEntry> out;
            for (const auto& row : *rows) {
                auto e = read_knowledge_entry(row);
                // One unreadable row gives up the whole list, so callers get either every row
                // found or an error.
                if (!e.ok()) return std::move(e).take_error();
                out.push_back(std::move(e).value());
            }
            return out;
        });
    // Finding nothing is a success with an empty list, and it is not logged.
    if (entries.ok() && !entries->empty())
        log::out("💡 {} Wissens-Hints geladen für Tool '{}': {}", entries->size(), tool, quoted_titles(*entries));
    return entries;
}

std::string format_tool_hint_block(const std::string& tool, const std::vector<KnowledgeEntry>& entries) {
    if (entries.empty()) return {};
    std::vector<std::string> lines{"<knowledge-hints>", fmt::format("Relevante Informationen für {}:", tool)};
    for (const auto& e : entries) {
        // The leading line break adds to the one from the final join, leaving a blank line before
        // each entry.
        lines.push_back(fmt::format("\n**{}** ({})", e.title, e.category));
        auto content = text::utf8_prefix(e.content, kContentBytes);
        // The cut may fall below 300 bytes to keep a character whole, so comparing sizes is what
        // shows that text was dropped. Content of exactly 300 bytes gets no dots.
        lines.push_back(content.size() < e.content.size() ? std::string(content) + "..." : e.content);
    }
    lines.emplace_back("</knowledge-hints>");
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace pallwick::knowledge
