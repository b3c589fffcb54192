// apply_update on a headless shell: the mode, the file checks, the rule that
// only a verified download is installed, the backup and its rollback.
#include "update/install.hpp"
#include "update/update_fixture.hpp"

#include <sys/stat.h>

#include <chrono>

namespace pallwick::testing {
namespace {

// Runs apply_update on a given path. The fixture stands in for the parts that would touch the real
// program: lock_ is the lock file, lock_removals_ counts its removals and restarted_into_ records
// the restarts, so a test can tell exactly how far an installation came.
class InstallTest : public UpdateTest {
protected:
    Result<Json> apply(const std::filesystem::path& p) { return call("apply_update", {{"updatePath", p.string()}}); }
};

TEST_F(InstallTest, WithoutAModeNothingHappens) {
    // The file passed in does not exist, so this text also shows that the mode is decided before
    // the file is looked at.
    const std::string three_lines =
        "Update nur für AppImage- oder Nix-Wrapper-Builds verfügbar.\n"
        "Für Dev-Builds: `git pull` und manuell neu bauen.\n"
        "Für Nix-System: `pallwick-install` nach dem Build ausführen.";
    write_file(lock_, "1");
    for (bool half_nix : {false, true}) {
        if (half_nix) setenv("PALLWICK_NIX_WRAPPER", "1", 1);  // PALLWICK_BIN stays unset
        auto t0 = std::chrono::steady_clock::now();
        auto r = apply(dir_.path() / "egal");
        // Writing it this way turns an unexpected success into a failed comparison; error() is
        // read only on a failure.
        EXPECT_EQ(r.ok() ? "" : r.error(), three_lines);
        // A successful installation takes at least two seconds. Refusing must not go through that
        // wait.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    }
    EXPECT_TRUE(app_.events().empty());
    EXPECT_TRUE(std::filesystem::exists(lock_));
}

// Each file passes the checks before its own and fails at the next: existence, regular file, size,
// magic. "drei" is no ELF file either, but with 3 bytes it is too short for a four-byte magic and
// is reported as too small. None of them was downloaded, so these checks also come before the
// question of a verified digest.
TEST_F(InstallTest, FileChecksInTheirOrder) {
    setenv("APPIMAGE", (dir_.path() / "target").c_str(), 1);
    write_file(dir_.path() / "drei", "abc");
    write_file(dir_.path() / "skript", "#!/bin/sh\necho\n");
    std::filesystem::create_directories(dir_.path() / "ordner");
    struct Case {
        const char* name;
        std::string error;
    } cases[] = {
        {"fehlt", "Update-Datei nicht zugreifbar: No such file or directory"},
        {"ordner", "Update-Datei ist keine regulaere Datei — Abbruch, bestehende Installation unveraendert."},
        {"drei",
         "Update-Datei ist zu klein (3 Bytes) — vermutlich abgebrochener Download. Bestehende Installation "
         "unveraendert."},
        {"skript",
         "Update-Datei ist kein ausfuehrbares ELF-Binary (Magic: 23 21 2f 62). Bestehende Installation unveraendert."},
    };
    for (const auto& c : cases) {
        auto r = apply(dir_.path() / c.name);
        EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.name;
    }
    // The event that announces the installation goes out only after the file checks have passed.
    EXPECT_TRUE(app_.events().empty());
}

// Only what download_update verified in this run, unchanged since.
TEST_F(InstallTest, InstallsOnlyAVerifiedUnchangedDownload) {
    auto target = dir_.path() / "target";
    write_file(target, elf("alt"));
    setenv("APPIMAGE", target.c_str(), 1);

    auto foreign = dir_.path() / "fremd";
    // A well-formed program file, so that nothing but the missing record of a download can refuse
    // it.
    write_file(foreign, elf("fremd"));
    auto r = apply(foreign);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Update-Datei wurde in diesem Lauf nicht heruntergeladen und verifiziert — bestehende Installation "
              "unveraendert.");

    auto path = downloaded("pallwick.AppImage", elf("neu"));
    // Overwritten with another valid ELF file: size and magic still fit, and the path still has
    // its record. Only a digest calculated anew at installation time notices the exchange.
    write_file(path, elf("untergeschoben"));
    r = apply(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Update-Datei wurde seit der Pruefung veraendert (SHA-256) — bestehende Installation unveraendert.");
    EXPECT_TRUE(events("update-preparing").empty());
    EXPECT_EQ(read_file(target), elf("alt"));
}

TEST_F(InstallTest, ReplacesTheProgramAndRestartsIntoIt) {
    // In a folder of its own, so that the backup made beside the target does not mix with the
    // other files of the test.
    auto target = dir_.path() / "bin/pallwick.AppImage";
    std::filesystem::create_directories(target.parent_path());
    write_file(target, elf("alt"));
    write_file(lock_, "4711");
    setenv("APPIMAGE", target.c_str(), 1);
    setenv("PALLWICK_NIX_WRAPPER", "1", 1);  // the AppImage wins
    setenv("PALLWICK_BIN", (dir_.path() / "nix").c_str(), 1);
    auto path = downloaded("pallwick.AppImage", elf("neu"));

    auto t0 = std::chrono::steady_clock::now();
    auto r = apply(path);
    ASSERT_TRUE(r.ok()) << r.error();
    // The lower bound keeps the pause before the restart from being dropped unnoticed.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(events("update-preparing").size(), 1u);
    EXPECT_FALSE(events("update-preparing")[0].payload.has_value());
    EXPECT_EQ(read_file(target), elf("neu"));
    // The download is moved into place, not copied, so the cache keeps nothing. That is also why
    // it has to lie on the same file system as the target.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(update::backup_path(target)));
    EXPECT_FALSE(std::filesystem::exists(lock_));
    // Exactly once: the lock has to be gone before the new program starts, and a second removal
    // could hit the lock that program has just taken.
    EXPECT_EQ(lock_removals_, 1);
    EXPECT_EQ(restarted_into_, std::vector<std::filesystem::path>{target});
    // The wrapper's path was set but must stay untouched, since only the chosen mode's target is
    // written.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "nix"));
}

// An empty APPIMAGE still selects the AppImage mode, so the failure shows up late, when there is
// no file to back up. Until then nothing has been changed: lock and download remain, and no
// restart happens.
TEST_F(InstallTest, AnEmptyAppImagePathFailsAtTheBackup) {
    setenv("APPIMAGE", "", 1);
    write_file(lock_, "4711");
    auto path = downloaded("pallwick.AppImage", elf("neu"));
    auto r = apply(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Backup fehlgeschlagen (AppImage): No such file or directory");
    EXPECT_EQ(read_file(lock_), "4711");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(restarted_into_.empty());
}

// The cache folder and a target on another file system: the move fails and
// the old program comes back.
TEST_F(InstallTest, RollsBackWhenTheNewFileCannotMoveIn) {
    auto shm = std::filesystem::path("/dev/shm");
    struct stat a{}, b{};
    // Both folders are checked before anything is written. On a single file system the move would
    // succeed and the test would prove nothing.
    ASSERT_EQ(stat(shm.c_str(), &a), 0) << "needs /dev/shm";
    ASSERT_EQ(stat(cache_.c_str(), &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev) << "/dev/shm must be another file system than the temporary folder";
    // The process id keeps test runs that happen at the same time apart, as /dev/shm is shared by
    // the whole machine.
    auto target = shm / ("pallwick-test-" + std::to_string(getpid()));
    write_file(target, elf("alt"));
    setenv("PALLWICK_NIX_WRAPPER", "1", 1);
    setenv("PALLWICK_BIN", target.c_str(), 1);
    auto path = downloaded("pallwick-bin", elf("neu"));

    write_file(lock_, "4711");
    auto r = apply(path);
    // The results are gathered first and the target is removed before the expectations, because it
    // lies outside the test's temporary folder.
    std::string text = r.ok() ? "" : r.error();
    std::string after = read_file(target);
    std::filesystem::remove(target);
    // The order matters: the lock may go only once the new file is in place. After a failed move
    // the old program runs on and still needs it.
    EXPECT_EQ(read_file(lock_), "4711") << "the running program keeps its lock";
    EXPECT_EQ(lock_removals_, 0);
    EXPECT_EQ(after, elf("alt"));
    EXPECT_EQ(text.rfind("Update-Installation fehlgeschlagen (Nix-Wrapper-Binary): ", 0), 0u) << text;
    EXPECT_NE(text.find("— Backup wiederhergestellt."), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::exists(path));
    // The rollback moves the backup back instead of copying it, so no second file is left beside
    // the target.
    EXPECT_FALSE(std::filesystem::exists(update::backup_path(target)));
    EXPECT_TRUE(restarted_into_.empty());
}

// The suffix is added to the full file name, which keeps the backup in the target's folder, where
// a rename suffices. A path that ends in ".." or is empty has no usable file name, so "pallwick"
// takes its place.
TEST(BackupName, BesideTheTarget) {
    EXPECT_EQ(update::backup_path("/opt/app/Pallwick.AppImage"), "/opt/app/Pallwick.AppImage.backup");
    EXPECT_EQ(update::backup_path("/opt/app/.."), "/opt/app/pallwick.backup");
    EXPECT_EQ(update::backup_path(""), "pallwick.backup");
}

}  // namespace
}  // namespace pallwick::testing
