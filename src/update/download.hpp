#pragma once
// download_update and what it leaves for the installation.
#include "lib/host.hpp"
#include "update/limits.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace pallwick::update {

// A file beyond the download limit ends the transfer and leaves nothing.
Result<Json> download_update(Host& app, const std::string& url, const std::string& expected_sha256,
                             const std::optional<std::filesystem::path>& ca_file, const Limits& limits = {});

// The digest of a file that download_update verified in this run, by path.
std::optional<std::string> verified_digest(const std::filesystem::path& path);

// The file name a download URL is stored under.
std::string download_file_name(const std::string& url);

}  // namespace pallwick::update
