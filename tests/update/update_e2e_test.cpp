// The update road in the real window: the program, started as an AppImage
// beside the local registry, offers a newer build, downloads it with a
// visible progress bar and shows the verified download as ready.
#include "e2e/webdriver.hpp"
#include "update/digest.hpp"
#include "update/registry.hpp"
#include "update/update_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace pallwick;
using namespace pallwick::testing;
namespace fs = std::filesystem;

namespace {

// The dialog as the user sees it.
constexpr const char* kShown = R"JS(
const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : null);
const box = document.querySelector('.overlay .box');
return {
  heading: text(box?.querySelector('h2')),
  versions: text(box?.querySelector('.versions')),
  notes: box?.querySelector('.notes-text')?.textContent ?? null,
  notesHtml: box?.querySelector('.notes-text')?.innerHTML ?? null,
  progress: text(box?.querySelector('.progress-text')),
  fill: box?.querySelector('.fill')?.style.width ?? null,
  buttons: Array.from(box?.querySelectorAll('footer button') ?? []).map(text),
  error: text(box?.querySelector('.error')),
};
)JS";

// Runs the program under a WebDriver and reads its dialog through kShown. A test first sets routes
// on registry_, then calls start, then polls with shows and presses buttons with click.
class UpdateE2E : public ::testing::Test {
protected:
    static constexpr auto kPatience = std::chrono::seconds(90);

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so home_ may stay empty here.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
        auto h = e2e::TempHome::create();
        ASSERT_TRUE(h.ok()) << h.error();
        home_.emplace(std::move(h).value());
    }

    void start(std::map<std::string, std::string> extra) {
        // The variables go into the map handed to the driver; this process's own environment stays
        // as it is. Entries of extra are applied last and win over the defaults.
        auto env = home_->env();
        env["PALLWICK_UPDATE_URL"] = registry_.base();
        env["PALLWICK_UPDATE_OWNER"] = LocalRegistry::kOwner;
        env["PALLWICK_UPDATE_USER"] = LocalRegistry::kUser;
        env["PALLWICK_UPDATE_TOKEN"] = LocalRegistry::kToken;
        env["PALLWICK_TEST_CA_FILE"] = registry_.ca_file().string();
        for (auto& [k, v] : extra) env[k] = v;
        auto wd = e2e::WebDriver::start({.binary = PALLWICK_BINARY, .env = env});
        ASSERT_TRUE(wd.ok()) << wd.error();
        wd_ = std::move(wd).value();
    }

    Json shown() {
        auto r = wd_->execute(kShown);
        // A failed script gives a null value instead of an error, which shows takes as "look
        // again".
        return r.ok() ? *r : Json();
    }

    // Polls the dialog until the check holds; every look is passed to `seen`.
    bool shows(const std::function<bool(const Json&)>& check, const std::function<void(const Json&)>& seen = {}) {
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < until) {
            Json s = shown();
            // kShown answers an object even with no dialog open, its text fields then null, so
            // check is still called.
            if (s.is_object()) {
                // seen comes before check, so the look that ends the polling is recorded too.
                if (seen) seen(s);
                if (check(s)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void click(const std::string& label) {
        auto r = wd_->execute(R"JS(
const b = Array.from(document.querySelectorAll('.overlay footer button')).find((x) => x.textContent.trim() === arguments[0]);
if (!b) return false;
b.click();
return true;
)JS",
                              Json::array({label}));
        // A missing button makes the script return false, so a wrong label fails here and not
        // later in a timeout.
        ASSERT_TRUE(r.ok() && *r == true) << "no button " << label;
    }

    LocalRegistry registry_;
    TempDir dir_;
    std::optional<e2e::TempHome> home_;
    std::unique_ptr<e2e::WebDriver> wd_;
};

TEST_F(UpdateE2E, OfferDownloadWithProgressThenReady) {
    // Slow pieces, so that the bar is seen between the ends.
    const std::string build = elf(std::string(256 * 1024, 'p'));
    // The four ELF bytes and 256 * 1024 more make 262148 bytes, shown rounded as "256.0 KB". The
    // pieces and the delay stretch the transfer well beyond the 50 ms between two looks.
    registry_.serve("Pallwick.AppImage", build, {{"chunks", 16}, {"delayMs", 250}});
    registry_.serve("update.json", Json({{"version", "20260501-0900"},
                                         {"filename", "Pallwick.AppImage"},
                                         {"sha256", update::sha256_hex(build)},
                                         {"notes", "Neu:\n<b>kein Markup</b>"}})
                                       .dump());
    auto appimage = dir_.path() / "Pallwick.AppImage";
    write_file(appimage, elf("alt"));
    start({{"APPIMAGE", appimage.string()}});

    ASSERT_TRUE(shows([](const Json& s) { return s["heading"] == "Update verfuegbar"; })) << shown().dump();
    Json s = shown();
    EXPECT_EQ(s["versions"], "v20260421-1018 → v20260501-0900");
    EXPECT_EQ(s["notes"], "Neu:\n<b>kein Markup</b>");
    // The text holds the tags literally while the markup holds them escaped, so a raw "<b>" here
    // would mean the notes were rendered as HTML.
    EXPECT_EQ(s["notesHtml"].get<std::string>().find("<b>"), std::string::npos);
    EXPECT_EQ(s["buttons"], Json::array({"Spaeter", "Jetzt aktualisieren"}));

    click("Jetzt aktualisieren");
    std::vector<std::string> progress;
    bool partway = false;
    ASSERT_TRUE(shows([](const Json& s) { return s["heading"] == "Update bereit"; },
                      [&](const Json& s) {
                          if (!s["progress"].is_string()) return;
                          std::string p = s["progress"];
                          // Keeps changes only; the list serves the failure message below.
                          if (progress.empty() || progress.back() != p) progress.push_back(p);
                          // Needs a percentage strictly between the ends: "(50%)" counts, "(0%)"
                          // and "(100%)" do not, and the opening bracket keeps "(10%)" from
                          // matching "(0%)".
                          partway = partway || (p.find("/ 256.0 KB (") != std::string::npos &&
                                                p.find("(0%)") == std::string::npos &&
                                                p.find("(100%)") == std::string::npos);
                      }))
        << shown().dump();
    EXPECT_TRUE(partway) << Json(progress).dump();
    s = shown();
    EXPECT_EQ(s["buttons"], Json::array({"Spaeter", "Jetzt installieren"}));
    EXPECT_TRUE(s["error"].is_null());

    auto file = home_->cache_dir() / "de.pallwick.app/Pallwick.AppImage";
    EXPECT_EQ(read_file(file), build);
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Masks off the file type bits; the owner needs the execute bit for the file to run as a
    // program.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(read_file(appimage), elf("alt"));  // nothing installed yet
}

// The manual road: the check after start finds nothing newer; "🔄 Nach
// Updates suchen" in the settings tab then finds the new build, which is
// downloaded with a visible bar to the ready state.
TEST_F(UpdateE2E, ManualCheckFromTheSettingsDownloadsToReady) {
    const std::string build = elf(std::string(256 * 1024, 'm'));
    registry_.serve("Pallwick.AppImage", build, {{"chunks", 16}, {"delayMs", 250}});
    auto manifest = [&](const std::string& version) {
        return Json({{"version", version}, {"filename", "Pallwick.AppImage"}, {"sha256", update::sha256_hex(build)},
                     {"notes", "Manuell gefunden"}})
            .dump();
    };
    registry_.serve("update.json", manifest("20260421-1018"));
    auto appimage = dir_.path() / "Pallwick.AppImage";
    write_file(appimage, elf("alt"));
    start({{"APPIMAGE", appimage.string()}});

    // The silent check after start has asked and seen its own version.
    auto asked = [&] {
        std::size_t n = 0;
        // Adds a bool per request, so n counts those whose path ends in the manifest's name. An
        // entry without a path counts as zero.
        for (const Json& r : registry_.requests()) n += r.value("path", "").ends_with("/update.json");
        return n;
    };
    // The manifest may change only after the first check has read the old version; otherwise that
    // check could offer the update and the manual road would go untested.
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (asked() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // On a timeout the count is still 0 and fails here.
    ASSERT_EQ(asked(), 1u);
    registry_.serve("update.json", manifest("20260601-0800"));

    auto run = [&](const char* script) {
        auto r = wd_->execute(script);
        // True needs both a script that ran and an element that was found, as the scripts return
        // whether their query matched.
        return r.ok() && *r == true;
    };
    ASSERT_TRUE(run("const t = document.querySelector(\".pane.right .tab[data-tab='settings']\"); t?.click(); return !!t;"));
    // shows serves as a retry loop here: the check ignores the dialog and tries the click until
    // the button exists, then stops, so it is clicked once.
    ASSERT_TRUE(shows([&](const Json&) {
        return run("const b = document.querySelector(\".settings .categories button[data-category='about']\"); b?.click(); return !!b;");
    }));
    ASSERT_TRUE(shows([&](const Json&) {
        return run("const b = document.querySelector('.settings .update'); b?.click(); return !!b;");
    }));
    ASSERT_TRUE(shows([](const Json& s) { return s["heading"] == "Update verfuegbar"; })) << shown().dump();
    EXPECT_EQ(shown()["versions"], "v20260421-1018 → v20260601-0800");
    // One request from the start and one from the click; more would mean the check ran again on
    // its own.
    EXPECT_EQ(asked(), 2u);

    click("Jetzt aktualisieren");
    bool partway = false;
    ASSERT_TRUE(shows([](const Json& s) { return s["heading"] == "Update bereit"; },
                      [&](const Json& s) {
                          if (!s["progress"].is_string()) return;
                          std::string p = s["progress"];
                          partway = partway || (p.find("(0%)") == std::string::npos && p.find("(100%)") == std::string::npos);
                      }))
        << shown().dump();
    EXPECT_TRUE(partway);
    EXPECT_EQ(read_file(home_->cache_dir() / "de.pallwick.app/Pallwick.AppImage"), build);
}

}  // namespace
