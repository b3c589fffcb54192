/*
 * Checks how a page address turns into a served file. `serve_asset` looks the path up in a table
 * of brotli-compressed bodies, falls back to the main page when nothing matches, and returns the
 * path, the content type and the unpacked text. The tables are built in memory by compressing
 * short texts, so every body compared here has gone through a full round trip. Other tests cover
 * damaged bodies, content types by extension and the addresses that count as the page's own.
 */
#include "shell/scheme.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace pallwick;
using namespace pallwick::shell;

namespace {

std::vector<std::uint8_t> brotli(std::string_view text) {
    // The buffer starts at the encoder's worst case plus some room. `size` goes in as the capacity
    // and comes back as the number of bytes written, to which the buffer is then cut.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// A small page: files sorted by path, as the generated table is.
struct Fixture {
    std::map<std::string, std::vector<std::uint8_t>> bodies;
    std::vector<Asset> files;
    AssetTable table;

    explicit Fixture(std::map<std::string, std::string> content) {
        // The order of these three steps matters: all bodies are filled before an `Asset` is made
        // from one, and `files` is complete before the table takes it. Walking a `std::map` gives
        // the paths in ascending byte order, so callers may list their files in any order.
        for (auto& [path, text] : content) bodies[path] = brotli(text);
        for (auto& [path, body] : bodies) files.push_back(Asset{path, body});
        table.files = files;
    }
};

// One file for each kind of lookup: the main page, a route with its own document, files in nested
// folders, and a name with a blank that an address can only carry as `%20`.
Fixture page() {
    return Fixture({{"/index.html", "<!doctype html><title>Pallwick</title>"},
                    {"/chat-window.html", "<!doctype html><title>Chat</title>"},
                    {"/_app/version.json", R"({"version":"1"})"},
                    {"/_app/immutable/entry/start.js", "export {};"},
                    {"/_app/immutable/assets/0.css", "body{}"},
                    {"/logo.svg", "<svg/>"},
                    {"/fonts/a b.woff2", "font"}});
}

}  // namespace

TEST(Scheme, ServesFilesAndFallsBackToThePage) {
    auto fx = page();
    struct Case {
        std::string uri;
        std::string path;
        std::string type;
        std::string body;
    };
    // Query and fragment are cut off before the lookup, so `/_app/version.json?t=5#top` finds
    // `/_app/version.json`. A path without a file of its own is tried with `.html` added:
    // `/chat-window` finds its document, while `/chat-window/` and `/_app/version` do not and get
    // the main page. The lookup heeds case, so `/INDEX.HTML` arrives at `/index.html` by the
    // fallback and not by a match.
    const std::vector<Case> cases = {
        {"pallwick://localhost/", "/index.html", "text/html", "<!doctype html><title>Pallwick</title>"},
        {"pallwick://localhost", "/index.html", "text/html", "<!doctype html><title>Pallwick</title>"},
        {"pallwick://localhost/index.html", "/index.html", "text/html", "<!doctype html><title>Pallwick</title>"},
        // A route with a document of its own gets it; any other gets the main one.
        {"pallwick://localhost/chat-window", "/chat-window.html", "text/html", "<!doctype html><title>Chat</title>"},
        {"pallwick://localhost/chat-window?x=1", "/chat-window.html", "text/html",
         "<!doctype html><title>Chat</title>"},
        {"pallwick://localhost/presentation?x=1", "/index.html", "text/html",
         "<!doctype html><title>Pallwick</title>"},
        {"pallwick://localhost/chat-window/", "/index.html", "text/html", "<!doctype html><title>Pallwick</title>"},
        {"pallwick://localhost/_app/version", "/index.html", "text/html", "<!doctype html><title>Pallwick</title>"},
        {"pallwick://localhost/_app/version.json", "/_app/version.json", "application/json", R"({"version":"1"})"},
        {"pallwick://localhost/_app/version.json?t=5#top", "/_app/version.json", "application/json",
         R"({"version":"1"})"},
        {"pallwick://localhost/_app/immutable/entry/start.js", "/_app/immutable/entry/start.js", "text/javascript",
         "export {};"},
        {"pallwick://localhost/_app/immutable/assets/0.css", "/_app/immutable/assets/0.css", "text/css", "body{}"},
        {"pallwick://localhost/logo.svg", "/logo.svg", "image/svg+xml", "<svg/>"},
        {"pallwick://localhost/fonts/a%20b.woff2", "/fonts/a b.woff2", "font/woff2", "font"},
        // A prefix of a file, a folder and a near miss are no files.
        {"pallwick://localhost/_app/", "/index.html", "text/html", "<!doctype html><title>Pallwick</title>"},
        {"pallwick://localhost/_app/version.jso", "/index.html", "text/html",
         "<!doctype html><title>Pallwick</title>"},
        {"pallwick://localhost/INDEX.HTML", "/index.html", "text/html", "<!doctype html><title>Pallwick</title>"},
    };
    for (const auto& c : cases) {
        auto r = serve_asset(fx.table, c.uri);
        ASSERT_TRUE(r.ok()) << c.uri << ": " << r.error();
        // The result names the file that was served, not the one asked for; this is how a fallback
        // can be told from a hit.
        EXPECT_EQ(r->path, c.path) << c.uri;
        EXPECT_EQ(r->content_type, c.type) << c.uri;
        EXPECT_EQ(r->body, c.body) << c.uri;
    }
}

TEST(Scheme, FailuresAreErrorsNotCrashes) {
    // No page document: nothing to fall back to.
    Fixture no_index(std::map<std::string, std::string>{{"/a.js", "x"}});
    // Neither `/missing` nor the fallback document is in this table, so the lookup has to end in
    // an error.
    auto r = serve_asset(no_index.table, "pallwick://localhost/missing");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("no page document"), std::string::npos);

