/*
 * Replaces the program's file with a downloaded update and restarts into it. apply_update checks
 * the install mode, then the form of the file, then its digest against the one download_update
 * recorded in this run, so a refused file leaves the installation untouched. After announcing the
 * change and waiting, it moves the old program aside, moves the new one in, drops the lock and
 * calls restart. If the second move fails, it tries to rename the backup back.
 */
#include "update/install.hpp"

#include "lib/log.hpp"
#include "lib/text.hpp"
#include "update/config.hpp"
#include "update/digest.hpp"
#include "update/download.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace pallwick::update {

namespace {

// Reads errno at the moment of the call, so it has to come before any other call that may change
// it.
std::string sys_error() { return std::strerror(errno); }

// The checks that keep a broken or foreign file from replacing the program.
Result<void> check_update_file(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return err("Update-Datei nicht zugreifbar: " + sys_error());
    if (!S_ISREG(st.st_mode))
        return err("Update-Datei ist keine regulaere Datei — Abbruch, bestehende Installation unveraendert.");
    // The signature test below needs four bytes; an empty or cut-off file gets its own message
    // here.
    if (st.st_size < 4)
        return err(fmt::format("Update-Datei ist zu klein ({} Bytes) — vermutlich abgebrochener Download. "
                               "Bestehende Installation unveraendert.",
                               st.st_size));
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return err("Update-Datei nicht lesbar: " + sys_error() + " — bestehende Installation unveraendert.");
    unsigned char magic[4];
    // A short read at the end of the file need not set errno. Cleared first, a 0 afterwards means
    // the file simply ended; the value is saved because fclose may change it.
    errno = 0;
    size_t n = std::fread(magic, 1, 4, f);
    int read_errno = errno;
    std::fclose(f);
    if (n != 4)
        return err("Update-Datei nicht lesbar: " +
                   std::string(read_errno ? std::strerror(read_errno) : "failed to fill whole buffer") +
                   " — bestehende Installation unveraendert.");
    if (magic[0] != 0x7f || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F')
        return err(fmt::format("Update-Datei ist kein ausfuehrbares ELF-Binary (Magic: {:02x} {:02x} {:02x} {:02x}). "
                               "Bestehende Installation unveraendert.",
                               magic[0], magic[1], magic[2], magic[3]));
    return ok();
}

// Only what this run downloaded and verified, and still unchanged.
Result<void> check_verified(const std::filesystem::path& path) {
    auto expected = verified_digest(path);
    if (!expected)
        return err("Update-Datei wurde in diesem Lauf nicht heruntergeladen und verifiziert — "
                   "bestehende Installation unveraendert.");
    auto now = sha256_file(path);
    if (!now.ok()) return err("Update-Datei nicht lesbar: " + now.error() + " — bestehende Installation unveraendert.");
    if (*now != *expected)
        return err("Update-Datei wurde seit der Pruefung veraendert (SHA-256) — bestehende Installation unveraendert.");
    return ok();
}

}  // namespace

std::filesystem::path backup_path(const std::filesystem::path& target) {
    auto name = target.filename();
    std::string base = (name.empty() || name == ".." || name == "." || !text::valid_utf8(name.string()))
                           ? std::string("pallwick")
                           : name.string();
    // The backup lies beside the target, so moving the program there stays in one directory:
    // "/opt/app.AppImage" becomes "/opt/app.AppImage.backup". A target without a usable file name
    // gives "pallwick.backup".
    return target.parent_path() / (base + ".backup");
}

Result<Json> apply_update(Host& app, const std::filesystem::path& update_path,
                          const std::filesystem::path& lock_path, const std::function<void()>& remove_lock,
                          const Restart& restart) {
    Mode mode = current_mode();
    if (mode.kind == ModeKind::None) return err(kNoModeText);
    PW_TRY(check_update_file(update_path));
    PW_TRY(check_verified(update_path));

    // Nothing has been changed yet, so an event that cannot be sent ends the update here.
    if (auto sent = app.emit("update-preparing", std::nullopt); !sent.ok())
        return err("Konnte update-preparing Event nicht senden: " + sent.error());
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const auto backup = backup_path(mode.target);
    // A running program keeps its open file under the new name, so it can be moved while in use. A
    // backup left from an earlier run is replaced.
    if (std::rename(mode.target.c_str(), backup.c_str()) != 0)
        return err(fmt::format("Backup fehlgeschlagen ({}): {}", mode.label, sys_error()));
    // rename does not cross filesystems, so the update file and the target have to lie on the same
    // one; otherwise this takes the failure branch.
    if (std::rename(update_path.c_str(), mode.target.c_str()) != 0) {
        // The error text is taken before the rename back, which may overwrite errno.
        std::string first = sys_error();
        (void)std::rename(backup.c_str(), mode.target.c_str());
        return err(fmt::format("Update-Installation fehlgeschlagen ({}): {} — Backup wiederhergestellt.", mode.label,
                               first));
    }
    // The lock goes only now that the new program is in place: a program
    // that keeps running after a failed step above keeps its lock too.
    remove_lock();
    std::error_code ec;
    // Looks whether the lock is still there and, if so, removes it once more and waits briefly, so
    // remove_lock must bear a second call. With ec given, a failed lookup counts as no lock and
    // does not throw.
    if (std::filesystem::exists(lock_path, ec)) {
        remove_lock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    (void)std::remove(backup.c_str());
    log::out("✅ Update installiert ({}), starte neu...", mode.label);
    // restart normally does not return, so deleting the backup and writing the log line have to
    // happen before it.
    restart(app, mode.target);
    return Json(nullptr);
}

}  // namespace pallwick::update
