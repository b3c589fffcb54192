/*
 * Binds the update functions to named commands and carries the options they share. Registration
 * fills in the default restart, then freezes the options into one shared object that the handlers
 * read. A CA file for the program's own options is held in a process-wide slot and copied when
 * those options are built.
 */
#include "update/commands.hpp"

#include "lib/log.hpp"
#include "lib/restart.hpp"
#include "update/bundle.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/version.hpp"

#include <cstdlib>
#include <memory>

namespace pallwick::update {

namespace {

// The new program by its path: the running image is the old, replaced file.
void restart_in_place(Host& app, const std::filesystem::path& program) {
    // A successful exec does not return, so the lines after it run only on failure.
    std::string failure = exec_in_place(program);
    log::err("Neustart fehlgeschlagen: {}", failure);
    app.exit(1);
}

}  // namespace

void register_update_commands(CommandTable& table, Options options) {
    if (!options.restart_into) options.restart_into = restart_in_place;
    // The handlers outlive this call; each holds a reference to the same constant options, so none
    // can change them for another.
    auto opts = std::make_shared<const Options>(std::move(options));

    table.add_sync("get_current_version", [](Ctx&) -> CmdResult { return Json(std::string(kBuildTag)); });

    table.add_outside("check_for_update",
                      [opts](Ctx&) -> CmdResult { return check_for_update(opts->ca_file, opts->limits); });

    table.add_outside(
        "download_update",
        [opts](Ctx& ctx, std::string url, std::string expected) -> CmdResult {
            return download_update(ctx.app, url, expected, opts->ca_file, opts->limits);
        },
        "downloadUrl", "expectedSha256");

    table.add(
        "apply_update",
        [opts](Ctx& ctx, std::string path) -> CmdResult {
            return apply_update(ctx.app, path, opts->lock_path, opts->remove_lock, opts->restart_into);
        },
        "updatePath");

    table.add_outside(
        "apply_bundle_update",
        [opts](Ctx& ctx, std::string url, std::string expected) -> CmdResult {
            return apply_bundle_update(ctx.app, url, expected, opts->ca_file, opts->limits);
        },
        "bundleUrl", "expectedSha256");
}

namespace {
// Created on first use, so it does not depend on the order in which other files' globals are set
// up.
std::optional<std::filesystem::path>& only_ca_file() {
    static std::optional<std::filesystem::path> file;
    return file;
}
}  // namespace

void trust_only_ca_file(std::filesystem::path ca_file) { only_ca_file() = std::move(ca_file); }

Options program_options(std::filesystem::path lock_path, std::function<void()> remove_lock) {
    Options o;
    o.lock_path = std::move(lock_path);
    o.remove_lock = std::move(remove_lock);
    // Copied at this moment: a CA file set later does not reach options already built.
    o.ca_file = only_ca_file();
    return o;
}

}  // namespace pallwick::update
