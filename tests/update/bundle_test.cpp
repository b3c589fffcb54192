// apply_bundle_update with the real tar, a stub npm on the search path and
// archives built here, including ones that try to leave the bundle folder.
#include "lib/process.hpp"
#include "update/archive.hpp"
#include "update/bundle.hpp"
#include "update/update_fixture.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace pallwick::testing {
namespace {

// One member of a test archive. The constructor's defaults let `{"a.js", "x"}` stand for a regular
// file. `type` is the tar type flag: `0` a file, `1` a hard link, `2` a symbolic link, `3` a
// character device, `5` a folder, `6` a FIFO, `x` a pax header, `L` a GNU long name. `link` is the
// target of the two link types.
struct Entry {
    Entry(std::string n, std::string d = "", char t = '0', std::string l = "")
        : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
    std::string name;
    std::string data;
    char type;
    std::string link;
};

// A ustar archive, gzip-compressed, written byte by byte so that it can
// hold what a well-behaved tar would never write.
std::string tar_gz(const std::vector<Entry>& entries) {
    std::string tar;
    for (const auto& e : entries) {
        char h[512] = {};
        // The name field has 100 bytes and the header starts zeroed, so shorter names are padded.
        // Longer ones would be cut here and have to travel in an `x` or `L` entry before the
        // member.
        std::strncpy(h, e.name.c_str(), 100);
        std::snprintf(h + 100, 8, "%07o", e.type == '5' ? 0755 : 0644);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        // Numbers are octal text that fills the field up to its closing NUL: 12 bytes hold 11
        // digits, so a body of 10 bytes is written as `00000000012`.
        std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(e.data.size()));
        std::snprintf(h + 136, 12, "%011o", 0);
        h[156] = e.type;
        std::strncpy(h + 157, e.link.c_str(), 100);
        // The literal is split because `\0` followed directly by `00` would be read as one octal
        // escape. The eight bytes are the magic with its NUL and the version `00`.
        std::memcpy(h + 257, "ustar\0" "00", 8);
        // The checksum is taken over the header with its own field filled with blanks, so this has
        // to come after all other fields and before the sum. The six digits and their NUL then
        // overwrite seven of the blanks.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        tar.append(h, 512);
        tar += e.data;
        // Pads the body to a full block: 1 byte gets 511 zeros. The outer modulo keeps a body of
        // exactly 512 bytes, or an empty one, from getting a whole block more.
        tar.append((512 - e.data.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end of a tar archive.
    tar.append(1024, '\0');
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // With room for `deflateBound` bytes a single `deflate` call with `Z_FINISH` can complete the
    // stream; `total_out` then gives the real length.
    std::string out(deflateBound(&z, tar.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(tar.data());
    z.avail_in = static_cast<uInt>(tar.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Runs the update against a home, a temporary folder and a search path that all lie inside the
// test's own folder. The search path starts out empty, so a test picks the programs that exist by
// calling `with_tar` and `with_npm`. `bundle` serves an archive and applies it; the other helpers
// look at what was reported and what was left on disk.
class BundleTest : public UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        // Read before they are overwritten below. An unset variable is kept as `nullopt`, so that
        // it is unset again afterwards and not left as an empty text.
        for (const char* name : {"HOME", "TMPDIR", "PATH"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(tmp_);
        std::filesystem::create_directories(bin_);
        setenv("HOME", home_.c_str(), 1);
        setenv("TMPDIR", tmp_.c_str(), 1);
        setenv("PALLWICK_NIX_WRAPPER", "1", 1);
        setenv("PALLWICK_BIN", (dir_.path() / "pallwick").c_str(), 1);
        // `bin_` is the whole search path, not an addition to it; otherwise the system's own tar
        // or npm would be found.
        setenv("PATH", bin_.c_str(), 1);
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }

    void with_tar() {
        // gzip is needed too, because GNU tar starts it as a separate program to unpack compressed
        // archives.
        for (const char* p : {"tar", "gzip"})
            std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / p, bin_ / p);
    }
    // npm ci as a script: it records where and how it ran, then answers as
    // NPM_STUB says (exit code, lines on standard error).
    void with_npm() {
        auto npm = bin_ / "npm";
        // Only shell built-ins are used, as the search path holds no other tools. The noise is far
        // more than the usual 64 KiB of a Linux pipe, so a caller that leaves standard output in
        // an unread pipe would hang. The error lines end in `\r\n` to show that the carriage
        // return is removed from the report.
        write_file(npm, R"(#!/bin/sh
echo "$PWD $*" > "$HOME/npm-ran"
i=0
while [ $i -lt 3000 ]; do echo "npm noise line $i on standard output, enough to fill a pipe"; i=$((i+1)); done
if [ -n "$NPM_FAIL_LINES" ]; then
  i=1
  while [ $i -le "$NPM_FAIL_LINES" ]; do printf 'npm ERR! Zeile %s\r\n' $i >&2; i=$((i+1)); done
  exit 3
fi
exit 0
)");
        chmod(npm.c_str(), 0755);
    }

    // Without a digest the right one is computed from the bytes served, so a failure then comes
    // from a later step. Pass `sha` to try a wrong one.
    Result<Json> bundle(const std::string& bytes, std::string sha = "") {
        registry_.serve("bundle.tar.gz", bytes);
        return call("apply_bundle_update", {{"bundleUrl", registry_.url("bundle.tar.gz")},
                                            {"expectedSha256", sha.empty() ? update::sha256_hex(bytes) : sha}});
    }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (auto& e : events("bundle-progress")) out.push_back(*e.payload);
        return out;
    }
    bool tmp_empty() const { return std::filesystem::is_empty(tmp_); }

    // Members are initialised in the order they are declared: `folder_` is built from `home_` and
    // has to stay below it.
    std::filesystem::path home_ = dir_.path() / "home";
    std::filesystem::path tmp_ = dir_.path() / "tmp";
    std::filesystem::path bin_ = dir_.path() / "bin";
    std::filesystem::path folder_ = home_ / ".local/share/pallwick";
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;

    // What lies beside the bundle folder: its working folders must not stay.
    std::vector<std::string> share_listing() const {
        // Sorted, since a directory is read in no fixed order. The parent folder has to exist, or
        // the iterator throws.
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(folder_.parent_path()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // npm's working folder, from what the stub recorded.
    std::string npm_folder() const {
        // The stub wrote the folder, a blank and the arguments, so the folder is the text up to
        // the first blank. This holds as long as the path itself contains none.
        std::string ran = read_file(home_ / "npm-ran");
        return ran.substr(0, ran.find(' '));
    }
};

TEST_F(BundleTest, UnpacksIntoAFreshFolderThatReplacesTheOldBundle) {
    with_tar();
    with_npm();
    std::filesystem::create_directories(folder_);
    write_file(folder_ / "alt.js", "vom alten Bundle");
    auto r = bundle(tar_gz({{"app/", "", '5'}, {"app/main.js", "neu"}, {"package.json", "{}"}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(stages(), (std::vector<std::string>{"download", "extract", "npm-install", "done"}));
    EXPECT_EQ(read_file(folder_ / "app/main.js"), "neu");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "alt.js")) << "the new bundle is whole on its own";
    // npm completed the new bundle beside the old one, before it moved in.
    EXPECT_EQ(npm_folder().rfind(folder_.string() + ".neu-", 0), 0u) << npm_folder();
    EXPECT_EQ(read_file(home_ / "npm-ran"), npm_folder() + " ci --omit=dev\n");
    // Neither the working folder nor the old bundle under another name may stay behind.
    EXPECT_EQ(share_listing(), std::vector<std::string>{"pallwick"});
    EXPECT_TRUE(tmp_empty());

    // The first bundle of all: no folder before.
    std::filesystem::remove_all(folder_);
    r = bundle(tar_gz({{"b.js", "b"}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(folder_ / "b.js"), "b");
    EXPECT_EQ(share_listing(), std::vector<std::string>{"pallwick"});
}

// A first bundle leaves links that each stay inside by themselves; a second
// one writes through them. Unpacked over the first, `u/boese.js` would land
// beside the bundle folder.
TEST_F(BundleTest, ASecondBundleNeverWritesThroughLinksOfTheFirst) {
    with_tar();
    with_npm();
    // `a/t` points from `a` to the bundle's root. `u` points to `a/t/..`, which as mere text comes
    // down to `a` and so stays inside. On disk, though, `a/t` leads to the root first, and `..`
    // from there is the folder that holds the bundle.
    auto first = tar_gz({{"a/", "", '5'}, {"a/t", "", '2', ".."}, {"u", "", '2', "a/t/.."}});
    ASSERT_TRUE(update::check_archive(first).ok()) << "each link alone stays inside";
    ASSERT_TRUE(bundle(first).ok());
    ASSERT_TRUE(std::filesystem::is_symlink(folder_ / "u"));

    // This archive has no entry for `u` itself. In a fresh folder `u` becomes a real folder, which
    // the last check confirms.
    auto r = bundle(tar_gz({{"u/boese.js", "y"}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(std::filesystem::exists(folder_.parent_path() / "boese.js"));
    EXPECT_EQ(read_file(folder_ / "u/boese.js"), "y");
    EXPECT_FALSE(std::filesystem::is_symlink(folder_ / "u"));
}

// A bundle that fails half-way leaves the old one as it was.
TEST_F(BundleTest, AFailedBundleKeepsTheOldOneWhole) {
    with_tar();
    with_npm();
    std::filesystem::create_directories(folder_);
    write_file(folder_ / "alt.js", "bleibt");
    // The stub inherits this variable and fails after one line. It is unset before the first
    // assertion, because a failed `ASSERT` leaves the test at once.
    setenv("NPM_FAIL_LINES", "1", 1);
    auto r = bundle(tar_gz({{"neu.js", "x"}}));
    unsetenv("NPM_FAIL_LINES");
    ASSERT_FALSE(r.ok());
    // The failure comes at npm, after the new files were unpacked, so this also shows that
    // unpacking happens away from the bundle folder.
    EXPECT_EQ(read_file(folder_ / "alt.js"), "bleibt");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "neu.js"));
    EXPECT_EQ(share_listing(), std::vector<std::string>{"pallwick"});
}

TEST_F(BundleTest, OutsideTheNixWrapperModeNothingHappens) {
    // Only the value `1` switches the mode on. Any other value makes the command succeed with null
    // and do nothing; no file is served here, so an attempted download would not pass unnoticed.
    for (const char* flag : {"true", "0"}) {
        setenv("PALLWICK_NIX_WRAPPER", flag, 1);
        auto r = call("apply_bundle_update", {{"bundleUrl", registry_.url("b")}, {"expectedSha256", "00"}});
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->is_null());
    }
    setenv("PALLWICK_NIX_WRAPPER", "1", 1);
    setenv("APPIMAGE", "/opt/p", 1);  // the AppImage mode has no bundle
    auto r = call("apply_bundle_update", {{"bundleUrl", registry_.url("b")}, {"expectedSha256", "00"}});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(app_.events().empty());
    EXPECT_TRUE(registry_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(folder_));
}

TEST_F(BundleTest, AWrongDigestStopsBeforeAnythingIsWritten) {
    with_tar();
    with_npm();
    std::string bytes = tar_gz({{"a.js", "x"}});
    // A digest of the right length, so it is refused for its value and not for its form.
    auto r = bundle(bytes, std::string(64, '0'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Bundle-SHA256-Mismatch: erwartet " + std::string(64, '0') + ", bekommen " +
                             update::sha256_hex(bytes));
    // `extract` is never reported: the digest is compared before unpacking is announced.
    EXPECT_EQ(stages(), std::vector<std::string>{"download"});
    EXPECT_TRUE(tmp_empty());
    EXPECT_FALSE(std::filesystem::exists(folder_ / "a.js"));
}

// Archives that verify but must not be unpacked: nothing reaches the
// folder or its surroundings, npm never runs.
TEST_F(BundleTest, RefusesArchivesThatLeaveTheFolderOrAreBroken) {
    with_tar();
    with_npm();
    std::string good = tar_gz({{"a.js", "x"}});
    std::string truncated = good.substr(0, good.size() / 2);
    // Each case passes the digest check, since `bundle` computes the digest from these same bytes,
    // and `says` tells that it was refused for the intended reason. Targets of symbolic links
    // count from the link's own folder: from `lib`, the first `..` of `../../x` reaches the root
    // and the second leaves it. Targets of hard links count from the root of the archive, so there
    // a single `..` is enough to leave.
    struct Case {
        std::string name;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"dotdot", tar_gz({{"ok.js", "x"}, {"../boese.js", "y"}}), "enthält \"..\""},
        {"deep dotdot", tar_gz({{"a/../../boese.js", "y"}}), "enthält \"..\""},
        {"absolute", tar_gz({{"/tmp/boese.js", "y"}}), "absoluter Pfad"},
        {"symlink out", tar_gz({{"lib/l", "", '2', "../../x"}}), "Link führt nach außen"},
        {"absolute symlink", tar_gz({{"l", "", '2', "/etc"}}), "Link führt nach außen"},
        {"hard link out", tar_gz({{"h", "", '1', "../x"}}), "Link führt nach außen"},
        {"device", tar_gz({{"dev", "", '3'}}), "Geräte-Eintrag"},
        {"fifo", tar_gz({{"fifo", "", '6'}}), "FIFO-Eintrag"},
        {"corrupt", truncated, "gzip"},
        {"not gzip", std::string("kein archiv"), "gzip"},
    };
    for (const auto& c : cases) {
        // `stages` reads all events so far, so each case starts with none.
        app_.clear_events();
        auto r = bundle(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().rfind("Bundle-Archiv abgelehnt: ", 0), 0u) << c.name << ": " << r.error();
        EXPECT_NE(r.error().find(c.says), std::string::npos) << c.name << ": " << r.error();
        // The refusal comes after `extract` is announced and before `npm-install`.
        EXPECT_EQ(stages(), (std::vector<std::string>{"download", "extract"})) << c.name;
        EXPECT_TRUE(tmp_empty()) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(folder_ / "ok.js"));
    EXPECT_FALSE(std::filesystem::exists(home_ / ".local/share/boese.js"));
    EXPECT_FALSE(std::filesystem::exists(home_ / "npm-ran"));
    // A link that stays inside is fine.
    EXPECT_TRUE(update::check_archive(tar_gz({{"lib/l", "", '2', "../app.js"}, {"d/h", "", '1', "lib/l"}})).ok());
}

// One pax record, "len key=value\n", its length counting itself.
std::string pax(const std::string& key, const std::string& value) {
    // The record without its length, from the blank to the line feed.
    std::string rest = " " + key + "=" + value + "\n";
    // The length includes its own digits, so it is searched upwards until it fits. For `path` and
    // `../boese.js` the rest has 18 bytes: 19 fails because its two digits make 20, and 20 fits.
    // The start assumes one digit, the least there can be.
    std::size_t len = rest.size() + 1;
    while (std::to_string(len).size() + rest.size() != len) ++len;
    return std::to_string(len) + rest;
}

// A name given by a pax header or a GNU long name counts, not the short one
// in the member's own header; the check gives the same answer however the
// archive arrives in pieces.
TEST(ArchiveCheck, NamesFromExtendedHeadersAndPiecesOfAnyLength) {
    // A pax header `x` applies to the next member only: in the last case `../b` is judged by its
    // own name again. The name of 150 letters does not fit the header's field and shows that a
    // long name inside the folder is accepted.
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;  // nullptr: accepted
    } cases[] = {
        {"pax path out", tar_gz({{"PaxHeader/ok.js", pax("path", "../boese.js"), 'x'}, {"ok.js", "x"}}),
         "Eintrag ../boese.js: enthält \"..\""},
        {"pax absolute path", tar_gz({{"PaxHeader/ok.js", pax("path", "/etc/boese"), 'x'}, {"ok.js", "x"}}),
         "Eintrag /etc/boese: absoluter Pfad"},
        {"pax linkpath out", tar_gz({{"PaxHeader/l", pax("linkpath", "../../x"), 'x'}, {"l", "", '2', "ok"}}),
         "Link führt nach außen"},
        {"long name out", tar_gz({{"././@LongLink", "a/../../boese.js", 'L'}, {"ok.js", "x"}}), "enthält \"..\""},
        {"pax path inside", tar_gz({{"PaxHeader/x", pax("path", "app/" + std::string(150, 'n') + ".js"), 'x'},
                                    {"x", "x"}}),
         nullptr},
        {"pax header for the first member only",
         tar_gz({{"PaxHeader/ok.js", pax("path", "app/ok.js"), 'x'}, {"ok.js", "x"}, {"../b", "y"}}),
         "Eintrag ../b"},
    };
    for (const auto& c : cases) {
        auto whole = update::check_archive(c.bytes);
        if (!c.says) {
            EXPECT_TRUE(whole.ok()) << c.name << ": " << whole.error();
        } else {
            ASSERT_FALSE(whole.ok()) << c.name;
            EXPECT_NE(whole.error().find(c.says), std::string::npos) << c.name << ": " << whole.error();
        }
        // The pieces cut the compressed bytes, not the tar blocks. With 1 even the gzip header
        // comes byte by byte, so the check has to keep everything half-read from one `feed` to the
        // next.
        for (std::size_t piece : {1u, 7u, 513u}) {
            update::ArchiveCheck check;
            Result<void> r = ok();
            for (std::size_t at = 0; at < c.bytes.size() && r.ok(); at += piece)
                r = check.feed(std::string_view(c.bytes).substr(at, piece));
            // `finish` is asked only when every piece was accepted, so the first error is the one
            // compared.
            if (r.ok()) r = check.finish();
            // The error text has to match too, not just the outcome.
            EXPECT_EQ(r.ok() ? "ok" : r.error(), whole.ok() ? "ok" : whole.error()) << c.name << " in " << piece;
        }
    }
}

// Short limits in place of 512 MiB and 2 GiB.
class BundleLimitTest : public BundleTest {
protected:
    // Set in the constructor, so the limits are in place before `SetUp` and the test body.
    BundleLimitTest() {
        limits_.download_bytes = 64 * 1024;
        limits_.unpacked_bytes = 1024 * 1024;
    }
};

TEST_F(BundleLimitTest, ABundleBeyondItsLimitsIsRefusedAndLeavesNothing) {
    with_tar();
    with_npm();
    // A few KiB that unpack to 2 MiB, and as much again that does not compress.
    std::string bomb = tar_gz({{"null.bin", std::string(2 * 1024 * 1024, '\0')}});
    // The archive has to fit the download limit, or it would be refused for its size on the way
    // and never reach the limit for unpacking.
    ASSERT_LT(bomb.size(), 64u * 1024);
    std::string noise;
    std::uint32_t x = 2463534242u;
    // A xorshift generator with a fixed start gives the same 100 KiB in each run. They are served
    // as they are, without being an archive: the download limit of 64 KiB has to stop them before
    // anyone looks at the content.
    for (int i = 0; i < 100 * 1024; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        noise += static_cast<char>(x);
    }
    struct Case {
        const char* name;
        std::string bytes;
        Json extra;
        std::string says;
    } cases[] = {
        {"bomb", bomb, Json::object(), "Bundle-Archiv abgelehnt: Archiv entpackt größer als 1 MiB"},
        {"oversized", noise, Json::object(), "Bundle-Body-Fehler: Bundle größer als 64 KiB — abgebrochen"},
        {"oversized without length", noise, {{"noLength", true}, {"chunks", 8}},
         "Bundle-Body-Fehler: Bundle größer als 64 KiB — abgebrochen"},
    };
    for (const auto& c : cases) {
        registry_.serve("bundle.tar.gz", c.bytes, c.extra);
        // The digest is right in each case, so only the limits can be the reason for the refusal.
        auto r = call("apply_bundle_update", {{"bundleUrl", registry_.url("bundle.tar.gz")},
                                              {"expectedSha256", update::sha256_hex(c.bytes)}});
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.says) << c.name;
        EXPECT_TRUE(tmp_empty()) << c.name;
        EXPECT_TRUE(share_listing().empty()) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(home_ / "npm-ran"));
    // Just under the limit unpacks.
    auto r = bundle(tar_gz({{"voll.bin", std::string(1024 * 1024 - 3 * 512, '\0')}}));
    ASSERT_TRUE(r.ok()) << r.error();
    // One header block, 2045 blocks of data and two closing blocks make 2048 blocks, exactly 1
    // MiB. The unpacked archive may reach the limit but not pass it.
    EXPECT_EQ(std::filesystem::file_size(folder_ / "voll.bin"), 1024u * 1024 - 3 * 512);
}

TEST_F(BundleTest, MissingProgramsAreNamed) {
    // Neither `with_tar` nor `with_npm` was called, so the search path is empty and tar is the
    // first program missed.
    auto r = bundle(tar_gz({{"a.js", "x"}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "tar konnte nicht gestartet werden: No such file or directory");

    std::filesystem::remove_all(tmp_);  // the archive stays when tar cannot run
    // `TMPDIR` still names this folder, so it has to be there again for the second run.
    std::filesystem::create_directories(tmp_);
    with_tar();
    app_.clear_events();
    r = bundle(tar_gz({{"a.js", "x"}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "npm konnte nicht gestartet werden: No such file or directory");
    // The stage is announced before npm is started, so it appears although npm is missing.
    EXPECT_EQ(stages(), (std::vector<std::string>{"download", "extract", "npm-install"}));
    EXPECT_TRUE(tmp_empty());  // the archive went before npm was tried
    EXPECT_FALSE(std::filesystem::exists(folder_)) << "an incomplete bundle never takes the folder's place";
    EXPECT_TRUE(share_listing().empty());
}

TEST_F(BundleTest, NpmFailureReportsItsFirstTenErrorLines) {
    with_tar();
    with_npm();
    setenv("NPM_FAIL_LINES", "25", 1);
    auto r = bundle(tar_gz({{"a.js", "x"}}));
    unsetenv("NPM_FAIL_LINES");
    ASSERT_FALSE(r.ok());
    // The doubled word is expected: the message says `exit`, and the status text begins with `exit
    // status`.
    std::string want = "npm ci --omit=dev schlug fehl (exit exit status: 3): ";
    // Of the 25 lines the first ten are kept, joined by line feeds without the carriage returns
    // and with none after the last.
    for (int i = 1; i <= 10; ++i) want += "npm ERR! Zeile " + std::to_string(i) + (i < 10 ? "\n" : "");
    EXPECT_EQ(r.error(), want);
    EXPECT_EQ(stages().back(), "npm-install");
}

TEST_F(BundleTest, TarFailureGivesItsExitStatus) {
    // tar's own refusal, whatever the reason.
    with_npm();
    // `with_tar` must not be called before this: `bin_ / "tar"` would then be a link to the
    // system's tar and not a file of the test's own.
    write_file(bin_ / "tar", "#!/bin/sh\nexit 2\n");
    chmod((bin_ / "tar").c_str(), 0755);
    auto r = bundle(tar_gz({{"a.js", "x"}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "tar-Extract schlug fehl (exit exit status: 2)");
    EXPECT_FALSE(tmp_empty());  // left for a look, as a failed unpacking leaves it
}

TEST(ExitStatus, ExitedOrSignalled) {
    // These are raw wait statuses as Linux encodes them: the exit code sits in the second byte, a
    // signal in the low seven bits, and 0x80 marks a core dump.
    EXPECT_EQ(process::exit_status_text(2 << 8), "exit status: 2");
    EXPECT_EQ(process::exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(process::exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(FirstLines, SplitsAtLineFeeds) {
    // The line feed at the end closes the third line and does not open a fourth.
    EXPECT_EQ(update::first_lines("a\r\nb\nc\n", 10), "a\nb\nc");
    EXPECT_EQ(update::first_lines("a\nb\nc", 2), "a\nb");
    // Empty lines count: the two kept here are both empty, and only the line feed between them
    // remains.
    EXPECT_EQ(update::first_lines("\n\nx", 2), "\n");
    // The byte 0xff is not valid UTF-8 and becomes the replacement character, three bytes long.
    EXPECT_EQ(update::first_lines("ok \xff\n", 10), "ok \xEF\xBF\xBD");
    EXPECT_EQ(update::first_lines("", 10), "");
}

}  // namespace
}  // namespace pallwick::testing
