/*
 * Checks which slash commands are listed for a given home folder, in what order and with which
 * descriptions. The fixture points HOME at a temporary folder, so the user's own commands cannot
 * leak into the results. Tests place files below .claude with write, call list_slash_commands and
 * compare the list, flattened by summary, with the expected text. HOME belongs to the whole
 * process, so these tests must not run side by side in threads.
 */
#include "lib/slash_commands.hpp"
#include "lib/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

using namespace pallwick;
using pallwick::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Points HOME at a fresh folder for the test and restores it afterwards.
class SlashCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied before setenv can invalidate it. A HOME that was not set leaves
        // saved_ empty, and TearDown then removes the variable.
        if (const char* h = std::getenv("HOME")) saved_ = h;
        setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            setenv("HOME", saved_->c_str(), 1);
        else
            unsetenv("HOME");
    }
    fs::path write(const std::string& rel, const std::string& content) {
        fs::path p = home_.path() / ".claude" / rel;
        fs::create_directories(p.parent_path());
        // Binary mode keeps "\r\n" and invalid bytes as given. The temporary stream closes at the
        // end of the statement, so the content is on disk before the list is read.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Keeps the order of the list, so one comparison covers both content and sorting; the source
    // is left out because it depends on the temporary path.
    static std::string summary(const std::vector<slash::SlashCommand>& list) {
        std::string out;
        for (const auto& c : list) out += c.category + ":" + c.name + "=" + c.description + "\n";
        return out;
    }

    TempDir home_;
    std::optional<std::string> saved_;
};

constexpr const char* kSortedBuiltins =
    "builtin:clear=Chat-Verlauf leeren\n"
    "builtin:compact=Konversation kompaktieren (Token sparen)\n"
    "builtin:cost=Aktuelle Token-Kosten anzeigen\n"
    "builtin:doctor=System-Diagnose und Health-Check\n"
    "builtin:help=Hilfe und verfügbare Commands anzeigen\n"
    "builtin:model=KI-Modell wechseln (Sonnet/Opus/Haiku)\n"
    "builtin:review=Code-Review für aktuelles Projekt\n";

}  // namespace

TEST_F(SlashCommands, WithoutFoldersOnlyTheSortedBuiltins) {
    auto list = slash::list_slash_commands();
    EXPECT_EQ(summary(list), kSortedBuiltins);
    EXPECT_EQ(slash::to_json(list[0]).dump(),
              R"({"name":"clear","description":"Chat-Verlauf leeren","category":"builtin","source":"builtin"})");
}

TEST_F(SlashCommands, WithoutHomeTheBuiltinsInTheirOwnOrderAndAWarning) {
    unsetenv("HOME");
    ::testing::internal::CaptureStderr();
    auto list = slash::list_slash_commands();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "⚠️ HOME-Umgebungsvariable nicht gesetzt\n");
    std::string names;
    for (const auto& c : list) names += c.name + " ";
    // Without HOME the list comes back unsorted, with help first instead of clear.
    EXPECT_EQ(names, "help clear compact model cost doctor review ");
}

TEST_F(SlashCommands, CommandFilesAndSkillsAreListedSorted) {
    // The description is the first line that is not blank, without its leading hashes. In
    // hashes.md that line is "###", which leaves an empty text and does not move on to "next";
    // blank.md has no such line and gets the fallback.
    auto deploy = write("commands/deploy.md", "\n## Deploy to staging\nmore\n");
    write("commands/a.b.md", "\r\n  \t\r\n# Dotted\r\n");
    write("commands/help.md", "Eigene Hilfe");
    write("commands/blank.md", "\n   \n\t\n");
    write("commands/hashes.md", "  ### \nnext");
    write("commands/latin.md", std::string("caf\xe9\n"));
    // The ending must be exactly .md in lower case and come last, with a name before it.
    for (const char* skipped : {"notes.MD", "README", ".md", "x.md.bak"}) write(std::string("commands/") + skipped, "x");
    fs::create_directories(home_.path() / ".claude/commands/folder.md");
    // Opening a pipe for reading normally blocks until a writer comes, so the listing must report
    // it as unreadable without waiting.
    ASSERT_EQ(mkfifo((home_.path() / ".claude/commands/pipe.md").c_str(), 0600), 0);

    auto skill = write("skills/writer/SKILL.md", "---\nname: writer\n---\n");
    write("skills/plain-file", "not a folder");
    fs::create_directories(home_.path() / ".claude/skills/empty");
    // The link is followed like a real folder, and the skill takes the link's name, not the "name:
    // writer" inside SKILL.md.
    fs::create_directory_symlink(home_.path() / ".claude/skills/writer", home_.path() / ".claude/skills/linked");

    auto list = slash::list_slash_commands();
    // Sorted by category, then by name. A custom help stands beside the builtin one and does not
    // replace it.
    EXPECT_EQ(summary(list), std::string("builtin:clear=Chat-Verlauf leeren\n"
                                         "builtin:compact=Konversation kompaktieren (Token sparen)\n"
                                         "builtin:cost=Aktuelle Token-Kosten anzeigen\n"
                                         "builtin:doctor=System-Diagnose und Health-Check\n"
                                         "builtin:help=Hilfe und verfügbare Commands anzeigen\n"
                                         "builtin:model=KI-Modell wechseln (Sonnet/Opus/Haiku)\n"
                                         "builtin:review=Code-Review für aktuelles Projekt\n"
                                         "custom:a.b=Dotted\n"
                                         "custom:blank=Keine Beschreibung\n"
                                         "custom:deploy=Deploy to staging\n"
                                         "custom:folder=Datei nicht lesbar\n"
                                         "custom:hashes=\n"
                                         "custom:help=Eigene Hilfe\n"
                                         "custom:latin=Datei nicht lesbar\n"
                                         "custom:pipe=Datei nicht lesbar\n"
                                         "skill:linked=---\n"
                                         "skill:writer=---\n"));
    // The comparison above has already shown that both names are present, so neither source check
    // can be skipped unnoticed.
    for (const auto& c : list) {
        if (c.name == "deploy") {
            EXPECT_EQ(c.source, deploy.string());
        }
        if (c.name == "writer") {
            EXPECT_EQ(c.source, skill.string());
        }
    }
}
