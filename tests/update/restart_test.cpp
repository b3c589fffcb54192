// A real restart: a child process installs a new program over its AppImage
// file and must become that program, in place and without our descriptors.
#include "update/install.hpp"
#include "update/update_fixture.hpp"

#include <spawn.h>
#include <sys/wait.h>

namespace pallwick::testing {
namespace {

TEST_F(UpdateTest, TheRestartRunsTheNewProgramInPlace) {
    std::string marker_program = read_file(RESTART_MARKER);
    registry_.serve("pallwick.AppImage", marker_program);
    auto target = dir_.path() / "Pallwick.AppImage";
    write_file(target, elf("alt"));
    auto marker = dir_.path() / "marker";
    setenv("APPIMAGE", target.c_str(), 1);
    setenv("MARKER_FILE", marker.c_str(), 1);
    write_file(lock_, "1");

    std::vector<std::string> argv{RESTART_CHILD, cache_.string(), lock_.string(), registry_.ca_file().string(),
                                  registry_.url("pallwick.AppImage"), update::sha256_hex(marker_program)};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // MARKER_FILE and APPIMAGE reach the child through environ.
    ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // An exec keeps the process id, so the wait saw the end of whatever program the child became.
    // restart_child ends with 1, 2, 64 or 65 on its own paths, so 0 speaks for the marker program.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not become the new program";

    std::string seen = read_file(marker);
    std::string want = "pid " + std::to_string(pid) + "\n";
    for (size_t i = 1; i < argv.size(); ++i) want += "arg " + argv[i] + "\n";
    // restart_child opened /dev/null and a pipe before the restart; just the three standard
    // descriptors may be left.
    want += "fds 0 1 2\n";
    EXPECT_EQ(seen, want);
    EXPECT_EQ(read_file(target), marker_program);
    // After success neither the backup of the old program, the cached download nor the lock may
    // remain.
    EXPECT_FALSE(std::filesystem::exists(update::backup_path(target)));
    EXPECT_FALSE(std::filesystem::exists(cache_ / "pallwick.AppImage"));
    EXPECT_FALSE(std::filesystem::exists(lock_));
}

}  // namespace
}  // namespace pallwick::testing
