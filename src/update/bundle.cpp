#include "update/bundle.hpp"

#include "lib/log.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "update/archive.hpp"
#include "update/config.hpp"
#include "update/digest.hpp"
#include "update/http.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pallwick::update {

namespace {

void stage(Host& app, const char* name) { (void)app.emit("bundle-progress", Json(name)); }

std::filesystem::path temp_folder() {
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

// A new file only this user can read, never one that was already there:
// the temporary folder is shared, and a planted file or link must not
// receive the archive.
Result<std::pair<std::filesystem::path, int>> create_private() {
    std::string tmpl = (temp_folder() / ("pallwick-bundle-" + std::to_string(::getpid()) + "-XXXXXX.tar.gz")).string();
    int fd = ::mkostemps(tmpl.data(), 7, O_CLOEXEC);  // creates exclusively, mode 0600
    if (fd < 0) return err(std::strerror(errno));
    return std::make_pair(std::filesystem::path(tmpl), fd);
}

// The archive file while it is written; removed unless kept.
struct ArchiveFile {
    std::filesystem::path path;
    int fd = -1;
    bool keep = false;
    ~ArchiveFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty() && !keep) ::unlink(path.c_str());
    }
    Result<void> close() {
        int f = fd;
        fd = -1;
        if (f >= 0 && ::close(f) != 0) return err(std::strerror(errno));
        return ok();
    }
};

// The archive read back from its file through the check, piece by piece.
Result<void> check_archive_file(const std::filesystem::path& path, std::uint64_t max_unpacked) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(std::string("Archiv nicht lesbar: ") + std::strerror(errno));
    ArchiveCheck check(max_unpacked);
    char buf[1 << 16];
    Result<void> result = ok();
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = err(std::string("Archiv nicht lesbar: ") + std::strerror(errno));
            break;
        }
        if (n == 0) {
            result = check.finish();
            break;
        }
        result = check.feed(std::string_view(buf, static_cast<size_t>(n)));
        if (!result.ok()) break;
    }
    ::close(fd);
    return result;
}

// A new, empty folder beside the bundle folder: each bundle is unpacked
// into one of its own, so no link left by an earlier bundle is ever
// followed while unpacking.
Result<std::filesystem::path> fresh_sibling(const std::filesystem::path& folder) {
    std::string tmpl = folder.string() + ".neu-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return err(std::strerror(errno));
    ::chmod(tmpl.c_str(), 0755);
    return std::filesystem::path(tmpl);
}

void remove_tree(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);  // removes links, never what they point to
}

// Puts the completed folder in the place of the bundle folder. The old one
// stays until the new one is in place, then goes.
Result<void> replace_folder(const std::filesystem::path& fresh, const std::filesystem::path& folder) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) {
        remove_tree(fresh);  // now holds the old bundle
        return ok();
    }
    if (errno == ENOENT) {  // no bundle yet
        if (::rename(fresh.c_str(), folder.c_str()) == 0) return ok();
        return err(std::strerror(errno));
    }
    if (errno != EINVAL && errno != ENOSYS) return err(std::strerror(errno));
    // A file system without the exchange: the old folder steps aside first
    // and comes back when the new one cannot move in.
    auto old = std::filesystem::path(fresh.string() + ".alt");
    if (::rename(folder.c_str(), old.c_str()) != 0) return err(std::strerror(errno));
    if (::rename(fresh.c_str(), folder.c_str()) != 0) {
        int e = errno;
        (void)::rename(old.c_str(), folder.c_str());
        return err(std::strerror(e));
    }
    remove_tree(old);
    return ok();
}

}  // namespace

std::string first_lines(std::string_view bytes, std::size_t count) {
    std::string textual = text::utf8_lossy(bytes);
    std::string_view rest = textual;
    std::string out;
    for (std::size_t i = 0; i < count && !rest.empty(); ++i) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (i) out += '\n';
        out += line;
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return out;
}

