// Page downloads: where they go, under which name, and who may start one.
#include "lib/temp_dir.hpp"
#include "lib/text.hpp"
#include "shell/downloads.hpp"
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace pallwick;
using namespace pallwick::shell;
using pallwick::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// HOME and XDG_CONFIG_HOME for one test, restored afterwards.
class Home {
public:
    // Both values are saved before either is changed, or the destructor would restore the test's
    // own settings. Without a config argument XDG_CONFIG_HOME is removed, so that a value from the
    // surrounding system cannot lead the look-up away from the test's home.
    explicit Home(const fs::path& home, const char* config = nullptr) {
        save("HOME");
        save("XDG_CONFIG_HOME");
        setenv("HOME", home.c_str(), 1);
        if (config)
            setenv("XDG_CONFIG_HOME", config, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    ~Home() {
        for (auto& [name, value] : saved_)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }

private:
    void save(const char* name) {
        const char* v = std::getenv(name);
        // Copied, because a later setenv may invalidate the pointer getenv gave. An empty optional
        // marks a variable that was not set, which the destructor removes again instead of leaving
        // it as an empty string.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A file that cannot be opened reads as an empty text, without an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces what the file held. The stream is a temporary, so it is closed and its text written out
// by the end of the statement.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

}  // namespace

TEST(DownloadFolder, XdgSettingElseDownloadsInHome) {
    TempDir dir;
    const fs::path home = dir.path();
    {
        // The block ends this Home before the next one starts, so the two do not nest. With no
        // user-dirs.dirs in place yet, the first look-up gives the fallback.
        Home h(home);
        EXPECT_EQ(*download_folder(), home / "Downloads");
        write(home / ".config/user-dirs.dirs",
              "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n");
        // Each rewrite of the file shows in the next call, so the folder must not be remembered
        // between calls.
        EXPECT_EQ(*download_folder(), home / "Herunterladen");
        write(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/ablage\"\n");
        EXPECT_EQ(*download_folder(), fs::path("/srv/ablage"));
        // A path that is neither absolute nor under $HOME is not used; the result is the same as
        // without a setting.
        write(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"relativ/ordner\"\n");
        EXPECT_EQ(*download_folder(), home / "Downloads");
    }
    {
        // The config folder named by XDG_CONFIG_HOME wins over ~/.config.
        write(dir / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Eigene\"\n");
        // The file in ~/.config still holds the relative path from the block above and would lead
        // to Downloads. Eigene can therefore only come from the cfg folder.
        Home h(home, (dir / "cfg").c_str());
        EXPECT_EQ(*download_folder(), home / "Eigene");
    }
}

TEST(DownloadFolder, FileNamesAreReducedToAPlainName) {
    // What follows the last slash or backslash is kept, leading dots and control characters go,
    // and spaces at the ends are trimmed. If nothing is left, as with two dots, the name is
    // download.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"monitor-log.json", "monitor-log.json"},
             {"../../etc/passwd", "passwd"},
             {"ordner\\datei.txt", "datei.txt"},
             {".bashrc", "bashrc"},
             {"..", "download"},
             {"", "download"},
             {"a\nb\t.json", "ab.json"},
             {"  änderungen.json  ", "änderungen.json"},
         })
        EXPECT_EQ(download_file_name(in), out) << in;
}

TEST(DownloadFolder, NeverWritesOverAFile) {
    TempDir dir;
    // Neither neu nor Downloads exists yet; reserving the name has to create both.
    const fs::path folder = dir / "neu/Downloads";
    auto first = reserve_download(folder, "audit-log.json");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, folder / "audit-log.json");
    write(*first, "alt");
    auto second = reserve_download(folder, "audit-log.json");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, folder / "audit-log (1).json");
    // Nobody wrote to the (1) file, yet its name is taken. reserve_download itself creates the
    // file, and that is what keeps two downloads from getting one path.
    EXPECT_EQ(*reserve_download(folder, "audit-log.json"), folder / "audit-log (2).json");
    EXPECT_EQ(read(*first), "alt");

    // A link in the way is not followed, and its target not created.
    fs::create_symlink(dir / "ziel", folder / "export");
    // The link points to nothing, and fs::exists, which follows links, would call the name free.
    // The link itself has to count as taken.
    EXPECT_EQ(*reserve_download(folder, "export"), folder / "export (1)");
    EXPECT_FALSE(fs::exists(dir / "ziel"));

    // A folder that cannot be made is an error, not a crash.
    write(dir / "datei", "x");
    // datei is a plain file, so no folder can be made below it.
    EXPECT_FALSE(reserve_download(dir / "datei/unter", "x.json").ok());
}

