// The manifest check against the local registry: version rule, the fields
// each installation mode gets, soft failures and the registry settings.
#include "update/check.hpp"
#include "update/http.hpp"
#include "update/update_fixture.hpp"

#include <sys/stat.h>

namespace pallwick::testing {
namespace {

// The version the fixture's program is taken to run: the expected current_version below is this
// text. Versions are compared as text, so a case counts as newer or older only by how it differs
// from these characters.
const char* kTag = "20260421-1018";

// The first differing byte decides: "20260501" beats the tag at its sixth character, '5' against
// '4'. When one text is the start of the other, the longer one wins, so "20260421-1018-2" is newer
// and "2026" is not. A text with any character besides digits and hyphens is never newer. By bytes
// alone "v20260501" and "20260501 " would both rank above the tag, and yet they must give false.
TEST(VersionRule, ComparesDigitsAndHyphensByteWise) {
    struct Case {
        const char* version;
        bool newer;
    } cases[] = {
        {"20260421-1019", true},  {"20260501", true},      {"20260421-1018-2", true},
        {"20260421-1018", false}, {"20260420-2359", false}, {"2026", false},
        {"v20260501", false},     {"2026.05.01", false},    {"", false},
        {"20260501 ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(update::is_newer(c.version, kTag), c.newer) << c.version;
}

// The smallest manifest the check accepts in AppImage mode. Tests add the optional fields or erase
// one to break it. The default version lies after kTag, so it counts as an update unless a test
// passes another.
Json manifest(const std::string& version = "20260501-0900") {
    return {{"version", version}, {"filename", "pallwick.AppImage"}, {"sha256", "aa11"}};
}

class CheckTest : public UpdateTest {
protected:
    // Serves the manifest and runs the command through the same call a window would cause, so
    // transfer, parsing and mode choice are all covered. Use it only where the command must
    // succeed; tests of failures call the command themselves.
    Json check(const Json& m) {
        registry_.serve("update.json", m.dump());
        auto r = call("check_for_update");
        // EXPECT and not ASSERT, because an ASSERT may only stand in a function that returns void.
        // After a failure the null value returned below makes the caller's comparisons fail as
        // well.
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : Json();
    }
};

TEST_F(CheckTest, AppImageModeOffersTheAppImageFileEvenWhenNotNewer) {
    setenv("APPIMAGE", "/opt/pallwick.AppImage", 1);
    // The same version as the running one gives available false, but the download address and
    // digest are filled all the same. The caller has to look at available and must not conclude it
    // from download_url.
    Json m = manifest(kTag);
    // The bundle belongs to the Nix wrapper mode: here both fields are complete and still come out
    // as null. released_at and extra are unknown to the check and must neither fail it nor show up
    // in the answer.
    m["bundle_filename"] = "bundle.tar.gz";
    m["bundle_sha256"] = "bb22";
    m["released_at"] = "2026-04-21T10:18:00Z";
    m["extra"] = {1, 2};
    Json info = check(m);
    Json want = {{"available", false},
                 {"current_version", kTag},
                 {"latest_version", kTag},
                 {"release_notes", nullptr},
                 {"download_url", registry_.url("pallwick.AppImage")},
                 {"download_size", nullptr},
                 {"sha256", "aa11"},
                 {"bundle_url", nullptr},
                 {"bundle_sha256", nullptr}};
    // Comparing the dumped text is stricter than comparing the values: a key that is absent
    // instead of null, an additional key or another order all fail here.
    EXPECT_EQ(info.dump(), want.dump());  // also the key order

    auto req = registry_.requests().back();
    EXPECT_EQ(req["path"], registry_.folder_path() + "update.json");
    EXPECT_EQ(req["accept"], "application/json");
    // Basic authentication: user and token joined by a colon, then base64. The credentials go
    // along with the first request, without waiting for a 401.
    EXPECT_EQ(req["authorization"], "Basic " + LocalRegistry::base64(std::string(LocalRegistry::kUser) + ":" +
                                                                     LocalRegistry::kToken));
}

// In this mode the program file comes from binary_filename and binary_sha256; the manifest's
// filename and sha256, "aa11" here, are passed over. The notes reach the answer unchanged, markup
// and line break included, so whoever displays them has to treat them as plain text.
TEST_F(CheckTest, NixWrapperModeTakesTheBinaryAndACompleteBundle) {
    setenv("PALLWICK_NIX_WRAPPER", "1", 1);
    setenv("PALLWICK_BIN", "/nix/pallwick", 1);
    Json m = manifest();
    m["binary_filename"] = "pallwick-bin";
    m["binary_sha256"] = "cc33";
    m["bundle_filename"] = "bundle.tar.gz";
    m["bundle_sha256"] = "bb22";
    m["notes"] = "Neu:\n- <b>fett</b>";
    Json info = check(m);
    EXPECT_EQ(info["available"], true);
    EXPECT_EQ(info["release_notes"], "Neu:\n- <b>fett</b>");
    EXPECT_EQ(info["download_url"], registry_.url("pallwick-bin"));
    EXPECT_EQ(info["sha256"], "cc33");
    EXPECT_EQ(info["bundle_url"], registry_.url("bundle.tar.gz"));
    EXPECT_EQ(info["bundle_sha256"], "bb22");

    // A bundle counts only with both its name and its digest. With one missing both answer fields
    // become null, and the binary is still offered.
    m.erase("bundle_sha256");
    info = check(m);
    EXPECT_TRUE(info["bundle_url"].is_null());
    EXPECT_TRUE(info["bundle_sha256"].is_null());
    EXPECT_EQ(info["download_url"], registry_.url("pallwick-bin"));
}

TEST_F(CheckTest, NixWrapperModeWithoutBinaryIsASoftFailureWhateverTheVersion) {
    setenv("PALLWICK_NIX_WRAPPER", "1", 1);
    setenv("PALLWICK_BIN", "/nix/pallwick", 1);
    Json m = manifest("20200101-0000");
    // The name without binary_sha256 counts as no binary at all. The old version shows that the
    // mode's missing file is noticed before the versions matter: 2020 is far behind kTag, and the
    // answer still carries this text instead of plain "not newer".
    m["binary_filename"] = "pallwick-bin";
    Json info = check(m);
    EXPECT_EQ(info["available"], false);
    EXPECT_EQ(info["latest_version"], "20200101-0000");
    EXPECT_EQ(info["release_notes"],
              "Update vorhanden, aber das Manifest enthält kein Binary für den Nix-Wrapper-Modus. Bitte manuell neu "
              "bauen.");
    for (const char* k : {"download_url", "sha256", "bundle_url", "bundle_sha256", "download_size"})
        EXPECT_TRUE(info[k].is_null()) << k;
}

// One mode for check and installation: without a file to replace nothing
// is offered for download, but the news still shows.
TEST_F(CheckTest, WithoutAnInstallModeNothingIsOfferedForDownload) {
    // Only the exact text "1" switches the wrapper mode on, and only together with PALLWICK_BIN:
    // "true" and "01" fail on the flag, the third case on the missing path. Each case leaves the
    // check without a mode.
    struct Case {
        const char* flag;
        const char* bin;
    } cases[] = {{nullptr, nullptr}, {"true", "/nix/pallwick"}, {"1", nullptr}, {"01", "/nix/pallwick"}};
    Json m = manifest();
    m["binary_filename"] = "pallwick-bin";
    m["binary_sha256"] = "cc33";
    m["notes"] = "Neu";
    for (const auto& c : cases) {
        // The environment belongs to the whole process, so a variable left over from the round
        // before would change the mode. Each round therefore sets or unsets both.
        c.flag ? setenv("PALLWICK_NIX_WRAPPER", c.flag, 1) : unsetenv("PALLWICK_NIX_WRAPPER");
        c.bin ? setenv("PALLWICK_BIN", c.bin, 1) : unsetenv("PALLWICK_BIN");
        Json info = check(m);
        EXPECT_EQ(info["available"], true) << (c.flag ? c.flag : "unset");
        EXPECT_EQ(info["latest_version"], "20260501-0900");
        EXPECT_EQ(info["release_notes"], "Neu");
        EXPECT_TRUE(info["download_url"].is_null());
        EXPECT_TRUE(info["sha256"].is_null());
        EXPECT_TRUE(info["bundle_url"].is_null());
    }
}

TEST_F(CheckTest, AppImageWinsOverTheNixWrapper) {
    // Being set is what counts: even an empty APPIMAGE selects the AppImage mode and outranks a
    // complete wrapper setup.
    setenv("APPIMAGE", "", 1);
    setenv("PALLWICK_NIX_WRAPPER", "1", 1);
    setenv("PALLWICK_BIN", "/nix/pallwick", 1);
    Json info = check(manifest());
    EXPECT_EQ(info["download_url"], registry_.url("pallwick.AppImage"));
}

TEST_F(CheckTest, HttpAndNetworkFailuresAreSoft) {
    setenv("APPIMAGE", "/opt/p", 1);
    registry_.route("update.json", {{"status", 401}, {"body", "nope"}});
    // Without a token the request still goes out, and the text tells the user so, because a
    // missing token is a likely reason for a 401.
    registry_.configure(false);
    auto r = call("check_for_update");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["release_notes"], "Update-Check fehlgeschlagen (HTTP 401 Unauthorized). Token konfiguriert: false");
    EXPECT_EQ((*r)["available"], false);
    EXPECT_TRUE((*r)["latest_version"].is_null());
    EXPECT_TRUE((*r)["download_url"].is_null());

    registry_.configure(true);
    // 599 has no standard reason phrase, which shows that the text is put together for any status
    // instead of failing on an unknown one.
    registry_.route("update.json", {{"status", 599}});
    r = call("check_for_update");
    EXPECT_EQ((*r)["release_notes"],
              "Update-Check fehlgeschlagen (HTTP 599 <unknown status code>). Token konfiguriert: true");

    // Nobody listens on port 1.
    setenv("PALLWICK_UPDATE_URL", "https://127.0.0.1:1", 1);
    r = call("check_for_update");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["release_notes"].get<std::string>().rfind("Update-Check fehlgeschlagen (Netzwerk): ", 0), 0u)
        << (*r)["release_notes"];
}

// The line between the two kinds of failure: a registry that cannot be reached or refuses gives a
// normal answer with notes, while a manifest that arrives but cannot be used makes the command
// itself fail. The bodies cover a missing required field, a wrong type, a wrong outer shape and
// text that is not JSON.
TEST_F(CheckTest, UnreadableManifestsFailTheCommand) {
    Json no_sha = manifest();
    no_sha.erase("sha256");
    Json wrong_type = manifest();
    wrong_type["notes"] = 5;
    for (std::string body : {no_sha.dump(), wrong_type.dump(), std::string("[1]"), std::string("kein json")}) {
        registry_.serve("update.json", body);
        auto r = call("check_for_update");
        ASSERT_FALSE(r.ok()) << body;
        EXPECT_EQ(r.error().rfind("Manifest-JSON-Fehler: ", 0), 0u) << r.error();
    }
    // A body that breaks off is a failure to read it.
    registry_.serve("update.json", manifest().dump(), {{"breakAfter", 5}});
    auto r = call("check_for_update");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Manifest-JSON-Fehler: ", 0), 0u) << r.error();
}

// The registry settings: never a built-in account, https only, a token
// file only its owner may read; every problem is a soft failure with a
// clear text and no request at all.
TEST_F(CheckTest, RegistrySettingsAreCheckedBeforeAnyRequest) {
    struct Case {
        const char* var;
        const char* value;  // nullptr: unset
        const char* says;
    } cases[] = {
        {"PALLWICK_UPDATE_URL", nullptr, "PALLWICK_UPDATE_URL fehlt"},
        {"PALLWICK_UPDATE_URL", "http://127.0.0.1:1", "https"},
        {"PALLWICK_UPDATE_URL", "https://127.0.0.1:1/pfad", "nur Schema, Host und Port"},
        {"PALLWICK_UPDATE_OWNER", nullptr, "PALLWICK_UPDATE_OWNER fehlt"},
        {"PALLWICK_UPDATE_OWNER", "a/b", "einfache Pfadteile"},
        {"PALLWICK_UPDATE_PACKAGE", "..", "einfache Pfadteile"},
    };
    for (const auto& c : cases) {
        // Restores all the settings, so that each case breaks exactly one of them and the text
        // found belongs to that one.
        registry_.configure();
        c.value ? setenv(c.var, c.value, 1) : unsetenv(c.var);
        auto r = call("check_for_update");
        ASSERT_TRUE(r.ok()) << c.var;
        std::string notes = (*r)["release_notes"];
        EXPECT_EQ(notes.rfind("Update-Check fehlgeschlagen (Netzwerk): ", 0), 0u) << notes;
        EXPECT_NE(notes.find(c.says), std::string::npos) << notes;
    }
    EXPECT_TRUE(registry_.requests().empty());

    registry_.configure();
    unsetenv("PALLWICK_UPDATE_TOKEN");
    auto token_file = dir_.path() / "token";
    // The line break at the end is not part of the token; the last expectation of this test sees
    // the header without it.
    write_file(token_file, "aus-der-datei\n");
    setenv("PALLWICK_UPDATE_TOKEN_FILE", token_file.c_str(), 1);
    // Set explicitly, since the mode of a new file depends on the umask of whoever runs the tests.
    chmod(token_file.c_str(), 0644);
    auto r = call("check_for_update");
    std::string notes = (*r)["release_notes"];
    EXPECT_NE(notes.find("nur für ihren Besitzer lesbar"), std::string::npos) << notes;
    // The complaint about the file must not quote what is in it, because these notes are shown to
    // the user.
    EXPECT_EQ(notes.find("aus-der-datei"), std::string::npos);

    chmod(token_file.c_str(), 0600);
    registry_.serve("update.json", manifest().dump());
    r = call("check_for_update");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(registry_.requests().back()["authorization"],
              "Basic " + LocalRegistry::base64(std::string(LocalRegistry::kUser) + ":aus-der-datei"));
}

TEST(StatusText, StandardReasonOrUnknown) {
    EXPECT_EQ(update::http::status_text(404), "404 Not Found");
    EXPECT_EQ(update::http::status_text(401), "401 Unauthorized");
    EXPECT_EQ(update::http::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(update::http::status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace pallwick::testing
