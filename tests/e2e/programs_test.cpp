// The programs tab in the real window: start a virtual display, photograph
// it and see the picture, stop it again; load the D-Bus services; connect to
// an IDE server of the test and see what it reports.
#include "e2e/program_fixture.hpp"
#include "ide/ws_server.hpp"
#include "lib/process.hpp"

#include <signal.h>

using namespace pallwick;
using namespace pallwick::e2e;
using pallwick::testing::id_of;
using pallwick::testing::WsServer;
namespace fs = std::filesystem;

namespace {

// Nothing here sends the agent a message, so the scenario has no entry under "on"; the bridge only
// has to report that it is ready.
const char* kScenario = R"({"start": [{"emit": "ready"}], "on": {}})";

// Single elements that are not drawn come back as null, lists as empty arrays, so a check can wait
// for something to appear or to go. The picture's address is split after 22 characters, the length
// of "data:image/png;base64,": `src` keeps that prefix and `data` only the Base64, since
// base64_decode would take the prefix's letters for data.
constexpr const char* kShown = R"JS(
const q = (s) => document.querySelector(s);
const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : null);
const img = q('.programs img.shot');
return {
  version: text(q('.titlebar .badge.version')),
  sections: Array.from(document.querySelectorAll('.programs .sections button')).map(text),
  active: text(q('.programs .sections button.active')),
  card: text(q('.programs [data-status="xvfb"]')),
  display: q('.programs input[name="display"]')?.value ?? null,
  resolution: q('.programs input[name="resolution"]')?.value ?? null,
  fieldsDisabled: q('.programs input[name="display"]')?.disabled ?? null,
  buttons: Array.from(document.querySelectorAll('.programs .buttons button')).map(text),
  image: img ? { src: img.getAttribute('src').slice(0, 22), alt: img.alt, width: img.naturalWidth,
                 complete: img.complete, data: img.getAttribute('src').slice(22) } : null,
  banner: q('.programs .banner-text')?.textContent ?? null,
  services: Array.from(document.querySelectorAll('.programs .services div')).map(text),
  ide: text(q('.programs [data-status="ide"]')),
  ideError: text(q('.programs .failure')),
  file: text(q('.programs .file')),
};
)JS";

// Opens the programs tab before each test, so that a test begins with its four sections drawn and
// only picks the one it needs.
class ProgramsE2E : public ProgramE2E {
protected:
    ProgramsE2E() : ProgramE2E(kScenario, kShown) {}

    void SetUp() override {
        ProgramE2E::SetUp();
        // A skip or a failed ASSERT in the base SetUp returns only from that function. Without
        // this check the lines below would use `wd_` although no program was started.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(shows([](const Json& s) { return s["version"].is_string(); })) << shown().dump();
        click(".pane.middle .tab[data-tab='programs']");
        ASSERT_TRUE(shows([](const Json& s) { return s["sections"].size() == 4; })) << shown().dump();
    }

    // The whole test display as a PNG under the build's artefacts folder, for
    // a person to look at.
    void capture_screen(const std::string& name) {
        fs::create_directories(ARTEFACT_DIR);
        // The root window is that of the display the test itself runs on, so the picture shows the
        // program's window and not the display the program starts.
        auto r = process::run({"import", "-window", "root", (fs::path(ARTEFACT_DIR) / name).string()},
                              {.out = process::Stream::Pipe, .err = process::Stream::Pipe});
        // An EXPECT, so that a failed picture marks the test as failed but lets it go on to its
        // remaining steps.
        EXPECT_TRUE(r.failure == process::Run::Failure::None && r.exited_ok()) << r.error << r.err;
    }

