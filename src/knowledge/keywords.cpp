/*
 * Turns a message into a project slug and a list of search keywords by plain matching on the
 * lower-cased text. extract_keywords lowers the text once and passes it to project_of_lowered and
 * candidate_words, which both expect lowered input; detect_project does the lowering for callers
 * that want only the slug. The list is filled from the most specific source to the least: project,
 * fixed terms, then free words. The tables are constants or function-local statics that are not
 * changed after creation.
 */
#include "knowledge/keywords.hpp"

#include "knowledge/stack_words.hpp"
#include "lib/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

namespace pallwick::knowledge {

namespace {

constexpr std::size_t kEnoughKeywords = 8;
constexpr std::size_t kMinWordBytes = 3;
constexpr std::size_t kMinFolderBytes = 3;
constexpr std::string_view kProjectsFolder = "projekte/";

// Searched in this order; a term also counts inside a longer word.
constexpr std::array<std::string_view, 18> kTerms = {
    "mysql",     "docker",          stack::kShellFramework, stack::kPageFramework,
    stack::kLanguage, stack::kBuildTool, "nixos",           "forgejo",
    "portainer", "claude-bridge",   "wissensbasis",         "knowledge",
    "webhook",   "api",             "cors",                 "jwt",
    "sse",       "websocket"};

// The views point at string literals, so they stay valid for the life of the process. The words
// are in lower case because the pieces compared with them come from lowered text.
const std::unordered_set<std::string_view>& stop_words() {
    static const std::unordered_set<std::string_view> words = {
        "der",     "die",      "das",     "den",      "dem",          "des",    "ein",     "eine",
        "einer",   "einem",    "einen",   "und",      "oder",         "aber",   "doch",    "noch",
        "auch",    "nur",      "schon",   "mal",      "dann",         "ist",    "sind",    "war",
        "hat",     "haben",    "wird",    "werden",   "kann",         "können", "soll",    "muss",
        "müssen",  "darf",     "will",    "wollen",   "möchte",       "würde",  "sollte",  "ich",
        "du",      "er",       "sie",     "es",       "wir",          "ihr",    "mein",    "dein",
        "sein",    "mit",      "für",     "auf",      "von",          "aus",    "bei",     "nach",
        "über",    "unter",    "vor",     "wie",      "was",          "wer",    "wo",      "wann",
        "warum",   "wieso",    "weshalb", "nicht",    "kein",         "keine",  "keinen",  "keinem",
        "this",    "that",     "the",     "and",      "for",          "with",   "from",    "into",
        "bitte",   "danke",    "okay",    "alles",    "nächste",      "mach",   "zeig",    "gib",
        "mir",     "dir",      "uns",     "hier",     "dort",         "jetzt",  "gerade",  "einfach",
        "phase",   "feature",  "erstelle", "implementiere", "baue"};
    return words;
}

struct ProjectRow {
    std::string_view slug;
    std::vector<std::string_view> keywords;
};

// The first matching row wins. The user's own projects would sit at
// position 3 and after "homeassistant"; none are built in.
const std::vector<ProjectRow>& project_table() {
    // Row order decides, not the position in the text: "nixos for the bridge" gives "pallwick",
    // because "bridge" belongs to an earlier row than "nixos". A new row with a general keyword
    // can therefore hide the rows after it.
    static const std::vector<ProjectRow> rows = {
        {"pallwick", {"pallwick", stack::kShellFramework, stack::kPageFramework, "bridge"}},
        {"dolibarr", {"dolibarr", "custom module", "tarnweld.", "dolibarr_test"}},
        {"nixos", {"nixos", "configuration.nix", "nix-shell", "nixos-rebuild"}},
        {"homeassistant", {"home assistant", "home-assistant", ".storage/", "lovelace"}},
    };
    return rows;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Wider than a digit test: letter numbers such as "Ⅷ" and other numbers such as "½" count too.
bool is_numeric(UChar32 c) {
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool is_alphanumeric(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_numeric(c); }

std::optional<std::string> project_of_lowered(std::string_view lower) {
    for (const auto& row : project_table())
        for (auto keyword : row.keywords)
            if (contains(lower, keyword)) return std::string(row.slug);

    // Only the first "projekte/" is tried, and the folder name must be closed by a slash.
    // "projekte/mein shop/src" leaves "mein shop/src", the slash is found at 9, and the result is
    // "mein-shop". The minimum length is in bytes, so "projekte/ab/" gives nothing.
    const auto at = lower.find(kProjectsFolder);
    if (at == std::string_view::npos) return std::nullopt;
    const auto rest = lower.substr(at + kProjectsFolder.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string name(rest.substr(0, slash));
    std::replace(name.begin(), name.end(), ' ', '-');
    if (name.size() < kMinFolderBytes) return std::nullopt;
    return name;
}

// The pieces of `lower` made of alphanumeric characters, "-", "." and "_",
// in order, without those that are too short, stop words or all numeric.
std::vector<std::string> candidate_words(std::string_view lower) {
    std::vector<std::string> out;
    std::string piece;
    bool all_numeric = true;
    // Ends the current piece and resets both parts of its state, also when the piece is dropped;
    // otherwise the next word would inherit them. An empty piece fails the length test, so several
    // separators in a row do no harm.
    auto flush = [&] {
        if (piece.size() >= kMinWordBytes && !all_numeric && !stop_words().contains(piece)) out.push_back(piece);
        piece.clear();
        all_numeric = true;
    };
    const auto* s = reinterpret_cast<const std::uint8_t*>(lower.data());
    const auto length = static_cast<std::int32_t>(lower.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT gives a negative value for ill-formed UTF-8, which then separates words like a
        // blank does.
        const bool keep = c >= 0 && (is_alphanumeric(c) || c == '-' || c == '.' || c == '_');
        if (!keep) {
            flush();
            continue;
        }
        piece.append(lower.substr(start, i - start));
        // Punctuation inside a piece is not numeric: "2024" is dropped, but "3.5" is kept.
        all_numeric = all_numeric && is_numeric(c);
    }
    // A word that runs to the end of the text has no separator after it and would be lost without
    // this call.
    flush();
    return out;
}

}  // namespace

std::optional<std::string> detect_project(std::string_view text) {
    return project_of_lowered(text::unicode_lower(text));
}

std::vector<std::string> extract_keywords(std::string_view text) {
    const std::string lower = text::unicode_lower(text);
    std::vector<std::string> out;
    auto has = [&](std::string_view word) { return std::find(out.begin(), out.end(), word) != out.end(); };

    if (auto project = project_of_lowered(lower)) out.push_back(std::move(*project));
    // The has() test matters when the detected project is itself a term, as with "nixos".
    for (auto term : kTerms)
        if (contains(lower, term) && !has(term)) out.emplace_back(term);
    // Only this loop looks at kEnoughKeywords; the project and the terms found before it are all
    // kept. has() compares whole entries, so "docker-compose" is added even when "docker" is
    // already in the list.
    for (auto& word : candidate_words(lower)) {
        if (!has(word)) out.push_back(std::move(word));
        if (out.size() >= kEnoughKeywords) break;
    }
    return out;
}

}  // namespace pallwick::knowledge
