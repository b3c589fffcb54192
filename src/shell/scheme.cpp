/*
 * Answers requests on the page's own scheme from a table of brotli-compressed files. A request
 * runs through serve_asset: request_path reduces the address to a decoded path, find_asset looks
 * it up, a route's document or the index page steps in when nothing matches, and the body is
 * unpacked before it goes out. page_url and is_page_uri build the same origin text, so an address
 * made by the one passes the other. Nothing is cached: each request decompresses its file anew.
 */
#include "scheme.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace pallwick::shell {

std::string page_url(std::string_view scheme, std::string_view route) {
    std::string url(scheme);
    url += "://";
    url += kPageHost;
    if (route.empty() || route.front() != '/') url += '/';
    url += route;
    return url;
}

bool is_page_uri(std::string_view uri, std::string_view scheme) {
    std::string origin(scheme);
    origin += "://";
    origin += kPageHost;
    if (uri.substr(0, origin.size()) != origin) return false;
    // "pallwick://localhost.evil/" must not pass as ours.
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass, so decoded text is not decoded again: "%2541" becomes "%41", not "A".
// A '%' without two hex digits after it is kept as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

}  // namespace

std::string request_path(std::string_view uri) {
    auto cut = uri.find_first_of("?#");
    if (cut != std::string_view::npos) uri = uri.substr(0, cut);
    auto scheme_end = uri.find("://");
    if (scheme_end != std::string_view::npos) {
        uri = uri.substr(scheme_end + 3);
        auto slash = uri.find('/');
        uri = slash == std::string_view::npos ? std::string_view{} : uri.substr(slash);
    }
    if (uri.empty()) return "/";
    std::string path = percent_decode(uri);
    if (path.front() != '/') path.insert(path.begin(), '/');
    return path;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> types{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
        {".wav", "audio/wav"},
    }};
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot in a folder name is no extension: in "/v1.2/readme" the last dot stands before the
    // last slash.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : types)
        if (e == ext) return type;
    return "application/octet-stream";
}

// A binary search, so the table's files must be sorted by path in ascending byte order; otherwise
// an existing file may be missed. The result points into the table and must not outlive its files.
const Asset* find_asset(const AssetTable& table, std::string_view path) {
    auto it = std::lower_bound(table.files.begin(), table.files.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    if (it == table.files.end() || it->path != path) return nullptr;
    return &*it;
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return err("brotli: out of memory");
    std::string out;
    std::size_t avail_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    std::array<std::uint8_t, 64 * 1024> buf;
    BrotliDecoderResult r;
    // The decoder has the whole input from the start and each turn drains up to 64 KiB of output.
    // If it ends by asking for more input, the data was cut short.
    do {
        std::size_t avail_out = buf.size();
        std::uint8_t* next_out = buf.data();
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    std::string failure;
    if (r == BROTLI_DECODER_RESULT_ERROR)
        failure = std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    else if (r != BROTLI_DECODER_RESULT_SUCCESS)
        failure = "brotli: truncated data";
    // The error text above is read from the state, so the state may go only now.
    BrotliDecoderDestroyInstance(state);
    if (!failure.empty()) return err(failure);
    return out;
}

Result<SchemeResponse> serve_asset(const AssetTable& table, std::string_view uri) {
    std::string path = request_path(uri);
    const Asset* asset = find_asset(table, path);
    // A window opened on a route gets that route's own document, drawn
    // ahead of its scripts (/chat-window -> /chat-window.html).
    if (!asset && path.size() > 1 && path.find('.', path.rfind('/')) == std::string::npos) {
        std::string document = path + ".html";
        if ((asset = find_asset(table, document))) path = std::move(document);
    }
    // A missing file with an extension lands here as well: "/js/old.js" is answered with the index
    // page. Setting path makes the content type follow the file that answers, here text/html.
    if (!asset) {
        path = "/index.html";
        asset = find_asset(table, path);
        if (!asset) return err("no page document in the embedded files");
    }
    auto body = brotli_decompress(asset->brotli);
    if (!body.ok()) return err(path + ": " + body.error());
    SchemeResponse res{path, std::string(content_type_for(path)), std::move(body).value()};
    return res;
}

}  // namespace pallwick::shell
