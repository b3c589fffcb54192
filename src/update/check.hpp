#pragma once
// The manifest check: what the registry's newest release is and whether it
// is newer than this build.
#include "update/config.hpp"
#include "update/limits.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pallwick::update {

struct UpdateManifest {
    std::string version;
    std::string filename;
    std::string sha256;
    std::optional<std::string> binary_filename;
    std::optional<std::string> binary_sha256;
    std::optional<std::string> bundle_filename;
    std::optional<std::string> bundle_sha256;
    std::optional<std::string> notes;
    std::optional<std::string> released_at;

    // Keys in any order, unknown keys ignored, null equals absent.
    static Result<UpdateManifest> parse(std::string_view body);
};

// A newer build: not empty, ASCII digits and hyphens only, and greater than
// the build tag byte by byte (a longer text with the same start is greater).
bool is_newer(std::string_view version, std::string_view build_tag);

// check_for_update: an UpdateInfo object, or "Manifest-JSON-Fehler: {}". A
// stalled request is a network failure, a manifest beyond the limit an
// unreadable one.
Result<Json> check_for_update(const std::optional<std::filesystem::path>& ca_file, const Limits& limits = {});

// The soft failure: nothing available, the text in release_notes.
Json soft_failure(const std::string& text, std::optional<std::string> latest = std::nullopt);

}  // namespace pallwick::update