    // Typing adds to what a field holds: 612 typed into a display field showing "1" would not
    // leave 612, so the field is cleared first. Unlike click and type, the lookup here does not
    // wait; the field must already be drawn.
    void replace_text(const std::string& css, const std::string& text) {
        auto el = wd_->command("POST", "/element", {{"using", "css selector"}, {"value", css}});
        ASSERT_TRUE(el.ok()) << css << ": " << el.error();
        // The driver answers with an object of one member whose value is the element's id, so the
        // first value is taken without naming its key.
        const std::string id = el->begin().value().get<std::string>();
        ASSERT_TRUE(wd_->command("POST", "/element/" + id + "/clear", Json::object()).ok());
        type(css, text);
    }
};

// Counts up from a start between 600 and 799 that depends on the process id, so that test
// processes running side by side tend to begin at different numbers: pid 12345 gives 600 + 145 =
// 745. A lock file or a socket alone is enough to pass a number over.
int unused_display() {
    for (int n = 600 + static_cast<int>(getpid() % 200);; ++n)
        if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
            return n;
}

// Signal 0 delivers nothing and only asks whether the process exists. An ended child that its
// parent has not yet reaped still exists, so this turns true only after the reaping; any other
// error, such as a missing permission, does not count as gone.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

TEST_F(ProgramsE2E, StartsADisplayTakesAScreenshotAndStopsIt) {
    EXPECT_EQ(shown()["sections"], Json::array({"🧩 VSCodium", "🎭 Playwright", "🔌 D-Bus", "🖥️ Xvfb"}));
    click(".programs .sections button[data-section='xvfb']");
    ASSERT_TRUE(shows([](const Json& s) { return s["card"] == "⚠️ Nicht aktiv"; })) << shown().dump();
    Json s = shown();
    EXPECT_EQ(s["display"], "1");
    EXPECT_EQ(s["resolution"], "1920x1080x24");
    EXPECT_EQ(s["fieldsDisabled"], false);
    EXPECT_EQ(s["buttons"], Json::array({"Start"}));

    // A resolution the page refuses never reaches the program.
    replace_text(".programs input[name='resolution']", "640x480 -ac");
    click(".programs .buttons button");
    ASSERT_TRUE(shows([](const Json& s) { return s["banner"].is_string(); })) << shown().dump();
    // Compares only the beginning; the rest of the banner's wording is left open.
    EXPECT_EQ(shown()["banner"].get<std::string>().rfind("Ungültige Auflösung: \"640x480 -ac\"", 0), 0u);
    EXPECT_EQ(shown()["card"], "⚠️ Nicht aktiv");
    // The check after the screenshot expects no banner at all, so this one is closed first.
    click(".programs .banner button[title='Schließen']");

    const int n = unused_display();
    replace_text(".programs input[name='display']", std::to_string(n));
    replace_text(".programs input[name='resolution']", "640x480x24");
    click(".programs .buttons button");
    // Ends right before the process id, so its length is also the offset at which the digits
    // begin; stoi then stops at the first character that is no digit.
    const std::string running = "✅ Läuft auf :" + std::to_string(n) + " (PID ";
    ASSERT_TRUE(shows([&](const Json& s) { return s["card"].get<std::string>().rfind(running, 0) == 0; }))
        << shown().dump();
    s = shown();
    EXPECT_EQ(s["fieldsDisabled"], true);
    EXPECT_EQ(s["buttons"], Json::array({"Stopp", "📸 Screenshot"}));
    const std::string card = s["card"];
    const int pid = std::stoi(card.substr(running.size()));
    // A failed ASSERT leaves the test at once; the destructor then ends the display server, which
    // would otherwise outlive the test.
    struct EndIfLeft {
        int pid;
        ~EndIfLeft() {
            // kill with -1 would signal every process the user may signal, so the value that
            // disarms the guard must not reach it.
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    } end_if_left{pid};
    // The server takes a moment to accept clients.
    ASSERT_TRUE(eventually([&] {
        // The lock file must name this very pid, which ties the display number to the server just
        // started. A missing file reads as empty text and only prolongs the wait.
        return slurp("/tmp/.X" + std::to_string(n) + "-lock").find(std::to_string(pid)) != std::string::npos &&
               fs::exists("/tmp/.X11-unix/X" + std::to_string(n));
    }));

    // While the display runs, the first button is the stop and the second the screenshot.
    click(".programs .buttons button:nth-child(2)");
    // `complete` is also true for a picture that failed to load, so the width and the bytes are
    // checked separately below.
    ASSERT_TRUE(shows([](const Json& s) { return s["image"].is_object() && s["image"]["complete"] == true; }))
        << shown().dump();
    s = shown();
    EXPECT_EQ(s["banner"], nullptr);
    EXPECT_EQ(s["image"]["src"], "data:image/png;base64,");
    EXPECT_EQ(s["image"]["alt"], "Xvfb Screenshot");
    // The natural width is 0 for a picture that could not be decoded; 640 also matches the
    // resolution typed above.
    EXPECT_EQ(s["image"]["width"], 640) << "the web view decoded the picture";
    // The address only claims to be a PNG; the first eight decoded bytes are the format's
    // signature.
    EXPECT_EQ(base64_decode(s["image"]["data"].get<std::string>()).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    capture_screen("programs_xvfb.png");

    click(".programs .buttons button:first-child");
    ASSERT_TRUE(shows([](const Json& s) { return s["card"] == "⚠️ Nicht aktiv"; })) << shown().dump();
    EXPECT_EQ(shown()["image"], nullptr);
    EXPECT_EQ(shown()["display"], std::to_string(n));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "stopped and reaped by the program";
    // Once reaped, the pid may be given to another process, which the guard must not hit.
    end_if_left.pid = -1;
}

TEST_F(ProgramsE2E, ListsTheSessionBusServices) {
    click(".programs .sections button[data-section='dbus']");
    ASSERT_TRUE(shows([](const Json& s) { return s["buttons"] == Json::array({"Services laden"}); })) << shown().dump();
    click(".programs .buttons button");
    ASSERT_TRUE(shows([](const Json& s) {
        // The bus itself owns this name, so it is listed whatever other services are running.
        for (const auto& n : s["services"])
            if (n == "org.freedesktop.DBus") return true;
        return false;
    })) << shown().dump();
}

TEST_F(ProgramsE2E, ConnectsToTheIdeAndShowsItsActiveFile) {
    // Plays the IDE: every frame that is not empty gets the same result under the id taken from
    // that frame. The file name carries tags on purpose, for the check further down.
    WsServer ide([](WsServer::Session& session, const std::string& frame) {
        if (frame.empty()) return;
        session.text(R"({"id":")" + id_of(frame) +
                     R"(","result":{"openFile":"<b>src/main.cpp</b>","cursorLine":42}})");
    });
    // No section is clicked here: the tab opens with the IDE's section.
    ASSERT_TRUE(shows([](const Json& s) { return s["ide"] == "⚠️ Nicht verbunden"; })) << shown().dump();
    replace_text(".programs input[name='port']", std::to_string(ide.port()));
    click(".programs .buttons button");
    const std::string connected = "✅ Verbunden auf Port " + std::to_string(ide.port());
    // Waits for the file as well as the connection, because the next line reads it as a string and
    // null would not convert.
    ASSERT_TRUE(shows([&](const Json& s) { return s["ide"] == connected && s["file"].is_string(); })) << shown().dump();
    const std::string file = shown()["file"];
    EXPECT_NE(file.find("Aktive Datei:"), std::string::npos) << file;
    // Had the page inserted the name as markup, the text content would hold the name without its
    // tags and this search would fail.
    EXPECT_NE(file.find("<b>src/main.cpp</b>"), std::string::npos) << "shown as text, never as markup: " << file;
    EXPECT_NE(file.find("Zeile:"), std::string::npos) << file;
    EXPECT_NE(file.find("42"), std::string::npos) << file;
    capture_screen("programs_ide.png");

    click(".programs .buttons button:first-child");  // Trennen
    ASSERT_TRUE(shows([](const Json& s) { return s["ide"] == "⚠️ Nicht verbunden"; })) << shown().dump();
    EXPECT_EQ(shown()["file"], nullptr);
}
