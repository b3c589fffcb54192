// The embedded page as the shell will serve it: a sorted table of files that
// all decompress, and a policy that admits the page's start script.
#include "shell/assets.hpp"
#include "shell/embed/page_scan.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <pallwick/json.hpp>

#include <algorithm>
#include <string>

using namespace pallwick;
using namespace pallwick::shell;

namespace {

// Decodes in 64 KiB steps because the unpacked size is not known beforehand. Answers nothing for
// damaged data, for a stream that stops early and for bytes left over after its end.
std::optional<std::string> unbrotli(std::span<const std::uint8_t> in) {
    auto* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::string out;
    const std::uint8_t* next_in = in.data();
    std::size_t avail_in = in.size();
    BrotliDecoderResult r;
    do {
        std::uint8_t buf[65536];
        std::uint8_t* next_out = buf;
        std::size_t avail_out = sizeof buf;
        r = BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The decoder lowers avail_out by what it wrote, so the difference is the filled part of
        // the buffer.
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(dec);
    // All input was offered at once, so a decoder that still asks for more has met a truncated
    // stream.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

// A binary search, so it finds files reliably only while the table is sorted by path, which the
// first test below checks. The pointer goes into the embedded table itself.
const Asset* find(std::string_view path) {
    auto files = embedded_assets().files;
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    // lower_bound gives the first path not less than the wanted one, which may be a different file
    // or the end.
    return it != files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

// The checks inside the loop do not stop it, so one run reports each bad file, named by the trace.
TEST(EmbeddedPage, TableIsSortedAndEveryFileDecompresses) {
    auto files = embedded_assets().files;
    ASSERT_FALSE(files.empty());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(std::string(files[i].path));
        EXPECT_TRUE(files[i].path.starts_with("/"));
        if (i > 0) {
            EXPECT_LT(files[i - 1].path, files[i].path);  // sorted, no duplicates
        }
        EXPECT_TRUE(unbrotli(files[i].brotli).has_value());
    }
}

TEST(EmbeddedPage, HoldsDocumentAndVersionStamp) {
    const Asset* index = find("/index.html");
    ASSERT_NE(index, nullptr);
    auto html = unbrotli(index->brotli);
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("<html lang=\"de\">"), std::string::npos);
    EXPECT_NE(html->find("<title>Pallwick</title>"), std::string::npos);

    const Asset* version = find("/_app/version.json");
    ASSERT_NE(version, nullptr);
    auto text = unbrotli(version->brotli);
    ASSERT_TRUE(text);
    auto json = Json::parse(*text, nullptr, false);
    ASSERT_TRUE(json.is_object());
    // On a missing key the lookup yields null, so the check fails instead of throwing.
    EXPECT_TRUE(json["version"].is_string());
}

// Collects the single inline script of each document and holds the policy against them from two
// sides: each script's hash must be present, and the whole text must equal what page_csp builds
// from just these scripts, so a surplus hash fails too.
TEST(EmbeddedPage, PolicyAdmitsExactlyTheStartScriptOfEachDocument) {
    std::vector<std::string> scripts;
    for (const char* document : {"/chat-window.html", "/index.html", "/presentation.html"}) {
        SCOPED_TRACE(document);
        const Asset* asset = find(document);
        ASSERT_NE(asset, nullptr);
        auto html = unbrotli(asset->brotli);
        ASSERT_TRUE(html);
        auto found = embed::inline_scripts(*html);
        ASSERT_EQ(found.size(), 1u);
        scripts.push_back(found[0]);
    }
    std::string_view csp = embedded_assets().csp;
    for (const auto& script : scripts)
        EXPECT_NE(csp.find("'sha256-" + embed::sha256_base64(script) + "'"), std::string_view::npos);
    EXPECT_EQ(csp, embed::page_csp(scripts));
    // The comparison above would still hold if page_csp itself changed, so the start and the end
    // of the policy are also fixed literally.
    EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'sha256-"));
    EXPECT_TRUE(csp.ends_with("; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'"));
}

// A digest of 32 bytes makes 43 base64 characters and one "=". Both expected texts hold "+" and
// "/", so the URL variant of the alphabet or dropped padding would fail.
TEST(PageScan, HashIsStandardBase64OfSha256) {
    EXPECT_EQ(embed::sha256_base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(embed::sha256_base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(PageScan, FindsInlineScriptsOnly) {
    struct Case {
        const char* html;
        std::vector<std::string> scripts;
    };
    // The script text must come back byte for byte, line breaks included, since the hash covers it
    // exactly. A `src` attribute in any letter case rules a script out, but `data-src` does not; a
    // ">" inside quotes does not end the tag, and commented or unclosed scripts give nothing.
    const Case cases[] = {
        {"<p>no script</p>", {}},
        {"<script>\n  start();\n</script>", {"\n  start();\n"}},
        {"<SCRIPT type=\"module\">a()</Script >", {"a()"}},
        {"<script src=\"/x.js\"></script><script>b()</script>", {"b()"}},
        {"<script SRC='/x.js'>ignored</script>", {}},
        {"<script data-x=\"a > b\">c()</script>", {"c()"}},
        {"<script data-src=\"/x.js\">d()</script>", {"d()"}},
        {"<!-- <script>hidden()</script> --><script>e()</script>", {"e()"}},
        {"<scripts>not one</scripts><script>f()</script>", {"f()"}},
        {"<script>one()</script><div><script>two()</script></div>", {"one()", "two()"}},
        {"<script>never closed", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(embed::inline_scripts(c.html), c.scripts);
    }
}

TEST(PageScan, EachDocumentNeedsExactlyOneInlineScript) {
    using Docs = std::vector<embed::Document>;
    // An empty list is refused as well, so a build without documents cannot yield a policy.
    EXPECT_FALSE(embed::csp_for_documents(Docs{}));
    EXPECT_FALSE(embed::csp_for_documents(Docs{{"a.html", "<html><script src=\"/a.js\"></script></html>"}}));
    // a.html is in order here, so the error has to come from b.html and must give its name and
    // count.
    auto two = embed::csp_for_documents(Docs{{"a.html", "<script>a()</script>"},
                                             {"b.html", "<script>b()</script><script>c()</script>"}});
    ASSERT_FALSE(two);
    EXPECT_NE(two.error().find("b.html has 2 inline scripts"), std::string::npos) << two.error();
    auto ok = embed::csp_for_documents(Docs{{"a.html", "<script>a()</script>"}, {"b.html", "<script>b()</script>"}});
    ASSERT_TRUE(ok);
    // The hashes follow the order of the documents: a() before b().
    EXPECT_EQ(*ok, embed::page_csp({"a()", "b()"}));
    EXPECT_NE(ok->find("script-src 'self' 'sha256-" + embed::sha256_base64("a()") + "' 'sha256-" +
                       embed::sha256_base64("b()") + "';"),
              std::string::npos);
}
