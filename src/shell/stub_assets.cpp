// Stands in for the generated page while the page build is not part of the
// build: a minimal document under the same rules as the real one.
#include "assets.hpp"

#include <brotli/encode.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pallwick::shell {

namespace {

struct StubFile {
    const char* path;
    const char* text;
};

// Keep the entries sorted by path in byte order, because find_asset searches by halves. '_' (0x5F)
// comes before 'a' (0x61), so "/_app/version.json" stands ahead of "/app.js".
constexpr StubFile kFiles[] = {
    {"/_app/version.json", R"({"version":"0"})"},
    {"/app.js", "document.getElementById('route').textContent = location.pathname;\n"},
    {"/index.html", R"(<!doctype html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Pallwick</title>
<script type="module" src="/app.js"></script>
</head>
<body><main id="route"></main></body>
</html>
)"},
};

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    // Goes in as the room in the buffer and comes back as the bytes written; the buffer starts at
    // the encoder's upper bound and is cut to that size below.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data())) {
        std::fputs("cannot compress the built-in page\n", stderr);
        std::abort();
    }
    out.resize(size);
    return out;
}

struct StubTable {
    std::vector<std::vector<std::uint8_t>> bodies;
    std::vector<Asset> files;
    AssetTable table;

    StubTable() {
        // Both loops follow the order of kFiles, so index i pairs a path with its own body and the
        // sorting carries over to the table.
        for (const auto& f : kFiles) bodies.push_back(compress(f.text));
        for (std::size_t i = 0; i < bodies.size(); ++i) files.push_back(Asset{kFiles[i].path, bodies[i]});
        table.files = files;
        table.csp =
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'self'";
    }
};

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const AssetTable& embedded_assets() {
    static const StubTable stub;
    return stub.table;
}

}  // namespace pallwick::shell
