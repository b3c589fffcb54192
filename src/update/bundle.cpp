#include "update/bundle.hpp"

#include "lib/log.hpp"
#include "lib/text.hpp"
#include "update/archive.hpp"
#include "update/config.hpp"
#include "update/digest.hpp"
#include "update/http.hpp"
#include "update/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pallwick::update {

namespace {

void stage(shell::App& app, const char* name) { (void)app.emit("bundle-progress", Json(name)); }

std::filesystem::path temp_folder() {
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

// A new file only this user can read, never one that was already there:
// the temporary folder is shared, and a planted file or link must not
// receive the archive.
Result<std::filesystem::path> write_private(std::string_view bytes) {
    std::string tmpl = (temp_folder() / ("pallwick-bundle-" + std::to_string(::getpid()) + "-XXXXXX.tar.gz")).string();
    int fd = ::mkostemps(tmpl.data(), 7, O_CLOEXEC);  // creates exclusively, mode 0600
    if (fd < 0) return err(std::strerror(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            return err(std::strerror(e));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return err(std::strerror(errno));
    return std::filesystem::path(tmpl);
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

Result<Json> apply_bundle_update(shell::App& app, const std::string& url, const std::string& expected,
                                 const std::optional<std::filesystem::path>& ca_file) {
    if (current_mode().kind != ModeKind::NixWrapper) return Json(nullptr);

    const char* home = std::getenv("HOME");
    if (!home) return err("$HOME nicht gesetzt: environment variable not found");
    if (!text::valid_utf8(home)) return err("$HOME nicht gesetzt: environment variable was not valid unicode");
    const auto folder = std::filesystem::path(home) / ".local/share/pallwick";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return err("Ziel-Verzeichnis konnte nicht angelegt werden: " + ec.message());

    stage(app, "download");
    auto registry = registry_from_env();
    if (!registry.ok()) return err("Bundle-Download-Fehler: " + registry.error());
    if (auto inside = check_release_url(*registry, url); !inside.ok())
        return err("Bundle-Download-Fehler: " + inside.error());
    long status = 0;
    std::string body;
    auto failure = http::get({url, registry->user, registry->token, {}, ca_file},
                             {[&](const http::Response& r) {
                                  status = r.status;
                                  return status >= 200 && status <= 299;
                              },
                              [&](std::string_view piece) -> std::optional<std::string> {
                                  body.append(piece);
                                  return std::nullopt;
                              }});
    if (failure && failure->kind == http::Failure::NoResponse) return err("Bundle-Download-Fehler: " + failure->text);
    if (status < 200 || status > 299) return err("Bundle-HTTP-Fehler: " + http::status_text(status));
    if (failure) return err("Bundle-Body-Fehler: " + failure->text);

    std::string computed = sha256_hex(body);
    if (!digest_equal(computed, expected))
        return err("Bundle-SHA256-Mismatch: erwartet " + expected + ", bekommen " + computed);

    auto archive = write_private(body);
    if (!archive.ok()) return err("Bundle-Zwischendatei: " + archive.error());

    stage(app, "extract");
    if (auto safe = check_archive(body); !safe.ok()) {
        std::filesystem::remove(*archive, ec);
        return err("Bundle-Archiv abgelehnt: " + safe.error());
    }
    auto tar = run_inheriting({"tar", "-xzf", archive->string(), "-C", folder.string(), "--no-same-owner"});
    if (!tar.ok()) return err("tar konnte nicht gestartet werden: " + tar.error());
    if (!exited_ok(*tar)) return err("tar-Extract schlug fehl (exit " + exit_status_text(*tar) + ")");
    std::filesystem::remove(*archive, ec);

    stage(app, "npm-install");
    auto npm = run_capturing({"npm", "ci", "--omit=dev"}, folder);
    if (!npm.ok()) return err("npm konnte nicht gestartet werden: " + npm.error());
    if (!exited_ok(npm->status))
        return err("npm ci --omit=dev schlug fehl (exit " + exit_status_text(npm->status) +
                   "): " + first_lines(npm->err, 10));

    stage(app, "done");
    log::out("✅ Bundle aktualisiert in {}", folder.string());
    return Json(nullptr);
}

}  // namespace pallwick::update
