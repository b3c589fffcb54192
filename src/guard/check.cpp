/*
 * Decides whether a tool call may run, from the tool's name, its command text and an optional
 * path, and reports the verdict as JSON. check_action drives it: blocked patterns come first, then
 * a risk level is computed, then the session's rules and the permanent ones are tried, and the
 * risk decides alone when no rule matches. Commands and paths are compared both as written and in
 * a normalised spelling, so that quotes, split flags or ".." do not hide a match. The functions
 * work on text alone and keep no state between calls; nothing is run or looked up on disk.
 */
#include "guard/check.hpp"

#include "lib/text.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace pallwick::guard {

namespace {


// substr clamps to the length of s, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

template <std::size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](auto p) { return starts_with(s, p); });
}

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& parts) {
    return std::any_of(parts.begin(), parts.end(), [&](auto p) { return contains(s, p); });
}

constexpr std::array<std::string_view, 5> kSafeTools = {"Read", "Glob", "Grep", "WebFetch", "WebSearch"};
constexpr std::array<std::string_view, 3> kEditTools = {"Edit", "Write", "NotebookEdit"};
constexpr std::array<std::string_view, 4> kProductionFolders = {"/var/www/prod", "/opt/prod", "/home/prod",
                                                                "/srv/prod"};
// The trailing blanks matter: starts_with_safe_word takes an entry that ends in one as it is, and
// checks the word's end itself for the others.
constexpr std::array<std::string_view, 13> kSafePrefixes = {"ls ",   "pwd",   "echo ",  "cat ",   "head ",
                                                            "tail ", "wc ",   "grep ",  "find ",  "which ",
                                                            "whoami", "date", "uname"};
// Looked for anywhere in the lowercased command, while kDangerousPrefixes count at its start only.
constexpr std::array<std::string_view, 8> kDangerousParts = {"--force", " -f ",  "systemctl", "service ",
                                                             "docker ", "kubectl", "chmod ",  "chown "};
constexpr std::array<std::string_view, 4> kDangerousPrefixes = {"sudo ", "su ", "rm ", "mv "};
constexpr std::array<std::string_view, 6> kToolPrefixes = {"npm ", "cargo ", "git ", "mkdir ", "touch ", "cp "};
// What turns `find` from a search into an action.
constexpr std::array<std::string_view, 6> kFindActions = {"-delete", "-exec", "-ok", "-fprint", "-fls",
                                                          "-execdir"};

bool one_of(std::string_view s, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), s) != names.end();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Positions of shell control characters; "$(" counts at both its bytes.
std::vector<std::size_t> control_positions(std::string_view text) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ';' || c == '&' || c == '|' || c == '`' || c == '>' || c == '<' || c == '\n' || c == '\r') {
            at.push_back(i);
        } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
            // Both bytes are recorded because a star may begin between them: with the pattern
            // "echo $*" and the text "echo $(ls)" the star covers the "(" at 6 but not the "$" at
            // 5.
            at.push_back(i);
            at.push_back(i + 1);
        }
    }
    return at;
}

// True when the single star of `pattern` stands for text that holds a shell
// control character; a pattern without exactly one star covers nothing.
bool star_covers_control(std::string_view pattern, std::string_view text) {
    // The star stands for the bytes from `from` up to, not including, `to`. Pattern "ls * | wc" on
    // "ls a | wc" gives 3 and 4, so the "|" at 5 belongs to the pattern's own text and does not
    // count. Pattern "npm run *" on "npm run a; rm b" gives 8 and 15, which takes in the ";" at 9.
    auto star = pattern.find('*');
    if (star == std::string_view::npos || pattern.find('*', star + 1) != std::string_view::npos) return false;
    std::size_t from = star;
    std::size_t right = pattern.size() - star - 1;
    // Also keeps the unsigned subtraction below from wrapping round.
    if (from + right > text.size()) return false;
    std::size_t to = text.size() - right;
    for (auto i : control_positions(text))
        if (i >= from && i < to) return true;
    return false;
}