    // Damaged and cut-off compressed data.
    const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x00};
    // The long run of one letter compresses well, and half of the result is a stream that begins
    // correctly and then stops. That is a different failure from arbitrary bytes, and both must be
    // reported.
    auto full = brotli(std::string(5000, 'a') + "tail");
    std::vector<std::uint8_t> cut(full.begin(), full.begin() + full.size() / 2);
    for (const auto& data : {garbage, cut}) {
        std::vector<Asset> files{Asset{"/index.html", data}};
        AssetTable table{files, ""};
        auto bad = serve_asset(table, "pallwick://localhost/");
        ASSERT_FALSE(bad.ok());
        // `rfind(..., 0) == 0` tests for a prefix: the message has to begin with the path of the
        // damaged file.
        EXPECT_EQ(bad.error().rfind("/index.html: brotli", 0), 0u) << bad.error();
    }
}

TEST(Scheme, ContentTypesByExtension) {
    // The extension is compared without regard to case, as `/A.JS` shows, and is taken from the
    // last part of the path: the dot in `/dir.d/file` belongs to the folder, so the file has no
    // extension.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a.html", "text/html"},       {"/a.js", "text/javascript"},   {"/a.mjs", "text/javascript"},
        {"/a.css", "text/css"},         {"/a.json", "application/json"}, {"/a.png", "image/png"},
        {"/a.svg", "image/svg+xml"},    {"/a.woff2", "font/woff2"},     {"/a.wasm", "application/wasm"},
        {"/A.JS", "text/javascript"},   {"/a.unknown", "application/octet-stream"},
        {"/noext", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(Scheme, PageAddresses) {
    // A route may come with or without its leading slash; `presentation` gets the slash added.
    EXPECT_EQ(page_url("pallwick", "/"), "pallwick://localhost/");
    EXPECT_EQ(page_url("pallwick", "/chat-window"), "pallwick://localhost/chat-window");
    EXPECT_EQ(page_url("pallwick", "presentation"), "pallwick://localhost/presentation");

    // The host has to end right after `localhost`. `localhostx` and `localhost.example.com` begin
    // with the same text, so a bare prefix comparison would let them through.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"pallwick://localhost/", true},
        {"pallwick://localhost", true},
        {"pallwick://localhost/chat-window?x#y", true},
        {"pallwick://localhost.example.com/", false},
        {"pallwick://localhostx/", false},
        {"pallwick://other/", false},
        {"https://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, ours] : cases) EXPECT_EQ(is_page_uri(uri, "pallwick"), ours) << uri;
}
