#pragma once
// apply_bundle_update: the bundle archive unpacked into a new folder beside
// the user's bundle folder, completed there with npm and then put in the
// bundle folder's place.
#include "lib/host.hpp"
#include "update/limits.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace pallwick::update {

Result<Json> apply_bundle_update(Host& app, const std::string& url, const std::string& expected_sha256,
                                 const std::optional<std::filesystem::path>& ca_file, const Limits& limits = {});

// The first `count` lines of a program's error output, for a failure text.
std::string first_lines(std::string_view bytes, std::size_t count);

}  // namespace pallwick::update