// The flags of one rm, spelled "-rf", "-r", "-f" or not at all.
std::string rm_flags(const std::vector<std::string>& words, std::size_t& i) {
    bool r = false, f = false;
    // A lone "-" is an operand, hence the size test.
    for (; i < words.size() && words[i].size() > 1 && words[i][0] == '-'; ++i) {
        const std::string& w = words[i];
        if (w == "--") {
            ++i;
            break;
        }
        // Long options are compared whole, or the letters in "--preserve-root" would count as r.
        if (starts_with(w, "--")) {
            r = r || w == "--recursive";
            f = f || w == "--force";
            continue;
        }
        r = r || contains(w, "r");
        f = f || contains(w, "f");
    }
    if (!r && !f) return {};
    return std::string("-") + (r ? "r" : "") + (f ? "f" : "");
}

// Either spelling is enough: "/srv/x/../prod/a" is found only after normalising, "/srv/prod/../x"
// only as written. Without a path the answer is no.
bool production(const std::optional<std::string>& path) {
    return path && (is_production_path(*path) || is_production_path(normalise_path(*path)));
}

// A safe prefix names a whole first word: "ls " by its blank, "pwd" and the
// others without one by the command's end or a blank after them, so that
// "datefudge" or "pwdx" are not taken for them.
bool starts_with_safe_word(std::string_view c) {
    return std::any_of(kSafePrefixes.begin(), kSafePrefixes.end(), [&](std::string_view p) {
        if (!starts_with(c, p)) return false;
        return p.back() == ' ' || c.size() == p.size() || is_blank(c[p.size()]);
    });
}

// The words of a command as the shell would pass them, near enough for a
// guard: split at blanks outside quotes, quotes and escaping backslashes
// dropped.
std::vector<std::string> shell_words(std::string_view c) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that a quoted empty argument still counts as a word: a "" b
    // gives three.
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        char ch = c[i];
        if (quote) {
            if (ch == quote) {
                quote = 0;
            } else if (ch == '\\' && quote == '"' && i + 1 < c.size()) {
                word += c[++i];
            } else {
                word += ch;
            }
            continue;
        }
        if (is_blank(ch)) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == '\\' && i + 1 < c.size()) {
            word += c[++i];
        } else {
            word += ch;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

// Whether `date` would set the clock: "-s" alone or among other short
// options, "--set" in any abbreviation, or an operand other than a "+"
// format (date MMDDhhmm). The values of -d, -f, -r and their long forms
// are no operands. Read from the command as written, since the options'
// case matters (-R takes no value, -r does); erring to "sets" only costs a
// confirmation, so "-S" counts as well.
bool date_sets_clock(std::string_view command) {
    // "date -d tomorrow +%F" gives false: -d ends its word, so "tomorrow" is skipped as its value,
    // and "+%F" is a format. "date 01010000" gives true through the operand test at the end of the
    // loop.
    auto words = shell_words(command);
    if (words.empty() || text::unicode_lower(words[0]) != "date") return false;
    bool options = true;
    bool value_follows = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string_view w = words[i];
        // Comes before the option tests, because a value may itself begin with a dash.
        if (value_follows) {
            value_follows = false;
            continue;
        }
        if (options && w == "--") {
            options = false;
            continue;
        }
        if (options && starts_with(w, "--")) {
            auto eq = w.find('=');
            std::string_view name = w.substr(2, eq == std::string_view::npos ? w.npos : eq - 2);
            // The arguments are turned round on purpose: the typed name has to be a prefix of
            // "set", so "--se=..." is caught too.
            if (!name.empty() && starts_with("set", text::unicode_lower(name))) return true;
            // With "=" the value is in the same word and nothing is skipped. One letter is not
            // taken as an abbreviation, so the next word is then judged as an operand.
            if (eq == std::string_view::npos && name.size() >= 2)
                for (std::string_view takes : {"date", "file", "reference", "rfc-3339"})
                    if (starts_with(takes, name)) value_follows = true;
            continue;
        }
        if (options && w.size() > 1 && w[0] == '-') {
            for (std::size_t k = 1; k < w.size(); ++k) {
                char o = w[k];
                if (o == 's' || o == 'S') return true;
                if (o == 'd' || o == 'f' || o == 'r') {
                    // The value is the rest of the word if there is one, so the "s" in "-ds" is
                    // text for -d; the next word is skipped only when the letter stands last.
                    value_follows = k + 1 == w.size();
                    break;
                }
                if (o == 'I') break;  // the rest is its format
            }
            continue;
        }
        if (!starts_with(w, "+")) return true;
    }
    return false;
}

