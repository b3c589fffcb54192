#pragma once
#include "lib/commands.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace pallwick::update {

struct Options {
    // The single-instance lock file and how it is removed before the
    // program file is replaced.
    std::filesystem::path lock_path;
    std::function<void()> remove_lock;
    // Trusted in place of the system's authorities; tests only.
    std::optional<std::filesystem::path> ca_file;
    // Replaces the process with the installed program file; when empty, the
    // process is replaced in place (shell::exec_in_place) and a failure ends
    // the program.
    std::function<void(shell::App&, const std::filesystem::path&)> restart_into;
};

// check_for_update, download_update, apply_update, apply_bundle_update and
// get_current_version.
void register_update_commands(CommandTable& table, Options options);

// The program's own options: the real lock file and its remover. Test
// builds also take a CA file named by PALLWICK_TEST_CA_FILE, so that the
// end-to-end tests can reach their local registry.
Options program_options(std::filesystem::path lock_path, std::function<void()> remove_lock);

}  // namespace pallwick::update
