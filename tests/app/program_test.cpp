// The program itself, where start-up fails before any window can exist.
#include "app/startup.hpp"
#include "lib/temp_dir.hpp"

#ifdef PALLWICK_TEST_COMMANDS
#include "app/test_program.hpp"
#endif

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using pallwick::testing::TempDir;

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Program, WithoutADisplayTheShellFailsAfterTheKnowledgeBaseLine) {
    TempDir dir;
    const auto out = dir / "out", err = dir / "err";
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u GDK_BACKEND CLAUDE_MYSQL_HOST=kb.example '" +
                                std::string(PALLWICK_BINARY) + "' >'" + out.string() + "' 2>'" + err.string() +
                                "' </dev/null";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(slurp(out), "🗄️ MySQL Pool erstellt (kb.example:3306)\n");
    EXPECT_TRUE(slurp(err).starts_with("Fehler beim Erstellen der App: ")) << slurp(err);
}

// The program that a default build and scripts/run make registers none of
// the test-only commands; the test program, built from the same sources,
// registers them all. The names are asked of the functions the programs'
// entry calls, not searched in the files: a compiler builds a short name
// such as "test_exit" from immediate stores, so a file that registers it
// need not hold it as one string.
TEST(Program, CarriesNoTestOnlyCommand) {
    const std::vector<std::string> test_only = {"test_exit",          "test_echo",        "test_fail", "test_emit",
                                                "test_emit_sequence", "test_open_window", "test_close_window"};
    auto names_of = [](void (*register_commands)(pallwick::CommandTable&)) {
        pallwick::CommandTable table;
        register_commands(table);
        const auto names = table.names();
        return std::set<std::string>(names.begin(), names.end());
    };
    const auto program = names_of(pallwick::startup::register_all_commands);
    ASSERT_TRUE(program.contains("list_sessions"));
    for (const auto& name : test_only) EXPECT_FALSE(program.contains(name)) << name;
#ifdef PALLWICK_TEST_COMMANDS
    const auto test_program = names_of(pallwick::startup::register_test_program_commands);
    for (const auto& name : test_only) EXPECT_TRUE(test_program.contains(name)) << name;
    for (const auto& name : program) EXPECT_TRUE(test_program.contains(name)) << name;
#endif

    // The switch that lets the update tests trust their own CA is read with
    // getenv, which takes the whole name from the file, so there a search
    // of the file is sound.
    const std::string switch_name = "PALLWICK_TEST_CA_FILE";
    EXPECT_EQ(slurp(PALLWICK_BINARY).find(switch_name), std::string::npos);
#ifdef TEST_PROGRAM_BINARY
    EXPECT_NE(slurp(TEST_PROGRAM_BINARY).find(switch_name), std::string::npos);
#endif
}