// Order decides here. The Safe test comes first, or "grep docker x" would be Critical for
// containing "docker "; shell control characters or an acting find or date deny a command that
// shortcut. What no list knows ends as Moderate.
RiskLevel bash_risk(std::string_view command, const std::optional<std::string>& path) {
    const std::string c = text::unicode_lower(command);
    bool acts = (starts_with(c, "find ") && contains_any(c, kFindActions)) || date_sets_clock(command);
    if (starts_with_safe_word(c) && !has_shell_control(c) && !acts) return RiskLevel::Safe;

    if (contains_any(c, kDangerousParts) || starts_with_any(c, kDangerousPrefixes)) {
        if (starts_with(c, "rm ") && !production(path)) {
            // The normalised form is needed for "rm -fr x", which holds no "-r" as written but
            // becomes "rm -rf x". A file name containing "-r" counts as well, which errs towards
            // Critical.
            bool recursive = contains(c, "-r") || contains(normalised_command(command), "-r");
            return recursive ? RiskLevel::Critical : RiskLevel::Moderate;
        }
        return RiskLevel::Critical;
    }
    // A push is raised above the other tool commands; the test looks anywhere in the command, so a
    // commit message that mentions "git push" is Critical too.
    if (starts_with_any(c, kToolPrefixes)) return contains(c, "git push") ? RiskLevel::Critical : RiskLevel::Moderate;
    return RiskLevel::Moderate;
}

}  // namespace

const char* to_string(RiskLevel r) {
    switch (r) {
        case RiskLevel::Safe: return "safe";
        case RiskLevel::Moderate: return "moderate";
        case RiskLevel::Critical: return "critical";
        case RiskLevel::Blocked: break;
    }
    // Reached for Blocked and for a value outside the enum. With no default in the switch,
    // compilers can warn when a new level is left out.
    return "blocked";
}

bool matches_wildcard(std::string_view pattern, std::string_view text) {
    if (pattern == "*") return true;
    auto star = pattern.find('*');
    // Without a star, or with two or more, the pattern is compared literally, stars included.
    if (star == std::string_view::npos || pattern.find('*', star + 1) != std::string_view::npos)
        return pattern == text;
    std::string_view left = pattern.substr(0, star);
    std::string_view right = pattern.substr(star + 1);
    return starts_with(text, left) && text.ends_with(right);
}

// A plain prefix test, so "/srv/prod2" counts as production too.
bool is_production_path(std::string_view path) { return starts_with_any(path, kProductionFolders); }

// Works on the text alone and does not resolve symbolic links. "/a/./b//../c" becomes "/a/c", and
// an empty path becomes ".".
std::string normalise_path(std::string_view path) {
    const bool absolute = starts_with(path, "/");
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound includes path.size(), where the last find yields an empty segment that is skipped;
    // i then passes the end and the loop stops.
    while (i <= path.size()) {
        auto slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view seg = path.substr(i, slash - i);
        i = slash + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // ".." removes the segment before it. At the root it is dropped, so "/../b" is "/b"; a
            // relative path keeps it, so "../../b" stays as it is and a kept ".." is not removed
            // by the next one.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(seg);
            continue;
        }
        parts.push_back(seg);
    }
    if (parts.empty()) return absolute ? std::string("/") : std::string(".");
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k || absolute) out += '/';
        out += parts[k];
    }
    return out;
}

// Quotes are not considered, so a "|" inside a quoted grep pattern counts too.
bool has_shell_control(std::string_view text) { return !control_positions(text).empty(); }

