// The program itself, where start-up fails before any window can exist.
#include "lib/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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
