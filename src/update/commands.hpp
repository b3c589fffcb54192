#pragma once
#include "lib/commands.hpp"
#include "update/limits.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace pallwick::update {

struct Options {
    // The single-instance lock file and how it is removed once the new
    // program file is in place.
    std::filesystem::path lock_path;
    std::function<void()> remove_lock;
    // Trusted in place of the system's authorities; tests only.
    std::optional<std::filesystem::path> ca_file;
    // Time and size limits of the transfers; tests shorten them.
    Limits limits;
    // Replaces the process with the installed program file; when empty, the
    // process is replaced in place (exec_in_place) and a failure ends
    // the program.
    std::function<void(Host&, const std::filesystem::path&)> restart_into;
};

// check_for_update, download_update, apply_update, apply_bundle_update and
// get_current_version. The three that talk to the registry run on the
// outside-call pool, so that a stalled registry holds no command thread.
void register_update_commands(CommandTable& table, Options options);

// The program's own options: the real lock file and its remover, and the CA
// file set by trust_only_ca_file, if any.
Options program_options(std::filesystem::path lock_path, std::function<void()> remove_lock);

// Makes the program's update commands trust this CA alone. Only the test
// program calls it, so that its end-to-end tests reach their local registry;
// the program itself never does. Before program_options.
void trust_only_ca_file(std::filesystem::path ca_file);

}  // namespace pallwick::update
