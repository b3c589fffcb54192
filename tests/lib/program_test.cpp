// The program itself, where start-up fails before any window can exist.
#include "lib/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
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

// The program that a default build and scripts/run make holds none of the
// test-only commands, nor the switch that lets the update tests trust their
// own CA: names that are not in the file cannot be registered. The test
// program, built from the same sources, holds them all, so the look-up is
// known to find them where they are.
TEST(Program, CarriesNoTestOnlyCommand) {
    const std::vector<std::string> test_only = {"test_exit", "test_echo", "test_fail", "test_emit_sequence",
                                                "test_open_window", "test_close_window", "PALLWICK_TEST_CA_FILE"};
    const std::string program = slurp(PALLWICK_BINARY);
    ASSERT_GT(program.size(), 100'000u);
    for (const auto& name : test_only) EXPECT_EQ(program.find(name), std::string::npos) << name;
#ifdef TEST_PROGRAM_BINARY
    const std::string test_program = slurp(TEST_PROGRAM_BINARY);
    for (const auto& name : test_only) EXPECT_NE(test_program.find(name), std::string::npos) << name;
#endif
}