// Builds a text for comparison, not one to run: quotes and backslashes are removed without being
// honoured, so a quoted name with a blank falls into two words. "RM  -f -r '/x'" becomes "rm -rf
// /x".
std::string normalised_command(std::string_view command) {
    std::string lowered = text::unicode_lower(command);
    std::vector<std::string> words;
    std::string word;
    for (char c : lowered) {
        if (c == '"' || c == '\'' || c == '\\') continue;
        if (is_blank(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            continue;
        }
        word += c;
    }
    if (!word.empty()) words.push_back(std::move(word));

    std::vector<std::string> out;
    for (std::size_t i = 0; i < words.size();) {
        const std::string& w = words[i++];
        out.push_back(w);
        // rm is recognised at any position and behind a directory, so "sudo /bin/rm -f -r x" gives
        // "sudo /bin/rm -rf x".
        if (w != "rm" && !w.ends_with("/rm")) continue;
        if (auto flags = rm_flags(words, i); !flags.empty()) out.push_back(std::move(flags));
    }
    std::string joined;
    for (const auto& w : out) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    return joined;
}

// Each pattern is tried on the lowercased command and on its normalised form. Pattern "rm -rf /x"
// misses "rm -f -r /x" in the first and hits in the second.
bool is_blocked(const GuardRails& rails, std::string_view command) {
    const std::string lowered = text::unicode_lower(command);
    const std::string normal = normalised_command(command);
    std::string squeezed = normal;
    std::erase(squeezed, ' ');
    for (const auto& pattern : rails.blocked_patterns) {
        const std::string p = text::unicode_lower(pattern);
        if (contains(lowered, p) || contains(normal, p)) return true;
        // Fragments without blanks are also found when blanks were put in.
        if (std::none_of(p.begin(), p.end(), is_blank) && contains(squeezed, p)) return true;
    }
    return false;
}

// Tool names are matched with exact case, and an unknown tool is Moderate. The command matters for
// Bash alone, the path for Bash and the editing tools.
RiskLevel classify(std::string_view tool, std::string_view command, const std::optional<std::string>& path) {
    if (one_of(tool, kSafeTools)) return RiskLevel::Safe;
    if (one_of(tool, kEditTools)) return production(path) ? RiskLevel::Critical : RiskLevel::Moderate;
    if (tool == "Bash") return bash_risk(command, path);
    return RiskLevel::Moderate;
}

bool rule_matches(const Permission& rule, std::string_view tool, std::string_view command,
                  const std::optional<std::string>& path) {
    const bool allow = rule.action == PermissionAction::Allow;
    // A rule that names no tool applies to every tool.
    if (rule.tool && *rule.tool != tool) return false;
    if (path && rule.path_pattern) {
        bool as_given = matches_wildcard(*rule.path_pattern, *path);
        bool cleaned = matches_wildcard(*rule.path_pattern, normalise_path(*path));
        // An Allow rule must hold for both spellings, a Deny rule for either.
        if (allow ? !(as_given && cleaned) : !(as_given || cleaned)) return false;
    }
    if (!matches_wildcard(rule.pattern, command)) return false;
    // Even an Allow rule for "*" does not cover "ls; rm x", since its star would stand for the
    // ";". Deny rules skip this test and keep matching.
    return !allow || !star_covers_control(rule.pattern, command);
}

// Widens known commands to a family, so "npm install x" gives "npm install *"; other commands are
// offered exactly as typed.
std::string suggested_pattern(std::string_view command) {
    if (starts_with(command, "npm install ")) return "npm install *";
    if (starts_with(command, "git commit ")) return "git commit *";
    if (starts_with(command, "cargo ")) {
        auto words = text::split_unicode_words(command);
        if (words.size() >= 2) return "cargo " + words[1] + " *";
    }
    return std::string(command);
}

Json check_action(const GuardRails& rails, std::string_view tool, std::string_view command,
                  const std::optional<std::string>& path) {
    Json out = Json::object();
    // Has to come before the rules, so that no Allow rule can lift a block; it applies to every
    // tool, not just Bash.
    if (is_blocked(rails, command)) {
        out["allowed"] = false;
        out["reason"] = "Diese Aktion ist aus Sicherheitsgründen blockiert.";
        out["risk"] = "blocked";
        return out;
    }
    const RiskLevel risk = classify(tool, command, path);
    // The first matching rule decides, session rules before permanent ones and each list in its
    // own order. A Deny rule placed after a matching Allow rule therefore has no effect, and an
    // Allow rule lets even a Critical action through.
    for (const auto* list : {&rails.session_permissions, &rails.permanent_permissions}) {
        for (const auto& rule : *list) {
            if (!rule_matches(rule, tool, command, path)) continue;
            out["allowed"] = rule.action == PermissionAction::Allow;
            out["matched_rule"] = rule.id;
            out["risk"] = to_string(risk);
            return out;
        }
    }
    // Reached when no rule matched: Safe runs at once, anything else waits for confirmation. Only
    // this result carries needs_confirmation and suggested_pattern, so readers must expect them to
    // be absent.
    out["allowed"] = risk == RiskLevel::Safe;
    out["needs_confirmation"] = risk != RiskLevel::Safe;
    out["risk"] = to_string(risk);
    out["suggested_pattern"] = suggested_pattern(command);
    return out;
}

}  // namespace pallwick::guard