Result<Json> apply_bundle_update(Host& app, const std::string& url, const std::string& expected,
                                 const std::optional<std::filesystem::path>& ca_file, const Limits& limits) {
    if (current_mode().kind != ModeKind::NixWrapper) return Json(nullptr);

    const char* home = std::getenv("HOME");
    if (!home) return err("$HOME nicht gesetzt: environment variable not found");
    if (!text::valid_utf8(home)) return err("$HOME nicht gesetzt: environment variable was not valid unicode");
    const auto folder = std::filesystem::path(home) / ".local/share/pallwick";
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return err("Ziel-Verzeichnis konnte nicht angelegt werden: " + ec.message());

    stage(app, "download");
    auto registry = registry_from_env();
    if (!registry.ok()) return err("Bundle-Download-Fehler: " + registry.error());
    if (auto inside = check_release_url(*registry, url); !inside.ok())
        return err("Bundle-Download-Fehler: " + inside.error());

    // The body goes straight to the archive file and through the digest;
    // the file is only used once the digest matched.
    long status = 0;
    std::uint64_t received = 0;
    ArchiveFile archive;
    Sha256 digest;
    std::optional<std::string> local_error;
    const std::string too_large =
        "Bundle-Body-Fehler: Bundle größer als " + size_text(limits.download_bytes) + " — abgebrochen";
    auto failure = http::get(
        {url, registry->user, registry->token, {}, ca_file, limits.connect, limits.stall},
        {[&](const http::Response& r) {
             status = r.status;
             if (status < 200 || status > 299) return false;
             if (r.length && *r.length > limits.download_bytes) {
                 local_error = too_large;
                 return false;
             }
             auto created = create_private();
             if (!created.ok()) {
                 local_error = "Bundle-Zwischendatei: " + created.error();
                 return false;
             }
             archive.path = created->first;
             archive.fd = created->second;
             return true;
         },
         [&](std::string_view piece) -> std::optional<std::string> {
             if (piece.size() > limits.download_bytes - received) return too_large;
             if (auto w = process::write_all(archive.fd, piece); !w.ok())
                 return "Bundle-Zwischendatei: " + w.error();
             digest.add(piece);
             received += piece.size();
             return std::nullopt;
         }});
    if (failure && failure->kind == http::Failure::NoResponse) return err("Bundle-Download-Fehler: " + failure->text);
    if (status < 200 || status > 299) return err("Bundle-HTTP-Fehler: " + http::status_text(status));
    if (local_error) return err(*local_error);
    if (failure && failure->kind == http::Failure::Sink) return err(failure->text);
    if (failure) return err("Bundle-Body-Fehler: " + failure->text);
    if (archive.fd < 0) {  // an empty body never opened the file
        auto created = create_private();
        if (!created.ok()) return err("Bundle-Zwischendatei: " + created.error());
        archive.path = created->first;
        archive.fd = created->second;
    }

    std::string computed = digest.hex();
    if (!digest_equal(computed, expected))
        return err("Bundle-SHA256-Mismatch: erwartet " + text::quote_preview(expected) + ", bekommen " + computed);
    if (auto closed = archive.close(); !closed.ok()) return err("Bundle-Zwischendatei: " + closed.error());

    stage(app, "extract");
    if (auto safe = check_archive_file(archive.path, limits.unpacked_bytes); !safe.ok())
        return err("Bundle-Archiv abgelehnt: " + safe.error());
    auto fresh = fresh_sibling(folder);
    if (!fresh.ok()) return err("Ziel-Verzeichnis konnte nicht angelegt werden: " + fresh.error());
    archive.keep = true;  // a failed unpacking leaves it for a look
    auto tar = process::run({"tar", "-xzf", archive.path.string(), "-C", fresh->string(), "--no-same-owner"},
                            {.in = process::Stream::Inherit,
                             .out = process::Stream::Inherit,
                             .err = process::Stream::Inherit});
    const bool tar_ran = tar.failure == process::Run::Failure::None;
    if (!tar_ran || !tar.exited_ok()) remove_tree(*fresh);
    if (!tar_ran) return err("tar konnte nicht gestartet werden: " + tar.error);
    if (!tar.exited_ok())
        return err("tar-Extract schlug fehl (exit " + process::exit_status_text(tar.wait_status) + ")");
    archive.keep = false;
    std::filesystem::remove(archive.path, ec);
    archive.path.clear();

    stage(app, "npm-install");
    // Its error output explains a failure; the rest is of no use here.
    auto npm = process::run({"npm", "ci", "--omit=dev"},
                            {.in = process::Stream::Null,
                             .out = process::Stream::Null,
                             .err = process::Stream::Pipe,
                             .workdir = *fresh});
    const bool npm_ran = npm.failure == process::Run::Failure::None;
    if (!npm_ran || !npm.exited_ok()) remove_tree(*fresh);  // the old bundle stays whole
    if (!npm_ran) return err("npm konnte nicht gestartet werden: " + npm.error);
    if (!npm.exited_ok())
        return err("npm ci --omit=dev schlug fehl (exit " + process::exit_status_text(npm.wait_status) +
                   "): " + first_lines(npm.err, 10));

    if (auto placed = replace_folder(*fresh, folder); !placed.ok()) {
        remove_tree(*fresh);
        return err("Bundle konnte nicht an seinen Platz gebracht werden: " + placed.error());
    }

    stage(app, "done");
    log::out("✅ Bundle aktualisiert in {}", folder.string());
    return Json(nullptr);
}

}  // namespace pallwick::update
