// download_update against the local registry: progress, digest rules, the
// failures of the transfer and the refusal of anything outside the
// registry's release folder.
#include "update/download.hpp"
#include "update/update_fixture.hpp"

#include <sys/stat.h>

namespace pallwick::testing {
namespace {

// Calls download_update with an address and the digest expected for it, then looks at three
// results: the progress events, the file in the cache folder and the digest remembered for
// apply_update. UpdateTest supplies the registry, the cache folder and the recorded events.
class DownloadTest : public UpdateTest {
protected:
    Result<Json> download(const std::string& url, const std::string& sha) {
        return call("download_update", {{"downloadUrl", url}, {"expectedSha256", sha}});
    }
    // The payloads in the order they were sent. Each event of this name must carry one, as it is
    // read without a check.
    std::vector<Json> progress() const {
        std::vector<Json> out;
        for (auto& e : events("update-progress")) out.push_back(*e.payload);
        return out;
    }
};

const std::string kBody = elf(std::string(4000, 'x'));

TEST_F(DownloadTest, StreamsWithProgressVerifiesAndMakesExecutable) {
    // Pieces with pauses between them, so that progress is reported on the way. How many events
    // come out depends on how the bytes are read, hence the lower bound below and no exact number.
    registry_.serve("pallwick.AppImage", kBody, {{"chunks", 4}, {"delayMs", 80}});
    auto r = download(registry_.url("pallwick.AppImage"), update::sha256_hex(kBody));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::filesystem::path(r->get<std::string>()), cache_ / "pallwick.AppImage");
    EXPECT_EQ(read_file(cache_ / "pallwick.AppImage"), kBody);
    struct stat st{};
    ASSERT_EQ(stat((cache_ / "pallwick.AppImage").c_str(), &st), 0);
    // The exact mode, not just an execute bit: a downloaded program has to be startable once it is
    // moved into place.
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    auto p = progress();
    ASSERT_GE(p.size(), 3u);  // several pieces, then the closing event
    std::uint64_t last = 0;
    // Leaves out the last entry, the closing event: it repeats the full byte count, so the strict
    // growth demanded here would fail on it.
    for (size_t i = 0; i + 1 < p.size(); ++i) {
        EXPECT_EQ(p[i]["total"], kBody.size());
        EXPECT_GT(p[i]["downloaded"].get<std::uint64_t>(), last);
        last = p[i]["downloaded"];
        // The percentage follows from the two counts in the same event: 1001 of 4004 bytes would
        // be 25.
        EXPECT_NEAR(p[i]["percent"].get<double>(), 100.0 * last / kBody.size(), 0.001);
    }
    EXPECT_EQ(p.back().dump(), Json({{"downloaded", kBody.size()}, {"total", kBody.size()}, {"percent", 100.0}}).dump());
    // The last piece has already reported all the bytes; the closing event comes in addition and
    // does not replace it.
    EXPECT_EQ(p[p.size() - 2]["downloaded"], kBody.size());
    // A finished download leaves its digest behind under the file's path. apply_update relies on
    // this record and refuses files without one.
    EXPECT_EQ(update::verified_digest(cache_ / "pallwick.AppImage"), update::sha256_hex(kBody));
}

// Without a Content-Length there is nothing to divide by, so total and percent stay 0 while
// downloaded keeps growing. Only the closing event puts the received count in as the total.
TEST_F(DownloadTest, WithoutALengthTheTotalIsZeroUntilTheEnd) {
    registry_.serve("pallwick.AppImage", kBody, {{"noLength", true}, {"chunks", 3}, {"delayMs", 80}});
    ASSERT_TRUE(download(registry_.url("pallwick.AppImage"), update::sha256_hex(kBody)).ok());
    auto p = progress();
    ASSERT_GE(p.size(), 2u);
    for (size_t i = 0; i + 1 < p.size(); ++i) {
        EXPECT_EQ(p[i]["total"], 0);
        EXPECT_EQ(p[i]["percent"], 0.0);
    }
    EXPECT_EQ(p.back().dump(), Json({{"downloaded", kBody.size()}, {"total", kBody.size()}, {"percent", 100.0}}).dump());
}

TEST_F(DownloadTest, AnEmptyBodyGivesOneEventAndNeedsTheEmptyDigest) {
    registry_.serve("leer", "");
    // No bytes still have a digest, and it is compared like any other. An empty download is not
    // let through without the right one.
    auto r = download(registry_.url("leer"), update::sha256_hex(""));
    ASSERT_TRUE(r.ok()) << r.error();
    auto p = progress();
    ASSERT_EQ(p.size(), 1u);
    // The closing event says 100 percent by rule and not by calculation, which would be 0 divided
    // by 0 here.
    EXPECT_EQ(p[0].dump(), R"({"downloaded":0,"total":0,"percent":100.0})");
}

TEST_F(DownloadTest, DigestCaseIsIgnoredButNothingElse) {
    std::string sha = update::sha256_hex(kBody);
    std::string upper = sha;
    // toupper is undefined for negative values, and char may be signed, hence the cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    registry_.serve("pallwick.AppImage", kBody);
    EXPECT_TRUE(download(registry_.url("pallwick.AppImage"), upper).ok());

    // Drops the events of the first, successful download, so that back() below can only find one
    // of the second.
    app_.clear_events();
    // One additional space is enough for a mismatch: the expected digest is not trimmed, and the
    // error text quotes it as given, which is why a space stands before the comma.
    auto r = download(registry_.url("pallwick.AppImage"), sha + " ");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "SHA256-Mismatch: erwartet " + sha + " , berechnet " + sha);
    // The closing event went out before the digest was compared; the file is gone.
    EXPECT_EQ(progress().back()["percent"], 100.0);
    // The first download left a verified file at this very path. A failed one must take both away,
    // file and record, or the older approval would cover a name whose content has since been
    // replaced.
    EXPECT_FALSE(std::filesystem::exists(cache_ / "pallwick.AppImage"));
    EXPECT_FALSE(update::verified_digest(cache_ / "pallwick.AppImage"));
}

