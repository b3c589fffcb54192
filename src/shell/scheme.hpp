#pragma once
// How the page's scheme answers a request, kept free of the web view so
// that look-up, fallback and content types are tested without a display.
#include "assets.hpp"

#include <pallwick/result.hpp>

#include <string>
#include <string_view>

namespace pallwick::shell {

// The host every page address carries: <scheme>://localhost/<route>.
inline constexpr std::string_view kPageHost = "localhost";

// "<scheme>://localhost" followed by the route (a missing leading "/" is added).
std::string page_url(std::string_view scheme, std::string_view route);

// True for an address on our scheme and host, e.g. "pallwick://localhost/x".
bool is_page_uri(std::string_view uri, std::string_view scheme);

// The path of a request address without scheme, host, query and fragment,
// percent-decoded; "/" when the address names none.
std::string request_path(std::string_view uri);

// Content type by the path's extension; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view path);

// The file stored under exactly this path, or nullptr.
const Asset* find_asset(const AssetTable& table, std::string_view path);

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

struct SchemeResponse {
    std::string path;  // the file that answers (after the fallback)
    std::string content_type;
    std::string body;  // decompressed
};

// Answers one request: the named file; for a path that names no file, the
// route's own document ("/chat-window" -> "/chat-window.html") if there is
// one, else "/index.html".
Result<SchemeResponse> serve_asset(const AssetTable& table, std::string_view uri);

}  // namespace pallwick::shell
