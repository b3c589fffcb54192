#pragma once
// apply_update: the verified download in place of the program file, then a
// restart into it.
#include "lib/host.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace pallwick::update {

// The name the old program file is kept under while the new one moves in.
std::filesystem::path backup_path(const std::filesystem::path& target);

using Restart = std::function<void(Host&, const std::filesystem::path&)>;

// On success the process is replaced by `restart`; a restart that returns
// (only one made for tests) lets the command answer null.
Result<Json> apply_update(Host& app, const std::filesystem::path& update_path,
                          const std::filesystem::path& lock_path, const std::function<void()>& remove_lock,
                          const Restart& restart);

}  // namespace pallwick::update
