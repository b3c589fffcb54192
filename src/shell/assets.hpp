#pragma once
// The embedded page: a read-only table of Brotli-compressed files keyed by
// URL path, generated when the program is built.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pallwick::shell {

struct Asset {
    std::string_view path;  // "/index.html", "/_app/version.json", ...
    std::span<const std::uint8_t> brotli;
};

struct AssetTable {
    std::span<const Asset> files;  // sorted by path
    // Content-Security-Policy for the page (scripts only from our scheme
    // plus the hash of the inline start script).
    std::string_view csp;
};

// The page built from ui/, generated when the program is built.
const AssetTable& embedded_assets();

}  // namespace pallwick::shell