TEST_F(DownloadTest, StatusAndTransferFailures) {
    // The digest "00" can match nothing; it serves the cases that must fail before any comparison.
    auto r = download(registry_.url("fehlt"), "00");
    EXPECT_EQ(r.ok() ? "" : r.error(), "Download-HTTP-Fehler: 404 Not Found");
    EXPECT_FALSE(std::filesystem::exists(cache_ / "fehlt"));

    registry_.serve("halb", kBody, {{"breakAfter", 1000}});
    r = download(registry_.url("halb"), update::sha256_hex(kBody));
    ASSERT_FALSE(r.ok());
    // A break in the middle has another prefix than a failure before the body, so the text tells
    // how far the transfer came.
    EXPECT_EQ(r.error().rfind("Download-Chunk-Fehler: ", 0), 0u) << r.error();
    EXPECT_EQ(read_file(cache_ / "halb").size(), 1000u);  // the partial file stays, unverified
    EXPECT_FALSE(update::verified_digest(cache_ / "halb"));

    // Nothing listens on port 1.
    setenv("PALLWICK_UPDATE_URL", "https://127.0.0.1:1", 1);
    // The registry setting and the address both name port 1. If only the address did, it would be
    // turned away as foreign and no connection would be tried.
    r = download("https://127.0.0.1:1" + registry_.folder_path() + "x", "00");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Download-Fehler: ", 0), 0u) << r.error();
}

// The credentials go only to the registry's own release folder.
TEST_F(DownloadTest, RefusesAddressesOutsideTheReleaseFolder) {
    std::string port = std::to_string(registry_.port());
    std::string folder = registry_.folder_path();
    struct Case {
        std::string url;
        const char* says;
    } cases[] = {
        {"https://localhost:" + port + folder + "a", "gehört nicht zur Update-Registry"},
        {"http://127.0.0.1:" + port + folder + "a", "nur https"},
        {"https://127.0.0.1:1" + folder + "a", "gehört nicht zur Update-Registry"},
        {registry_.base() + "/api/packages/team/generic/other/latest/a", "nicht im Release-Ordner"},
        {registry_.base() + folder + "sub/a", "nicht im Release-Ordner"},
        {registry_.base() + folder + "..%2f..%2fother", "nicht im Release-Ordner"},
        {"https://" + std::string(LocalRegistry::kUser) + "@127.0.0.1:" + port + folder + "a", "Zugangsdaten"},
        {"kein url", "ungültige Adresse"},
    };
    for (const auto& c : cases) {
        auto r = download(c.url, "00");
        ASSERT_FALSE(r.ok()) << c.url;
        EXPECT_EQ(r.error().rfind("Download-Fehler: ", 0), 0u) << r.error();
        EXPECT_NE(r.error().find(c.says), std::string::npos) << c.url << " -> " << r.error();
    }
    EXPECT_TRUE(registry_.requests().empty());
}

TEST_F(DownloadTest, RedirectsKeepTheTokenAtHomeAndStayOnHttps) {
    // Same server and port under another name, which is enough to count as a different host. The
    // path also lies outside the release folder: that rule holds for the address passed in, not
    // for where the registry redirects.
    std::string elsewhere = "https://localhost:" + std::to_string(registry_.port()) + "/elsewhere";
    registry_.route("weiter", {{"status", 302}, {"location", elsewhere}});
    registry_.serve("/elsewhere", kBody);
    auto r = download(registry_.url("weiter"), update::sha256_hex(kBody));
    ASSERT_TRUE(r.ok()) << r.error();
    auto reqs = registry_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0]["authorization"].is_null());
    EXPECT_EQ(reqs[1]["path"], "/elsewhere");
    // The header of the first request must not travel along to the other host. The content is
    // still covered by the digest, so the redirected download may succeed.
    EXPECT_TRUE(reqs[1]["authorization"].is_null()) << reqs[1].dump();

    registry_.route("unsicher", {{"status", 302}, {"location", "http://127.0.0.1:1/x"}});
    r = download(registry_.url("unsicher"), "00");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Download-Fehler: ", 0), 0u) << r.error();
}

// An address that ends in a slash, "." or ".." names no file, and the last two would point to a
// folder when joined to the cache path, so the fixed name steps in. A query is not cut off but
// stays part of the name.
TEST(DownloadName, LastPartOfTheUrl) {
    EXPECT_EQ(update::download_file_name("https://h/a/b/pallwick.AppImage"), "pallwick.AppImage");
    EXPECT_EQ(update::download_file_name("https://h/a/latest/"), "update.AppImage");
    EXPECT_EQ(update::download_file_name("https://h/a/.."), "update.AppImage");
    EXPECT_EQ(update::download_file_name("https://h/a/."), "update.AppImage");
    EXPECT_EQ(update::download_file_name("https://h/a/bin?x=1"), "bin?x=1");
}

// The empty name gives the folder's own address, which passes the address check although nothing
// follows the last slash. The content goes over as base64 because the ELF bytes are not text.
TEST_F(DownloadTest, TheReleaseFolderItselfIsStoredUnderTheFallbackName) {
    registry_.route("", {{"base64", LocalRegistry::base64(kBody)}});
    auto r = download(registry_.url(""), update::sha256_hex(kBody));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::filesystem::path(r->get<std::string>()), cache_ / "update.AppImage");
}

}  // namespace
}  // namespace pallwick::testing
