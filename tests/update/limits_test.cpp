// The limits of the update transfers against the local registry: a stalled
// registry, an end-less manifest and an oversized download all end with a
// German error, and stalled checks hold none of the command threads.
#include "update/update_fixture.hpp"

#include <future>
#include <thread>

namespace pallwick::testing {
namespace {

using namespace std::chrono_literals;

// The required fields only, 74 bytes when dumped. The size test below calculates with this length,
// so it asks for it anew instead of writing the number down.
Json base_manifest() { return {{"version", "20260501-0900"}, {"filename", "pallwick.AppImage"}, {"sha256", "aa11"}}; }

// Checks the limits the program really runs with, since the other tests replace them with small
// ones. Lock path and callback are only there to fill the parameters.
TEST(UpdateLimits, TheProgramKeepsTheStatedValues) {
    update::Limits l = update::program_options("/tmp/x.lock", [] {}).limits;
    EXPECT_EQ(l.connect, 30s);
    EXPECT_EQ(l.stall, 30s);
    EXPECT_EQ(l.manifest_bytes, 1024u * 1024);
    EXPECT_EQ(l.download_bytes, 512u * 1024 * 1024);
    EXPECT_EQ(l.unpacked_bytes, 2048ull * 1024 * 1024);
    EXPECT_EQ(update::size_text(l.manifest_bytes), "1 MiB");
    EXPECT_EQ(update::size_text(l.download_bytes), "512 MiB");
    // The text uses the largest unit that divides the size evenly: 2048 MiB become "2 GiB", while
    // 1000 is no multiple of 1024 and stays in bytes. Durations work likewise, so 300 ms are not
    // rounded to seconds.
    EXPECT_EQ(update::size_text(l.unpacked_bytes), "2 GiB");
    EXPECT_EQ(update::size_text(64 * 1024), "64 KiB");
    EXPECT_EQ(update::size_text(1000), "1000 Bytes");
    EXPECT_EQ(update::duration_text(l.stall), "30 s");
    EXPECT_EQ(update::duration_text(300ms), "300 ms");
}

class StallTest : public UpdateTest {
protected:
    // Set in the constructor, which the test framework runs before SetUp and before the test body.
    StallTest() { limits_.stall = 300ms; }
};

// A registry that stops sending, before its answer or in its middle. The
// limit is short here; the program waits 30 s.
TEST_F(StallTest, AStalledTransferFailsWithItsOwnText) {
    const std::string stalled = "Zeitüberschreitung: 300 ms lang kamen keine Daten";
    const std::string program = elf(std::string(4000, 'x'));
    struct Case {
        const char* name;
        const char* command;
        // Where the registry falls silent: "head" means before the answer begins, a number means
        // after that many bytes of the body.
        Json hold;
        std::string says;
    } cases[] = {
        {"check before its head", "check_for_update", "head", "Update-Check fehlgeschlagen (Netzwerk): " + stalled},
        {"check in its body", "check_for_update", 5, "Update-Check fehlgeschlagen (Netzwerk): " + stalled},
        {"download before its head", "download_update", "head", "Download-Fehler: " + stalled},
        {"download in its body", "download_update", 100, "Download-Chunk-Fehler: " + stalled},
    };
    for (const auto& c : cases) {
        Result<Json> r = err("not run");
        if (std::string(c.command) == "check_for_update") {
            registry_.serve("update.json", base_manifest().dump(), {{"hold", c.hold}});
            r = call("check_for_update");
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_EQ((*r)["release_notes"], c.says) << c.name;
            EXPECT_EQ((*r)["available"], false) << c.name;
        } else {
            registry_.serve("p.AppImage", program, {{"hold", c.hold}});
            // The digest is that of the complete file, so nothing but the stall can be the reason
            // for the failure.
            r = call("download_update", {{"downloadUrl", registry_.url("p.AppImage")},
                                         {"expectedSha256", update::sha256_hex(program)}});
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.says) << c.name;
        }
    }
}

// Many checks against a registry that does not answer: they wait on the
// pool for outside calls, and a local command is answered meanwhile.
TEST_F(UpdateTest, StalledChecksHoldNoCommandThread) {
    // Sends invoke() through the command table, the way the program does, so that the choice of
    // thread for each command is part of the test.
    app_.set_command_handler([this](shell::Invocation& c) { return table_.dispatch(app_, c); });
    table_.add("probe_local", [](Ctx&) -> CmdResult { return Json("da"); });
    // Each answer is held back before its head until release("go") lets all of them continue.
    registry_.serve("update.json", base_manifest().dump(), {{"hold", "head"}, {"releaseFile", "go"}});

    // More than the command threads there are.
    const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency()) + 4;
    std::vector<std::future<Result<Json>>> checks;
    // invoke() waits for its answer, so each check needs a thread of its own. launch::async forces
    // that; the default could put the call off until get().
    for (unsigned i = 0; i < n; ++i)
        checks.push_back(std::async(std::launch::async, [this] { return app_.invoke("check_for_update"); }));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits until some checks have really reached the registry. Four are enough and not all n,
    // because the pool for outside calls may let only a few run at once while the others queue.
    while (registry_.requests().size() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(registry_.requests().size(), 4u);

    auto probe = std::async(std::launch::async, [this] { return app_.invoke("probe_local"); });
    // Measured while the registry still holds everything. After the release a probe stuck behind
    // the checks would be answered too, and the test could not tell the difference.
    bool answered = probe.wait_for(10s) == std::future_status::ready;
    std::size_t checks_done = 0;
    // Adds one for each check that has already ended. It has to be 0: a check that ended early
    // would have freed a thread, and the probe's answer would prove nothing.
    for (auto& c : checks) checks_done += c.wait_for(0s) == std::future_status::ready;
    // Before the expectations, and on a failure too: a future from std::async waits in its
    // destructor, so checks still held would delay the end of the test.
    registry_.release("go");
    EXPECT_TRUE(answered) << "the local command waited for the stalled checks";
    EXPECT_EQ(checks_done, 0u) << "answered only once a check had ended";
    // Once released, all the checks finish normally, those that had been queued included. Waiting
    // on the pool loses none.
    for (auto& c : checks) {
        auto r = c.get();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ((*r)["latest_version"], "20260501-0900");
    }
    EXPECT_EQ(*probe.get(), Json("da"));
}

// Lowers both byte limits to 64 KiB, so that going over them takes little data. Shared by the
// manifest test and the download test.
class SizeTest : public UpdateTest {
protected:
    SizeTest() {
        limits_.manifest_bytes = 64 * 1024;
        limits_.download_bytes = 64 * 1024;
    }
    // Passes the correct digest of all the bytes, so a failure can only come from the size and not
    // from the comparison.
    Result<Json> download(const std::string& bytes, Json extra = Json::object()) {
        registry_.serve("p.AppImage", bytes, std::move(extra));
        return call("download_update", {{"downloadUrl", registry_.url("p.AppImage")},
                                        {"expectedSha256", update::sha256_hex(bytes)}});
    }
};

TEST_F(SizeTest, TheManifestIsReadUpToItsLimit) {
    const std::string too_large = "Manifest-JSON-Fehler: Manifest größer als 64 KiB — abgebrochen";
    // A body without an end: the check has to stop by itself at the limit, as waiting for the rest
    // would never finish.
    registry_.route("update.json", {{"endless", true}});
    auto r = call("check_for_update");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), too_large);

    Json big = base_manifest();
    big["notes"] = std::string(64 * 1024, 'n');
    // Once with a Content-Length and once without. The first can be refused by the announced size;
    // the second is noticed only by counting what arrives, so both ways need the limit.
    for (bool announced : {true, false}) {
        registry_.serve("update.json", big.dump(), {{"noLength", !announced}});
        r = call("check_for_update");
        ASSERT_FALSE(r.ok()) << announced;
        EXPECT_EQ(r.error(), too_large) << announced;
    }
    // The 11 are the characters the field adds around its text: the comma, "notes" in quotes, the
    // colon and two more quotes, 1 + 7 + 1 + 2. With the 74 of the base that leaves 65451 letters
    // for a total of 65536. The limit itself is still allowed.
    big["notes"] = std::string(64 * 1024 - base_manifest().dump().size() - 11, 'n');  // exactly the limit
    ASSERT_EQ(big.dump().size(), 64u * 1024);
    registry_.serve("update.json", big.dump());
    r = call("check_for_update");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["release_notes"].get<std::string>().size(), big["notes"].get<std::string>().size());
}

// Unlike a transfer that breaks off, which leaves its partial file, going over the limit removes
// what was written. The prefix is that of the download as a whole, even when the excess shows only
// in the middle of the body.
TEST_F(SizeTest, AnOversizedDownloadEndsAndLeavesNothing) {
    const std::string too_large = "Download-Fehler: Update-Datei größer als 64 KiB — abgebrochen";
    const std::string big = elf(std::string(100 * 1024, 'x'));
    for (bool announced : {true, false}) {
        auto r = download(big, {{"noLength", !announced}, {"chunks", 8}});
        ASSERT_FALSE(r.ok()) << announced;
        EXPECT_EQ(r.error(), too_large) << announced;
        EXPECT_FALSE(std::filesystem::exists(cache_ / "p.AppImage")) << announced;
    }
    // The four bytes elf() puts in front bring this to 65536, exactly the limit. It is sent
    // without a length, so the counting itself must not stop one byte too early.
    const std::string at_limit = elf(std::string(64 * 1024 - 4, 'x'));
    auto r = download(at_limit, {{"noLength", true}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(cache_ / "p.AppImage"), at_limit);
}

}  // namespace
}  // namespace pallwick::testing