// File systems take names of at most 255 bytes: a longer suggestion is
// shortened before its extension, at a character's start, also when a
// number is added to a taken name.
TEST(DownloadFolder, OverlongNamesAreShortenedAndKeepTheirExtension) {
    TempDir dir;
    const fs::path folder = dir / "Downloads";
    std::string umlauts;
    // Each ä takes two bytes, so this is 400 bytes long with only 200 characters.
    for (int i = 0; i < 200; ++i) umlauts += "ä";
    struct Case {
        std::string suggested;
        std::string first_ends, again_ends;  // what the two file names end with
    };
    // In the first row 250 letters and .json fill the 255 bytes; the second time the number takes
    // four more, leaving 246 letters. In the last row the part after the dot is too long to count
    // as an extension, so the name is simply cut at its end and keeps 104 of the 150 x.
    const std::vector<Case> cases = {
        {std::string(300, 'a') + ".json", "a.json", "a (1).json"},
        {std::string(255, 'b') + ".tar.gz", "b.gz", "b (1).gz"},  // only the last extension is sure to stay
        {umlauts + ".txt", "ä.txt", "ä (1).txt"},
        // An "extension" of more than half the room is none: the end goes.
        {std::string(150, 'c') + "." + std::string(150, 'x'), "xx", "xx (1)"},
    };
    for (const auto& c : cases) {
        auto first = reserve_download(folder, c.suggested);
        ASSERT_TRUE(first.ok()) << first.error();
        auto again = reserve_download(folder, c.suggested);
        ASSERT_TRUE(again.ok()) << again.error();
        for (const auto& [path, ends] : {std::pair{*first, c.first_ends}, std::pair{*again, c.again_ends}}) {
            const std::string name = path.filename().string();
            EXPECT_LE(name.size(), 255u) << name;
            // The lower bound keeps the cut from taking more than needed. It is below 255 because
            // a cut may not split a character: 125 ä and .txt make 254 bytes, and one more ä would
            // be too long.
            EXPECT_GE(name.size(), 252u) << name;
            EXPECT_TRUE(name.ends_with(ends)) << name;
            EXPECT_TRUE(text::valid_utf8(name)) << name;
            EXPECT_TRUE(fs::exists(path)) << name;
        }
    }
    // Exactly 255 bytes pass unchanged. The next name has 260, so five letters go and the
    // extension stays.
    EXPECT_EQ(download_file_name(std::string(255, 'e')), std::string(255, 'e'));
    EXPECT_EQ(download_file_name(std::string(256, 'e') + ".pdf"), std::string(251, 'e') + ".pdf");
}

TEST(DownloadFolder, OnlyOurPageStartsOneAndOnlyOfItsOwnBlobs) {
    struct Case {
        const char* page;
        const char* uri;
        bool allowed;
    };
    // The page and the blob must both belong to the given scheme's localhost. The rows with
    // localhost.evil begin with the same characters as the real origin, so comparing only the
    // beginning would let them through.
    for (const auto& c : std::vector<Case>{
             {"pallwick://localhost/", "blob:pallwick://localhost/1b4e28ba", true},
             {"pallwick://localhost/chat-window", "blob:pallwick://localhost/1b4e28ba", true},
             {"https://example.org/", "blob:pallwick://localhost/1b4e28ba", false},
             {"pallwick://localhost.evil/", "blob:pallwick://localhost/1b4e28ba", false},
             {"pallwick://localhost/", "blob:https://example.org/1b4e28ba", false},
             {"pallwick://localhost/", "https://example.org/datei.exe", false},
             {"pallwick://localhost/", "data:text/plain,hallo", false},
             {"pallwick://localhost/", "pallwick://localhost/index.html", false},
             {"pallwick://localhost/", "blob:pallwick://localhost.evil/1", false},
         })
        EXPECT_EQ(download_allowed(c.page, c.uri, "pallwick"), c.allowed) << c.page << " " << c.uri;
}

TEST(DownloadFolder, HeadlessShellSavesChecksAndLogs) {
    TempDir dir;
    // Moves the download folder into the temporary one, so the app below saves to its Downloads.
    Home h(dir.path());
    HeadlessApp app;
    ::testing::internal::CaptureStdout();
    auto saved = app.page_download("pallwick://localhost/", "blob:pallwick://localhost/a", "audit-log.json", "[1]");
    auto again = app.page_download("pallwick://localhost/", "blob:pallwick://localhost/b", "audit-log.json", "[2]");
    auto refused = app.page_download("https://example.org/", "blob:pallwick://localhost/c", "x.json", "[3]");
    // Fetched before the first assertion: a failing ASSERT leaves the test at once, and the
    // capture would stay switched on.
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(read(*saved), "[1]");
    EXPECT_EQ(read(*again), "[2]");
    EXPECT_EQ(*again, dir / "Downloads/audit-log (1).json");
    // One line per attempt in the order of the calls, each saved one with its final path, the
    // refused one with its address.
    EXPECT_EQ(log, "📥 Download gespeichert: " + saved->string() + "\n📥 Download gespeichert: " + again->string() +
                       "\n⚠️ Download abgewiesen: blob:pallwick://localhost/c\n");
    EXPECT_FALSE(fs::exists(dir / "Downloads/x.json"));
}
